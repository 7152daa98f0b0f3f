#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

const char* const Usage =
    "usage: %s [--seed N] [--threads N] [--chunk N] [--strict] [--help] [--version]\n"
    "  Reads input.par in the working directory and writes the result files there.\n"
    "  --seed N     seed the random generator with N (default: the clock)\n"
    "  --threads N  run on N threads (0: all cores); the results are the same for\n"
    "               every N, but differ from a run without this option\n"
    "  --chunk N    photons per chunk of a threaded run (default %lld; must\n"
    "               divide %lld); part of what a threaded result depends on\n"
    "  --strict     refuse input that would only be warned about\n"
    "  --help       show this text\n"
    "  --version    show the version\n";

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
void PrintUsage(std::ostream& out, const char* program)
{
    char buf[1024];
    snprintf(buf, sizeof buf, Usage, program, static_cast<long long>(DefaultChunk),
             static_cast<long long>(SaveInterval));
    out << buf;
}

}  // namespace

int ParseCommandLine(int argc, char** argv, const char* program, RunOptions& options)
{
    auto UsageError = [program](const std::string& why) {
        std::cerr << program << ": " << why << "\n";
        PrintUsage(std::cerr, program);
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!strcmp(arg, "--help")) {
            PrintUsage(std::cout, program);
            return 0;
        }
        if (!strcmp(arg, "--version")) {
            std::cout << program << " 1.0\n";
            return 0;
        }
        if (!strcmp(arg, "--strict")) {
            options.strict = true;
            continue;
        }
        if (!strcmp(arg, "--seed")) {
            // The C library's generator takes 32 bits: larger seeds would alias.
            if (!ParseUnsigned(i + 1 < argc ? argv[i + 1] : nullptr, options.seed)
                || options.seed > 4294967295u)
                return UsageError("--seed needs an integer from 0 to 4294967295");
            options.seeded = true;
            ++i;
            continue;
        }
        if (!strcmp(arg, "--threads") || !strcmp(arg, "--chunk")) {
            uint64_t v;
            if (!ParseUnsigned(i + 1 < argc ? argv[i + 1] : nullptr, v))
                return UsageError(std::string(arg) + " needs a non-negative integer");
            if (arg[2] == 't') {
                if (v > 4096) return UsageError("--threads must be at most 4096");
                options.threads = static_cast<int>(v);
            } else {
                if (v == 0 || SaveInterval % v != 0)
                    return UsageError("--chunk must divide " + std::to_string(SaveInterval));
                options.chunk = static_cast<int64_t>(v);
            }
            ++i;
            continue;
        }
        return UsageError(std::string("unknown argument '") + arg + "'");
    }
    return -1;
}
