// The clock and the median of the whole-run benchmarks.
#ifndef VELMOR_BENCH_TIMING_H
#define VELMOR_BENCH_TIMING_H

#include <algorithm>
#include <chrono>
#include <vector>

namespace benchtiming {

inline double Seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

}  // namespace benchtiming

#endif
