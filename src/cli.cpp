/*
 * Turns the argument vector into a RunOptions, or into an exit status when the program should end
 * at once. CLI11 splits the line and sets the plain flags; numeric options arrive as text and are
 * parsed and range-checked here. Help and version are answered first, then stray arguments are
 * refused, then seed, threads and chunk are checked in turn, the first failure ending it.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "messages.h"

namespace {

const char* const Usage =
    "usage: %s [--seed N] [--threads N] [--chunk N] [--peel-off] [--strict] [--check]\n"
    "       [--help] [--version]\n"
    "  Reads input.par in the working directory and writes the result files there.\n"
    "  Options take their value as --opt N or --opt=N.\n"
    "  --seed N     seed the random generator with N (default: the clock)\n"
    "  --threads N  run on N threads (0: all cores); the results are the same for\n"
    "               every N, but differ from a run without this option\n"
    "  --chunk N    photons per chunk of a threaded run (default %lld; must\n"
    "               divide %lld); part of what a threaded result depends on\n"
    "  --peel-off   also write the light seen in each cell's centre direction,\n"
    "               estimated at every emission and scattering: <OutputFile>_peel\n"
    "               (all of it) and <OutputFile>_direct (unscattered) I/Q/U/V.vel\n"
    "               with their error files\n"
    "  --strict     refuse input that would only be warned about\n"
    "  --check      read input.par, print the warnings, the resolved parameters\n"
    "               and the optical-depth estimates, and stop (exit 1 if refused)\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n";

void PrintUsage(std::ostream& out, const char* program)
{
    // snprintf cuts the text off after 2047 characters, so this buffer has to grow along with
    // Usage.
    char buf[2048];
    snprintf(buf, sizeof buf, Usage, program, static_cast<long long>(DefaultChunk),
             static_cast<long long>(SaveInterval));
    out << buf;
}

bool ParseUnsigned(const std::string& text, uint64_t& value)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest 64-bit
    // number, so the first character is checked beforehand.
    if (text.empty() || text[0] == '-' || text[0] == '+'
        || isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    // Overflow shows up only in errno, which strtoull does not reset on success. Trailing text
    // shows in end: "12x" stops at the x and is refused, with value left untouched.
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno || *end) return false;
    value = v;
    return true;
}

// The option's value as a message repeats it: "'abc'", or "none" for an
// option given without one.
std::string Given(const std::string& text)
{
    return text.empty() ? std::string("none given") : "not '" + Printable(text) + "'";
}

// A value option: taken as text, so that the checks below word the
// messages; a repeated option keeps its last value.
CLI::Option* ValueOption(CLI::App& app, const char* name, std::string& text)
{
    // Zero values are allowed so that a bare --seed reaches the checks in ParseCommandLine as
    // empty text.
    return app.add_option(name, text)
        ->expected(0, 1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace

// Returns -1 to go on with the run, otherwise the exit status: 0 after help or version, 2 after a
// usage error. With a status, options may be partly filled, since the flags are bound to it
// directly and an oversized seed is stored before it is refused.
int ParseCommandLine(int argc, char** argv, const char* program, RunOptions& options)
{
    auto UsageError = [program](const std::string& why) {
        std::cerr << program << ": " << why << "\n";
        PrintUsage(std::cerr, program);
        return 2;
    };

    CLI::App app(program);
    // The usage above is the help; arguments that are no option are
    // collected and refused below with their own message.
    app.set_help_flag();
    app.allow_extras();
    bool help = false, version = false;
    std::string seed, threads, chunk;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_flag("--strict", options.strict);
    app.add_flag("--check", options.check);
    app.add_flag("--peel-off", options.peelOff);
    CLI::Option* seedOption = ValueOption(app, "--seed", seed);
    CLI::Option* threadsOption = ValueOption(app, "--threads", threads);
    CLI::Option* chunkOption = ValueOption(app, "--chunk", chunk);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // What is left: a flag given a value it cannot take (--strict=maybe).
        return UsageError(Printable(e.what()));
    }

    // Help and version win over whatever else is wrong with the line.
    if (help) {
        PrintUsage(std::cout, program);
        return 0;
    }
    if (version) {
        std::cout << program << " 1.0\n";
        return 0;
    }
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) return UsageError("unknown argument '" + Printable(extra[0]) + "'");

    // The count tells an option given without a value from an absent one; the text is empty for
    // both.
    if (seedOption->count()) {
        // The C library's generator takes 32 bits: larger seeds would alias.
        if (!ParseUnsigned(seed, options.seed) || options.seed > 4294967295u)
            return UsageError("--seed needs an integer from 0 to 4294967295, " + Given(seed));
        options.seeded = true;
    }
    uint64_t v;
    if (threadsOption->count()) {
        if (!ParseUnsigned(threads, v))
            return UsageError("--threads needs a non-negative integer, " + Given(threads));
        // The cap also keeps the cast to int in range. 0 passes and later means all cores, while
        // an absent option leaves the negative default that selects the serial run.
        if (v > 4096) return UsageError("--threads must be at most 4096, not " + threads);
        options.threads = static_cast<int>(v);
    }
    if (chunkOption->count()) {
        if (!ParseUnsigned(chunk, v))
            return UsageError("--chunk needs a non-negative integer, " + Given(chunk));
        // Zero is tested first because the remainder by zero is undefined. 250000 passes with 20
        // chunks per save; 300000 leaves 200000 over and is refused, as is anything above
        // SaveInterval.
        if (v == 0 || SaveInterval % v != 0)
            return UsageError("--chunk must divide " + std::to_string(SaveInterval) + ", not "
                              + chunk);
        options.chunk = static_cast<int64_t>(v);
    }
    return -1;
}
