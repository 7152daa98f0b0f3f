#include "run/resume.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/messages.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/image.h"
#include "recording/lags.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/peelsets.h"
#include "recording/sums.h"
#include "recording/tally.h"
#include "run/lock.h"

const char* const CheckpointProgram = "velmor 1.0";
const char* const ChunkedGenerator = "philox4x32-10";

namespace {

// The tally sets a run keeps: the detector grid's used corner, and with
// --peel-off the peel-off and direct sets.
const char* const DetectorSet = "detector";
const char* const PeelSetNames[PeelSets::NumSets] = {"peel-off", "direct"};

// The run's counters.
const char* const Scatterings = "scatterings";
const char* const Absorbed = "absorbed";

// The dust tables the run used, which its resumed run goes on with.
const char* const DustTables = "dust tables";

// The images' state: two counters and three arrays. (The squares are
// weighted by the chunks' packets under their own name: a checkpoint of the
// unweighted moments has none of them and is refused.)
const char* const ImageBatches = "image chunks";
const char* const ImagePackets = "image packets";
const char* const ImageArrays[] = {"image sums", "image squares per packet", "image outside sums"};

// The transfer functions' state: two counters and three arrays per set
// (the squares under their own name, as the images').
const char* const LagBatches = "lag chunks";
const char* const LagPackets = "lag packets";
std::string LagArray(size_t i)
{
    static const char* const sets[] = {"binned", "peel-off", "direct"};
    static const char* const kinds[] = {"sums", "squares per packet", "outside sums"};
    return std::string("lag ") + sets[i / 3] + " " + kinds[i % 3];
}

// The sums by batch group and the packets and chunks of each group.
const char* const BatchArrays[] = {"batch sums", "batch counts"};

std::string LagText(const LagOptions& lags)
{
    if (lags.bins <= 0) return "";
    std::string s = "--lags " + std::to_string(lags.bins);
    if (lags.rangeGiven) s += " --lag-range " + Full(lags.from) + "," + Full(lags.to);
    if (lags.everyBin) s += " --lag-bands all";
    if (!lags.bandEdges.empty()) {
        s += " --lag-bands ";
        for (size_t i = 0; i < lags.bandEdges.size(); ++i)
            s += (i ? "," : "") + Full(lags.bandEdges[i]);
    }
    return s;
}

}  // namespace

std::string ResultOptions(const RunOptions& options)
{
    std::string s;
    auto add = [&s](const std::string& part) {
        if (!part.empty()) s += (s.empty() ? "" : " ") + part;
    };
    if (options.peelOff) {
        add("--peel-off");
        const ImageOptions& im = options.images;
        if (im.pixels > 0) {
            add("--images " + std::to_string(im.pixels));
            if (im.fov > 0) add("--fov " + Full(im.fov));
            std::string bands;
            for (size_t i = 0; i < im.bandEdges.size(); ++i)
                bands += (i ? "," : "") + Full(im.bandEdges[i]);
            if (!bands.empty()) add("--image-bands " + bands);
        }
    }
    add(LagText(options.lags));
    if (options.batches > 0) add("--batches " + std::to_string(options.batches));
    return s;
}

std::string CheckpointPath(const Model& model)
{
    return std::string(model.OutputFileName()) + ".ckpt";
}

RunCheckpoint::RunCheckpoint(const Model& model, const Mie& dust, const RunOptions& options)
    : File(CheckpointPath(model))
{
    LastSave = std::chrono::steady_clock::now();
    if (options.checkpointMinutes > 0)
        Interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(60 * std::min(options.checkpointMinutes, 1e8)));
    Identity.program = CheckpointProgram;
    Identity.generator = ChunkedGenerator;
    Identity.seed = options.seed;
    Identity.chunk = ChunkOf(options, model.PhotonNum());
    Identity.options = ResultOptions(options);
    Identity.photonNum = model.PhotonNum();
    Identity.parameters = PhysicsParameters(model);
    Identity.dustParameters = DustParameters(model);
    Identity.dustDigest = DustDigest(model, dust);
    if (model.HasDust()) DustTables = dust.TableValues();
}

bool RunCheckpoint::Save(const RunSums& sums, int64_t merged) const
{
    const Monitor& monitor = sums.monitor;
    Checkpoint c = Identity;
    c.merged = merged;
    // Every chunk but possibly the last is whole.
    c.nextChunk = merged / c.chunk + (merged % c.chunk != 0);
    if (Counts) {
        const RunCounts counts = Counts();
        c.counters.emplace_back(Scatterings, counts.scatterings);
        c.counters.emplace_back(Absorbed, counts.absorbed);
    }
    c.sets.emplace_back(DetectorSet, &sums.moments);
    if (const PeelSets* peel = monitor.PeelOff())
        for (int s = 0; s < PeelSets::NumSets; ++s)
            c.sets.emplace_back(PeelSetNames[s], &peel->Moments(static_cast<PeelSets::Set>(s)));
    if (const ImageSet* images = monitor.Images()) {
        c.counters.emplace_back(ImageBatches, images->Batches());
        c.counters.emplace_back(ImagePackets, images->Packets());
        const std::vector<double>* arrays[] = {&images->RawSums(), &images->RawSquares(),
                                               &images->RawOutside()};
        for (int a = 0; a < 3; ++a) c.arrays.emplace_back(ImageArrays[a], arrays[a]);
    }
    if (const LagSet* lags = monitor.Lags()) {
        c.counters.emplace_back(LagBatches, lags->Batches());
        c.counters.emplace_back(LagPackets, lags->Packets());
        const std::vector<const std::vector<double>*> arrays = lags->RawArrays();
        for (size_t a = 0; a < arrays.size(); ++a) c.arrays.emplace_back(LagArray(a), arrays[a]);
    }
    if (!DustTables.empty()) c.arrays.emplace_back(::DustTables, &DustTables);
    std::vector<double> batchCounts;
    if (sums.batches) {
        batchCounts = sums.batches->RawCounts();
        c.arrays.emplace_back(BatchArrays[0], &sums.batches->RawSums());
        c.arrays.emplace_back(BatchArrays[1], &batchCounts);
    }
    LastSave = std::chrono::steady_clock::now();
    return SaveCheckpoint(c, File);
}

bool RunCheckpoint::Due() const
{
    return Interval.count() > 0 && std::chrono::steady_clock::now() - LastSave >= Interval;
}

RunCounts CountsOf(const Checkpoint& c)
{
    RunCounts counts;
    counts.scatterings = c.Counter(Scatterings);
    counts.absorbed = c.Counter(Absorbed);
    return counts;
}

namespace {

// The digest of dust tables and the text of grains as a dust model file
// holds them; 0 when they would not read back.
uint64_t StoredDust(const Model& model, const Mie& tables, GrainSet grains, std::string& text)
{
    const Mie stored =
        tables.AsStored(grains.radMin, grains.radMax, grains.radNum, grains.comp, grains.sizeInd);
    grains.lambdaNum = stored.GetLambdaNum();
    text = DustParameters(grains);
    return stored.GetLambdaNum() > 0 ? DustDigest(model, stored) : 0;
}

// The dust tables and grains of a checkpoint that holds them, when the run
// may go on with them: those in use are the same, or make the same dust
// model file (one of the runs computed its tables, the other read the
// file). Then taken over by `dust` and `model`; else false.
bool AdoptDust(const Checkpoint& c, const std::vector<double>& values, Model& model, Mie& dust)
{
    GrainSet theirs;
    if (!ParseDustParameters(c.dustParameters, theirs)) return false;
    const Mie tables = Mie::FromTableValues(values);
    if (tables.GetLambdaNum() < 1 || DustDigest(model, tables) != c.dustDigest) return false;
    bool same =
        DustDigest(model, dust) == c.dustDigest && DustParameters(model) == c.dustParameters;
    if (!same) {
        std::string ours, stored;
        const uint64_t digest = StoredDust(model, dust, GrainsOf(model), ours);
        same = digest != 0 && digest == StoredDust(model, tables, theirs, stored) && ours == stored;
    }
    if (!same || !dust.AdoptTables(tables)) return false;
    model.SetGrains(theirs.radMin, theirs.radMax, theirs.radNum, theirs.lambdaNum, theirs.comp,
                    theirs.sizeInd);
    return true;
}

}  // namespace

namespace {

bool Later(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// A result file written after the checkpoint, when one is: the checkpoint
// is the last file of every save, so another run replaced the results
// since (one without a checkpoint, or an older program). Not when the last
// run here was killed, maybe in the middle of a save that never reached
// its checkpoint.
std::string LaterResultFile(const Model& model, const std::string& checkpoint)
{
    if (OutputLockWasStale()) return "";
    struct stat ckpt;
    if (stat(checkpoint.c_str(), &ckpt) != 0) return "";
    static const char* const kinds[] = {"I.vel",  "Q.vel",  "U.vel", "V.vel",  "I.err",
                                        "Q.err",  "U.err",  "V.err", "IQ.cov", "IU.cov",
                                        "IV.cov", "QU.cov", "K.err"};
    for (const char* k : kinds) {
        const std::string name = std::string(model.OutputFileName()) + k;
        struct stat st;
        if (stat(name.c_str(), &st) == 0 && Later(st, ckpt)) return name;
    }
    return "";
}

}  // namespace

bool CheckResume(Model& model, Mie& dust, const RunOptions& options, Checkpoint& c,
                 std::string& error)
{
    const std::string path = CheckpointPath(model);
    if (!LoadCheckpoint(path, c, error)) return false;
    const std::string file = "the checkpoint '" + path + "'";
    const std::string later = LaterResultFile(model, path);
    if (!later.empty()) {
        error = "Error - " + file + " is older than '" + Printable(later)
                + "', which a later run wrote: going on from it would replace that run's results "
                  "(remove the checkpoint to keep them)!";
        return false;
    }
    auto refuse = [&error](const std::string& why) {
        error = "Error - " + why + "!";
        return false;
    };
    if (c.program != CheckpointProgram)
        return refuse(file + " was written by " + c.program + ", this is " + CheckpointProgram);
    if (c.generator != ChunkedGenerator)
        return refuse(file + " is of a run with the generator " + c.generator + ", this run uses "
                      + ChunkedGenerator);
    if (options.seeded && c.seed != options.seed)
        return refuse(file + " is of a run with seed " + std::to_string(c.seed) + ", not "
                      + std::to_string(options.seed) + " (--seed)");
    if (options.chunk > 0 && c.chunk != options.chunk)
        return refuse(file + " is of a run with chunks of " + std::to_string(c.chunk)
                      + " photons, not " + std::to_string(options.chunk) + " (--chunk)");
    const std::string wanted = ResultOptions(options);
    if (c.options != wanted) {
        const bool lags = (c.options + wanted).find("--lags") != std::string::npos;
        auto run = [lags](const std::string& o) {
            return o.empty()
                       ? std::string(lags ? "without --peel-off or --lags" : "without --peel-off")
                       : "with " + o;
        };
        return refuse(file + " is of a run " + run(c.options) + ", this one is " + run(wanted));
    }
    std::string theirs, ours;
    auto differs = [&] {
        return refuse("input.par differs from " + file + ": '" + (ours.empty() ? "(nothing)" : ours)
                      + "' here, '" + (theirs.empty() ? "(nothing)" : theirs) + "' there");
    };
    if (FirstDifference(c.parameters, PhysicsParameters(model), theirs, ours)) return differs();
    const std::vector<double>* tables = model.HasDust() ? c.LoadedArray(DustTables) : nullptr;
    if (!(tables && AdoptDust(c, *tables, model, dust))) {
        if (FirstDifference(c.dustParameters, DustParameters(model), theirs, ours))
            return differs();
        if (c.dustDigest != DustDigest(model, dust))
            return refuse("the dust tables in use ('" + std::string(model.DustFileName())
                          + "') differ from those of " + file);
    }
    const int64_t n = model.PhotonNum();
    if (n < c.merged)
        return refuse("PhotonNum " + std::to_string(n) + " is below the " + std::to_string(c.merged)
                      + " photons " + file + " already holds");
    // A run that ended on a shorter last chunk cannot grow: an uninterrupted
    // run of more photons would have filled that chunk.
    if (c.merged % c.chunk != 0 && n != c.merged)
        return refuse(file + " holds a whole run of " + std::to_string(c.merged)
                      + " photons, which ended on a chunk shorter than " + std::to_string(c.chunk)
                      + "; it cannot be extended to " + std::to_string(n));
    return true;
}

bool RestoreResume(const Checkpoint& c, const Model& model, RunSums& into, std::string& error)
{
    BatchMoments& moments = into.moments;
    Monitor& monitor = into.monitor;
    const std::string file = "the checkpoint '" + CheckpointPath(model) + "'";
    auto refuse = [&error](const std::string& why) {
        error = "Error - " + why + "!";
        return false;
    };
    const BatchMoments* saved = c.Loaded(DetectorSet);
    if (!saved || saved->Cells() != moments.Cells() || saved->Res() != moments.Res()
        || saved->Photons() != c.merged)
        return refuse(file + " does not hold the sums of this run's grid");
    if (PeelSets* peel = monitor.PeelOff())
        for (int s = 0; s < PeelSets::NumSets; ++s) {
            const BatchMoments* set = c.Loaded(PeelSetNames[s]);
            if (!set || set->Photons() != c.merged
                || !peel->Restore(static_cast<PeelSets::Set>(s), *set))
                return refuse(file + " does not hold the " + PeelSetNames[s] + " sums of this run");
        }
    if (ImageSet* images = monitor.Images()) {
        const std::vector<double>* a[3];
        for (int i = 0; i < 3; ++i) a[i] = c.LoadedArray(ImageArrays[i]);
        if (!a[0] || !a[1] || !a[2] || c.Counter(ImagePackets) != c.merged
            || !images->Restore(c.Counter(ImageBatches), c.Counter(ImagePackets), *a[0], *a[1],
                                *a[2]))
            return refuse(file + " does not hold the image sums of this run");
    }
    if (LagSet* lags = monitor.Lags()) {
        std::vector<const std::vector<double>*> arrays;
        for (int a = 0; a < 3 * lags->Layout().Sets(); ++a)
            arrays.push_back(c.LoadedArray(LagArray(a)));
        if (c.Counter(LagPackets) != c.merged
            || !lags->Restore(c.Counter(LagBatches), c.Counter(LagPackets), arrays))
            return refuse(file + " does not hold the transfer functions of this run");
    }
    if (into.batches) {
        const std::vector<double>* a = c.LoadedArray(BatchArrays[0]);
        const std::vector<double>* n = c.LoadedArray(BatchArrays[1]);
        if (!a || !n || !into.batches->Restore(*a, *n))
            return refuse(file + " does not hold the batch groups of this run");
    }
    moments = *saved;
    // The monitor's sums are the moments' totals: both added the same chunks
    // in the same order, starting from zero.
    Tally sums(model);
    double* data = sums.Data();
    for (int cell = 0; cell < moments.Cells(); ++cell)
        for (int q = 0; q < 4; ++q)
            for (int b = 0; b < moments.Res(); ++b)
                data[(static_cast<size_t>(cell) * 4 + q) * moments.Res() + b] =
                    moments.Sum(cell, q, b);
    monitor.Add(sums);
    return true;
}
