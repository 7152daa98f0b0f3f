/*
 * Produces draws four at a time: the constructor only sets the position, Refill turns key and
 * counter into the next block once all four words are spent, and Next31 hands them out in order.
 */
#include "base/random.h"

#include <Random123/philox.h>

thread_local RandomStream* CurrentStream = nullptr;

// Streams never overlap and need no state beyond their position.
RandomStream::RandomStream(uint64_t seed, uint64_t stream, uint64_t block)
    : Key{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)},
      Counter{static_cast<uint32_t>(block), static_cast<uint32_t>(block >> 32),
              static_cast<uint32_t>(stream), static_cast<uint32_t>(stream >> 32)},
      Block{0, 0, 0, 0},
      Used(4)
{
}

void RandomStream::Refill()
{
    r123::Philox4x32 gen;
    r123::Philox4x32::ctr_type ctr = {{Counter[0], Counter[1], Counter[2], Counter[3]}};
    r123::Philox4x32::key_type key = {{Key[0], Key[1]}};
    r123::Philox4x32::ctr_type out = gen(ctr, key);
    for (int i = 0; i < 4; ++i) Block[i] = out.v[i];
    // Carries into the high word of the block number; the stream words Counter[2] and Counter[3]
    // stay as they are.
    if (++Counter[0] == 0) ++Counter[1];
    Used = 0;
}

uint32_t RandomStream::Next31()
{
    if (Used == 4) Refill();
    return Block[Used++] >> 1;
}
