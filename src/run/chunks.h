// Parallel runs in chunks. Chunk k holds photons [k size, (k + 1) size) and
// draws from its own random stream (seed, k), so its tally does not depend
// on which thread or process made it, or when; the merge loop adds the
// tallies in chunk order, so the sums do not depend on the schedule either.
#ifndef VELMOR_CHUNKS_H
#define VELMOR_CHUNKS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/progress.h"
#include "base/stop.h"

class ImageLayout;
class LagLayout;
class Mie;
class Model;
class RunCheckpoint;
class PeelOff;
struct RunSums;
class Tally;

// The stream the peel-off roulette of chunk k draws from (PeelRoulette),
// keyed by the same seed: above every chunk's own stream index (a run would
// need 2^62 chunks to reach it) and below the clump placement's, 2^63, so
// the transport's draws are those of a run without peel-off.
inline uint64_t PeelStreamOf(int64_t chunk) { return (uint64_t(1) << 62) + uint64_t(chunk); }

// How far the workers may run ahead of the merge loop, in chunks per worker:
// enough to keep them busy while one slow chunk holds the merge up, few
// enough to bound the tallies in memory.
constexpr int RunAheadPerWorker = 4;
// The chunk tallies a process may hold at once with `threads` workers (the
// serial run: 0): those run ahead, those being made and the one merged.
inline int TalliesAlive(int threads)
{
    return threads > 0 ? (RunAheadPerWorker + 1) * threads + 1 : 1;
}

// The division of PhotonNum photons into chunks of `size` (the last one may
// be shorter).
class ChunkPlan {
public:
    ChunkPlan(int64_t photons, int64_t size);
    int64_t Count() const { return Chunks; }
    int64_t Size() const { return Chunk; }
    int64_t AllPhotons() const { return Total; }
    int64_t Photons(int64_t k) const;

private:
    int64_t Total, Chunk, Chunks;
};

// Where the merge loop gets the tally of chunk k from.
class TallySource {
public:
    virtual ~TallySource() = default;
    // The tally of chunk k, asked for in ascending order; null when the run
    // was stopped before chunk k was made.
    virtual const Tally* Take(int64_t k) = 0;
    // The tally Take returned last is no longer needed.
    virtual void Release() = 0;
    // After Take returned null: the signal that stopped the run, wherever it
    // was received.
    virtual int Signal() const = 0;
};

// Runs chunks first, first + stride, first + 2 stride, ... of a plan on
// worker threads (a process's share of a run spread over several). Workers
// stop starting chunks once `stop` is set, and give up the chunks they are
// in the middle of: Take returns null for those. With `peel`, the tallies
// hold the chunks' peel-off sums too (their roulette drawing from
// PeelStreamOf(k)), with `images` their image sums, and with `lags` their
// delay sums.
class ChunkRunner : public TallySource {
public:
    ChunkRunner(const Model& model, const Mie& dust, uint64_t seed, const ChunkPlan& plan,
                int threads, int64_t first = 0, int64_t stride = 1,
                const std::atomic<int>& stop = StopSignal, const PeelOff* peel = nullptr,
                const ImageLayout* images = nullptr, const LagLayout* lags = nullptr);
    ~ChunkRunner() override;

    // Waits for chunk k, one of ours, asked for in ascending order.
    const Tally* Take(int64_t k) override;
    void Release() override;
    int Signal() const override { return Stop.load(); }

    // Called on the taking thread every StopPoll while Take waits: for a
    // process that must also listen to others meanwhile.
    void WhileWaiting(std::function<void()> poll) { Poll = std::move(poll); }
    // Chunks started so far (the indices below the next one a worker takes).
    int64_t Started();
    // Scatterings and absorbed packets of all chunks taken so far.
    int64_t Scatterings() const { return ScatteringsTaken; }
    int64_t Absorbed() const { return AbsorbedTaken; }

private:
    void Work();

    const Model& TheModel;
    const Mie& Dust;
    const PeelOff* Peel;
    const ImageLayout* Images;
    const LagLayout* Lags;
    uint64_t Seed;
    ChunkPlan Plan;
    int64_t Stride;
    const std::atomic<int>& Stop;
    std::function<void()> Poll;
    std::mutex Lock;
    std::condition_variable Changed;
    int64_t NextChunk;  // next chunk for a worker to start
    int64_t Taken;      // chunks below this have been handed over
    int64_t Window;     // how far workers may run ahead of Taken
    struct Done {
        std::unique_ptr<Tally> tally;
        int64_t scatterings;
        int64_t absorbed;
    };
    std::map<int64_t, Done> Ready;
    std::vector<std::unique_ptr<Tally>> Pool;
    std::unique_ptr<Tally> Held;  // the tally Take handed out
    int64_t ScatteringsTaken = 0;
    int64_t AbsorbedTaken = 0;
    std::vector<std::thread> Workers;
};

// A save of what a run holds for `sampled` photons: the result files, then
// the error files of the same photons, then the peel-off sets' files, the
// images' file and the transfer functions' file when the monitor keeps
// them, and last, when given, the
// checkpoint. False (after a message per failed file on standard error)
// when any could not be written.
bool SaveRun(const RunSums& sums, const Model& model, int64_t sampled,
             const RunCheckpoint* checkpoint = nullptr);

// The marks of a run as photons accumulate in the monitor: at every multiple
// of SaveInterval the line "... N photons sampled" and a save of the result
// and error files; a progress bar on a terminal in between.
class RunProgress {
public:
    RunProgress(const RunSums& sums, const Model& model, const RunCheckpoint* checkpoint = nullptr);
    // The monitor now holds n photons.
    void Sampled(int64_t n);
    // Clears the bar before the closing messages.
    void Finish() { Bar.Finish(); }
    // Called after each of these saves with the photons saved: for files
    // that go with the result files.
    void AfterSave(std::function<void(int64_t)> then) { Then = std::move(then); }

private:
    const RunSums& Sums;
    const Model& TheModel;
    const RunCheckpoint* TheCheckpoint;
    ProgressBar Bar;
    int64_t Shown = 0;
    std::function<void(int64_t)> Then;
};

// What the merge loop hands on after adding each chunk: for estimates that
// need the chunks one by one.
using ChunkSink = std::function<void(int64_t k, const Tally& tally)>;

struct MergeOutcome {
    int64_t sampled;  // photons in the monitor
    int signal;       // 0 when every chunk was added; else the signal that stopped the run
};

// The one merge loop: takes the tallies of chunks first, first + 1, ...
// from `source`, adds them into `monitor` (and their peel-off sums into its
// peel-off sets, their image sums into its images, their delay sums into
// its transfer functions) and their moments into
// `moments` in that order (so the errors, like the sums, do not depend on
// the schedule), releases them and marks the progress; stops at the first
// chunk the source no longer has. A resumed run starts at its checkpoint's
// next chunk, with the chunks before it already in `monitor` and `moments`.
MergeOutcome MergeChunks(const ChunkPlan& plan, TallySource& source, RunSums& sums,
                         RunProgress& progress, const ChunkSink& sink = nullptr, int64_t first = 0);

#endif
