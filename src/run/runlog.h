// The record of a run, <OutputFile>.log beside the result files: what was
// asked (program, command line, generator and seed), what was read (every
// resolved parameter, the optical-depth estimates, the warnings) and what
// happened (photons, scatterings, absorption, times, memory). Rewritten
// whole at every save, so an interrupted run leaves the log of its last
// save. "Key = value" lines under "[section]" headers; numbers with a unit
// are followed by it.
#ifndef VELMOR_RUNLOG_H
#define VELMOR_RUNLOG_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/savefile.h"
#include "model/gridreport.h"
#include "model/model.h"

class Warnings;

// What the run has done so far.
struct RunTally {
    int64_t sampled = 0;      // in the results, a resumed run's earlier photons included
    int64_t scatterings = 0;  // of those photons
    int64_t absorbed = 0;
};

class RunLog {
public:
    // Starts the clocks: to be made when the run starts.
    RunLog();
    // What the run was asked and what it read, kept as text so that the log
    // does not depend on them staying alive. `run` holds the seed in use;
    // `threads` and `chunk` are those the run uses.
    // `ranks`: of velmor-mpi, each running `threads`.
    void SetUp(const RunOptions& run, const char* program, int threads, int64_t chunk,
               const Model& model, const Warnings& warnings, const std::vector<CloudDepth>& depths,
               int ranks = 1, const std::vector<GridReport>& grids = {});

    // The log after `tally`; `status` is "running", "finished", "stopped by
    // SIGINT", ...
    void Write(std::ostream& out, const RunTally& tally, const std::string& status) const;
    // A resumed run: the photons the checkpoint held, which PhotonsSampled
    // and the counts include; the rate is that of the packets sampled here.
    void Resumed(int64_t photons) { ResumedAfter = photons; }
    // Writes the file atomically; a failure after a message on standard
    // error.
    SaveOutcome Save(const RunTally& tally, const std::string& status) const;
    // "<photons> photons in <s> s (<rate> per second), <n> scatterings per
    // packet, <f> % absorbed; log in <file>": the line for standard error.
    std::string Summary(const RunTally& tally) const;
    const std::string& FileName() const { return File; }

private:
    std::string File;
    int64_t ResumedAfter = 0;
    std::time_t StartTime;
    std::chrono::steady_clock::time_point Started;
    std::string Head;        // [run]
    std::string Parameters;  // [parameters] to [warnings], ready to write
};

// "velmor --seed 42 'my dir'": every argument quoted where a shell needs it.
std::string CommandLine(const std::vector<std::string>& words);
// "2026-12-22T08:30:05Z"
std::string IsoTime(std::time_t t);

#endif
