// The one source of random numbers for the transport. A run's workers
// install the stream of the chunk they make for the calling thread; without
// one, as in the serial reference mode, each draw is the C library's
// rand() / 2147483647.0, so 0 and 1 both occur. The transport code never
// knows which generator stands behind a draw.
#ifndef VELMOR_RANDOM_H
#define VELMOR_RANDOM_H

#include <cstdint>
#include <cstdlib>

// A counter-based stream of 31-bit integers, keyed by (seed, stream index),
// so a chunk of packets draws the same numbers whichever thread runs it.
// Philox4x32-10: the key is the seed, the counter holds the stream index
// (high words) and the block number (low words); each block gives four
// draws, the top 31 bits of each output word.
class RandomStream {
public:
    // `block`: the first block to draw from (0: the stream's beginning).
    RandomStream(uint64_t seed, uint64_t stream, uint64_t block = 0);
    uint32_t Next31();
    double Next() { return Next31() / 2147483647.0; }

private:
    void Refill();
    uint32_t Key[2];
    uint32_t Counter[4];
    uint32_t Block[4];
    int Used;
};

extern thread_local RandomStream* CurrentStream;

inline double Random()
{
    if (CurrentStream) return CurrentStream->Next();
    return rand() / 2147483647.0;
}

// Installs a stream for the calling thread for the lifetime of the guard.
class UseStream {
public:
    explicit UseStream(RandomStream& s) : Previous(CurrentStream) { CurrentStream = &s; }
    ~UseStream() { CurrentStream = Previous; }
    UseStream(const UseStream&) = delete;
    UseStream& operator=(const UseStream&) = delete;

private:
    RandomStream* Previous;
};

#endif
