// What the command line asks of a run, and the run constants it refers to.
#ifndef VELMOR_OPTIONS_H
#define VELMOR_OPTIONS_H

#include <cstdint>

// Photons between two progress lines and saves. Chunk sizes must divide it,
// so that the saves fall on chunk boundaries.
constexpr int64_t SaveInterval = 5000000;
constexpr int64_t DefaultChunk = 100000;

struct RunOptions {
    bool seeded = false;  // false: seed from the clock
    uint64_t seed = 0;
    int threads = -1;              // -1: the serial reference path with the C library's rand
    int64_t chunk = DefaultChunk;  // photons per chunk of a parallel run
    bool strict = false;           // input warnings are refusals
    bool check = false;            // read and report input.par, run nothing
    bool peelOff = false;          // also the peel-off and direct sets
};

#endif
