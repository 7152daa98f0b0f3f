#include "app/driver.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "base/memory.h"
#include "base/messages.h"
#include "base/savefile.h"
#include "base/stop.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/image.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/peeloff.h"
#include "recording/peelsets.h"
#include "recording/tally.h"
#include "run/chunks.h"
#include "run/resume.h"
#include "run/runlog.h"
#include "run/transport.h"
#include "transport/photon.h"

int FinishRun(const Monitor& monitor, const BatchMoments& moments, const Model& model,
              int64_t sampled, const RunCheckpoint* checkpoint)
{
    std::cout << "Simulation completed\n";
    const bool saved = SaveRun(monitor, moments, model, sampled, checkpoint);
    // The reasons are on standard error, one line for each file.
    std::cout << (saved ? "Final results saved\n" : "Final results not saved\n")
              << "Program finished.\n\n\n";
    return saved ? 0 : 1;
}

bool ResultsCanBeSaved(const Model& model)
{
    // All result files share the directory of OutputFile: one of them stands
    // for all.
    const std::string file = std::string(model.OutputFileName()) + "I.vel";
    const SaveOutcome probe = ProbeSave(file);
    if (probe) return true;
    std::cout << "Error - cannot create result file '" << Printable(file) << "': " << probe.Reason()
              << "!\n"
              << Aborted;
    return false;
}

int StopRun(const Monitor& monitor, const BatchMoments& moments, const Model& model,
            int64_t sampled, const char* program, int signal, const RunCheckpoint* checkpoint)
{
    const bool saved = SaveRun(monitor, moments, model, sampled, checkpoint);
    std::cerr << program << ": stopped by " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
              << "; results of " << sampled << " photons saved\n";
    if (checkpoint && saved)
        std::cerr << program << ": '" << program << " --resume' with the same input.par continues "
                  << "the run from '" << checkpoint->Path() << "'\n";
    return 128 + signal;
}

namespace {

// Cells of the used corner, as the error files and their moments count them.
int UsedCells(const Model& model) { return model.ScreenNumTheta() * model.ScreenNumPhi(); }

// The workers of a chunked run: more than chunks would only wait.
int WorkersFor(const RunOptions& options, const ChunkPlan& plan)
{
    return static_cast<int>(
        std::max<int64_t>(1, std::min<int64_t>(ThreadsOf(options), plan.Count())));
}

}  // namespace

int CloseLog(const RunLog& log, const RunTally& tally, int status, const char* program)
{
    const char* how = status == 0              ? "finished"
                      : status == 1            ? "finished; the final save failed"
                      : status == 128 + SIGINT ? "stopped by SIGINT"
                                               : "stopped by SIGTERM";
    log.Save(tally, how);
    std::cerr << program << ": " << log.Summary(tally) << '\n';
    return status;
}

namespace {

int RunSerial(const Model& model, const Mie& mie, Monitor& monitor, BatchMoments& moments,
              const PeelOff* peel, const ImageLayout* images, int64_t chunk, const RunLog& log)
{
    // The monitor adds packet by packet, as it always has; for the errors
    // every `chunk` packets also close a batch, as a chunk would. The
    // peel-off sets are only gathered in such batches.
    Tally batch(model, peel, images);
    int64_t inBatch = 0;
    auto closeBatch = [&] {
        moments.AddBatch(std::as_const(batch).Data(), inBatch);
        if (batch.Peel()) monitor.PeelOff()->Add(*batch.Peel(), inBatch);
        if (batch.Images()) monitor.Images()->Add(*batch.Images(), inBatch);
        batch.Clear();
        inBatch = 0;
    };
    RunProgress progress(monitor, moments, model);
    RunTally tally;
    progress.AfterSave([&](int64_t) { log.Save(tally, "running"); });
    Photon photon;
    int64_t n = 0;
    for (; n < model.PhotonNum(); ++n) {
        // A packet given up in flight is not counted (what it had peeled
        // off stays in the batch's peel-off sums: at most one packet's part).
        const Flight flight = StopSignal.load()
                                  ? Flight::Stopped
                                  : FlyPhoton(photon, model, mie, StopSignal, batch.Peel());
        if (flight == Flight::Stopped) {
            progress.Finish();
            closeBatch();
            return CloseLog(log, tally,
                            StopRun(monitor, moments, model, n, "velmor", StopSignal.load()),
                            "velmor");
        }
        tally.sampled = n + 1;
        tally.scatterings += photon.GetScattNum();
        tally.absorbed += flight == Flight::Absorbed;
        if (flight == Flight::Escaped) {
            monitor.RegisterPhoton(photon, model);
            batch.RegisterPhoton(photon, model);
        }
        // Chunk sizes divide SaveInterval: a save always follows a closed batch.
        if (++inBatch == chunk) closeBatch();
        progress.Sampled(n + 1);
    }
    progress.Finish();
    closeBatch();
    return CloseLog(log, tally, FinishRun(monitor, moments, model, n), "velmor");
}

// A run in chunks from chunk `first` on, the chunks before it already in
// `monitor` and `moments` and their counters in `before`.
int RunChunks(const Model& model, const Mie& mie, Monitor& monitor, BatchMoments& moments,
              const PeelOff* peel, const ImageLayout* images, const RunOptions& options,
              const RunLog& log, int64_t first, const RunCounts& before)
{
    const ChunkPlan plan(model.PhotonNum(), ChunkOf(options, model.PhotonNum()));
    ChunkRunner runner(model, mie, options.seed, plan, WorkersFor(options, plan), first, 1,
                       StopSignal, peel, images);
    std::unique_ptr<RunCheckpoint> checkpoint;
    if (options.checkpoint) checkpoint.reset(new RunCheckpoint(model, mie, options));
    RunProgress progress(monitor, moments, model, checkpoint.get());
    auto tally = [&runner, &before](int64_t n) {
        return RunTally{n, before.scatterings + runner.Scatterings(),
                        before.absorbed + runner.Absorbed()};
    };
    if (checkpoint)
        checkpoint->CountWith([&tally] {
            const RunTally t = tally(0);
            return RunCounts{t.scatterings, t.absorbed};
        });
    progress.AfterSave([&](int64_t n) { log.Save(tally(n), "running"); });
    const MergeOutcome merged =
        MergeChunks(plan, runner, monitor, moments, progress, nullptr, first);
    progress.Finish();
    const int status = merged.signal
                           ? StopRun(monitor, moments, model, merged.sampled, "velmor",
                                     merged.signal, checkpoint.get())
                           : FinishRun(monitor, moments, model, merged.sampled, checkpoint.get());
    return CloseLog(log, tally(merged.sampled), status, "velmor");
}

}  // namespace

void ReportClockSeed(std::ostream& out, const char* program, const RunOptions& run)
{
    out << program << ": seeded from the clock with " << run.seed << "; "
        << (run.rng == Generator::Libc ? "--rng libc " : "") << "--seed " << run.seed;
    if (run.chunk > 0) out << " --chunk " << run.chunk;
    out << " repeats this run\n";
}

int RunVelmor(const RunOptions& options)
{
    RunLog log;
    Model model;
    Mie mie;
    Warnings warnings(options.strict, &std::cerr);
    if (!model.Initialize(mie, &warnings, ResultsCanBeSaved)) return 1;

    RunOptions run = options;
    Checkpoint resumed;
    std::string error;
    if (run.resume) {
        if (!CheckResume(model, mie, run, resumed, error)) {
            std::cout << error << "\n" << Aborted;
            return 1;
        }
        run.seeded = true;
        run.seed = resumed.seed;
        run.chunk = resumed.chunk;
    }
    if (!run.seeded) {
        run.seed = ClockSeed(run.rng);
        ReportClockSeed(std::cerr, "velmor", run);
    }
    std::unique_ptr<PeelOff> peel;
    std::unique_ptr<ImageLayout> images;
    if (run.peelOff) peel.reset(new PeelOff(model, mie));
    if (peel && run.images.pixels > 0) {
        const std::string refused = ImageLayout::Check(model, run.images);
        if (!refused.empty()) {
            std::cerr << "velmor: " << refused << "\n";
            return 1;
        }
        images.reset(new ImageLayout(model, *peel, run.images));
    }
    const bool libc = run.rng == Generator::Libc;
    const ChunkPlan plan(model.PhotonNum(), ChunkOf(run, model.PhotonNum()));
    // The input check has only seen the grid: the options add tallies,
    // peel-off sets and images. No more tallies are made than chunks.
    const int64_t tallies =
        libc ? 1 : std::min<int64_t>(TalliesAlive(WorkersFor(run, plan)), plan.Count());
    const std::string refused =
        RunMemory(model, peel.get(), images.get(), static_cast<int>(tallies))
            .Refusal(PhysicalMemory());
    if (!refused.empty()) {
        std::cerr << "velmor: " << refused << "\n";
        return 1;
    }
    Monitor monitor(model);
    if (peel) monitor.KeepPeelOff(model);
    if (images) monitor.KeepImages(*images, run.seed);
    BatchMoments moments(UsedCells(model), model.res());
    int64_t first = 0;
    if (run.resume) {
        if (!RestoreResume(resumed, model, moments, monitor, error)) {
            std::cout << error << "\n" << Aborted;
            return 1;
        }
        // The sums are restored: the checkpoint's copy of them would only
        // stand beside them for the rest of the run.
        resumed.loaded.clear();
        resumed.loadedArrays.clear();
        first = NextChunkOf(resumed);
        std::cout << "Resuming from '" << CheckpointPath(model) << "' after " << resumed.merged
                  << " photons\n";
    }
    log.SetUp(run, "velmor", libc ? 1 : WorkersFor(run, plan), plan.Size(), model, warnings,
              OpticalDepths(model, mie));
    if (run.resume) log.Resumed(resumed.merged);
    // A run that never gets to a save still leaves its set-up behind.
    log.Save(RunTally{run.resume ? resumed.merged : 0, 0, 0}, "running");
    InstallStopHandlers();
    // Flushed, so that whoever watches a long run sees sampling has begun.
    std::cout << "Starting to sample photons...\n" << std::flush;
    if (libc) {
        srand(static_cast<unsigned>(run.seed));
        return RunSerial(model, mie, monitor, moments, peel.get(), images.get(), plan.Size(), log);
    }
    return RunChunks(model, mie, monitor, moments, peel.get(), images.get(), run, log, first,
                     CountsOf(resumed));
}
