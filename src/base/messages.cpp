/*
 * Turns text and numbers into what messages show, and collects the run's warnings. Printable walks
 * the text byte by byte and asks Utf8Length about each byte from 0x80 up. What that rejects is
 * escaped.
 */
#include "base/messages.h"

#include <cstdio>
#include <ostream>

namespace {

// Length of the well-formed UTF-8 sequence of a printable character at
// text[i] (lead byte >= 0x80), or 0: overlong forms, surrogates, code
// points beyond U+10FFFF and the C1 controls U+0080..U+009F count as
// malformed.
size_t Utf8Length(const std::string& text, size_t i)
{
    const auto byte = [&](size_t k) -> unsigned {
        // Past the end reads as 0, which is no continuation byte, so a sequence cut short is
        // rejected without a length test.
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const unsigned c = byte(i);
    size_t n;
    // Only the first continuation byte has special limits. After 0xed, for example, 0xa0 would
    // begin the surrogates, so hi drops to 0x9f.
    unsigned lo = 0x80, hi = 0xbf;  // range of the first continuation byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        if (c == 0xc2) lo = 0xa0;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    return n;
}

}  // namespace

std::string Printable(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            shown += text[i++];
            continue;
        }
        const size_t n = c >= 0x80 ? Utf8Length(text, i) : 0;
        if (n > 0) {
            shown.append(text, i, n);
            i += n;
            continue;
        }
        // Four characters and the closing null. Just one byte is consumed, so the next may still
        // start a valid sequence.
        char escaped[5];
        snprintf(escaped, sizeof escaped, "\\x%02x", c);
        shown += escaped;
        ++i;
    }
    return shown;
}

Warnings::Warnings(bool strict, std::ostream* out) : IsStrict(strict), Out(out) {}

bool Warnings::Add(const std::string& text)
{
    if (IsStrict) return false;
    Found.push_back(text);
    if (Out) *Out << "Warning - " << text << '\n' << std::flush;
    return true;
}

std::string Num(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string Full(double v)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string Bytes(double b)
{
    const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
    int u = 0;
    double scaled = b;
    // 3200000000 is divided three times and shows as "3.2 GB".
    while (scaled >= 1000 && u < 6) {
        scaled /= 1000;
        ++u;
    }
    char buf[64];
    // Still 1000 or more after EB, the last unit: 1e21 is shown as "1e+21 bytes".
    if (scaled >= 1000)
        snprintf(buf, sizeof buf, "%.3g bytes", b);
    else
        snprintf(buf, sizeof buf, u ? "%.3g %s" : "%.0f %s", scaled, units[u]);
    return buf;
}
