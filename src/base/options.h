// What the command line asks of a run, and the run constants it refers to.
#ifndef VELMOR_OPTIONS_H
#define VELMOR_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

// Photons between two progress lines and saves. Chunk sizes must divide it,
// so that the saves fall on chunk boundaries.
constexpr int64_t SaveInterval = 5000000;

// The bounds of the default chunk size: below the lower one the merging of
// chunk tallies costs more than their packets, above the upper one a run of
// a few million packets leaves cores idle at its end.
constexpr int64_t SmallestDefaultChunk = 1000;
constexpr int64_t LargestDefaultChunk = 100000;
// The default chunk gives every run at least this many chunks where it can,
// so that a machine's cores all find work.
constexpr int64_t ChunksPerRun = 256;

// The chunk size of a run that does not name one: the largest divisor of
// SaveInterval not above photons / ChunksPerRun, within the bounds above. It
// depends on the photon count alone, never on the thread count, so that the
// results of a seed are the same on every machine.
constexpr int64_t DefaultChunk(int64_t photons)
{
    int64_t size = photons / ChunksPerRun;
    if (size > LargestDefaultChunk) size = LargestDefaultChunk;
    while (size > SmallestDefaultChunk && SaveInterval % size != 0) --size;
    return size > SmallestDefaultChunk ? size : SmallestDefaultChunk;
}

enum class Generator {
    Philox,  // counter-based streams, one per chunk: the default
    Libc,    // the C library's rand(), serial: the reference stream draw for draw
};

// The maps of the peel-off light (image.h).
struct ImageOptions {
    int pixels = 0;                 // N x N pixels; 0: no images
    double fov = 0;                 // pc across; 0: the model's largest cloud extent
    std::vector<double> bandEdges;  // Angstrom, increasing; empty: the whole range only
};

// The transfer functions: light by delay after the direct light of the
// centre (lags.h).
struct LagOptions {
    int bins = 0;                   // delay bins; 0: no transfer functions
    bool rangeGiven = false;        // false: the range follows from the model
    double from = 0, to = 0;        // days, from < to
    std::vector<double> bandEdges;  // Angstrom, increasing; empty: the whole range only
    bool everyBin = false;          // a band for every spectral bin
};

struct RunOptions {
    bool seeded = false;  // false: seed from the clock
    uint64_t seed = 0;    // once the run has begun, the seed in use, given or not
    Generator rng = Generator::Philox;
    int threads = -1;         // -1: not given; -1 and 0: all cores
    int64_t chunk = 0;        // 0: not given, DefaultChunk(PhotonNum)
    bool strict = false;      // input warnings are refusals
    bool check = false;       // read and report input.par, run nothing
    std::string writeClumps;  // write the clumps of input.par there, run nothing
    bool peelOff = false;     // also the peel-off and direct sets
    ImageOptions images;      // with peel-off
    LagOptions lags;
    std::vector<std::string> arguments;  // argv as given, for the run log
    bool resume = false;                 // continue from the checkpoint of the output name
    bool checkpoint = true;              // write that checkpoint at every save
    int batches = 0;                     // batch groups of <OutputFile>_batches.fits; 0: none
    // ... and once this much wall time has passed since the last one (at a
    // chunk's end); 0: only at the saves.
    double checkpointMinutes = 10;
};

// The chunk size a run of `photons` uses.
inline int64_t ChunkOf(const RunOptions& options, int64_t photons)
{
    return options.chunk > 0 ? options.chunk : DefaultChunk(photons);
}

// The threads a run uses: the number given, or all cores.
int ThreadsOf(const RunOptions& options);

// A seed from the clock, in the range --seed takes. For the C library's
// generator the second, as srand(time(0)) takes it; otherwise the clock's
// finest tick mixed with the process id, so that runs started together in
// one second still differ.
uint64_t ClockSeed(Generator rng);

#endif
