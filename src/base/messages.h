// What the program tells its user besides results: words quoted from files
// made safe for a terminal, and the warnings about surprising input.
#ifndef VELMOR_MESSAGES_H
#define VELMOR_MESSAGES_H

#include <iosfwd>
#include <string>
#include <vector>

// `text` as a message may show it: control bytes, DEL and bytes that are
// not part of valid UTF-8 become \xNN; everything else, UTF-8 letters
// included, is kept. Printable ASCII comes back unchanged.
std::string Printable(const std::string& text);

// A number in a message as %g writes it: "0.5", "1e+12".
std::string Num(double v);
// A number with every digit it needs to be read back bit for bit (%.17g).
std::string Full(double v);
// A size in bytes as a reader takes it in: "3.2 GB".
std::string Bytes(double b);

// The line that ends every refusal on standard output.
constexpr const char* Aborted = "Program aborted...\n\n\n";

// The warnings of one run, in the order they were found. Each is printed
// at once as "Warning - <text>" on its own line and kept for the run log.
// Under --strict a warning is a refusal instead: Add prints and keeps
// nothing and returns false, and the caller refuses the input.
class Warnings {
public:
    // out: where warnings are printed (null: nowhere, e.g. for a process
    // that reads input another one has already reported on).
    explicit Warnings(bool strict = false, std::ostream* out = nullptr);
    bool Add(const std::string& text);
    bool Strict() const { return IsStrict; }
    const std::vector<std::string>& List() const { return Found; }

private:
    bool IsStrict;
    std::ostream* Out;
    std::vector<std::string> Found;
};

#endif
