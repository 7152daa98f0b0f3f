#include "app/driver.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "base/messages.h"
#include "base/stop.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/image.h"
#include "recording/lags.h"
#include "recording/peelsets.h"
#include "recording/sums.h"
#include "recording/tally.h"
#include "run/chunks.h"
#include "run/prepare.h"
#include "run/runlog.h"
#include "run/transport.h"
#include "transport/photon.h"

namespace {

// The workers of a chunked run: more than chunks would only wait.
int WorkersFor(const RunOptions& options, const ChunkPlan& plan)
{
    return static_cast<int>(
        std::max<int64_t>(1, std::min<int64_t>(ThreadsOf(options), plan.Count())));
}

// velmor is one process; the serial run of --rng libc one thread.
class OneProcess : public RunCrew {
public:
    int Workers(const RunOptions& run, const ChunkPlan& plan) const override
    {
        return run.rng == Generator::Libc ? 1 : WorkersFor(run, plan);
    }
    // No more tallies are made than chunks.
    int Tallies(const RunOptions& run, const ChunkPlan& plan) const override
    {
        return run.rng == Generator::Libc ? 1
                                          : static_cast<int>(std::min<int64_t>(
                                              TalliesAlive(WorkersFor(run, plan)), plan.Count()));
    }
};

int RunSerial(const Model& model, const Mie& mie, RunSums& sums, const PeelOff* peel,
              const ImageLayout* images, const LagLayout* lags, int64_t chunk, const RunLog& log)
{
    Monitor& monitor = sums.monitor;
    // The monitor adds packet by packet, as it always has; for the errors
    // every `chunk` packets also close a batch, as a chunk would. The
    // peel-off sets are only gathered in such batches.
    Tally batch(model, peel, images, lags);
    int64_t inBatch = 0;
    auto closeBatch = [&] {
        sums.moments.AddBatch(std::as_const(batch).Data(), inBatch);
        if (batch.Peel()) monitor.PeelOff()->Add(*batch.Peel(), inBatch);
        if (batch.Images()) monitor.Images()->Add(*batch.Images(), inBatch);
        if (batch.Lags()) monitor.Lags()->Add(*batch.Lags(), inBatch);
        batch.Clear();
        inBatch = 0;
    };
    RunProgress progress(sums, model);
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
            return CloseLog(log, tally, StopRun(sums, model, n, "velmor", StopSignal.load()),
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
    return CloseLog(log, tally, FinishRun(sums, model, n), "velmor");
}

}  // namespace

int RunVelmor(const RunOptions& options)
{
    RunLog log;
    Model model;
    Mie mie;
    mie.SetThreads(ThreadsOf(options));
    Warnings warnings(options.strict, &std::cerr);
    // Before the set-up, so that a stop during the dust tables ends the run
    // with a word instead of at once.
    InstallStopHandlers();
    if (!model.Initialize(mie, &warnings, RunCanStart) || StopSignal.load())
        return SetUpEnded("velmor");
    OneProcess crew;
    PreparedRun run;
    const int refused = PrepareRun(model, mie, options, "velmor", crew, warnings, log, run);
    if (refused >= 0) return refused;
    const RunOptions& o = run.options;
    const ChunkPlan plan(model.PhotonNum(), ChunkOf(o, model.PhotonNum()));
    if (o.rng == Generator::Libc) {
        srand(static_cast<unsigned>(o.seed));
        return RunSerial(model, mie, *run.sums, run.peel.get(), run.images.get(), run.lags.get(),
                         plan.Size(), log);
    }
    // From chunk `first` on: a resumed run's earlier chunks are in the sums.
    ChunkRunner runner(model, mie, o.seed, plan, crew.Workers(o, plan), run.first, 1, StopSignal,
                       run.peel.get(), run.images.get(), run.lags.get());
    return MergeRun(
        run, model, mie, runner,
        [&runner] {
            return RunCounts{runner.Scatterings(), runner.Absorbed()};
        },
        log, "velmor");
}
