// velmor-mpi: the threaded run spread over MPI ranks. Chunk k runs on rank
// k mod R; rank 0 adds the chunk tallies in chunk order, so the result files
// are identical to those of `velmor` with the same seed and chunk size. Only
// rank 0 reads input.par, prints and writes files.
//
// A stop on any rank stops them all: a rank that receives a signal sends
// what it has finished and its end mark with the signal; rank 0 passes the
// signal on to every rank, merges the chunks that still arrive in order and
// reports the signal that was received.
#include <mpi.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/check.h"
#include "app/cli.h"
#include "base/messages.h"
#include "base/stop.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/image.h"
#include "recording/lags.h"
#include "recording/peeloff.h"
#include "recording/tally.h"
#include "run/chunks.h"
#include "run/prepare.h"
#include "run/resume.h"
#include "run/runlog.h"

namespace {

// Ranks r > 0 send rank 0 their tallies in chunk order and then their end
// mark; rank 0 sends each of them one last word: stop (with the signal) as
// soon as the run stops, or done at its end.
enum Tag { TallyTag = 1, EndTag = 2, StopTag = 3, DoneTag = 4, CountTag = 5 };

// The signal that stopped a rank (0: none), and how many tallies it sent.
struct EndMark {
    long long signal = 0, sent = 0;
};

// How long rank 0 waits between two looks for a message from another rank.
constexpr std::chrono::milliseconds MessagePoll(1);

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
bool SetUp(int rank, Model& model, Mie& mie, Warnings& warnings)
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
            dustFileExisted = access(probe.DustFilePath().c_str(), F_OK) == 0;
        std::cout.rdbuf(old);
        // A stop during the set-up ends it here, on every rank.
        ok = model.Initialize(mie, &warnings, RunCanStart) && !StopSignal.load();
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
        g = {model.RadiusMin(),   model.RadiusMax(), {0, 0, 0},
             model.GetRadAlpha(), model.GetRadNum(), model.GetLamNum()};
        model.GetComp(g.comp);
    }
    MPI_Bcast(&g, sizeof g, MPI_BYTE, 0, MPI_COMM_WORLD);
    std::string file;
    if (fromFile) {
        if (rank == 0) file = ReadAll(model.DustFilePath().c_str());
        Broadcast(file);
    }
    if (rank != 0) {
        model.SetGrains(g.radMin, g.radMax, g.radNum, g.lamNum, g.comp, g.sizeInd);
        if (fromFile) {
            std::istringstream in(file);
            std::ostringstream ignored;
            mie.ReadDustModel(in, model.DustFilePath().c_str(), ignored, g.radMin, g.radMax,
                              g.radNum, g.lamNum, g.comp, g.sizeInd);
        } else {
            mie.ComputeDustModel(g.radMin, g.radMax, g.radNum, g.lamNum, g.comp, g.sizeInd);
        }
    }
    return true;
}

// The first chunk from `first` on that rank r runs.
int64_t FirstOfRank(int64_t first, int rank, int ranks)
{
    return first + ((rank - first % ranks) % ranks + ranks) % ranks;
}

// Rank r > 0: runs its chunks from chunk `first` of the run on and sends
// their tallies, until they are all sent or the run stops (by a signal here
// or word from rank 0).
void RunOtherRank(int rank, int ranks, const Model& model, const Mie& mie, uint64_t seed,
                  const ChunkPlan& plan, int threads, const PeelOff* peel,
                  const ImageLayout* images, const LagLayout* lags, int64_t first)
{
    const int64_t mine = FirstOfRank(first, rank, ranks);
    ChunkRunner runner(model, mie, seed, plan, threads, mine, ranks, StopSignal, peel, images,
                       lags);
    bool told = false;  // rank 0's last word has come
    auto listen = [&told] {
        int flag = 0;
        MPI_Status st;
        if (told) return;
        MPI_Iprobe(0, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &st);
        if (!flag) return;
        int signal = 0;
        MPI_Recv(&signal, 1, MPI_INT, 0, st.MPI_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        told = true;
        int none = 0;
        if (st.MPI_TAG == StopTag) StopSignal.compare_exchange_strong(none, signal);
    };
    runner.WhileWaiting(listen);
    EndMark end;
    for (int64_t k = mine; k < plan.Count(); k += ranks) {
        listen();
        const long long before[2] = {runner.Scatterings(), runner.Absorbed()};
        const Tally* t = runner.Take(k);
        if (!t) break;
        MPI_Send(t->Data(), static_cast<int>(t->Size()), MPI_DOUBLE, 0, TallyTag, MPI_COMM_WORLD);
        // Right behind its tally: the chunk's scatterings and absorptions.
        const long long counts[2] = {runner.Scatterings() - before[0],
                                     runner.Absorbed() - before[1]};
        MPI_Send(counts, 2, MPI_LONG_LONG, 0, CountTag, MPI_COMM_WORLD);
        runner.Release();
        ++end.sent;
    }
    end.signal = StopSignal.load();
    MPI_Send(&end, 2, MPI_LONG_LONG, 0, EndTag, MPI_COMM_WORLD);
    if (!told) {
        int signal = 0;
        MPI_Recv(&signal, 1, MPI_INT, 0, MPI_ANY_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
}

// Rank 0's tallies from chunk `first` of the run on: its own chunks from its
// workers, the others' chunks as their owners send them.
class RankTallies : public TallySource {
public:
    RankTallies(ChunkRunner& own, const Model& model, const PeelOff* peel,
                const ImageLayout* images, const LagLayout* lags, int ranks, int64_t first)
        : Own(own),
          Received(model, peel, images, lags),
          Ranks(ranks),
          First(first),
          Ends(ranks),
          Ended(ranks, false),
          Got(ranks, 0),
          Told(ranks, false)
    {
        Own.WhileWaiting([this] { Listen(); });
    }

    const Tally* Take(int64_t k) override
    {
        const int owner = static_cast<int>(k % Ranks);
        FromOwn = owner == 0;
        if (FromOwn) return Own.Take(k);
        // Among the owner's chunks of this run.
        const long long index = (k - FirstOfRank(First, owner, Ranks)) / Ranks;
        for (;;) {
            Listen();
            int flag = 0;
            MPI_Status st;
            MPI_Iprobe(owner, TallyTag, MPI_COMM_WORLD, &flag, &st);
            if (flag) {
                ReceiveTally(owner);
                OthersScatterings += ReceivedCounts[0];
                OthersAbsorbed += ReceivedCounts[1];
                return &Received;
            }
            if (Ended[owner] && index >= Ends[owner].sent) return nullptr;
            std::this_thread::sleep_for(MessagePoll);
        }
    }

    void Release() override
    {
        if (FromOwn) Own.Release();
    }

    int Signal() const override { return StopSignal.load(); }
    // Scatterings and absorptions in the chunks handed out so far.
    int64_t Scatterings() const { return Own.Scatterings() + OthersScatterings; }
    int64_t Absorbed() const { return Own.Absorbed() + OthersAbsorbed; }

    // After the merge: every tally still on its way and every end mark, then
    // the last word to each rank that has not had it.
    void Drain()
    {
        Listen();
        for (int r = 1; r < Ranks; ++r)
            while (!Ended[r] || Got[r] < Ends[r].sent) {
                MPI_Status st;
                MPI_Probe(r, MPI_ANY_TAG, MPI_COMM_WORLD, &st);
                if (st.MPI_TAG == TallyTag)
                    ReceiveTally(r);
                else
                    ReceiveEnd(r);
            }
        const int done = 0;
        for (int r = 1; r < Ranks; ++r)
            if (!Told[r]) MPI_Send(&done, 1, MPI_INT, r, DoneTag, MPI_COMM_WORLD);
    }

private:
    // End marks from any rank; a signal, received here or elsewhere, goes on
    // to every rank.
    void Listen()
    {
        for (;;) {
            int flag = 0;
            MPI_Status st;
            MPI_Iprobe(MPI_ANY_SOURCE, EndTag, MPI_COMM_WORLD, &flag, &st);
            if (!flag) break;
            ReceiveEnd(st.MPI_SOURCE);
        }
        const int signal = StopSignal.load();
        if (!signal || StopSent) return;
        StopSent = true;
        for (int r = 1; r < Ranks; ++r) {
            MPI_Send(&signal, 1, MPI_INT, r, StopTag, MPI_COMM_WORLD);
            Told[r] = true;
        }
    }

    void ReceiveEnd(int r)
    {
        MPI_Recv(&Ends[r], 2, MPI_LONG_LONG, r, EndTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        Ended[r] = true;
        int none = 0;
        if (Ends[r].signal)
            StopSignal.compare_exchange_strong(none, static_cast<int>(Ends[r].signal));
    }

    void ReceiveTally(int r)
    {
        MPI_Recv(Received.Data(), static_cast<int>(Received.Size()), MPI_DOUBLE, r, TallyTag,
                 MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Recv(ReceivedCounts, 2, MPI_LONG_LONG, r, CountTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        ++Got[r];
    }

    ChunkRunner& Own;
    Tally Received;
    long long ReceivedCounts[2] = {0, 0};               // scatterings, absorptions of Received
    int64_t OthersScatterings = 0, OthersAbsorbed = 0;  // of the tallies handed out
    int Ranks;
    int64_t First;
    std::vector<EndMark> Ends;
    std::vector<bool> Ended;
    std::vector<long long> Got;  // tallies received from each rank
    std::vector<bool> Told;      // has had its last word
    bool StopSent = false;
    bool FromOwn = false;
};

// Rank 0 leads; ranks usually stand one for each core.
class RankCrew : public RunCrew {
public:
    RankCrew(int rank, int ranks, int threads) : Rank(rank), Count(ranks), Threads(threads) {}
    bool Leader() const override { return Rank == 0; }
    void Share(long long* values, int count) override
    {
        MPI_Bcast(values, count, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
    }
    int Workers(const RunOptions&, const ChunkPlan&) const override { return Threads; }
    // Rank 0 holds the sums, its own workers' tallies and the one it
    // receives into.
    int Tallies(const RunOptions&, const ChunkPlan&) const override
    {
        return TalliesAlive(Threads) + 1;
    }
    int Ranks() const override { return Count; }
    void ShareDust(Model& model, Mie& mie) override
    {
        if (!model.HasDust()) return;
        std::vector<double> values;
        GrainSet g;
        if (Rank == 0) {
            values = mie.TableValues();
            g = GrainsOf(model);
        }
        long n = static_cast<long>(values.size());
        MPI_Bcast(&n, 1, MPI_LONG, 0, MPI_COMM_WORLD);
        values.resize(n);
        if (n) MPI_Bcast(values.data(), static_cast<int>(n), MPI_DOUBLE, 0, MPI_COMM_WORLD);
        MPI_Bcast(&g, sizeof g, MPI_BYTE, 0, MPI_COMM_WORLD);
        if (Rank == 0) return;
        model.SetGrains(g.radMin, g.radMax, g.radNum, g.lambdaNum, g.comp, g.sizeInd);
        mie.AdoptTables(Mie::FromTableValues(values));
    }

private:
    int Rank, Count, Threads;
};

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
    int status = ParseCommandLine(argc, argv, "velmor-mpi", options, false);
    if (rank != 0) std::cerr.rdbuf(errBuf);
    if (status >= 0 || options.check) {
        if (status < 0) status = rank == 0 ? CheckInput(options.strict) : 0;
        MPI_Finalize();
        return status;
    }
    // Ranks usually stand one for each core: one thread each unless told.
    const int threads = options.threads < 0 ? 1 : ThreadsOf(options);

    std::unique_ptr<Model> model(rank == 0 ? new Model : new Model(Model::Quiet{}));
    Mie mie;
    // The dust tables too: every rank computes its own.
    mie.SetThreads(threads);
    // Rank 0's, for the run log: the others read silently.
    RunLog log;
    Warnings warnings(options.strict, &std::cerr);
    // Before the set-up, so that a stop during the dust tables ends the run
    // with a word instead of at once.
    InstallStopHandlers();
    if (!SetUp(rank, *model, mie, warnings)) {
        MPI_Finalize();
        return rank == 0 ? SetUpEnded("velmor-mpi") : 0;
    }
    const Model& m = *model;
    RankCrew crew(rank, ranks, threads);
    PreparedRun run;
    status = PrepareRun(*model, mie, options, "velmor-mpi", crew, warnings, log, run);
    if (status >= 0) {
        MPI_Finalize();
        return status;
    }
    const RunOptions& o = run.options;
    const ChunkPlan plan(m.PhotonNum(), ChunkOf(o, m.PhotonNum()));
    if (rank != 0) {
        RunOtherRank(rank, ranks, m, mie, o.seed, plan, threads, run.peel.get(), run.images.get(),
                     run.lags.get(), run.first);
        std::cout.rdbuf(silenced);
        MPI_Finalize();
        return 0;
    }
    {
        ChunkRunner own(m, mie, o.seed, plan, threads, FirstOfRank(run.first, 0, ranks), ranks,
                        StopSignal, run.peel.get(), run.images.get(), run.lags.get());
        RankTallies tallies(own, m, run.peel.get(), run.images.get(), run.lags.get(), ranks,
                            run.first);
        status = MergeRun(
            run, m, mie, tallies,
            [&tallies] {
                return RunCounts{tallies.Scatterings(), tallies.Absorbed()};
            },
            log, "velmor-mpi", [&tallies] { tallies.Drain(); });
    }
    MPI_Finalize();
    return status;
}
