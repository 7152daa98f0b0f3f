// The sums of a run by batch group: chunk k adds to group k mod G, for the
// binned set and, with peel-off, the peel-off and direct sets. From them the
// error of any sum of bins (a rebinned spectrum, a band, a fold of cells)
// follows by batch means, which the error files, holding each bin alone,
// cannot give for sets whose bins share packets. Because a chunk's group
// depends on its index alone, a resumed or extended run, and a run on any
// number of threads or ranks, fills every group with the same chunks.
#ifndef VELMOR_BATCHES_H
#define VELMOR_BATCHES_H

#include <cstdint>
#include <string>
#include <vector>

class Model;
class Tally;

// The group counts --batches takes.
constexpr int BatchGroupsMin = 2;
constexpr int BatchGroupsMax = 1024;

class BatchGroups {
public:
    // `sets`: 1 (binned), or 3 with peel-off (binned, peel-off, direct).
    // The file names `seed` and `chunk`, the run's.
    BatchGroups(const Model& model, int groups, int sets, uint64_t seed, int64_t chunk);

    // Adds chunk `chunk` of `photons` packets.
    void Add(int64_t chunk, const Tally& tally, int64_t photons);

    int Groups() const { return NumGroups; }
    int Sets() const { return NumSets; }
    // The bytes the sums take, for a run of these sizes.
    static double Bytes(const Model& model, int groups, int sets);

    // The state a checkpoint keeps: the sums, and the packets and chunks
    // of each group (as doubles, exact below 2^53).
    const std::vector<double>& RawSums() const { return Sums; }
    std::vector<double> RawCounts() const;
    // False when they do not fit this run's sizes.
    bool Restore(const std::vector<double>& sums, const std::vector<double>& counts);

    // <OutputFile>_batches.fits.
    static std::string FileName(const Model& model);
    // Writes the file for `sampled` packets; false after a message on
    // standard error.
    bool Save(const std::string& path, int64_t sampled) const;

private:
    size_t Block() const { return static_cast<size_t>(Cells) * 4 * Res; }

    int NumGroups, NumSets, Cells, Res;
    uint64_t Seed;
    int64_t Chunk;
    std::vector<double> Sums;  // [set][group][cell][Stokes][bin]
    std::vector<int64_t> Photons, Chunks;
};

#endif
