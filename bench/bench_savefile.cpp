// The cost of a save that syncs the file and its directory before and after
// the rename, against the same bytes written and renamed without a sync (the
// saves before the syncs): per checkpoint-sized file and per images-sized
// file, in the working directory's file system.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/savefile.h"

namespace {

std::string Bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 2654435761u >> 24);
    return s;
}

void SyncedSave(benchmark::State& state)
{
    const std::string bytes = Bytes(static_cast<size_t>(state.range(0)));
    const std::string path = "bench_savefile.out";
    for (auto _ : state)
        SaveFile(path, [&bytes](std::ostream& out) { out.write(bytes.data(), bytes.size()); });
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void UnsyncedSave(benchmark::State& state)
{
    const std::string bytes = Bytes(static_cast<size_t>(state.range(0)));
    const std::string path = "bench_savefile.out", temp = path + ".tmp";
    for (auto _ : state) {
        {
            std::ofstream out(temp, std::ios::out | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        rename(temp.c_str(), path.c_str());
    }
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// 105 kB: the checkpoint of examples/agn.par; 64 MB: the images of a run of
// 1024 x 1024 pixels are some 5 times that.
BENCHMARK(SyncedSave)->Arg(105000)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(UnsyncedSave)->Arg(105000)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
