// velmor: polarised radiative transfer by Monte Carlo. Reads input.par from
// the working directory; see README.md.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "driver.h"

namespace {

const char* const Usage =
    "usage: velmor [--seed N] [--help] [--version]\n"
    "  Reads input.par in the working directory and writes the result files there.\n"
    "  --seed N    seed the random generator with N (default: the clock)\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

bool ParseUnsigned(const char* text, uint64_t& value)
{
    if (!text || !*text || *text == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || *end) return false;
    value = v;
    return true;
}

int UsageError(const char* why)
{
    std::cerr << "velmor: " << why << "\n" << Usage;
    return 2;
}

}  // namespace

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
            if (!ParseUnsigned(i + 1 < argc ? argv[i + 1] : nullptr, options.seed))
                return UsageError("--seed needs a non-negative integer");
            options.seeded = true;
            ++i;
            continue;
        }
        return UsageError((std::string("unknown argument '") + arg + "'").c_str());
    }
    return RunVelmor(options);
}
