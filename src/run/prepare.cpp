#include "run/prepare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>

#include "base/memory.h"
#include "base/messages.h"
#include "base/savefile.h"
#include "base/stop.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/image.h"
#include "recording/lags.h"
#include "recording/peeloff.h"
#include "run/chunks.h"
#include "run/lock.h"
#include "run/runlog.h"

PreparedRun::PreparedRun() = default;
PreparedRun::~PreparedRun() = default;

int PrepareRun(Model& model, Mie& mie, const RunOptions& options, const char* program,
               RunCrew& crew, const Warnings& warnings, RunLog& log, PreparedRun& run)
{
    const bool leader = crew.Leader();
    const int refusal = leader ? 1 : 0;
    run.options = options;
    RunOptions& o = run.options;
    Checkpoint resumed;
    std::string error;
    if (o.resume) {
        long long point[4] = {1, 0, 0, 0};  // checked, seed, chunk size, next chunk
        if (leader) {
            if (CheckResume(model, mie, o, resumed, error)) {
                point[1] = static_cast<long long>(resumed.seed);
                point[2] = resumed.chunk;
                point[3] = NextChunkOf(resumed);
            } else {
                std::cout << error << "\n" << Aborted;
                point[0] = 0;
            }
        }
        crew.Share(point, 4);
        if (!point[0]) return refusal;
        // Before anything is built on the tables (the peel-off's norms).
        crew.ShareDust(model, mie);
        o.seeded = true;
        o.seed = static_cast<uint64_t>(point[1]);
        o.chunk = point[2];
        run.first = point[3];
    }
    if (!o.seeded) {
        long long seed = 0;
        if (leader) {
            o.seed = ClockSeed(o.rng);
            ReportClockSeed(std::cerr, program, o);
            seed = static_cast<long long>(o.seed);
        }
        crew.Share(&seed, 1);
        o.seed = static_cast<uint64_t>(seed);
    }

    // The serial reference mode keeps the peel-off of the versions before
    // the roulette and the azimuths: one peel per event and cell centre.
    if (o.peelOff)
        run.peel.reset(
            new PeelOff(model, mie, o.rng == Generator::Libc ? 1 : PeelOff::DefaultAzimuths));
    std::string refused;
    if (run.peel && o.images.pixels > 0) {
        refused = ImageLayout::Check(model, o.images);
        if (refused.empty()) run.images.reset(new ImageLayout(model, *run.peel, o.images));
    }
    if (refused.empty() && o.lags.bins > 0) {
        refused = LagLayout::Check(model, o.lags);
        if (refused.empty()) run.lags.reset(new LagLayout(model, run.peel.get(), o.lags));
    }
    const ChunkPlan plan(model.PhotonNum(), ChunkOf(o, model.PhotonNum()));
    // The input check has only seen the grid: the options add tallies,
    // peel-off sets and images.
    if (refused.empty())
        refused = RunMemory(model, run.peel.get(), run.images.get(), crew.Tallies(o, plan),
                            run.lags.get(), o.batches)
                      .Refusal(PhysicalMemory());
    long long bad = !refused.empty();
    crew.Share(&bad, 1);
    if (bad) {
        if (leader) std::cerr << program << ": " << refused << "\n";
        return refusal;
    }

    long long restored = 1;
    if (leader) {
        run.sums.reset(new RunSums(model));
        if (run.peel) run.sums->monitor.KeepPeelOff(model);
        if (run.images) run.sums->monitor.KeepImages(*run.images, o.seed);
        if (run.lags) run.sums->monitor.KeepLags(*run.lags, o.seed);
        if (o.batches > 0)
            run.sums->batches.reset(new BatchGroups(model, o.batches, run.peel ? 3 : 1, o.seed,
                                                    ChunkOf(o, model.PhotonNum())));
        if (o.resume) {
            restored = RestoreResume(resumed, model, *run.sums, error);
            if (restored) {
                // The sums are restored: the checkpoint's copy of them would
                // only stand beside them for the rest of the run.
                resumed.loaded.clear();
                resumed.loadedArrays.clear();
                run.before = CountsOf(resumed);
                run.resumed = resumed.merged;
                std::cout << "Resuming from '" << CheckpointPath(model) << "' after "
                          << resumed.merged << " photons\n";
            } else {
                std::cout << error << "\n" << Aborted;
            }
        }
    }
    if (o.resume) crew.Share(&restored, 1);
    if (!restored) return refusal;
    long long full = 0;

    if (leader) {
        log.SetUp(o, program, crew.Workers(o, plan), plan.Size(), model, warnings,
                  OpticalDepths(model, mie), crew.Ranks(), ReportGrids(model, [&mie](double l) {
                      return DustAt{mie.GetCext(l), mie.GetAlbedo(l)};
                  }));
        if (o.resume) log.Resumed(run.resumed);
        // A run that never gets to a save still leaves its set-up behind.
        const SaveOutcome logged =
            log.Save(RunTally{run.resumed, run.before.scatterings, run.before.absorbed}, "running");
        // A disk without room for a few kilobytes has none for the results:
        // better no run than one that loses all it computed at its save.
        full =
            !logged && (logged.error == ENOSPC || logged.error == EDQUOT || logged.error == EFBIG);
        if (full)
            std::cout << "Error - no room for the files of this run: even its log could not be "
                         "written!\n"
                      << Aborted;
    }
    crew.Share(&full, 1);
    if (full) return refusal;
    if (leader && (!o.checkpoint || o.rng == Generator::Libc)) {
        // The checkpoint of an earlier run would outlive the result files
        // this run replaces: a later --resume would go on with that run and
        // overwrite these results.
        const std::string stale = CheckpointPath(model);
        struct stat st;
        if (lstat(stale.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(stale.c_str()) == 0)
            std::cerr << program << ": removed the checkpoint '" << Printable(stale)
                      << "' of an earlier run, whose result files this run replaces\n";
    }
    InstallStopHandlers();
    // Flushed, so that whoever watches a long run sees sampling has begun.
    if (leader) std::cout << "Starting to sample photons...\n" << std::flush;
    return -1;
}

int MergeRun(PreparedRun& run, const Model& model, const Mie& mie, TallySource& source,
             const std::function<RunCounts()>& counts, const RunLog& log, const char* program,
             const std::function<void()>& beforeLog)
{
    const RunOptions& o = run.options;
    const ChunkPlan plan(model.PhotonNum(), ChunkOf(o, model.PhotonNum()));
    std::unique_ptr<RunCheckpoint> checkpoint;
    if (o.checkpoint) checkpoint.reset(new RunCheckpoint(model, mie, o));
    RunProgress progress(*run.sums, model, checkpoint.get());
    const RunCounts before = run.before;
    auto tally = [&counts, &before](int64_t n) {
        const RunCounts c = counts();
        return RunTally{n, before.scatterings + c.scatterings, before.absorbed + c.absorbed};
    };
    if (checkpoint)
        checkpoint->CountWith([&tally] {
            const RunTally t = tally(0);
            return RunCounts{t.scatterings, t.absorbed};
        });
    progress.AfterSave([&](int64_t n) { log.Save(tally(n), "running"); });
    const MergeOutcome merged = MergeChunks(plan, source, *run.sums, progress, nullptr, run.first);
    progress.Finish();
    const int status =
        merged.signal
            ? StopRun(*run.sums, model, merged.sampled, program, merged.signal, checkpoint.get())
            : FinishRun(*run.sums, model, merged.sampled, checkpoint.get());
    if (beforeLog) beforeLog();
    return CloseLog(log, tally(merged.sampled), status, program);
}

int FinishRun(const RunSums& sums, const Model& model, int64_t sampled,
              const RunCheckpoint* checkpoint)
{
    std::cout << "Simulation completed\n";
    SaveRecord record;
    const bool saved = SaveRun(sums, model, sampled, checkpoint);
    // The reasons are on standard error, one line for each file.
    std::cout << "Final results " << SavedFiles(record) << "\nProgram finished.\n\n\n";
    return saved ? 0 : 1;
}

bool ResultsCanBeSaved(const Model& model)
{
    // All result files share the directory of OutputFile: one of them stands
    // for all.
    const std::string file = std::string(model.OutputFileName()) + "I.vel";
    const SaveOutcome probe = ProbeSave(file);
    if (probe) return true;
    std::cout << SaveFailure(probe, "result file", file) << "\n" << Aborted;
    return false;
}

bool RunCanStart(const Model& model)
{
    const std::string prefix = model.OutputFileName();
    const std::string file = prefix + "I.vel";
    // A page of bytes: a disk without room for them cannot take the run log
    // either, and the run is refused before its dust tables.
    const SaveOutcome probe = ProbeSave(file, 4096);
    if (!probe) {
        std::cout << SaveFailure(probe, "result file", file) << "\n" << Aborted;
        return false;
    }
    // Before any file of the run is written: the dust model file, which
    // may take hours, included.
    std::string error;
    if (!LockOutput(prefix, error)) {
        std::cout << error << "\n" << Aborted;
        return false;
    }
    RemoveStaleTemporaries(prefix);
    return true;
}

int StopRun(const RunSums& sums, const Model& model, int64_t sampled, const char* program,
            int signal, const RunCheckpoint* checkpoint)
{
    SaveRecord record;
    const bool saved = SaveRun(sums, model, sampled, checkpoint);
    std::cerr << program << ": stopped by " << SignalName(signal) << "; results of " << sampled
              << " photons " << SavedFiles(record) << "\n";
    // The options that change the files must come again: the resume checks them.
    if (checkpoint && saved)
        std::cerr << program << ": '" << program << " --resume"
                  << (checkpoint->Options().empty() ? "" : " ") << checkpoint->Options()
                  << "' with the same input.par continues the run from '" << checkpoint->Path()
                  << "'\n";
    return 128 + signal;
}

int SetUpEnded(const char* program)
{
    const int signal = StopSignal.load();
    if (!signal) return 1;
    std::cerr << program << ": stopped by " << SignalName(signal)
              << " before sampling; no result file written\n";
    return 128 + signal;
}

int CloseLog(const RunLog& log, const RunTally& tally, int status, const char* program)
{
    const std::string how = status == 0   ? std::string("finished")
                            : status == 1 ? std::string("finished; the final save failed")
                                          : std::string("stopped by ") + SignalName(status - 128);
    log.Save(tally, how);
    std::cerr << program << ": " << log.Summary(tally) << '\n';
    return status;
}

void ReportClockSeed(std::ostream& out, const char* program, const RunOptions& run)
{
    out << program << ": seeded from the clock with " << run.seed << "; "
        << (run.rng == Generator::Libc ? "--rng libc " : "") << "--seed " << run.seed;
    if (run.chunk > 0) out << " --chunk " << run.chunk;
    out << " repeats this run\n";
}
