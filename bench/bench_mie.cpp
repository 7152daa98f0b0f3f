// Start-up cost of dust clouds: one Mie evaluation, and the default dust
// tables (100 radii x 100 wavelengths x 3 species = 30000 evaluations).
#include <benchmark/benchmark.h>

#include "numerics/specmath.h"
#include "optics/mie.h"

namespace {

// The largest grain of the default grid at the shortest wavelength, in
// silicate: x = 2 pi 0.249 um / 1045 Angstrom, about 15 (28 series terms).
void BM_MieCalc(benchmark::State& state)
{
    complex s1[2 * NANG - 1], s2[2 * NANG - 1];
    double qext, qsca;
    double x = 62831.853071796 * 0.248775 / 1045;
    complex m = GetRef(2, 1045);
    for (auto _ : state) {
        MieCalc(x, m, NANG, s1, s2, qext, qsca);
        benchmark::DoNotOptimize(qext);
        benchmark::DoNotOptimize(s1[90]);
    }
}
BENCHMARK(BM_MieCalc);

void BM_DefaultDustTables(benchmark::State& state)
{
    const double comp[3] = {0.125, 0.25, 0.625};
    for (auto _ : state) {
        Mie mie;
        mie.ComputeDustModel(0.005, 0.25, 100, 100, comp, -3.5);
        benchmark::DoNotOptimize(mie.Record(0).Cext);
    }
}
BENCHMARK(BM_DefaultDustTables)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace
