// Resuming and extending runs in chunks: the run's side of the checkpoint
// file. A run saves `<OutputFile>.ckpt` with its result files; `--resume`
// checks it against the run it is asked to continue and hands back the
// sums, moments and next chunk, so that the continued run merges the
// remaining chunks into exactly what an uninterrupted run held at that
// point.
#ifndef VELMOR_RESUME_H
#define VELMOR_RESUME_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/options.h"
#include "run/checkpoint.h"

class Mie;
class Model;
struct RunSums;

// What the checkpoint names as the program and the generator of a run in
// chunks.
extern const char* const CheckpointProgram;
extern const char* const ChunkedGenerator;

// The counters a run reports beside its sums (the run log's), over every
// chunk merged so far.
struct RunCounts {
    int64_t scatterings = 0;
    int64_t absorbed = 0;
};

// The checkpoint a run writes at every save.
class RunCheckpoint {
public:
    // For a run with these options (their seed as the run uses it).
    RunCheckpoint(const Model& model, const Mie& dust, const RunOptions& options);
    const std::string& Path() const { return File; }
    // The options a resume must be given again (ResultOptions).
    const std::string& Options() const { return Identity.options; }
    // Where the counters come from, asked at every save; without it they
    // are not saved.
    void CountWith(std::function<RunCounts()> counts) { Counts = std::move(counts); }
    // Writes the checkpoint of `merged` photons (whole chunks of the plan, or
    // all of them): the moments, and the monitor's peel-off sets and images
    // when it keeps them; false after a message on standard error.
    bool Save(const RunSums& sums, int64_t merged) const;
    // Whether the run's wall time since the last save (or the start) has
    // reached the interval of --checkpoint-minutes.
    bool Due() const;

private:
    Checkpoint Identity;             // everything but the position and the sums
    std::vector<double> DustTables;  // as the run uses them, at full precision
    std::string File;
    std::function<RunCounts()> Counts;
    std::chrono::steady_clock::duration Interval{};  // zero: none
    mutable std::chrono::steady_clock::time_point LastSave;
};

// The checkpoint file of a run: its output name with ".ckpt".
std::string CheckpointPath(const Model& model);

// The options that change a run's files beyond its seed and chunk size, as
// the checkpoint records them (numbers at full precision).
std::string ResultOptions(const RunOptions& options);

// Reads the checkpoint of `model`'s run into `c` and checks that it belongs
// to the run `options` ask for: format, program, generator, seed (when
// given), chunk size (when given), the options that change the files,
// parameters, grains and dust tables, and a PhotonNum that the merged
// chunks fit. False with one "Error - ...!" line in `error`, saying what
// differs. The run then takes the checkpoint's seed and chunk size.
// A checkpoint that holds its dust tables hands them, and its grain
// parameters, to `dust` and `model` when those in use are the same or what
// the dust model file's digits make of them: a run that computed its
// tables goes on with them although a resumed run reads them from the file.
bool CheckResume(Model& model, Mie& dust, const RunOptions& options, Checkpoint& c,
                 std::string& error);

// Puts the sums of a checked checkpoint into `into` (fresh, keeping the
// peel-off sets and images the run asks for); false with the reason in
// `error` when they do not fit.
bool RestoreResume(const Checkpoint& c, const Model& model, RunSums& into, std::string& error);

// The counters of the chunks a checkpoint holds.
RunCounts CountsOf(const Checkpoint& c);

// The first chunk a resumed run runs.
inline int64_t NextChunkOf(const Checkpoint& c) { return c.nextChunk; }

#endif
