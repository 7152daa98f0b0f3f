#include "driver.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "messages.h"
#include "mie.h"
#include "model.h"
#include "observe.h"
#include "peeloff.h"
#include "photon.h"
#include "progress.h"
#include "random.h"

std::atomic<int> StopSignal{0};

namespace {

void OnStopSignal(int sig) { StopSignal.store(sig); }

}  // namespace

int FinishRun(const Monitor& monitor, const Model& model, int64_t sampled)
{
    std::cout << "Simulation completed\n";
    const bool saved = monitor.SaveResults(sampled, model);
    std::cout << "Final results saved\n"
              << "Program finished.\n\n\n";
    return saved ? 0 : 1;
}

int StopRun(const Monitor& monitor, const Model& model, int64_t sampled, const char* program)
{
    monitor.SaveResults(sampled, model);
    const int sig = StopSignal.load();
    std::cerr << program << ": stopped by " << (sig == SIGINT ? "SIGINT" : "SIGTERM")
              << "; results of " << sampled << " photons saved\n";
    return 128 + sig;
}

void InstallStopHandlers()
{
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool FlyPhoton(Photon& photon, const Model& model, const Mie& dust, PeelTally* peel)
{
    photon.Reset(model);
    if (peel) peel->Emission(photon);
    while (photon.ShiftToNextScatt(model, dust)) {
        while (photon.Proceed(model)) {
            if (peel) peel->Scattering(photon);
            if (model.GetCloud(photon.GetFlag()).Dust) {
                photon.DustScattering(model, dust);
                if (photon.Absorbed()) return false;
            } else {
                photon.ElectronScattering(model);
            }
        }
    }
    return true;
}

void TracePhoton(Photon& photon, const Model& model, const Mie& dust, Monitor& monitor)
{
    if (FlyPhoton(photon, model, dust)) monitor.RegisterPhoton(photon, model);
}

// ---------------------------------------------------------------- chunks

ChunkRunner::ChunkRunner(const Model& model, const Mie& dust, uint64_t seed, int64_t chunk,
                         int threads, std::function<bool(int64_t)> mine, int spread)
    : TheModel(model), Dust(dust), Seed(seed), Chunk(chunk),
      // Rounded up without PhotonNum + chunk - 1, which overflows for counts
      // near the int64 limit.
      Chunks(model.PhotonNum() > 0
                 ? model.PhotonNum() / chunk + (model.PhotonNum() % chunk != 0)
                 : 0),
      Mine(std::move(mine)), Window(4 * static_cast<int64_t>(threads) * spread)
{
    for (int i = 0; i < threads; ++i) Workers.emplace_back(&ChunkRunner::Work, this);
}

ChunkRunner::~ChunkRunner()
{
    {
        std::lock_guard<std::mutex> g(Lock);
        NextChunk = Chunks;  // nothing more to start
        Taken = Chunks;
    }
    Changed.notify_all();
    for (std::thread& t : Workers) t.join();
}

int64_t ChunkRunner::ChunkPhotons(int64_t k) const
{
    // The last chunk's end (k + 1) Chunk may lie beyond the int64 range.
    return std::min(Chunk, TheModel.PhotonNum() - k * Chunk);
}

void ChunkRunner::Work()
{
    Photon photon;
    for (;;) {
        int64_t k;
        std::unique_ptr<Tally> tally;
        {
            std::unique_lock<std::mutex> g(Lock);
            for (;;) {
                while (NextChunk < Chunks && !Mine(NextChunk)) ++NextChunk;
                if (NextChunk >= Chunks || StopSignal.load()) return;
                if (NextChunk < Taken + Window) break;
                Changed.wait(g);  // too far ahead of the consumer: bounded memory
            }
            k = NextChunk++;
            ++Running;
            if (!Pool.empty()) {
                tally = std::move(Pool.back());
                Pool.pop_back();
            }
        }
        if (tally)
            tally->Clear();
        else
            tally.reset(new Tally(TheModel));

        RandomStream stream(Seed, static_cast<uint64_t>(k));
        UseStream use(stream);
        int64_t scatterings = 0;
        const int64_t n = ChunkPhotons(k);
        for (int64_t i = 0; i < n; ++i) {
            if (FlyPhoton(photon, TheModel, Dust)) tally->RegisterPhoton(photon, TheModel);
            scatterings += photon.GetScattNum();
        }
        {
            std::lock_guard<std::mutex> g(Lock);
            Ready[k] = {std::move(tally), scatterings};
            --Running;
        }
        Changed.notify_all();
    }
}

std::unique_ptr<Tally> ChunkRunner::Take(int64_t k)
{
    std::unique_lock<std::mutex> g(Lock);
    for (;;) {
        auto it = Ready.find(k);
        if (it != Ready.end()) {
            std::unique_ptr<Tally> t = std::move(it->second.first);
            ScatteringsTaken += it->second.second;
            Ready.erase(it);
            Taken = k + 1;
            g.unlock();
            Changed.notify_all();
            return t;
        }
        // Stopped: chunk k still comes if a worker had started it.
        if (StopSignal.load() && k >= NextChunk) return nullptr;
        Changed.wait_for(g, std::chrono::milliseconds(100));
    }
}

void ChunkRunner::Recycle(std::unique_ptr<Tally> tally)
{
    std::lock_guard<std::mutex> g(Lock);
    Pool.push_back(std::move(tally));
}

// ---------------------------------------------------------------- runs

namespace {

int RunSerial(const Model& model, const Mie& mie, Monitor& monitor)
{
    ProgressBar bar("photons", model.PhotonNum());
    Photon photon;
    int64_t n = 0;
    for (; n < model.PhotonNum(); ++n) {
        if (StopSignal.load()) {
            bar.Finish();
            return StopRun(monitor, model, n, "velmor");
        }
        TracePhoton(photon, model, mie, monitor);
        if ((n + 1) % SaveInterval == 0) {
            std::cout << "... " << n + 1 << " photons sampled\n";
            monitor.SaveResults(n + 1, model);
        }
        if ((n & 4095) == 0) bar.Update(n);
    }
    bar.Finish();
    return FinishRun(monitor, model, n);
}

int RunParallel(const Model& model, const Mie& mie, Monitor& monitor, const RunOptions& options)
{
    int threads = options.threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    ChunkRunner runner(model, mie, options.seed, options.chunk, threads,
                       [](int64_t) { return true; });
    ProgressBar bar("photons", model.PhotonNum());
    int64_t n = 0;
    for (int64_t k = 0; k < runner.NumChunks(); ++k) {
        std::unique_ptr<Tally> tally = runner.Take(k);
        if (!tally) {
            bar.Finish();
            return StopRun(monitor, model, n, "velmor");
        }
        monitor.Add(*tally, model);  // in chunk order: the sums do not depend on the schedule
        runner.Recycle(std::move(tally));
        n += runner.ChunkPhotons(k);
        if (n % SaveInterval == 0) {
            std::cout << "... " << n << " photons sampled\n";
            monitor.SaveResults(n, model);
        }
        bar.Update(n);
    }
    bar.Finish();
    return FinishRun(monitor, model, n);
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
    if (!run.seeded) run.seed = static_cast<uint64_t>(time(0));
    srand(static_cast<unsigned>(run.seed));
    InstallStopHandlers();
    // Flushed, so that whoever watches a long run sees sampling has begun.
    std::cout << "Starting to sample photons...\n" << std::flush;
    if (run.threads < 0) return RunSerial(model, mie, monitor);
    return RunParallel(model, mie, monitor, run);
}
