// The checkpoint of a run: everything a later `--resume` needs to go on
// with the next chunk and write, digit for digit, the files an uninterrupted
// run would have written. A small binary file beside the result files,
// written whole or not at all.
//
// Layout (integers little-endian, doubles IEEE 754 binary64 little-endian;
// a string is a u32 byte count and its bytes):
//   "VELMORCK"                magic, 8 bytes
//   u32 format version        CheckpointFormat
//   u64 file size             in bytes, this field and the checksum included
//   string program version
//   string generator, u64 seed, i64 chunk size
//   i64 PhotonNum, i64 next chunk to merge, i64 photons merged
//   string parameters         "Key = value" lines at full precision
//   string dust parameters    the grain parameters, likewise
//   u64 dust tables digest    FNV-1a of the tables' doubles; 0 without dust
//   string options            other options that change the results
//   u32 counters, each: string name, i64 value
//   u32 tally sets, each: string name, i32 cells, i32 bins, i64 chunks,
//       i64 photons, u64 n, n x f64 (BatchMoments::RawValues), u64 m,
//       m x i64 (BatchMoments::RawCounts)
//   u32 arrays, each: string name, u64 n, n x f64 (a dust run's "dust
//       tables" among them: Mie::TableValues)
//   u64 checksum              FNV-1a 64 of every byte before it
#ifndef VELMOR_CHECKPOINT_H
#define VELMOR_CHECKPOINT_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "recording/moments.h"

class Mie;
class Model;

constexpr uint32_t CheckpointFormat = 1;

// FNV-1a, 64 bits: any one changed byte changes it.
uint64_t Fnv1a(const void* data, size_t size, uint64_t hash = 14695981039346656037ull);

// What decides the physics and the files of a run, as "Key = value" lines
// with every number at full precision: every parameter except PhotonNum,
// OutputFile and the grain parameters.
std::string PhysicsParameters(const Model& model);
// The grain parameters of a set of dust tables.
struct GrainSet {
    double radMin = 0, radMax = 0, sizeInd = 0;
    int radNum = 0, lambdaNum = 0;
    double comp[3] = {0, 0, 0};  // fractions
};
GrainSet GrainsOf(const Model& model);
// The grain parameters, likewise (as the dust tables in use were built
// with them).
std::string DustParameters(const GrainSet& grains);
std::string DustParameters(const Model& model);
// The grains of a DustParameters text, bit for bit; false when it is none.
bool ParseDustParameters(const std::string& text, GrainSet& grains);
// The digest of the dust tables in use; 0 for a model without dust.
uint64_t DustDigest(const Model& model, const Mie& dust);

struct Checkpoint {
    std::string program;
    std::string generator;
    uint64_t seed = 0;
    int64_t chunk = 0;
    int64_t photonNum = 0;
    int64_t nextChunk = 0;
    int64_t merged = 0;
    std::string parameters;
    std::string dustParameters;
    uint64_t dustDigest = 0;
    std::string options;
    std::vector<std::pair<std::string, int64_t>> counters;
    // The tally sets to save, by name (not owned).
    std::vector<std::pair<std::string, const BatchMoments*>> sets;
    // The tally sets a load found, by name.
    std::vector<std::pair<std::string, BatchMoments>> loaded;
    // Other sums to save, by name (not owned), and those a load found.
    std::vector<std::pair<std::string, const std::vector<double>*>> arrays;
    std::vector<std::pair<std::string, std::vector<double>>> loadedArrays;

    // The counter or set of that name; 0 or null when there is none.
    int64_t Counter(const std::string& name) const;
    const BatchMoments* Loaded(const std::string& name) const;
    const std::vector<double>* LoadedArray(const std::string& name) const;
};

// Writes the checkpoint's bytes.
void EncodeCheckpoint(const Checkpoint& c, std::ostream& out);
// Parses the bytes of file `name`; on failure false and `error` holds the
// message ("Error - ...!", naming the file).
bool DecodeCheckpoint(const std::string& bytes, const std::string& name, Checkpoint& c,
                      std::string& error);

// Writes the checkpoint to `path` atomically; false after printing the
// failure on standard error.
bool SaveCheckpoint(const Checkpoint& c, const std::string& path);
// Reads `path`; false with the message in `error` when it is missing,
// unreadable, truncated, damaged or of another format.
bool LoadCheckpoint(const std::string& path, Checkpoint& c, std::string& error);

// The first line where two "Key = value" texts differ, as the two lines
// (empty where a text has ended); false when they are equal.
bool FirstDifference(const std::string& a, const std::string& b, std::string& lineA,
                     std::string& lineB);

#endif
