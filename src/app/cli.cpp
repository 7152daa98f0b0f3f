/*
 * Turns the command line into RunOptions, or into an exit status when there is nothing to run.
 * CLI11 only sorts the arguments: flags become bools, values stay text, and each option's count
 * tells whether it was given. The checks then go through the options in a fixed order, convert the
 * text and store the result, and the first failure prints its reason with the usage and ends the
 * parse. Options that depend on another one are checked after it, because they test the field it
 * has filled. On an error the options may therefore be partly filled.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/messages.h"
#include "recording/batches.h"

namespace {

// A printf format, filled by PrintUsage in this order: program name, --rng hint, --threads
// wording, the save interval, the smallest and largest default chunk, and the --rng paragraph. A
// placeholder added or moved here needs the same change in that argument list, and a literal
// percent sign has to be doubled.
const char* const Usage =
    "usage: %s [--seed N] [--threads N] [--chunk N]%s [--peel-off] [--images N]\n"
    "       [--fov PC] [--image-bands EDGES] [--lags N] [--lag-range T0,T1]\n"
    "       [--lag-bands EDGES] [--batches G] [--resume] [--no-checkpoint]\n"
    "       [--checkpoint-minutes M] [--strict] [--check] [--write-clumps FILE]\n"
    "       [--help] [--version]\n"
    "  Reads input.par in the working directory and writes the result files there.\n"
    "  Options take their value as --opt N or --opt=N.\n"
    "  --seed N     seed the random generator with N (default: from the clock, and\n"
    "               reported on standard error so that the run can be repeated)\n"
    "  --threads N  %s\n"
    "               the results are the same for every N\n"
    "  --chunk N    photons per chunk, each with its own random stream (must\n"
    "               divide %lld; default from PhotonNum: its 256th part, rounded\n"
    "               down to a divisor, %lld to %lld); the results depend on it\n"
    "%s"
    "  --peel-off   also write the light seen in each cell's centre direction,\n"
    "               estimated at every emission and scattering: <OutputFile>_peel\n"
    "               (all of it) and <OutputFile>_direct (unscattered) I/Q/U/V.vel\n"
    "               with their error files\n"
    "  --images N   with --peel-off: N x N pixel maps of I, Q, U, V seen from each\n"
    "               cell's centre direction, in <OutputFile>_images.fits\n"
    "  --fov PC     the maps' field of view in pc (default: the largest cloud's extent)\n"
    "  --image-bands EDGES  comma-separated wavelength edges in A: maps of the bands\n"
    "               between them besides the whole range\n"
    "  --lags N     transfer functions: the light of each direction by its delay\n"
    "               after the direct light of the centre, in N delay bins, in\n"
    "               <OutputFile>_lags.fits (with --peel-off also its peel-off and\n"
    "               direct light)\n"
    "  --lag-range T0,T1  the delays in days (default: from the sources' negative\n"
    "               extent to twice the model's largest radius, in light days)\n"
    "  --lag-bands EDGES  comma-separated wavelength edges in A: transfer functions\n"
    "               of the bands between them besides the whole range; 'all': of\n"
    "               every spectral bin (a wavelength-delay map)\n"
    "  --batches G  also write the sums of every set by G batch groups (chunk k in\n"
    "               group k mod G, 2 to 1024) in <OutputFile>_batches.fits, from\n"
    "               which the error of any sum of bins follows\n"
    "  --resume     continue a stopped run, or extend a finished one to a larger\n"
    "               PhotonNum, from the checkpoint <OutputFile>.ckpt\n"
    "  --no-checkpoint  do not write that checkpoint (and remove one of an\n"
    "               earlier run, whose result files this run replaces)\n"
    "  --checkpoint-minutes M  also write the checkpoint once M minutes have\n"
    "               passed since the last one, at the next chunk's end (default\n"
    "               10; 0: only with the result files)\n"
    "  --strict     refuse input that would only be warned about\n"
    "  --check      read input.par, print the warnings, the resolved parameters\n"
    "               and the optical-depth estimates, and stop (exit 1 if refused)\n"
    "  --write-clumps FILE  read input.par and write the centre and radius of every\n"
    "               clump to FILE as rows of a clump file, and stop\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n";

// Inserted through a %s of the usage and not used as a format itself, so its percent sign stands
// single.
const char* const LibcUsage =
    "  --rng libc   draw every number from the C library's rand() on one thread,\n"
    "               in the reference order: reproduces the reference stream draw\n"
    "               for draw, but its statistics are biased (a thin ring's\n"
    "               polarisation comes out 24 % low; see README.md), so it is\n"
    "               not for science; not with --threads or --chunk\n";

void PrintUsage(std::ostream& out, const char* program, bool offerLibc)
{
    // snprintf cuts off without notice what goes beyond 4095 characters, so a longer usage text
    // may need a larger buffer.
    char buf[4096];
    // The casts make the constants match %lld whatever integer type they are declared with.
    snprintf(buf, sizeof buf, Usage, program, offerLibc ? " [--rng libc]" : "",
             offerLibc ? "run on N threads (default and 0: all cores);"
                       : "run on N threads in each process (default 1; 0: all cores);",
             static_cast<long long>(SaveInterval), static_cast<long long>(SmallestDefaultChunk),
             static_cast<long long>(LargestDefaultChunk), offerLibc ? LibcUsage : "");
    out << buf;
}

// Accepts a plain decimal number that fills the whole text and leaves value untouched otherwise.
// strtoull alone would skip leading blanks and take a sign, turning "-1" into
// 18446744073709551615, so the first character is checked beforehand.
bool ParseUnsigned(const std::string& text, uint64_t& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+'
        || isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number. The test of *end catches trailing text, as in "12x".
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno || *end) return false;
    value = v;
    return true;
}

// Finite numbers separated by commas; false for anything else.
bool Numbers(const std::string& text, std::vector<double>& values)
{
    // Each pass cuts the item before the first comma: "4000,5000" gives 4000, then 5000, where no
    // comma is left and the loop ends. "1,,2" and "1," fail on their empty item. After a failure,
    // values still holds the numbers read before it.
    values.clear();
    std::string rest = text;
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        char* end = nullptr;
        const double x = strtod(item.c_str(), &end);
        // strtod also reads "inf" and "nan" and returns infinity on overflow; isfinite refuses all
        // three.
        if (item.empty() || *end || !std::isfinite(x)) return false;
        values.push_back(x);
        if (comma == std::string::npos) return true;
        rest = rest.substr(comma + 1);
    }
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
    // Zero values are allowed so that an option without its value gets past the parser: it then
    // counts as given with an empty text, which the checks refuse in their own words.
    return app.add_option(name, text)
        ->expected(0, 1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace

int ParseCommandLine(int argc, char** argv, const char* program, RunOptions& options,
                     bool offerLibc)
{
    // Returns the exit status 2, so that a check can report and leave in one return statement.
    auto UsageError = [program, offerLibc](const std::string& why) {
        std::cerr << program << ": " << why << "\n";
        PrintUsage(std::cerr, program, offerLibc);
        return 2;
    };

    options.arguments.assign(argv, argv + argc);
    CLI::App app(program);
    // The usage above is the help; arguments that are no option are
    // collected and refused below with their own message.
    app.set_help_flag();
    app.allow_extras();
    // The checkpoint flag is kept here because options stores its opposite.
    bool help = false, version = false, noCheckpoint = false;
    std::string seed, threads, chunk, rng, images, fov, bands, lags, lagRange, lagBands, batches,
        minutes;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_flag("--strict", options.strict);
    app.add_flag("--check", options.check);
    app.add_flag("--peel-off", options.peelOff);
    app.add_flag("--resume", options.resume);
    app.add_flag("--no-checkpoint", noCheckpoint);
    // The option pointers are kept for their count(): an empty text alone could mean either an
    // option that is absent or one given without a value.
    CLI::Option* seedOption = ValueOption(app, "--seed", seed);
    CLI::Option* threadsOption = ValueOption(app, "--threads", threads);
    CLI::Option* chunkOption = ValueOption(app, "--chunk", chunk);
    // velmor-mpi has no serial mode: there --rng is an unknown argument.
    CLI::Option* rngOption = offerLibc ? ValueOption(app, "--rng", rng) : nullptr;
    CLI::Option* imagesOption = ValueOption(app, "--images", images);
    CLI::Option* fovOption = ValueOption(app, "--fov", fov);
    CLI::Option* bandsOption = ValueOption(app, "--image-bands", bands);
    CLI::Option* lagsOption = ValueOption(app, "--lags", lags);
    CLI::Option* batchesOption = ValueOption(app, "--batches", batches);
    CLI::Option* lagRangeOption = ValueOption(app, "--lag-range", lagRange);
    CLI::Option* lagBandsOption = ValueOption(app, "--lag-bands", lagBands);
    CLI::Option* clumpsOption = ValueOption(app, "--write-clumps", options.writeClumps);
    CLI::Option* minutesOption = ValueOption(app, "--checkpoint-minutes", minutes);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // What is left: a flag given a value it cannot take (--strict=maybe).
        return UsageError(Printable(e.what()));
    }

    // Help and version win over whatever else is wrong with the line.
    if (help) {
        PrintUsage(std::cout, program, offerLibc);
        return 0;
    }
    if (version) {
        std::cout << program << " 1.0\n";
        return 0;
    }
    // Checked before the values, so a misspelt option is named first even if another option has a
    // bad value. Only the first such argument is reported.
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) return UsageError("unknown argument '" + Printable(extra[0]) + "'");

    if (seedOption->count()) {
        // The C library's generator takes 32 bits: larger seeds would alias.
        if (!ParseUnsigned(seed, options.seed) || options.seed > 4294967295u)
            return UsageError("--seed needs an integer from 0 to 4294967295, " + Given(seed));
        // Zero is a valid seed, so the seed's value cannot show whether one was given.
        options.seeded = true;
    }
    // Shared by the integer checks below. A failed ParseUnsigned leaves it unset, so the range
    // tests have to stay behind that call in each condition.
    uint64_t v;
    if (threadsOption->count()) {
        if (!ParseUnsigned(threads, v))
            return UsageError("--threads needs a non-negative integer, " + Given(threads));
        // The limit is tested before the narrowing to int. Zero passes and stands for all cores.
        if (v > 4096) return UsageError("--threads must be at most 4096, not " + threads);
        options.threads = static_cast<int>(v);
    }
    if (chunkOption->count()) {
        if (!ParseUnsigned(chunk, v))
            return UsageError("--chunk needs a non-negative integer, " + Given(chunk));
        // Zero is tested first because the remainder would divide by it. A chunk larger than the
        // interval leaves the whole interval as remainder and is refused too.
        if (v == 0 || SaveInterval % v != 0)
            return UsageError("--chunk must divide " + std::to_string(SaveInterval) + ", not "
                              + chunk);
        options.chunk = static_cast<int64_t>(v);
    }
    // The pointer is null when libc is not offered, so it is tested before count().
    if (rngOption && rngOption->count()) {
        if (rng != "libc") return UsageError("--rng takes one value, libc, " + Given(rng));
        options.rng = Generator::Libc;
        if (threadsOption->count() || chunkOption->count())
            return UsageError(
                "--rng libc runs on one thread without chunks: no --threads or --chunk");
        // Its generator's state cannot be saved, so neither can its run be
        // continued.
        if (options.resume) return UsageError("--rng libc runs cannot be resumed: no --resume");
    }
    options.checkpoint = !noCheckpoint;
    // The parser writes this text straight into options, so it takes the count to tell a missing
    // name from an option not used.
    if (clumpsOption->count() && options.writeClumps.empty())
        return UsageError("--write-clumps needs a file name");
    if (minutesOption->count()) {
        char* end = nullptr;
        const double m = strtod(minutes.c_str(), &end);
        // Written as !(m >= 0) so that NaN, for which every comparison is false, is refused as
        // well. Zero is accepted.
        if (minutes.empty() || *end || !(m >= 0) || !std::isfinite(m))
            return UsageError("--checkpoint-minutes needs a number of minutes from 0 on, "
                              + Given(minutes));
        // Asking for an interval and for no checkpoint at once is refused instead of ignoring one
        // of them.
        if (noCheckpoint)
            return UsageError("--checkpoint-minutes needs a checkpoint: no --no-checkpoint");
        options.checkpointMinutes = m;
    }
    if (imagesOption->count()) {
        if (!ParseUnsigned(images, v) || v < 1 || v > 4096)
            return UsageError("--images needs a pixel count from 1 to 4096, " + Given(images));
        // The parser has already set the flag, so the order of the two options on the command line
        // does not matter.
        if (!options.peelOff) return UsageError("--images needs --peel-off");
        options.images.pixels = static_cast<int>(v);
    }
    // Has to follow the --images block: a pixel count of zero here means that no maps were asked
    // for. If both options are given, the message names --fov.
    if ((fovOption->count() || bandsOption->count()) && !options.images.pixels)
        return UsageError(std::string(fovOption->count() ? "--fov" : "--image-bands")
                          + " needs --images");
    if (fovOption->count()) {
        char* end = nullptr;
        const double width = strtod(fov.c_str(), &end);
        // Unlike the checkpoint minutes, zero is refused here, since a map needs some width.
        if (fov.empty() || *end || !(width > 0) || !std::isfinite(width))
            return UsageError("--fov needs a length in pc above 0, " + Given(fov));
        options.images.fov = width;
    }
    if (bandsOption->count()) {
        // Edges separated by commas; the model's checks come once it is read.
        std::string rest = bands;
        std::vector<double>& edges = options.images.bandEdges;
        edges.clear();
        for (;;) {
            const size_t comma = rest.find(',');
            const std::string edge = rest.substr(0, comma);
            char* end = nullptr;
            const double e = strtod(edge.c_str(), &end);
            if (edge.empty() || *end || !std::isfinite(e))
                return UsageError("--image-bands needs wavelengths in A separated by commas, "
                                  + Given(bands));
            edges.push_back(e);
            if (comma == std::string::npos) break;
            rest = rest.substr(comma + 1);
        }
        // Bands lie between neighbouring edges: "4000,5000,6000" makes two bands, while a single
        // edge makes none.
        if (edges.size() < 2)
            return UsageError("--image-bands needs two edges at least, " + Given(bands));
    }
    LagOptions& lag = options.lags;
    if (lagsOption->count()) {
        if (!ParseUnsigned(lags, v) || v < 1 || v > 100000)
            return UsageError("--lags needs a delay bin count from 1 to 100000, " + Given(lags));
        lag.bins = static_cast<int>(v);
    }
    // Like the map options above, this relies on the count stored just before, where zero means no
    // transfer functions.
    if ((lagRangeOption->count() || lagBandsOption->count()) && !lag.bins)
        return UsageError(std::string(lagRangeOption->count() ? "--lag-range" : "--lag-bands")
                          + " needs --lags");
    if (lagRangeOption->count()) {
        std::vector<double> ends;
        // Delays may be negative: "-2,30" is stored as from -2 to 30. An empty range such as
        // "30,30" is refused.
        if (!Numbers(lagRange, ends) || ends.size() != 2 || !(ends[0] < ends[1]))
            return UsageError("--lag-range needs two delays in days, the first below the second, "
                              + Given(lagRange));
        // Zero is a valid delay, so a flag and not the two ends tells a given range from the
        // default.
        lag.rangeGiven = true;
        lag.from = ends[0];
        lag.to = ends[1];
    }
    if (lagBandsOption->count()) {
        // Past this block either everyBin is set and the edge list is empty, or the list holds at
        // least two edges. The word has to be exactly "all"; other text is read as numbers.
        lag.bandEdges.clear();
        lag.everyBin = lagBands == "all";
        if (!lag.everyBin && !Numbers(lagBands, lag.bandEdges))
            return UsageError("--lag-bands needs wavelengths in A separated by commas or 'all', "
                              + Given(lagBands));
        if (!lag.everyBin && lag.bandEdges.size() < 2)
            return UsageError("--lag-bands needs two edges at least, " + Given(lagBands));
    }
    if (batchesOption->count()) {
        if (!ParseUnsigned(batches, v) || v < BatchGroupsMin || v > BatchGroupsMax)
            return UsageError("--batches needs a group count from " + std::to_string(BatchGroupsMin)
                              + " to " + std::to_string(BatchGroupsMax) + ", " + Given(batches));
        // The groups are made of chunks, which the serial mode does not have.
        if (options.rng == Generator::Libc)
            return UsageError("--batches needs chunks: not with --rng libc");
        options.batches = static_cast<int>(v);
    }
    // Not an exit status: a negative value tells the caller to go on with the options, while 0 or
    // more ends the program with that status.
    return -1;
}
