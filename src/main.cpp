// velmor: polarised radiative transfer by Monte Carlo. Reads input.par from
// the working directory; see README.md.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "driver.h"

namespace {

// Goes to standard output when asked for with --help, but to standard error after a bad command
// line.
const char* const Usage =
    "usage: velmor [--seed N] [--threads N] [--chunk N] [--help] [--version]\n"
    "  Reads input.par in the working directory and writes the result files there.\n"
    "  --seed N     seed the random generator with N (default: the clock)\n"
    "  --threads N  run on N threads (0: all cores); the results are the same for\n"
    "               every N, but differ from a run without this option\n"
    "  --chunk N    photons per chunk of a threaded run (default 100000; must\n"
    "               divide 5000000); part of what a threaded result depends on\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

// Takes the whole text as one decimal number or fails; value is written only on success, so a
// caller's default survives a failure.
bool ParseUnsigned(const char* text, uint64_t& value)
{
    // strtoull would accept a minus sign and wrap, turning -1 into 2^64 - 1.
    if (!text || !*text || *text == '-') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a new one.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    // A stop before the terminating zero means stray text: "12x" leaves end at the x, "abc" at its
    // start.
    if (errno || *end) return false;
    value = v;
    return true;
}

// The returned 2 becomes the exit status, since main passes it straight on.
int UsageError(const char* why)
{
    std::cerr << "velmor: " << why << "\n" << Usage;
    return 2;
}

}  // namespace

// Arguments are taken left to right, so --help or --version ends the run before later ones are
// checked, and a repeated option keeps its last value.
int main(int argc, char** argv)
{
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!strcmp(arg, "--help")) {
            std::cout << Usage;
            return 0;
        }
        if (!strcmp(arg, "--version")) {
            std::cout << "velmor 1.0\n";
            return 0;
        }
        if (!strcmp(arg, "--seed")) {
            // A missing value is passed as null, which ParseUnsigned refuses, so it gets the same
            // message as a malformed one.
            if (!ParseUnsigned(i + 1 < argc ? argv[i + 1] : nullptr, options.seed))
                return UsageError("--seed needs a non-negative integer");
            options.seeded = true;
            ++i;
            continue;
        }
        if (!strcmp(arg, "--threads") || !strcmp(arg, "--chunk")) {
            uint64_t v;
            if (!ParseUnsigned(i + 1 < argc ? argv[i + 1] : nullptr, v))
                return UsageError((std::string(arg) + " needs a non-negative integer").c_str());
            // Only two options reach this point, and their first letter after the dashes tells
            // them apart.
            if (arg[2] == 't') {
                // Tested while still 64 bits wide, so the cast to int cannot lose anything.
                if (v > 4096) return UsageError("--threads must be at most 4096");
                options.threads = static_cast<int>(v);
            } else {
                // Zero must be ruled out first, as the remainder by it is undefined. With the
                // 5000000 of the message, 300000 leaves 200000 and is refused.
                if (v == 0 || SaveInterval % v != 0)
                    return UsageError("--chunk must divide 5000000");
                options.chunk = static_cast<int64_t>(v);
            }
            ++i;
            continue;
        }
        return UsageError((std::string("unknown argument '") + arg + "'").c_str());
    }
    return RunVelmor(options);
}
