// velmor-mpi: the threaded run spread over MPI ranks. Chunk k runs on rank
// k mod R; rank 0 adds the chunk tallies in chunk order, so the result files
// are identical to those of `velmor --threads` with the same seed and chunk
// size. Only rank 0 reads input.par, prints and writes files.
#include <mpi.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "driver.h"
#include "messages.h"
#include "mie.h"
#include "model.h"
#include "observe.h"

namespace {

enum Tag { TallyTag = 1, EndTag = 2 };

// Rank 0's text (or flag) reaches every rank.
void Broadcast(std::string& text)
{
    long n = static_cast<long>(text.size());
    MPI_Bcast(&n, 1, MPI_LONG, 0, MPI_COMM_WORLD);
    text.resize(n);
    if (n) MPI_Bcast(&text[0], static_cast<int>(n), MPI_CHAR, 0, MPI_COMM_WORLD);
}

int BroadcastInt(int v)
{
    MPI_Bcast(&v, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return v;
}

std::string ReadAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Grains {
    double radMin, radMax, comp[3], sizeInd;
    int radNum, lamNum;
};

// Rank 0: the model and dust tables as a serial run builds them, with its
// messages. Others: the same parameters and bit-identical tables, silently.
bool SetUp(int rank, Model& model, Mie& mie, bool strict)
{
    std::string input;
    int ok = 1;
    bool dustFileExisted = false;
    if (rank == 0) {
        input = ReadAll("input.par");
        Model probe{Model::Quiet{}};
        std::istringstream in(input);
        std::streambuf* old = std::cout.rdbuf(nullptr);
        if (probe.ReadParameters(in) && probe.HasDust())
            dustFileExisted = access(probe.DustFileName(), F_OK) == 0;
        std::cout.rdbuf(old);
        Warnings warnings(strict, &std::cerr);
        ok = model.Initialize(mie, &warnings);
    }
    if (!BroadcastInt(ok)) return false;
    Broadcast(input);
    if (rank != 0) {
        std::istringstream in(input);
        model.ReadParameters(in);
    }
    if (!model.HasDust()) return true;

    // Tables computed here are computed there with the same arithmetic; tables
    // read from the file are read there from the same text.
    const int fromFile = BroadcastInt(dustFileExisted ? 1 : 0);
    Grains g{};
    if (rank == 0) {
        g = {model.RadiusMin(), model.RadiusMax(), {0, 0, 0}, model.GetRadAlpha(), model.GetRadNum(),
             model.GetLamNum()};
        model.GetComp(g.comp);
    }
    MPI_Bcast(&g, sizeof g, MPI_BYTE, 0, MPI_COMM_WORLD);
    std::string file;
    if (fromFile) {
        if (rank == 0) file = ReadAll(model.DustFileName());
        Broadcast(file);
    }
    if (rank != 0) {
        model.SetGrains(g.radMin, g.radMax, g.radNum, g.lamNum, g.comp, g.sizeInd);
        if (fromFile) {
            std::istringstream in(file);
            std::ostringstream ignored;
            mie.ReadDustModel(in, model.DustFileName(), ignored, g.radMin, g.radMax, g.radNum,
                              g.lamNum, g.comp, g.sizeInd);
        } else {
            mie.ComputeDustModel(g.radMin, g.radMax, g.radNum, g.lamNum, g.comp, g.sizeInd);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int provided;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank, ranks;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);

    // Every rank parses the same command line; only rank 0 speaks.
    std::streambuf* silenced = nullptr;
    if (rank != 0) silenced = std::cout.rdbuf(nullptr);
    RunOptions options;
    std::streambuf* errBuf = nullptr;
    if (rank != 0) errBuf = std::cerr.rdbuf(nullptr);
    int status = ParseCommandLine(argc, argv, "velmor-mpi", options);
    if (rank != 0) std::cerr.rdbuf(errBuf);
    if (status >= 0) {
        MPI_Finalize();
        return status;
    }
    if (options.threads < 0) options.threads = 1;
    if (options.threads == 0) options.threads = std::max(1u, std::thread::hardware_concurrency());
    if (!options.seeded) options.seed = static_cast<uint64_t>(time(0));
    options.seed = static_cast<uint64_t>(
        [&] { long long s = static_cast<long long>(options.seed);
              MPI_Bcast(&s, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD); return s; }());

    std::unique_ptr<Model> model(rank == 0 ? new Model : new Model(Model::Quiet{}));
    Mie mie;
    if (!SetUp(rank, *model, mie, options.strict)) {
        MPI_Finalize();
        return rank == 0 ? 1 : 0;
    }
    InstallStopHandlers();
    if (rank == 0) std::cout << "Starting to sample photons...\n" << std::flush;

    ChunkRunner runner(*model, mie, options.seed, options.chunk, options.threads,
                       [rank, ranks](int64_t k) { return k % ranks == rank; }, ranks);
    const Model& m = *model;
    if (rank != 0) {
        for (int64_t k = rank; k < runner.NumChunks(); k += ranks) {
            std::unique_ptr<Tally> t = runner.Take(k);
            if (!t) break;
            MPI_Send(t->Data(), static_cast<int>(t->Size()), MPI_DOUBLE, 0, TallyTag, MPI_COMM_WORLD);
            runner.Recycle(std::move(t));
        }
        MPI_Send(nullptr, 0, MPI_DOUBLE, 0, EndTag, MPI_COMM_WORLD);
        std::cout.rdbuf(silenced);
        MPI_Finalize();
        return 0;
    }

    Monitor monitor;
    Tally received(m);
    std::vector<bool> ended(ranks, false);
    int64_t n = 0;
    bool stopped = false;
    for (int64_t k = 0; k < runner.NumChunks() && !stopped; ++k) {
        const int owner = static_cast<int>(k % ranks);
        if (owner == 0) {
            std::unique_ptr<Tally> t = runner.Take(k);
            if (!t) {
                stopped = true;
                break;
            }
            monitor.Add(*t, m);
            runner.Recycle(std::move(t));
        } else {
            // Messages from one rank arrive in the order it sent them: its chunks
            // in ascending order, then the end mark.
            MPI_Status st;
            MPI_Recv(received.Data(), static_cast<int>(received.Size()), MPI_DOUBLE, owner,
                     MPI_ANY_TAG, MPI_COMM_WORLD, &st);
            if (st.MPI_TAG == EndTag) {
                ended[owner] = true;
                stopped = true;
                break;
            }
            monitor.Add(received, m);
        }
        n += runner.ChunkPhotons(k);
        if (n % SaveInterval == 0) {
            std::cout << "... " << n << " photons sampled\n";
            monitor.SaveResults(n, m);
        }
    }
    status = stopped ? StopRun(monitor, m, n, "velmor-mpi") : FinishRun(monitor, m, n);
    // Drain what the other ranks still send, up to their end marks.
    for (int r = 1; r < ranks; ++r)
        while (!ended[r]) {
            MPI_Status st;
            MPI_Recv(received.Data(), static_cast<int>(received.Size()), MPI_DOUBLE, r,
                     MPI_ANY_TAG, MPI_COMM_WORLD, &st);
            if (st.MPI_TAG == EndTag) ended[r] = true;
        }
    MPI_Finalize();
    return status;
}
