#include "run/chunks.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "base/options.h"
#include "base/random.h"
#include "model/model.h"
#include "recording/image.h"
#include "recording/lags.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/peeloff.h"
#include "recording/peelsets.h"
#include "recording/sums.h"
#include "recording/tally.h"
#include "run/resume.h"
#include "run/transport.h"
#include "transport/photon.h"

namespace {

// How often a waiting merge loop looks at the stop flag.
constexpr std::chrono::milliseconds StopPoll(100);

// Photons between two updates of the progress bar: it reads the clock.
constexpr int64_t BarStride = 4096;

}  // namespace

ChunkPlan::ChunkPlan(int64_t photons, int64_t size)
    : Total(photons),
      Chunk(size),
      // Rounded up without photons + size - 1, which overflows for counts
      // near the int64 limit.
      Chunks(photons > 0 ? photons / size + (photons % size != 0) : 0)
{
}

int64_t ChunkPlan::Photons(int64_t k) const
{
    // The last chunk's end (k + 1) size may lie beyond the int64 range.
    return std::min(Chunk, Total - k * Chunk);
}

// ---------------------------------------------------------------- workers

ChunkRunner::ChunkRunner(const Model& model, const Mie& dust, uint64_t seed, const ChunkPlan& plan,
                         int threads, int64_t first, int64_t stride, const std::atomic<int>& stop,
                         const PeelOff* peel, const ImageLayout* images, const LagLayout* lags)
    : TheModel(model),
      Dust(dust),
      Peel(peel),
      Images(images),
      Lags(lags),
      Seed(seed),
      Plan(plan),
      Stride(stride),
      Stop(stop),
      NextChunk(first),
      Taken(first),
      Window(static_cast<int64_t>(RunAheadPerWorker) * threads * stride)
{
    for (int i = 0; i < threads; ++i) Workers.emplace_back(&ChunkRunner::Work, this);
}

ChunkRunner::~ChunkRunner()
{
    {
        std::lock_guard<std::mutex> g(Lock);
        NextChunk = Plan.Count();  // nothing more to start
        Taken = Plan.Count();
    }
    Changed.notify_all();
    for (std::thread& t : Workers) t.join();
}

int64_t ChunkRunner::Started()
{
    std::lock_guard<std::mutex> g(Lock);
    return std::min(NextChunk, Plan.Count());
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
                if (NextChunk >= Plan.Count() || Stop.load()) return;
                if (NextChunk < Taken + Window) break;
                Changed.wait(g);  // too far ahead of the merge loop: bounded memory
            }
            k = NextChunk;
            NextChunk += Stride;
            if (!Pool.empty()) {
                tally = std::move(Pool.back());
                Pool.pop_back();
            }
        }
        if (tally)
            tally->Clear();
        else
            tally.reset(new Tally(TheModel, Peel, Images, Lags));

        RandomStream stream(Seed, static_cast<uint64_t>(k));
        UseStream use(stream);
        RouletteStream roulette(Seed, PeelStreamOf(k));
        if (tally->Peel()) tally->Peel()->Gamble(&roulette);
        int64_t scatterings = 0, absorbed = 0;
        const int64_t n = Plan.Photons(k);
        bool stopped = false;
        for (int64_t i = 0; i < n && !stopped; ++i) {
            const Flight flight = FlyPhoton(photon, TheModel, Dust, Stop, tally->Peel());
            if (flight == Flight::Escaped) tally->RegisterPhoton(photon, TheModel);
            stopped = flight == Flight::Stopped;
            absorbed += flight == Flight::Absorbed;
            scatterings += photon.GetScattNum();
        }
        if (tally->Peel()) tally->Peel()->Gamble(nullptr);  // the stream ends here
        {
            // A chunk stopped in the middle is dropped whole: its tally
            // would not be that of its photons.
            std::lock_guard<std::mutex> g(Lock);
            if (stopped) {
                Pool.push_back(std::move(tally));
                Ready[k] = Done{nullptr, 0, 0};
            } else {
                Ready[k] = Done{std::move(tally), scatterings, absorbed};
            }
        }
        Changed.notify_all();
    }
}

const Tally* ChunkRunner::Take(int64_t k)
{
    std::unique_lock<std::mutex> g(Lock);
    for (;;) {
        auto it = Ready.find(k);
        if (it != Ready.end() && !it->second.tally) return nullptr;  // stopped in the middle
        if (it != Ready.end()) {
            Held = std::move(it->second.tally);
            ScatteringsTaken += it->second.scatterings;
            AbsorbedTaken += it->second.absorbed;
            Ready.erase(it);
            Taken = k + Stride;
            g.unlock();
            Changed.notify_all();
            return Held.get();
        }
        // Stopped: chunk k still comes if a worker had started it.
        if (Stop.load() && k >= NextChunk) return nullptr;
        Changed.wait_for(g, StopPoll);
        if (Poll) {
            g.unlock();
            Poll();
            g.lock();
        }
    }
}

void ChunkRunner::Release()
{
    if (!Held) return;
    std::lock_guard<std::mutex> g(Lock);
    Pool.push_back(std::move(Held));
}

// ---------------------------------------------------------------- merging

bool SaveRun(const RunSums& sums, const Model& model, int64_t sampled,
             const RunCheckpoint* checkpoint)
{
    const Monitor& monitor = sums.monitor;
    const bool results = monitor.SaveResults(sampled, model);
    const bool errors = SaveErrorFiles(sums.moments, model.OutputFileName(), sampled, model);
    const PeelSets* peel = monitor.PeelOff();
    const bool peeled = !peel || peel->Save(sampled, model);
    const ImageSet* images = monitor.Images();
    const bool imaged = !images || images->Save(ImageSet::FileName(model), model, sampled);
    const LagSet* lags = monitor.Lags();
    const bool lagged = !lags || lags->Save(LagSet::FileName(model), model, sampled);
    const bool batched = !sums.batches || sums.batches->Save(BatchGroups::FileName(model), sampled);
    // Last, so that the checkpoint never runs ahead of the files.
    const bool resumable = !checkpoint || checkpoint->Save(sums, sampled);
    return results && errors && peeled && imaged && lagged && batched && resumable;
}

RunProgress::RunProgress(const RunSums& sums, const Model& model, const RunCheckpoint* checkpoint)
    : Sums(sums), TheModel(model), TheCheckpoint(checkpoint), Bar("photons", model.PhotonNum())
{
}

void RunProgress::Sampled(int64_t n)
{
    if (n % SaveInterval == 0) {
        // Flushed: the progress of a long run is watched in its log.
        std::cout << "... " << n << " photons sampled\n" << std::flush;
        SaveRun(Sums, TheModel, n, TheCheckpoint);
        if (Then) Then(n);
    } else if (TheCheckpoint && TheCheckpoint->Due()) {
        // The checkpoint alone, at this chunk's end: a run whose packets
        // are slow (a deep cloud) may take hours between two saves of the
        // results, all of it lost to a kill. The results stay as they were
        // saved last; a resumed run writes them anew.
        TheCheckpoint->Save(Sums, n);
    }
    if (n - Shown >= BarStride) {
        Bar.Update(n);
        Shown = n;
    }
}

MergeOutcome MergeChunks(const ChunkPlan& plan, TallySource& source, RunSums& sums,
                         RunProgress& progress, const ChunkSink& sink, int64_t first)
{
    Monitor& monitor = sums.monitor;
    // The chunks before `first` are whole.
    int64_t n = first > 0 ? std::min(first * plan.Size(), plan.AllPhotons()) : 0;
    for (int64_t k = first; k < plan.Count(); ++k) {
        const Tally* tally = source.Take(k);
        if (!tally) return {n, source.Signal()};
        monitor.Add(*tally);
        sums.moments.AddBatch(tally->Data(), plan.Photons(k));
        if (PeelSets* peel = monitor.PeelOff())
            if (tally->Peel()) peel->Add(*tally->Peel(), plan.Photons(k));
        if (ImageSet* images = monitor.Images())
            if (tally->Images()) images->Add(*tally->Images(), plan.Photons(k));
        if (LagSet* lags = monitor.Lags())
            if (tally->Lags()) lags->Add(*tally->Lags(), plan.Photons(k));
        if (sums.batches) sums.batches->Add(k, *tally, plan.Photons(k));
        if (sink) sink(k, *tally);
        source.Release();
        n += plan.Photons(k);
        progress.Sampled(n);
    }
    return {n, 0};
}
