/*
 * Turns a run's state into one checksummed block of bytes and back, and reduces its settings to
 * text that can be compared. PhysicsParameters and DustParameters write a model's inputs as lines,
 * FirstDifference finds where two such texts part, and Fnv1a supplies the digests inside them as
 * well as the checksum of the whole block. Saving runs through SaveCheckpoint, EncodeCheckpoint
 * and Encode, which feeds an Encoder; loading runs through LoadCheckpoint and DecodeCheckpoint,
 * which draws the same fields in the same order from a Decoder. What is saved comes from the
 * borrowed pointers in `sets` and `arrays`, while a load fills the owned `loaded` and
 * `loadedArrays`, which the lookup methods search.
 */
#include "run/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/messages.h"
#include "base/savefile.h"
#include "geometry/shapes.h"
#include "model/model.h"
#include "optics/mie.h"

// Passing an earlier result as `hash` continues it, so hashing two pieces in turn equals hashing
// them joined. With size 0 the data is not touched and `hash` comes back unchanged.
uint64_t Fnv1a(const void* data, size_t size, uint64_t hash)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        // The product wraps modulo 2^64. The multiplier is odd, so no two hashes are merged by
        // this step and a difference made by one byte survives to the end.
        hash *= 1099511628211ull;
    }
    return hash;
}

namespace {

// Builds "key = v1 v2 ...": the key part ends in " =" and each value brings its own leading space.
// Integers are cast to double by the callers so that one helper serves both.
std::string Line(const char* key, std::initializer_list<double> values)
{
    std::string s = std::string(key) + " =";
    for (double v : values) s += " " + Full(v);
    return s + "\n";
}

}  // namespace

// The result is meant to be compared as text, so the order of the lines, their keys and the number
// format are part of its meaning: changing one makes the text differ from those in checkpoints
// already written.
std::string PhysicsParameters(const Model& model)
{
    std::string s;
    s += Line("LambdaMin", {model.LambdaMin()});
    s += Line("LambdaMax", {model.LambdaMax()});
    s += Line("SpectRes", {static_cast<double>(model.res())});
    s += Line("ThetaViewAng", {static_cast<double>(model.ScreenNumTheta())});
    s += Line("PhiViewAng", {static_cast<double>(model.ScreenNumPhi())});
    s += std::string("PlaneSym = ") + (model.GetPlaneSymmetry() ? "yes" : "no") + "\n";
    const contregion& c = model.GetCTR();
    s += Line("ContSource", {c.Radius, c.HalfHeight, c.HalfWidth, c.SpectIndex, c.Velocity});
    // The line sources as stored: half widths, shares as fractions, the
    // narrow-line angle in radians.
    for (const auto& l :
         {std::make_pair("BLSource", &model.GetBLR()), std::make_pair("NLSource", &model.GetNLR())})
        s += Line(l.first, {l.second->Geom1, l.second->Geom2, l.second->Geom3, l.second->LineCentre,
                            l.second->LineHalfWidth, l.second->Share, l.second->Velocity});
    s += Line("Gap", {model.GetGap()});
    s += std::string("DustModel = ") + model.DustFileName() + "\n";
    s += Line("Clouds", {static_cast<double>(model.GetScattNum())});
    const std::vector<ClumpGroup>& groups = model.GetClumpGroups();
    // Index of the group the loop has reached. It only moves forward, which requires the groups to
    // be sorted by First and not to overlap.
    size_t g = 0;
    for (int i = 0; i < model.GetScattNum(); ++i) {
        const scatterer& k = model.GetCloud(i);
        while (g < groups.size() && groups[g].First + groups[g].Count <= i) ++g;
        // Groups that end at or before cloud i, empty ones included, were skipped above, so this
        // holds just at the first cloud of a group. A cloud outside the groups gets a line of its
        // own below.
        if (g < groups.size() && groups[g].First == i) {
            // A group by its line and two digests of its clouds as they
            // are: of the centres and radii (the group's digest of the
            // listings, so a changed clump file shows), and of everything
            // else each cloud holds (medium, densities, outflow).
            const ClumpGroup& group = groups[g];
            // An empty hash gives the start value, and both digests begin from it. Keeping them
            // apart shows whether the places or the media of the clumps changed.
            uint64_t where = Fnv1a(nullptr, 0), what = where;
            for (int c = i; c < i + group.Count; ++c) {
                const scatterer& clump = model.GetCloud(c);
                const double place[4] = {clump.Centre[0], clump.Centre[1], clump.Centre[2],
                                         clump.ParB};
                // Gathered into an array of doubles, integers converted, so that the hash covers
                // values alone and no padding. The order of the elements is part of the digest.
                const double rest[6] = {static_cast<double>(clump.Type),
                                        static_cast<double>(clump.Dust),
                                        clump.ParA,
                                        clump.ParC,
                                        clump.Angle,
                                        clump.Density};
                where = Fnv1a(place, sizeof place, where);
                what = Fnv1a(rest, sizeof rest, Fnv1a(&clump.Velocity, sizeof(double), what));
            }
            // The text takes 39 characters and its terminator: two digests of 16 hex digits and "
            // media " between them.
            char digest[64];
            snprintf(digest, sizeof digest, "%016llx media %016llx",
                     static_cast<unsigned long long>(where), static_cast<unsigned long long>(what));
            s += "Cloud " + std::to_string(i + 1) + " to " + std::to_string(i + group.Count) + " = "
                 + group.Text + " digest " + digest + "\n";
            // Jumps to the group's last cloud, and the loop's ++i then leaves it. With First = 2
            // and Count = 3 the line reads "Cloud 3 to 5", i becomes 4 here and the next turn
            // starts at 5.
            i += group.Count - 1;
            continue;
        }
        s += "Cloud " + std::to_string(i + 1) + " = " + ShapeName(k)
             + (k.Dust ? " dust" : " electrons");
        // A single cloud is written out in numbers instead of a digest, so a difference can be
        // read directly from its line.
        for (double v : {k.Centre[0], k.Centre[1], k.Centre[2], k.ParA, k.ParB, k.ParC, k.Angle,
                         k.Density, k.Velocity})
            s += " " + Full(v);
        s += "\n";
    }
    // A grid file's name says nothing of what it holds: its digest does,
    // so that a resume with another grid of the same name is refused.
    int n = 0;
    for (const GridCloud& g : model.GetGrids()) {
        char digest[24];
        snprintf(digest, sizeof digest, "%016llx",
                 static_cast<unsigned long long>(g.Grid.FileDigest()));
        s += "Grid " + std::to_string(++n) + " = " + g.File + (g.Dust ? " dust " : " electrons ")
             + Full(g.Scale) + " " + Full(g.Velocity) + " digest " + digest + "\n";
    }
    return s;
}

// Collects the grain parameters from the model, so that a model and a parsed text can both go
// through the same DustParameters.
GrainSet GrainsOf(const Model& model)
{
    GrainSet g;
    g.radMin = model.RadiusMin();
    g.radMax = model.RadiusMax();
    g.sizeInd = model.GetRadAlpha();
    g.radNum = model.GetRadNum();
    g.lambdaNum = model.GetLamNum();
    model.GetComp(g.comp);
    return g;
}

// ParseDustParameters expects exactly these keys in this order, one line each; a change here has
// to be made there too.
std::string DustParameters(const GrainSet& g)
{
    return Line("GrainRadMin", {g.radMin}) + Line("GrainRadMax", {g.radMax})
           + Line("GrainSizeInd", {g.sizeInd})
           + Line("GrainRadNum", {static_cast<double>(g.radNum)})
           + Line("GrainLambdaNum", {static_cast<double>(g.lambdaNum)})
           + Line("DustComp", {g.comp[0], g.comp[1], g.comp[2]});
}

std::string DustParameters(const Model& model) { return DustParameters(GrainsOf(model)); }

// Reads line by line straight into `g`, so after a false return `g` may be partly overwritten and
// should not be used.
bool ParseDustParameters(const std::string& text, GrainSet& g)
{
    std::istringstream in(text);
    double radNum = 0, lambdaNum = 0;
    // One target for each key. The two counts go through local doubles because GrainSet holds them
    // as int; the last target is the array `comp`, which takes three values.
    double* const targets[] = {&g.radMin, &g.radMax, &g.sizeInd, &radNum, &lambdaNum, g.comp};
    const char* const keys[] = {"GrainRadMin", "GrainRadMax",    "GrainSizeInd",
                                "GrainRadNum", "GrainLambdaNum", "DustComp"};
    for (int i = 0; i < 6; ++i) {
        std::string line;
        if (!std::getline(in, line)) return false;
        std::istringstream words(line);
        std::string key, eq;
        if (!(words >> key >> eq) || key != keys[i] || eq != "=") return false;
        for (int v = 0; v < (i == 5 ? 3 : 1); ++v) {
            std::string word;
            char* end = nullptr;
            if (!(words >> word)) return false;
            targets[i][v] = strtod(word.c_str(), &end);
            // strtod stops at the first character it cannot use, so a word such as "1.5x" is
            // refused here.
            if (*end) return false;
        }
    }
    // Written as a negated range so that NaN fails as well. The limit keeps the casts to int below
    // within range. A fraction passes here, but 2.5 becomes 2 and the comparison at the end then
    // refuses the text.
    for (double n : {radNum, lambdaNum})
        if (!(n >= 0 && n <= 1e9)) return false;
    g.radNum = static_cast<int>(radNum);
    g.lambdaNum = static_cast<int>(lambdaNum);
    // What it gives back must be what it read: a text written by
    // DustParameters, not one that merely starts like it.
    return DustParameters(g) == text;
}

// Chains one hash through the wavelength grid and then each record in order, so a change in the
// grid, a record or their order changes the result.
uint64_t DustDigest(const Model& model, const Mie& dust)
{
    if (!model.HasDust()) return 0;
    const double grid[3] = {static_cast<double>(dust.GetLambdaNum()), dust.GetLambdaMin(),
                            dust.GetLambdaStep()};
    uint64_t h = Fnv1a(grid, sizeof grid);
    // A record is doubles only: no padding bytes to hash.
    for (int k = 0; k < dust.GetLambdaNum(); ++k) h = Fnv1a(&dust.Record(k), sizeof(DustRecord), h);
    return h;
}

// A missing counter and one stored as 0 look the same to the caller. If a name occurs twice, the
// first entry counts.
int64_t Checkpoint::Counter(const std::string& name) const
{
    for (const auto& c : counters)
        if (c.first == name) return c.second;
    return 0;
}

// Searches what a load found, not the `arrays` to be saved. The pointer leads into this checkpoint
// and lasts only as long as `loadedArrays` is left unchanged.
const std::vector<double>* Checkpoint::LoadedArray(const std::string& name) const
{
    for (const auto& a : loadedArrays)
        if (a.first == name) return &a.second;
    return nullptr;
}

// Searches `loaded`, not `sets`, and the pointer is bound to this checkpoint in the same way as
// that of LoadedArray.
const BatchMoments* Checkpoint::Loaded(const std::string& name) const
{
    for (const auto& s : loaded)
        if (s.first == name) return &s.second;
    return nullptr;
}

namespace {

// Writes little-endian fields to a stream, hashing them as they go; or,
// without a stream, only counts their bytes.
class Encoder {
public:
    explicit Encoder(std::ostream* out) : Out(out) {}
    // Every field ends up here, so Size and Hash cover the output completely. Without a stream
    // only Size advances and Hash keeps its start value.
    void Bytes(const void* p, size_t n)
    {
        Size += n;
        if (!Out) return;
        Hash = Fnv1a(p, n, Hash);
        Out->write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    }
    // The width in the file is the width of T, at most 8 bytes. The value's bits are copied into
    // an integer so that doubles and signed numbers can be shifted out lowest byte first: a
    // uint32_t 1 becomes the bytes 1, 0, 0, 0.
    template <typename T>
    void Number(T v)
    {
        unsigned char b[sizeof(T)];
        uint64_t bits = 0;
        memcpy(&bits, &v, sizeof(T));
        for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
        Bytes(b, sizeof(T));
    }
    void String(const std::string& s)
    {
        Number(static_cast<uint32_t>(s.size()));
        Bytes(s.data(), s.size());
    }
    template <typename T>
    void Array(const std::vector<T>& v)
    {
        // The count is of elements, not bytes, and always 64 bits wide.
        Number(static_cast<uint64_t>(v.size()));
        // Bulk on a little-endian machine; element by element elsewhere.
        const uint16_t probe = 1;
        // The first byte in memory of a 16-bit 1 is 1 just on a little-endian machine, where the
        // vector's memory already has the layout of the file.
        if (*reinterpret_cast<const unsigned char*>(&probe) == 1)
            Bytes(v.data(), v.size() * sizeof(T));
        else
            for (T x : v) Number(x);
    }

    uint64_t Size = 0;
    // The same start value as Fnv1a's default, so DecodeCheckpoint can verify the checksum with
    // one call over the whole block.
    uint64_t Hash = 14695981039346656037ull;

private:
    std::ostream* Out;
};

// Eight characters without a terminating null, so sizeof gives the exact length in the file.
const char Magic[8] = {'V', 'E', 'L', 'M', 'O', 'R', 'C', 'K'};

// The order and the types of these calls are the file format. DecodeCheckpoint must read the same
// sequence, and a change to it needs a new CheckpointFormat.
void Encode(const Checkpoint& c, Encoder& e, uint64_t fileSize)
{
    e.Bytes(Magic, sizeof Magic);
    e.Number(CheckpointFormat);
    e.Number(fileSize);
    e.String(c.program);
    e.String(c.generator);
    e.Number(c.seed);
    e.Number(c.chunk);
    e.Number(c.photonNum);
    e.Number(c.nextChunk);
    e.Number(c.merged);
    e.String(c.parameters);
    e.String(c.dustParameters);
    e.Number(c.dustDigest);
    e.String(c.options);
    // The cast fixes the field at 4 bytes, since Number takes the width from its argument and
    // size_t differs between platforms.
    e.Number(static_cast<uint32_t>(c.counters.size()));
    for (const auto& k : c.counters) {
        e.String(k.first);
        e.Number(k.second);
    }
    e.Number(static_cast<uint32_t>(c.sets.size()));
    for (const auto& s : c.sets) {
        e.String(s.first);
        e.Number(static_cast<int32_t>(s.second->Cells()));
        e.Number(static_cast<int32_t>(s.second->Res()));
        // Passed without a cast, so Batches and Photons have to return 64-bit integers: the
        // decoder reads both as int64_t.
        e.Number(s.second->Batches());
        e.Number(s.second->Photons());
        e.Array(s.second->RawValues());
        e.Array(s.second->RawCounts());
    }
    e.Number(static_cast<uint32_t>(c.arrays.size()));
    for (const auto& a : c.arrays) {
        e.String(a.first);
        e.Array(*a.second);
    }
}

// Reads the fields back; any read past the end marks the input truncated.
class Decoder {
public:
    // Keeps a reference, not a copy: the string must outlive the decoder.
    Decoder(const std::string& bytes) : Data(bytes) {}
    bool Bytes(void* p, size_t n)
    {
        // At never exceeds the size, so the subtraction cannot wrap. Comparing At + n with the
        // size instead could overflow for a large n.
        if (Data.size() - At < n) return Fail();
        memcpy(p, Data.data() + At, n);
        At += n;
        return true;
    }
    template <typename T>
    bool Number(T& v)
    {
        unsigned char b[sizeof(T)];
        if (!Bytes(b, sizeof(T))) return false;
        uint64_t bits = 0;
        for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<uint64_t>(b[i]) << (8 * i);
        memcpy(&v, &bits, sizeof(T));
        return true;
    }
    bool String(std::string& s)
    {
        uint32_t n;
        // The length is checked against the bytes left before anything is copied.
        if (!Number(n) || Data.size() - At < n) return Fail();
        s.assign(Data, At, n);
        At += n;
        return true;
    }
    template <typename T>
    bool Array(std::vector<T>& v)
    {
        uint64_t n;
        // Divides the bytes left instead of multiplying n, which could overflow. Being tested
        // before the resize, a false count cannot ask for more memory than the input justifies.
        if (!Number(n) || (Data.size() - At) / sizeof(T) < n) return Fail();
        v.resize(n);
        for (T& x : v)
            if (!Number(x)) return false;
        return true;
    }
    bool Fail()
    {
        Short = true;
        return false;
    }

    const std::string& Data;
    size_t At = 0;
    bool Short = false;
};

}  // namespace

// Encodes twice because the file size stands near the start, before the length is known. The first
// pass only counts; its size of 0 takes the same 8 bytes as the real one, so both passes have
// equal length.
void EncodeCheckpoint(const Checkpoint& c, std::ostream& out)
{
    Encoder count(nullptr);
    Encode(c, count, 0);
    // The counted bytes plus the checksum that follows them.
    const uint64_t size = count.Size + sizeof(uint64_t);
    Encoder write(&out);
    Encode(c, write, size);
    // Taken before it is written, because Number would go on to hash the checksum's own bytes.
    const uint64_t checksum = write.Hash;
    write.Number(checksum);
}

// Checks from the outside in: magic, format, length, checksum, then the fields, so that each
// failure gets the most telling message. `c` is assigned only at the very end and stays as it was
// on failure.
bool DecodeCheckpoint(const std::string& bytes, const std::string& name, Checkpoint& c,
                      std::string& error)
{
    const std::string file = "checkpoint '" + name + "'";
    Decoder d(bytes);
    char magic[sizeof Magic];
    uint32_t format = 0;
    uint64_t size = 0;
    if (!d.Bytes(magic, sizeof magic) || memcmp(magic, Magic, sizeof Magic) != 0) {
        error = "Error - '" + name + "' is not a checkpoint!";
        return false;
    }
    // The size is read before the format is judged, so a file that ends within its first 20 bytes
    // is reported as truncated whatever its version.
    if (!d.Number(format) || !d.Number(size)) {
        error = "Error - " + file + " is truncated (" + std::to_string(bytes.size()) + " bytes)!";
        return false;
    }
    if (format != CheckpointFormat) {
        error = "Error - " + file + " has format version " + std::to_string(format)
                + ", but this program reads version " + std::to_string(CheckpointFormat) + "!";
        return false;
    }
    if (bytes.size() < size) {
        error = "Error - " + file + " is truncated (" + std::to_string(bytes.size()) + " of "
                + std::to_string(size) + " bytes)!";
        return false;
    }
    const std::string damaged = "Error - " + file + " is damaged: its checksum does not match!";
    uint64_t stored = 0;
    // Too many bytes count as damage, too few were reported above. The second test makes room for
    // the checksum after the 20 bytes read so far, so `size - sizeof stored` cannot wrap below.
    if (bytes.size() != size || size < d.At + sizeof stored) {
        error = damaged;
        return false;
    }
    // A second decoder fetches the checksum from the end, leaving `d` at the first field after the
    // size.
    Decoder tail(bytes);
    tail.At = size - sizeof stored;
    tail.Number(stored);
    if (Fnv1a(bytes.data(), size - sizeof stored) != stored) {
        error = damaged;
        return false;
    }
    // The checksum holds, so what follows was written by EncodeCheckpoint;
    // the checks below only keep a forged file from going unnoticed.
    Checkpoint r;
    uint32_t counters = 0, sets = 0;
    // && works from left to right and stops at the first failure, so this chain reads the fields
    // in the order in which Encode wrote them.
    bool ok = d.String(r.program) && d.String(r.generator) && d.Number(r.seed) && d.Number(r.chunk)
              && d.Number(r.photonNum) && d.Number(r.nextChunk) && d.Number(r.merged)
              && d.String(r.parameters) && d.String(r.dustParameters) && d.Number(r.dustDigest)
              && d.String(r.options) && d.Number(counters);
    // Testing `ok` in each turn ends the loop at the first failed read, however large the count
    // claims to be.
    for (uint32_t i = 0; ok && i < counters; ++i) {
        std::pair<std::string, int64_t> k;
        ok = d.String(k.first) && d.Number(k.second);
        r.counters.push_back(k);
    }
    ok = ok && d.Number(sets);
    for (uint32_t i = 0; ok && i < sets; ++i) {
        std::string setName;
        int32_t cells = 0, bins = 0;
        int64_t batches = 0, photons = 0;
        std::vector<double> values;
        std::vector<int64_t> counts;
        ok = d.String(setName) && d.Number(cells) && d.Number(bins) && d.Number(batches)
             && d.Number(photons) && d.Array(values) && d.Array(counts) && cells >= 0 && bins >= 0;
        // Leaves before the tally is built, so that sizes which are negative or were not read do
        // not reach its constructor.
        if (!ok) break;
        BatchMoments m(cells, bins);
        ok = m.Restore(values, counts, batches, photons);
        r.loaded.emplace_back(setName, std::move(m));
    }
    uint32_t arrays = 0;
    ok = ok && d.Number(arrays);
    for (uint32_t i = 0; ok && i < arrays; ++i) {
        std::pair<std::string, std::vector<double>> a;
        ok = d.String(a.first) && d.Array(a.second);
        r.loadedArrays.push_back(std::move(a));
    }
    // The fields must end exactly where the checksum begins; bytes left over mean the contents do
    // not fit this layout.
    if (!ok || d.At != size - sizeof stored) {
        error = damaged;
        return false;
    }
    // Replaces the whole checkpoint, so `sets` and `arrays` are empty after a load and must be
    // filled again before a save.
    c = std::move(r);
    return true;
}

// The tallies and vectors that `sets` and `arrays` point to must stay alive and unchanged until
// this returns.
bool SaveCheckpoint(const Checkpoint& c, const std::string& path)
{
    return SaveOrSay(path, "checkpoint", [&c](std::ostream& out) { EncodeCheckpoint(c, out); });
}

bool LoadCheckpoint(const std::string& path, Checkpoint& c, std::string& error)
{
    // Without blocking, and checked before a byte is read: a FIFO in the
    // checkpoint's place would hang the run, a device feed it forever.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since building the message may make calls that change errno.
        const int err = errno;
        if (err == ENOENT)
            error = "Error - no checkpoint '" + Printable(path) + "' to resume from!";
        else
            error =
                "Error - cannot read checkpoint '" + Printable(path) + "': " + strerror(err) + "!";
        return false;
    }
    struct stat st;
    // Asks about the open descriptor, not the path, so the answer holds for the file actually
    // being read even if the path is replaced meanwhile.
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        // 0 stands for a successful fstat on something other than a regular file and picks the
        // message below. errno is saved before close can change it.
        const int err = known ? 0 : errno;
        close(fd);
        error = "Error - checkpoint '" + Printable(path) + "' "
                + (err ? std::string("cannot be read: ") + strerror(err)
                       : std::string("is not a regular file"))
                + "!";
        return false;
    }
    std::string bytes;
    // Only saves reallocations: the loop reads to the end of the file whatever size was reported.
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        // A read may return less than the buffer holds, so the loop goes on until 0 marks the end.
        // One interrupted by a signal (EINTR) is simply tried again.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int err = errno;
            close(fd);
            error =
                "Error - cannot read checkpoint '" + Printable(path) + "': " + strerror(err) + "!";
            return false;
        }
    }
    close(fd);
    return DecodeCheckpoint(bytes, path, c, error);
}

// Walks both texts in step. "a\nb" against "a" returns true with "b" and an empty line. Lines are
// compared, not bytes, so a missing newline at the very end is no difference.
bool FirstDifference(const std::string& a, const std::string& b, std::string& lineA,
                     std::string& lineB)
{
    std::istringstream x(a), y(b);
    for (;;) {
        const bool moreA = static_cast<bool>(std::getline(x, lineA));
        const bool moreB = static_cast<bool>(std::getline(y, lineB));
        // A failed getline may leave the previous line in the string; clearing it gives the caller
        // the promised empty line.
        if (!moreA) lineA.clear();
        if (!moreB) lineB.clear();
        if (!moreA && !moreB) return false;
        if (!moreA || !moreB || lineA != lineB) return true;
    }
}
