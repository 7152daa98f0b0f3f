// The run after the command line: the model, the photons, the saves and the
// closing messages.
#ifndef VELMOR_DRIVER_H
#define VELMOR_DRIVER_H

#include <cstdint>
#include <iosfwd>

#include "base/options.h"

class BatchMoments;
class RunLog;
struct RunTally;
class Model;
class Monitor;
class RunCheckpoint;

// The end of a run after its last packet: the closing messages around the
// final save (with the checkpoint when given; "Final results saved" only
// when it succeeded). Returns 0, or 1 when the final save failed.
int FinishRun(const Monitor& monitor, const BatchMoments& moments, const Model& model,
              int64_t sampled, const RunCheckpoint* checkpoint = nullptr);
// Before the work: whether the result files can be created where OutputFile
// puts them (a temporary file is made and removed there). If not, prints
// the input error and returns false.
bool ResultsCanBeSaved(const Model& model);
// The end of a run stopped by `signal`: saves what was sampled (with the
// checkpoint when given, then saying how to resume), says so on standard
// error and returns 128 + the signal.
int StopRun(const Monitor& monitor, const BatchMoments& moments, const Model& model,
            int64_t sampled, const char* program, int signal,
            const RunCheckpoint* checkpoint = nullptr);

// After the closing messages of a run that ended with `status`: the run
// log's last save and `program`'s summary line on standard error. Returns
// `status`.
int CloseLog(const RunLog& log, const RunTally& tally, int status, const char* program);

// The line on `out` that tells how to repeat a run seeded from the clock.
void ReportClockSeed(std::ostream& out, const char* program, const RunOptions& run);

// The whole run after the banner. Returns the exit status: 0; 1 after an
// input error or a failed final save; 128 + signal after an interruption.
int RunVelmor(const RunOptions& options);

#endif
