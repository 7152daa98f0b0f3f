/*
 * Settles the thread count and seed that the command line left open.
 */
#include "base/options.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

int ThreadsOf(const RunOptions& options)
{
    if (options.threads > 0) return options.threads;
    // hardware_concurrency() may return 0 when the count is unknown; a run needs at least one
    // thread.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

uint64_t ClockSeed(Generator rng)
{
    if (rng == Generator::Libc) return static_cast<uint32_t>(time(0));
    const uint64_t tick =
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    // One round of a 64-bit mixer (splitmix64's finaliser), folded to 32 bits.
    uint64_t z = tick ^ (static_cast<uint64_t>(getpid()) << 32);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Folding the high half in lets all 64 mixed bits affect the 32-bit seed.
    return static_cast<uint32_t>(z ^ (z >> 32));
}
