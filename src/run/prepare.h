// The recipe of a run, once for velmor and velmor-mpi: from the read model
// to the first packet (the peel-off and image layouts, the memory refusal,
// the resume check and restore, the seed, the run log) and from the chunk
// tallies to the end (the merge with its checkpoint and saves, the closing
// messages, the log's last save). The programs differ only in where the
// chunk tallies come from and in which process leads (RunCrew).
#ifndef VELMOR_PREPARE_H
#define VELMOR_PREPARE_H

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>

#include "base/options.h"
#include "recording/sums.h"
#include "run/resume.h"

class ChunkPlan;
class ImageLayout;
class LagLayout;
class Mie;
class Model;
class PeelOff;
class RunLog;
class TallySource;
class Warnings;
struct RunTally;

// The processes that take part in a run. velmor is one that does it all;
// velmor-mpi's rank 0 leads: it alone reads the checkpoint, speaks, holds
// the sums and writes the files, and its verdicts hold for every rank.
class RunCrew {
public:
    virtual ~RunCrew() = default;
    virtual bool Leader() const { return true; }
    // The leader's `count` values replace every process's (all processes
    // call it at the same points of the recipe).
    virtual void Share(long long* values, int count) { (void)values, (void)count; }
    // Threads that run chunks in this process.
    virtual int Workers(const RunOptions& run, const ChunkPlan& plan) const = 0;
    // The chunk tallies this process may hold at once.
    virtual int Tallies(const RunOptions& run, const ChunkPlan& plan) const = 0;
    virtual int Ranks() const { return 1; }
    // The leader's dust tables and grain parameters in every process: a
    // resumed run goes on with those its checkpoint handed the leader.
    virtual void ShareDust(Model& model, Mie& mie) { (void)model, (void)mie; }
};

// A run ready for its first packet.
struct PreparedRun {
    RunOptions options;  // with a resumed run's seed and chunk size, or the clock's seed
    std::unique_ptr<PeelOff> peel;
    std::unique_ptr<ImageLayout> images;
    std::unique_ptr<LagLayout> lags;
    std::unique_ptr<RunSums> sums;  // the leader's
    int64_t first = 0;              // the first chunk to run
    RunCounts before;               // the leader's: of the chunks a resumed run starts with
    int64_t resumed = 0;            // and their photons

    PreparedRun();
    ~PreparedRun();
};

// Prepares the run of `model` (read, its dust tables made) with `options`:
// on success returns -1 with `run` filled, the log set up and saved once
// and the stop handlers installed; else the exit status (the leader's 1
// after the refusal on standard output or error, the others' 0).
// A resumed run may take the checkpoint's dust tables and grain parameters
// into `mie` and `model` (CheckResume).
int PrepareRun(Model& model, Mie& mie, const RunOptions& options, const char* program,
               RunCrew& crew, const Warnings& warnings, RunLog& log, PreparedRun& run);

// The leader's run from `run.first` on: merges the tallies from `source`
// into the sums (with the checkpoint, the saves and the log saves) until
// the last chunk or a stop, then the closing messages; `counts` gives the
// scatterings and absorptions of the chunks `source` has handed out,
// `beforeLog` runs between the closing messages and the log's last save.
// Returns the exit status.
int MergeRun(PreparedRun& run, const Model& model, const Mie& mie, TallySource& source,
             const std::function<RunCounts()>& counts, const RunLog& log, const char* program,
             const std::function<void()>& beforeLog = nullptr);

// The end of a run after its last packet: the closing messages around the
// final save (with the checkpoint when given; "Final results saved" only
// when it succeeded). Returns 0, or 1 when the final save failed.
int FinishRun(const RunSums& sums, const Model& model, int64_t sampled,
              const RunCheckpoint* checkpoint = nullptr);
// Before the work: whether the result files can be created where OutputFile
// puts them (a temporary file is made and removed there). If not, prints
// the input error and returns false.
bool ResultsCanBeSaved(const Model& model);
// Before the work of a run: the result files can be saved (a page of bytes
// written where they go), and no other run writes the files of this
// OutputFile (its lock is taken, the temporary files of dead runs removed).
// If not, prints the input error and returns false.
bool RunCanStart(const Model& model);
// The end of a run stopped by `signal`: saves what was sampled (with the
// checkpoint when given, then saying how to resume), says so on standard
// error and returns 128 + the signal.
int StopRun(const RunSums& sums, const Model& model, int64_t sampled, const char* program,
            int signal, const RunCheckpoint* checkpoint = nullptr);
// After a set-up that failed or was stopped by a signal: the exit status
// (1, or 128 + the signal after a line on standard error that says so).
int SetUpEnded(const char* program);
// After the closing messages of a run that ended with `status`: the run
// log's last save and `program`'s summary line on standard error. Returns
// `status`.
int CloseLog(const RunLog& log, const RunTally& tally, int status, const char* program);
// The line on `out` that tells how to repeat a run seeded from the clock.
void ReportClockSeed(std::ostream& out, const char* program, const RunOptions& run);

#endif
