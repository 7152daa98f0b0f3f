/*
 * Builds the text log of a run and a one-line closing summary. The constructor takes the start
 * times, and SetUp then renders the sections known before the transport begins into two strings
 * and sets the file name, so it has to come before Save. Write puts those strings ahead of a
 * result section made afresh from the tally, the clocks and the process's resource usage, and Save
 * hands Write to SaveFile. For a continued run, Resumed has to be called before Write or Summary,
 * because both subtract its photon count to tell the packets sampled here from the earlier ones.
 */
#include "run/runlog.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <sstream>

#include "base/messages.h"
#include "base/savefile.h"
#include "geometry/clumps.h"
#include "model/clumpreport.h"

#if __has_include("velmor_revision.h")
#include "velmor_revision.h"
#else
#define VELMOR_REVISION "unknown"
#endif

namespace {

// The format must take exactly one double. Text beyond 63 characters is cut off by snprintf, not
// written past the buffer.
std::string Format(const char* format, double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

// A word a shell reads back as it is, or the word in single quotes.
std::string Quoted(const std::string& word)
{
    // An empty word counts as not plain, so it comes out as '' and still stands as an argument of
    // its own.
    bool plain = !word.empty();
    for (char c : word)
        if (!(isalnum(static_cast<unsigned char>(c))
              || std::string("_./=:,+-@%").find(c) != std::string::npos))
            plain = false;
    if (plain) return word;
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

rusage Usage()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u;
}

// User plus system time, over all threads of the process, so with several threads it can exceed
// the wall time. For example, 2 s + 500000 us user and 1 s + 250000 us system give 3.75 s.
double CpuSeconds(const rusage& u)
{
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

std::string CommandLine(const std::vector<std::string>& words)
{
    std::string line;
    for (size_t i = 0; i < words.size(); ++i) line += (i ? " " : "") + Printable(Quoted(words[i]));
    return line;
}

std::string IsoTime(std::time_t t)
{
    std::tm utc{};
    // UTC, not local time, is what makes the literal Z in the format below true.
    gmtime_r(&t, &utc);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

// The calendar time is for the Start line only; durations come from the steady clock, which a
// change of the system time does not disturb.
RunLog::RunLog() : StartTime(std::time(nullptr)), Started(std::chrono::steady_clock::now()) {}

void RunLog::SetUp(const RunOptions& run, const char* program, int threads, int64_t chunk,
                   const Model& model, const Warnings& warnings,
                   const std::vector<CloudDepth>& depths, int ranks,
                   const std::vector<GridReport>& grids)
{
    File = std::string(model.OutputFileName()) + ".log";
    const bool libc = run.rng == Generator::Libc;
    // The same options with the seed and chunk in use: a clock seed, or a
    // resumed run's seed and chunk, made explicit. A resumed run is
    // repeated by one run from the start.
    std::vector<std::string> repeat = {program};
    // Starts at 1 because the program name already stands first. The two-word form "--seed 7"
    // needs the extra step over its value, while "--seed=7" is a single word. With seed 42 in use,
    // "velmor --seed=7 --resume x" is repeated as "velmor x --seed 42".
    for (size_t i = 1; i < run.arguments.size(); ++i) {
        const std::string& a = run.arguments[i];
        if (a == "--seed" || a == "--chunk")
            ++i;
        else if (a.compare(0, 7, "--seed=") != 0 && a.compare(0, 8, "--chunk=") != 0
                 && a != "--resume")
            repeat.push_back(a);
    }
    repeat.push_back("--seed");
    repeat.push_back(std::to_string(run.seed));
    if (run.chunk > 0) {
        repeat.push_back("--chunk");
        repeat.push_back(std::to_string(run.chunk));
    }
    char cwd[4096];
    std::ostringstream head;
    // SeedFrom tests the resume before the given seed, so a resumed run names the checkpoint even
    // when --seed was on its command line too. If getcwd fails, for instance because the path does
    // not fit the buffer, the directory is logged as unknown.
    head << "# Run log: Key = value lines in sections; a number with a unit is followed by it\n"
         << "[run]\n"
         << "Program = " << program << " 1.0\n"
         << "Revision = " << VELMOR_REVISION << '\n'
         << "CommandLine = " << CommandLine(run.arguments) << '\n'
         << "WorkingDirectory = " << Printable(getcwd(cwd, sizeof cwd) ? cwd : "unknown") << '\n'
         << "Generator = "
         << (libc ? "C library rand, one stream in the reference order"
                  : "Philox4x32-10, one stream per chunk")
         << '\n'
         << "Seed = " << run.seed << '\n'
         << "SeedFrom = "
         << (run.resume   ? "checkpoint"
             : run.seeded ? "command line"
                          : "clock")
         << '\n'
         << "Repeat = " << CommandLine(repeat) << '\n'
         << (ranks > 1 ? "Ranks = " + std::to_string(ranks) + "\n" : std::string())
         << "Threads = " << threads << '\n'
         << "Chunk = " << chunk << " photons\n"
         << "PeelOff = " << (run.peelOff ? "yes" : "no") << '\n'
         << "Start = " << IsoTime(StartTime) << '\n';
    Head = head.str();

    std::ostringstream rest;
    rest << "[parameters]\n";
    model.ListParameters(rest);
    rest << "[optical depths]\n";
    ListOpticalDepths(depths, rest, model.GetClumpGroups());
    if (!model.GetClumpGroups().empty()) {
        rest << "[clumps]\n";
        ListClumps(ReportClumps(model, depths), rest);
    }
    if (model.OverlapCount() > 0) {
        rest << "[overlaps]\n";
        ListOverlaps(model, rest);
    }
    if (!grids.empty()) {
        rest << "[grids]\n";
        ListGrids(grids, rest);
    }
    // This header is written even when the list is empty, unlike the clumps, overlaps and grids
    // sections. The list is read now, so a warning added after this call is not in the text.
    rest << "[warnings]\n";
    for (const std::string& w : warnings.List()) rest << "Warning = " << w << '\n';
    Parameters = rest.str();
}

void RunLog::Write(std::ostream& out, const RunTally& tally, const std::string& status) const
{
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    // The counts cover every packet in the results, a resumed run's
    // checkpoint included.
    const double n = static_cast<double>(tally.sampled);
    // Covers this process from its own start: a resumed run's CPU time and peak memory leave out
    // the earlier run, although the photon counts include it.
    const rusage u = Usage();
    out << Head << Parameters << "[result]\n"
        << "Status = " << status << '\n'
        << "End = " << IsoTime(std::time(nullptr)) << '\n'
        << "PhotonsSampled = " << tally.sampled << '\n';
    if (ResumedAfter > 0)
        out << "ResumedAfter = " << ResumedAfter << '\n'
            << "PhotonsSampledHere = " << tally.sampled - ResumedAfter << '\n';
    // With no packets sampled yet, both ratios are written as 0 instead of dividing by zero.
    out << "Scatterings = " << tally.scatterings << '\n'
        << "ScatteringsPerPacket = " << Format("%.6g", n > 0 ? tally.scatterings / n : 0) << '\n'
        << "AbsorbedFraction = " << Format("%.6g", n > 0 ? tally.absorbed / n : 0) << '\n'
        << "WallTime = " << Format("%.3f", wall) << " s\n"
        << "CPUTime = " << Format("%.3f", CpuSeconds(u))
        << " s\n"
        // Kilobytes on Linux.
        << "PeakMemory = " << Format("%.1f", u.ru_maxrss / 1024.0) << " MB\n";
}

SaveOutcome RunLog::Save(const RunTally& tally, const std::string& status) const
{
    const SaveOutcome saved = SaveFile(File, [&](std::ostream& out) { Write(out, tally, status); });
    if (!saved) std::cerr << SaveFailure(saved, "run log", File) << '\n';
    return saved;
}

std::string RunLog::Summary(const RunTally& tally) const
{
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    const double n = static_cast<double>(tally.sampled);
    // The wall time covers this process alone, so the rate must leave out the checkpoint's
    // photons: 1000000 in all, 400000 of them resumed, in 100 s gives 6e+03 per second, not 1e+04.
    const double here = static_cast<double>(tally.sampled - ResumedAfter);
    std::string s = std::to_string(tally.sampled) + " photons";
    if (ResumedAfter > 0)
        s += ", " + std::to_string(ResumedAfter) + " from the checkpoint and "
             + std::to_string(tally.sampled - ResumedAfter) + " sampled";
    s += " in " + Format("%.3g", wall) + " s";
    if (wall > 0 && here > 0) s += " (" + Format("%.3g", here / wall) + " per second)";
    // Absorption is a percentage here but a fraction in the log: 250 of 1000 packets read 25 %
    // here and 0.25 there.
    if (n > 0)
        s += ", " + Format("%.3g", tally.scatterings / n) + " scatterings per packet, "
             + Format("%.3g", 100 * tally.absorbed / n) + " % absorbed";
    return s + "; log in " + Printable(File);
}
