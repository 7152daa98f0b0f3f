/*
 * Carries a run from reading the input to its exit status. RunVelmor sets up the model, seed and
 * signal handlers, then picks the serial loop or the chunked threaded run. Both fill the one
 * Monitor, close their progress output, and end in FinishRun or StopRun with the number of photons
 * sampled.
 */
#include "driver.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

#include "chunks.h"
#include "messages.h"
#include "mie.h"
#include "model.h"
#include "observe.h"
#include "photon.h"
#include "stop.h"
#include "transport.h"

int FinishRun(const Monitor& monitor, const Model& model, int64_t sampled)
{
    std::cout << "Simulation completed\n";
    const bool saved = monitor.SaveResults(sampled, model);
    std::cout << "Final results saved\n"
              << "Program finished.\n\n\n";
    return saved ? 0 : 1;
}

int StopRun(const Monitor& monitor, const Model& model, int64_t sampled, const char* program,
            int signal)
{
    monitor.SaveResults(sampled, model);
    std::cerr << program << ": stopped by " << (signal == SIGINT ? "SIGINT" : "SIGTERM")
              << "; results of " << sampled << " photons saved\n";
    // Follows the shell's convention for a process ended by a signal: SIGINT (2) gives 130,
    // SIGTERM (15) gives 143.
    return 128 + signal;
}

namespace {

int RunSerial(const Model& model, const Mie& mie, Monitor& monitor)
{
    RunProgress progress(monitor, model);
    Photon photon;
    int64_t n = 0;
    for (; n < model.PhotonNum(); ++n) {
        // Tested before the packet is traced, so n counts exactly the packets completed. The
        // signal is loaded once, so the value tested is the one reported.
        if (const int signal = StopSignal.load()) {
            progress.Finish();
            return StopRun(monitor, model, n, "velmor", signal);
        }
        TracePhoton(photon, model, mie, monitor);
        progress.Sampled(n + 1);
    }
    progress.Finish();
    return FinishRun(monitor, model, n);
}

int RunParallel(const Model& model, const Mie& mie, Monitor& monitor, const RunOptions& options)
{
    int threads = options.threads;
    // hardware_concurrency may return 0 when the count is unknown; at least one worker is needed.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    const ChunkPlan plan(model.PhotonNum(), options.chunk);
    ChunkRunner runner(model, mie, options.seed, plan, threads);
    RunProgress progress(monitor, model);
    const MergeOutcome merged = MergeChunks(plan, runner, monitor, progress);
    progress.Finish();
    if (merged.signal) return StopRun(monitor, model, merged.sampled, "velmor", merged.signal);
    return FinishRun(monitor, model, merged.sampled);
}

}  // namespace

int RunVelmor(const RunOptions& options)
{
    Model model;
    Monitor monitor;
    Mie mie;
    Warnings warnings(options.strict, &std::cerr);
    if (!model.Initialize(mie, &warnings)) return 1;

    RunOptions run = options;
    // The clock's seed goes into the copy, so srand and the chunk runner start from the same
    // value.
    if (!run.seeded) run.seed = static_cast<uint64_t>(time(0));
    srand(static_cast<unsigned>(run.seed));
    InstallStopHandlers();
    // Flushed, so that whoever watches a long run sees sampling has begun.
    std::cout << "Starting to sample photons...\n" << std::flush;
    if (run.threads < 0) return RunSerial(model, mie, monitor);
    return RunParallel(model, mie, monitor, run);
}
