// What a save costs: the four result files alone, with the error files, and
// with the checkpoint as well, for the default grid (10 x 1 x 45) and the
// bundled example's (10 x 1 x 100). A run saves every 5000000 packets, which
// take seconds; these take about a millisecond.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "optics/mie.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/sums.h"
#include "recording/tally.h"
#include "run/chunks.h"
#include "run/resume.h"

namespace {

// A model of the given grid, and sums and moments of 100 random chunks in
// a scratch directory, where the saves go.
struct Saves {
    Model model{Model::Quiet{}};
    Mie mie;
    std::unique_ptr<RunSums> sums;
    RunOptions options;
    std::string dir;

    Saves(int res)
    {
        char scratch[] = "/tmp/velmor-bench-XXXXXX";
        dir = mkdtemp(scratch);
        if (chdir(dir.c_str()) != 0) abort();
        std::istringstream in("PhotonNum 500000000\nContSource 0 0 0 1 0\nSpectRes "
                              + std::to_string(res) + "\nOutputFile bench 1\nend\n");
        std::streambuf* old = std::cout.rdbuf(nullptr);
        if (!model.Initialize(mie, in)) abort();
        std::cout.rdbuf(old);
        sums.reset(new RunSums(model));
        options.seed = 1;
        options.chunk = 50000;
        std::mt19937_64 rng(1);
        std::uniform_real_distribution<double> u(-1, 1);
        Tally tally(model);
        for (int k = 0; k < 100; ++k) {
            for (size_t i = 0; i < tally.Size(); ++i) tally.Data()[i] = 1000 + 30 * u(rng);
            sums->monitor.Add(tally);
            sums->moments.AddBatch(tally.Data(), 50000);
        }
    }
    ~Saves()
    {
        if (system(("rm -rf " + dir).c_str()) != 0) std::cerr << "cannot remove " << dir << "\n";
    }
};

void ResultsOnly(benchmark::State& state)
{
    Saves s(static_cast<int>(state.range(0)));
    for (auto _ : state) s.sums->monitor.SaveResults(5000000, s.model);
}

void WithErrorFiles(benchmark::State& state)
{
    Saves s(static_cast<int>(state.range(0)));
    for (auto _ : state) SaveRun(*s.sums, s.model, 5000000);
}

void WithCheckpoint(benchmark::State& state)
{
    Saves s(static_cast<int>(state.range(0)));
    const RunCheckpoint checkpoint(s.model, s.mie, s.options);
    for (auto _ : state) SaveRun(*s.sums, s.model, 5000000, &checkpoint);
}

void CheckpointAlone(benchmark::State& state)
{
    Saves s(static_cast<int>(state.range(0)));
    const RunCheckpoint checkpoint(s.model, s.mie, s.options);
    for (auto _ : state) checkpoint.Save(*s.sums, 5000000);
}

}  // namespace

BENCHMARK(ResultsOnly)->Arg(45)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(WithErrorFiles)->Arg(45)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(WithCheckpoint)->Arg(45)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(CheckpointAlone)->Arg(45)->Arg(100)->Unit(benchmark::kMicrosecond);
