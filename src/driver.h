// The run: emission, flight and detection of every packet, with the
// progress lines and saves. main() only parses the command line.
#ifndef VELMOR_DRIVER_H
#define VELMOR_DRIVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Mie;
class Model;
class Monitor;
class PeelTally;
class Photon;
class Tally;

// Photons between two saves; chunk sizes must divide it so that saves fall
// on chunk boundaries.
constexpr int64_t SaveInterval = 5000000;
constexpr int64_t DefaultChunk = 100000;

// Flies one packet from emission to escape (true) or absorption (false),
// peeling every event off into `peel` when given.
bool FlyPhoton(Photon& photon, const Model& model, const Mie& dust, PeelTally* peel = nullptr);
// FlyPhoton and, when it escapes, records it.
void TracePhoton(Photon& photon, const Model& model, const Mie& dust, Monitor& monitor);

struct RunOptions {
    bool seeded = false;           // false: seed from the clock
    uint64_t seed = 0;
    int threads = -1;              // -1: the serial reference path with the C library's rand
    int64_t chunk = DefaultChunk;  // photons per chunk of a parallel run
    bool strict = false;           // input warnings are refusals
};

// Set by SIGINT or SIGTERM (the signal number); the run stops at the next
// packet (serial) or chunk (parallel) boundary.
extern std::atomic<int> StopSignal;
void InstallStopHandlers();

// Runs the chunks of a parallel run on worker threads. Chunk k holds photons
// [k chunk, (k + 1) chunk) and draws from its own stream (seed, k), so its
// tally does not depend on which thread ran it or when.
class ChunkRunner {
public:
    // `mine` selects the chunks this process runs (all of them without MPI),
    // one in every `spread`; workers run up to 4 chunks each ahead of Take.
    ChunkRunner(const Model& model, const Mie& dust, uint64_t seed, int64_t chunk, int threads,
                std::function<bool(int64_t)> mine, int spread = 1);
    ~ChunkRunner();
    int64_t NumChunks() const { return Chunks; }
    int64_t ChunkPhotons(int64_t k) const;
    // Waits for chunk k (one of mine, asked for in ascending order) and hands
    // its tally over; null when the run was stopped before it was done.
    std::unique_ptr<Tally> Take(int64_t k);
    void Recycle(std::unique_ptr<Tally> tally);
    // Scatterings of all chunks handed over so far.
    int64_t Scatterings() const { return ScatteringsTaken; }

private:
    void Work();

    const Model& TheModel;
    const Mie& Dust;
    uint64_t Seed;
    int64_t Chunk, Chunks;
    std::function<bool(int64_t)> Mine;
    std::mutex Lock;
    std::condition_variable Changed;
    int64_t NextChunk = 0;     // next chunk index to consider
    int64_t Taken = 0;         // chunks below this have been handed over
    int64_t Window;            // how far workers may run ahead of Taken
    int Running = 0;
    std::map<int64_t, std::pair<std::unique_ptr<Tally>, int64_t>> Ready;
    std::vector<std::unique_ptr<Tally>> Pool;
    int64_t ScatteringsTaken = 0;
    std::vector<std::thread> Workers;
};

// The end of a run after its last packet: the closing messages around the
// final save. Returns 0, or 1 when the final save failed.
int FinishRun(const Monitor& monitor, const Model& model, int64_t sampled);
// The end of a stopped run: saves what was sampled, says so on standard
// error and returns 128 + the signal.
int StopRun(const Monitor& monitor, const Model& model, int64_t sampled, const char* program);

// The whole run after the banner. Returns the exit status: 0; 1 after an
// input error or a failed final save; 128 + signal after an interruption.
int RunVelmor(const RunOptions& options);

#endif
