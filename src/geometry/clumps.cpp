#include "geometry/clumps.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/messages.h"
#include "base/numconst.h"
#include "base/random.h"
#include "geometry/bvh.h"
#include "geometry/shapes.h"

namespace {

// The placement's stream index: far beyond any chunk of a run, so that a
// placement seed equal to a run's seed still draws other numbers.
constexpr uint64_t PlacementStream = uint64_t(1) << 63;
constexpr size_t MaxRow = 4096;

// A uniform draw in (0, 1).
double Uniform(RandomStream& r) { return (r.Next31() + 0.5) / 2147483648.0; }

// A point uniform in the host's volume. Inside the shape's own
// coordinates each draw is exact or a rejection of high acceptance.
void DrawInHost(const scatterer& h, RandomStream& r, double* p)
{
    double rho, z;
    switch (ShapeCodeOf(h)) {
    case TorusShape: {  // the cross-section in (rho, z), weighted by rho
        const double lo = std::max(0.0, h.ParA - h.ParC), hi = h.ParA + h.ParC;
        for (;;) {
            rho = lo + Uniform(r) * (hi - lo);
            z = h.ParB * (2 * Uniform(r) - 1);
            const double e = (rho - h.ParA) / h.ParC, f = z / h.ParB;
            if (Uniform(r) * hi <= rho && e * e + f * f <= 1) break;
        }
        break;
    }
    case CylinderShape: {
        const double lo = std::max(0.0, h.ParA - h.ParC), hi = h.ParA + h.ParC;
        rho = sqrt(lo * lo + Uniform(r) * (hi * hi - lo * lo));
        z = h.ParB * (2 * Uniform(r) - 1);
        break;
    }
    case ConeShape: {
        const double b3 = h.ParB * h.ParB * h.ParB, c3 = h.ParC * h.ParC * h.ParC;
        const double radius = cbrt(b3 + Uniform(r) * (c3 - b3));
        const double cosT = 1 - Uniform(r) * (1 - cos(h.Angle));
        const double sinT = sqrt(std::max(0.0, 1 - cosT * cosT));
        rho = radius * sinT;
        z = radius * (Uniform(r) < 0.5 ? -cosT : cosT);
        break;
    }
    default: {
        double v[3], v2;
        do {
            for (double& c : v) c = 2 * Uniform(r) - 1;
            v2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        } while (v2 > 1);
        for (int a = 0; a < 3; ++a) p[a] = h.Centre[a] + h.ParB * v[a];
        return;
    }
    }
    const double phi = TwoPi * Uniform(r);
    p[0] = rho * cos(phi);
    p[1] = rho * sin(phi);
    p[2] = z;
}

// The clumps placed so far, by cubic cells of twice their diameter: any
// clump that can overlap a new one then lies in the 2 x 2 x 2 cells nearest
// to it. The cells are an array where the host's box holds a few million of
// them at most, else a hash table of the occupied ones; each cell heads the
// list of its clumps, newest first.
// A cell's key: 21 bits per axis, so that cells beyond wrap onto others,
// which only costs a few more distance tests.
uint64_t Key(int64_t x, int64_t y, int64_t z)
{
    const uint64_t m = (1u << 21) - 1;
    return (static_cast<uint64_t>(x) & m) << 42 | (static_cast<uint64_t>(y) & m) << 21
           | (static_cast<uint64_t>(z) & m);
}
// Spreads a key over a hash table's slots.
uint64_t Mix(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return k;
}

class PlacementGrid {
public:
    // `hashed`: always the hash table, for the few clumps of one batch.
    PlacementGrid(const std::vector<Clump>& clumps, double radius, const Box& box, int64_t count,
                  bool hashed = false)
        : All(clumps), Reach(2 * radius * (1 + 1e-9))
    {
        double extent = 0;
        for (int a = 0; a < 3; ++a) extent = std::max(extent, box.Hi[a] - box.Lo[a]);
        // A little over 2 diameters, and at most 2^40 cells along an axis
        // so that cell numbers stay far inside 64 bits.
        Cell = std::max(4 * radius * (1 + 1e-6), extent * 0x1p-40);
        double cells = 1;
        for (int a = 0; a < 3; ++a) {
            Origin[a] = box.Lo[a];
            N[a] =
                static_cast<int64_t>(std::min(floor((box.Hi[a] - box.Lo[a]) / Cell) + 1, 0x1p40));
            cells *= static_cast<double>(N[a]);
        }
        if (!hashed && cells <= std::max(8.0 * static_cast<double>(count), 4194304.0))
            Heads.assign(static_cast<size_t>(cells), -1);
        else
            Slots.assign(1024, Slot{0, -1});
    }
    size_t First() const { return static_cast<size_t>(Base); }
    // Empties a hashed grid, whose clumps are then those from `first` on.
    void Restart(int32_t first)
    {
        for (Slot& s : Slots) s.Head = -1;
        Used = 0;
        Next.clear();
        Base = first;
    }
    // Overlaps with a clump inserted at `since` or later.
    bool Overlaps(const Clump& c, int32_t since = 0) const
    {
        int64_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = CellOf(c.Centre[a] - Reach, a);
            hi[a] = CellOf(c.Centre[a] + Reach, a);
        }
        for (int64_t x = lo[0]; x <= hi[0]; ++x)
            for (int64_t y = lo[1]; y <= hi[1]; ++y)
                for (int64_t z = lo[2]; z <= hi[2]; ++z)
                    for (int32_t i = Head(x, y, z); i >= since; i = Next[i - Base]) {
                        const Clump& o = All[i];
                        double d2 = 0;
                        for (int a = 0; a < 3; ++a)
                            d2 += (c.Centre[a] - o.Centre[a]) * (c.Centre[a] - o.Centre[a]);
                        const double s = c.Radius + o.Radius;
                        if (d2 < s * s) return true;
                    }
        return false;
    }
    void Insert(int32_t index)
    {
        const Clump& c = All[index];
        int64_t k[3];
        for (int a = 0; a < 3; ++a) k[a] = CellOf(c.Centre[a], a);
        int32_t* head;
        if (!Heads.empty()) {
            head = &Heads[Dense(k[0], k[1], k[2])];
        } else {
            if (2 * (Used + 1) > Slots.size()) Grow();
            const uint64_t key = Key(k[0], k[1], k[2]);
            Slot& s = Find(key);
            if (s.Head < 0) {
                s.Key = key;
                ++Used;
            }
            head = &s.Head;
        }
        Next.push_back(*head);
        *head = index;
    }

private:
    struct Slot {
        uint64_t Key;
        int32_t Head;  // -1: an empty slot
    };
    int64_t CellOf(double x, int a) const
    {
        return static_cast<int64_t>(floor((x - Origin[a]) / Cell));
    }
    size_t Dense(int64_t x, int64_t y, int64_t z) const
    {
        return (static_cast<size_t>(z) * N[1] + y) * N[0] + x;
    }
    int32_t Head(int64_t x, int64_t y, int64_t z) const
    {
        if (!Heads.empty()) {
            // Cells beyond the host's box hold no clump.
            if (x < 0 || y < 0 || z < 0 || x >= N[0] || y >= N[1] || z >= N[2]) return -1;
            return Heads[Dense(x, y, z)];
        }
        const uint64_t key = Key(x, y, z);
        const size_t mask = Slots.size() - 1;
        for (size_t h = Mix(key) & mask;; h = (h + 1) & mask) {
            if (Slots[h].Head < 0) return -1;
            if (Slots[h].Key == key) return Slots[h].Head;
        }
    }
    Slot& Find(uint64_t key)
    {
        const size_t mask = Slots.size() - 1;
        for (size_t h = Mix(key) & mask;; h = (h + 1) & mask)
            if (Slots[h].Head < 0 || Slots[h].Key == key) return Slots[h];
    }
    void Grow()
    {
        std::vector<Slot> old(Slots.size() * 2, Slot{0, -1});
        old.swap(Slots);
        for (const Slot& s : old)
            if (s.Head >= 0) Find(s.Key) = s;
    }

    const std::vector<Clump>& All;
    double Cell, Reach;
    double Origin[3];
    int64_t N[3];
    std::vector<int32_t> Heads;  // the dense cells
    std::vector<Slot> Slots;     // or the hashed ones
    size_t Used = 0;
    std::vector<int32_t> Next;  // per clump from Base on: the one inserted before it in its cell
    int32_t Base = 0;
};

// Balls of radii within a factor of two of each other, by cubic cells of
// four of their largest radii, sorted by cell: a ball of this size or
// smaller finds every ball here that it can overlap in at most 3 x 3 x 3
// cells. A mix of sizes becomes one such grid per power of two, and every
// ball asks the grids of its own size and of the larger ones only, so
// that a large ball never makes the small ones meet in one crowded cell.
// The cells are an array where the balls' box holds a few million at most,
// else a hash table of the occupied ones.
class SizeClass {
public:
    struct Ball {
        double C[3], R;
        uint32_t Index;  // in the list of all balls
    };

    // `ball(i)`: the centre and radius of ball i.
    template <class At>
    SizeClass(const At& ball, const std::vector<uint32_t>& members)
    {
        for (int a = 0; a < 3; ++a) {
            Lo[a] = INFINITY;
            Hi[a] = -INFINITY;
        }
        for (uint32_t i : members) {
            const Clump b = ball(i);
            RMax = std::max(RMax, b.Radius);
            for (int a = 0; a < 3; ++a) {
                Lo[a] = std::min(Lo[a], b.Centre[a]);
                Hi[a] = std::max(Hi[a], b.Centre[a]);
            }
        }
        double extent = 0;
        for (int a = 0; a < 3; ++a) extent = std::max(extent, Hi[a] - Lo[a]);
        Cell = std::max(4 * RMax * (1 + 1e-6), extent * 0x1p-40);
        if (!(Cell > 0) || !std::isfinite(Cell)) Cell = 1;
        double cells = 1;
        for (int a = 0; a < 3; ++a) {
            N[a] = static_cast<int64_t>(std::min(floor((Hi[a] - Lo[a]) / Cell) + 1, 0x1p40));
            cells *= static_cast<double>(N[a]);
        }
        const bool dense = cells <= std::max(8.0 * static_cast<double>(members.size()), 4194304.0);
        std::vector<uint64_t> keys(members.size());
        for (size_t k = 0; k < members.size(); ++k) {
            const Clump b = ball(members[k]);
            int64_t c[3];
            for (int a = 0; a < 3; ++a) c[a] = CellOf(b.Centre[a], a);
            keys[k] = dense ? Dense(c[0], c[1], c[2]) : Key(c[0], c[1], c[2]);
        }
        Sorted.resize(members.size());
        auto place = [&](size_t at, size_t k) {
            const Clump b = ball(members[k]);
            Sorted[at] = Ball{{b.Centre[0], b.Centre[1], b.Centre[2]}, b.Radius, members[k]};
        };
        if (dense) {
            // Counted into their cells: no sort.
            Start.assign(static_cast<size_t>(cells) + 1, 0);
            for (uint64_t key : keys) ++Start[key + 1];
            for (size_t c = 1; c < Start.size(); ++c) Start[c] += Start[c - 1];
            std::vector<uint32_t> fill(Start.begin(), Start.end() - 1);
            for (size_t k = 0; k < keys.size(); ++k) place(fill[keys[k]]++, k);
            return;
        }
        std::vector<std::pair<uint64_t, uint32_t>> keyed(members.size());
        for (size_t k = 0; k < members.size(); ++k) keyed[k] = {keys[k], static_cast<uint32_t>(k)};
        std::sort(keyed.begin(), keyed.end());
        for (size_t k = 0; k < keyed.size(); ++k) {
            place(k, keyed[k].second);
            if (k == 0 || keyed[k].first != keyed[k - 1].first) {
                Keys.push_back(keyed[k].first);
                Start.push_back(static_cast<uint32_t>(k));
            }
        }
        Start.push_back(static_cast<uint32_t>(keyed.size()));
        size_t size = 16;
        while (size < 2 * Keys.size()) size *= 2;
        Slots.assign(size, UINT32_MAX);
        for (uint32_t u = 0; u < Keys.size(); ++u) {
            size_t h = Mix(Keys[u]) & (size - 1);
            while (Slots[h] != UINT32_MAX) h = (h + 1) & (size - 1);
            Slots[h] = u;
        }
    }
    // The balls of the class in the order of their cells: asked in this
    // order, neighbours ask the same cells one after the other.
    const std::vector<Ball>& Balls() const { return Sorted; }
    // Calls found(j) for every ball j of this class that overlaps b.
    template <class Found>
    void Overlapping(const Ball& b, Found found) const
    {
        const double reach = (b.R + RMax) * (1 + 1e-9);
        int64_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            if (b.C[a] + reach < Lo[a] || b.C[a] - reach > Hi[a]) return;
            lo[a] = CellOf(std::max(b.C[a] - reach, Lo[a]), a);
            hi[a] = std::min(CellOf(std::min(b.C[a] + reach, Hi[a]), a), N[a] - 1);
        }
        for (int64_t x = lo[0]; x <= hi[0]; ++x)
            for (int64_t y = lo[1]; y <= hi[1]; ++y)
                for (int64_t z = lo[2]; z <= hi[2]; ++z) {
                    uint32_t first, end;
                    if (Keys.empty() && !Start.empty()) {
                        const size_t c = Dense(x, y, z);
                        first = Start[c];
                        end = Start[c + 1];
                    } else {
                        const uint32_t u = Find(Key(x, y, z));
                        if (u == UINT32_MAX) continue;
                        first = Start[u];
                        end = Start[u + 1];
                    }
                    for (uint32_t k = first; k < end; ++k) {
                        const Ball& o = Sorted[k];
                        double d2 = 0;
                        for (int a = 0; a < 3; ++a) d2 += (b.C[a] - o.C[a]) * (b.C[a] - o.C[a]);
                        const double s = b.R + o.R;
                        if (d2 < s * s && o.Index != b.Index) found(o.Index);
                    }
                }
    }

private:
    int64_t CellOf(double x, int a) const
    {
        return std::max<int64_t>(0, static_cast<int64_t>(floor((x - Lo[a]) / Cell)));
    }
    uint64_t Dense(int64_t x, int64_t y, int64_t z) const
    {
        return (static_cast<uint64_t>(x) * N[1] + y) * N[2] + z;
    }
    uint32_t Find(uint64_t key) const
    {
        const size_t mask = Slots.size() - 1;
        for (size_t h = Mix(key) & mask;; h = (h + 1) & mask) {
            const uint32_t u = Slots[h];
            if (u == UINT32_MAX || Keys[u] == key) return u;
        }
    }

    double Lo[3], Hi[3], RMax = 0, Cell = 1;
    int64_t N[3];
    std::vector<Ball> Sorted;     // the balls, by cell
    std::vector<uint64_t> Keys;   // hashed: the occupied cells, in order
    std::vector<uint32_t> Start;  // of each cell's balls in Sorted (dense: of every cell)
    std::vector<uint32_t> Slots;  // hash of Keys: an index into it, or UINT32_MAX
};

}  // namespace

namespace {

// Clump after clump from draw(centre, radius), each kept when it overlaps
// none kept before, as one loop over the tries would; but tried in
// batches: the draws in order, then the tests against the clumps kept
// before the batch on all cores at once, then in order the few against
// those the batch has kept. `rMax` bounds every radius, `box` every
// centre; `inside` has the last word on each draw.
template <class Draw, class Inside>
bool Place(int64_t count, double rMax, const Box& box, Draw draw, Inside inside,
           std::vector<Clump>& clumps)
{
    clumps.reserve(static_cast<size_t>(std::min<int64_t>(count, 1 << 24)));
    PlacementGrid grid(clumps, rMax, box, count), recent(clumps, rMax, box, 0, true);
    const int64_t tries = count > INT64_MAX / TriesPerClump ? INT64_MAX : count * TriesPerClump;
    std::vector<Clump> batch;
    std::vector<char> free;
    for (int64_t t = 0; t < tries && static_cast<int64_t>(clumps.size()) < count;) {
        const int64_t wanted = count - static_cast<int64_t>(clumps.size());
        const int64_t size =
            std::min(tries - t, std::min<int64_t>(65536, std::max<int64_t>(256, 2 * wanted)));
        batch.resize(static_cast<size_t>(size));
        for (Clump& c : batch) draw(c.Centre, c.Radius);
        free.assign(batch.size(), 0);
        InParallel(batch.size(), WorkersFor(wanted > 4096 ? batch.size() : 0),
                   [&](size_t begin, size_t end, int) {
                       for (size_t k = begin; k < end; ++k)
                           free[k] = inside(batch[k].Centre) && !grid.Overlaps(batch[k]);
                   });
        // The batch's own clumps in a small table of their own, which stays
        // in the cache where the large grid would not.
        recent.Restart(static_cast<int32_t>(clumps.size()));
        for (size_t k = 0; k < batch.size() && static_cast<int64_t>(clumps.size()) < count; ++k) {
            ++t;
            if (!free[k] || recent.Overlaps(batch[k])) continue;
            clumps.push_back(batch[k]);
            recent.Insert(static_cast<int32_t>(clumps.size() - 1));
        }
        for (size_t i = recent.First(); i < clumps.size(); ++i)
            grid.Insert(static_cast<int32_t>(i));
    }
    return static_cast<int64_t>(clumps.size()) == count;
}

// The same for a law about the z axis, clump after clump: each one's ring
// of (R, z), and its radius, drawn once by ring(), then azimuths on that
// ring by turn() until one overlaps no clump kept before. A retry on the
// same ring keeps the law's density exactly, since the law is the same all
// along the ring; a retry drawn afresh from the whole law would land where
// the clumps are sparse and thin the law where it peaks. Only a ring that
// stays full for TriesPerClump azimuths (near the axis, or where the law
// nears jamming) is given up for a new one, and this alone can bend the
// law: when more than one clump in RingShare (ten in small sets) has had
// to leave its ring, the law cannot be packed as asked, and the placement
// stops as jammed rather than place it thinner where it peaks. In batches as
// Place: one slot per clump still wanted, each slot's draws in slot order,
// the tests against the clumps kept before the batch on all cores, then in
// slot order those against the batch's own; a refused slot tries again in
// the next batch. The clumps then depend on the stream alone, not on the
// threads.
template <class Ring, class Turn>
bool PlaceOnRings(int64_t count, double rMax, const Box& box, Ring ring, Turn turn,
                  std::vector<Clump>& clumps)
{
    struct Slot {
        double Big, Z, Radius;
        int OnRing;  // the azimuths tried on this ring
    };
    clumps.reserve(static_cast<size_t>(std::min<int64_t>(count, 1 << 24)));
    PlacementGrid grid(clumps, rMax, box, count), recent(clumps, rMax, box, 0, true);
    const int64_t tries = count > INT64_MAX / TriesPerClump ? INT64_MAX : count * TriesPerClump;
    std::vector<Slot> slots;
    const int64_t mayGiveUp = std::max<int64_t>(10, count / RingShare);
    int64_t givenUp = 0;
    std::vector<Clump> batch;
    std::vector<char> free;
    for (int64_t t = 0;
         t < tries && givenUp <= mayGiveUp && static_cast<int64_t>(clumps.size()) < count;) {
        // Never more slots than clumps wanted: the first slots to succeed
        // would be those on sparse rings.
        const int64_t wanted = count - static_cast<int64_t>(clumps.size());
        while (static_cast<int64_t>(slots.size()) < std::min<int64_t>(65536, wanted))
            slots.push_back(Slot{0, 0, 0, TriesPerClump});
        const size_t size =
            static_cast<size_t>(std::min<int64_t>(tries - t, static_cast<int64_t>(slots.size())));
        batch.resize(size);
        for (size_t k = 0; k < size; ++k) {
            Slot& s = slots[k];
            if (s.OnRing >= TriesPerClump) {
                if (s.Radius > 0) ++givenUp;  // not a fresh slot's first ring
                ring(s.Big, s.Z, s.Radius);
                s.OnRing = 0;
            }
            ++s.OnRing;
            turn(s.Big, s.Z, batch[k].Centre);
            batch[k].Radius = s.Radius;
        }
        free.assign(size, 0);
        InParallel(size, WorkersFor(wanted > 4096 ? size : 0), [&](size_t begin, size_t end, int) {
            for (size_t k = begin; k < end; ++k) free[k] = !grid.Overlaps(batch[k]);
        });
        recent.Restart(static_cast<int32_t>(clumps.size()));
        size_t kept = 0;  // the slots still waiting, moved to the front in their order
        for (size_t k = 0; k < slots.size(); ++k) {
            if (k < size) {
                ++t;
                if (free[k] && !recent.Overlaps(batch[k])) {
                    clumps.push_back(batch[k]);
                    recent.Insert(static_cast<int32_t>(clumps.size() - 1));
                    continue;
                }
            }
            slots[kept++] = slots[k];
        }
        slots.resize(kept);
        for (size_t i = recent.First(); i < clumps.size(); ++i)
            grid.Insert(static_cast<int32_t>(i));
    }
    return static_cast<int64_t>(clumps.size()) == count;
}

// A standard normal draw (Box-Muller, the cosine branch only: two draws each).
double Normal(RandomStream& r) { return sqrt(-2 * log(Uniform(r))) * cos(TwoPi * Uniform(r)); }

// The integral of r^a from lo to hi.
double PowerIntegral(double lo, double hi, double a)
{
    if (fabs(a + 1) < 1e-12) return log(hi / lo);
    return (pow(hi, a + 1) - pow(lo, a + 1)) / (a + 1);
}

}  // namespace

bool PlaceClumps(const scatterer& host, int64_t count, double radius, uint64_t seed,
                 std::vector<Clump>& clumps)
{
    clumps.clear();
    if (count <= 0) return count == 0;
    RandomStream stream(seed, PlacementStream);
    Box box;
    if (!CloudBox(host, box)) return false;
    return Place(
        count, radius, box,
        [&](double* centre, double& r) {
            DrawInHost(host, stream, centre);
            r = radius;
        },
        // The transport's own inside test has the last word on the shape's
        // rims, which the draw may miss by a rounding.
        [&host](const double* centre) { return InsideCloud(host, centre); }, clumps);
}

double ClumpLaw::Latitude(double beta) const
{
    const double b = fabs(beta);
    switch (Kind) {
    case Gauss:
        return exp(-b * b / (Angle * Angle));
    case Sharp:
        return b <= Angle ? 1 : 0;
    default:
        return b <= Angle ? exp(-Steepness * sin(b)) : 0;
    }
}

double ClumpLaw::RadiusAt(double r) const { return Grows ? Radius * r / Inner : Radius; }

double ClumpLaw::RayCount(double count) const
{
    // n(r, beta) = A r^-q g(beta): the count is A 2 pi Ir Ib, the clumps
    // met along an equatorial ray A pi J.
    const double ir = PowerIntegral(Inner, Outer, 2 - Index);
    const double j = Radius * Radius
                     * (Grows ? PowerIntegral(Inner, Outer, 2 - Index) / (Inner * Inner)
                              : PowerIntegral(Inner, Outer, -Index));
    const double ib = LatitudeIntegral();
    return count * j / (2 * ir * ib);
}

double ClumpLaw::LatitudeIntegral() const
{
    switch (Kind) {
    case Sharp:
        return 2 * sin(Angle);
    case Disc: {
        const double s = sin(Angle);
        return Steepness > 0 ? 2 * (1 - exp(-Steepness * s)) / Steepness : 2 * s;
    }
    default: {
        // cos(beta) exp(-beta^2 / sigma^2) over the sphere, by Simpson's rule.
        const int n = 4000;
        double sum = 0;
        for (int k = 0; k <= n; ++k) {
            const double beta = -HalfPi + pi * k / n;
            const double w = k == 0 || k == n ? 1 : k % 2 ? 4 : 2;
            sum += w * cos(beta) * Latitude(beta);
        }
        return sum * pi / n / 3;
    }
    }
}

double ClumpLaw::Density(const double* p) const
{
    const double rr = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
    if (rr < Inner * Inner || rr > Outer * Outer) return 0;
    const double r = sqrt(rr), big = hypot(p[0], p[1]);
    return pow(r, -Index) * Latitude(atan2(p[2], big));
}

double ClumpLaw::Integral() const
{
    return TwoPi * PowerIntegral(Inner, Outer, 2 - Index) * LatitudeIntegral();
}

namespace {

// Gauss-Legendre nodes and weights on [-1, 1], 8 points.
const double GlNode[8] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                          -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                          0.7966664774136267,  0.9602898564975363};
const double GlWeight[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                            0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                            0.2223810344533745, 0.1012285362903763};

// The integral of f over [a, b] by the rule, on `parts` equal parts.
template <typename F>
double Quadrature(double a, double b, int parts, const F& f)
{
    double sum = 0;
    const double h = (b - a) / parts;
    for (int p = 0; p < parts; ++p) {
        const double mid = a + (p + 0.5) * h, half = h / 2;
        for (int k = 0; k < 8; ++k) sum += GlWeight[k] * f(mid + half * GlNode[k]);
    }
    return sum * h / 2;
}

}  // namespace

double ClumpLaw::RingIntegral(double r0, double r1, double z0, double z1) const
{
    // Within a cone |beta| <= Angle (Sharp, Disc) the ring's part at height
    // z is R >= |z| cot(Angle); in the shell, Inner^2 <= R^2 + z^2 <= Outer^2.
    const bool cone = Kind != Gauss && Angle < HalfPi;
    const double cot = cone ? cos(Angle) / sin(Angle) : 0;
    auto lower = [&](double z) {
        return std::max({r0, sqrt(std::max(0.0, Inner * Inner - z * z)), fabs(z) * cot});
    };
    auto upper = [&](double z) { return std::min(r1, sqrt(std::max(0.0, Outer * Outer - z * z))); };
    auto slice = [&](double z) {
        const double a = lower(z), b = upper(z);
        if (!(b > a)) return 0.0;
        const double az = fabs(z);
        return Quadrature(a, b, 1, [&](double big) {
            const double r = hypot(big, az);
            return big * pow(r, -Index) * Latitude(atan2(az, big));
        });
    };
    // The heights where a bound of the slice changes its formula or its
    // root ends: the slices are smooth between them.
    std::vector<double> cuts = {z0, z1, 0};
    for (double s : {-1.0, 1.0}) {
        for (double shell : {Inner, Outer}) {
            cuts.push_back(s * shell);
            for (double big : {r0, r1})
                if (big < shell) cuts.push_back(s * sqrt(shell * shell - big * big));
            if (cone) cuts.push_back(s * shell * sin(Angle));
        }
        if (cone)
            for (double big : {r0, r1}) cuts.push_back(s * big * tan(Angle));
    }
    std::sort(cuts.begin(), cuts.end());
    double sum = 0;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const double a = std::max(cuts[i], z0), b = std::min(cuts[i + 1], z1);
        // Two parts: the square root at a shell's pole end converges slowly.
        if (b > a) sum += Quadrature(a, b, 2, slice);
    }
    return TwoPi * sum;
}

double ClumpLaw::Volume() const
{
    const double shell = 4 * pi / 3 * (pow(Outer, 3) - pow(Inner, 3));
    return Kind == Gauss ? shell : shell * sin(Angle);
}

bool PlaceLawClumps(const ClumpLaw& law, int64_t count, uint64_t seed, std::vector<Clump>& clumps)
{
    clumps.clear();
    if (count <= 0) return count == 0;
    RandomStream stream(seed, PlacementStream);
    const double rMax = law.RadiusAt(law.Outer), reach = law.Outer + rMax;
    const Box box{{-reach, -reach, -reach}, {reach, reach, reach}};
    const double a = 3 - law.Index;
    const double lo = pow(law.Inner, a), hi = pow(law.Outer, a);
    const double sinAngle = sin(law.Angle);
    return PlaceOnRings(
        count, rMax, box,
        [&](double& big, double& z, double& radius) {
            // The distance from r^(2 - q) dr, inverted.
            const double u = Uniform(stream);
            const double r = fabs(a) < 1e-12 ? law.Inner * pow(law.Outer / law.Inner, u)
                                             : pow(lo + u * (hi - lo), 1 / a);
            // The latitude from cos(beta) g(beta): in sin(beta) where it is
            // exact, else a rejection of the normal of g.
            double s;
            switch (law.Kind) {
            case ClumpLaw::Sharp:
                s = sinAngle * (2 * Uniform(stream) - 1);
                break;
            case ClumpLaw::Disc: {
                const double q = law.Steepness, v = Uniform(stream);
                const double m = q > 0 ? -log(1 - v * (1 - exp(-q * sinAngle))) / q : v * sinAngle;
                s = Uniform(stream) < 0.5 ? -m : m;
                break;
            }
            default:
                for (;;) {
                    const double beta = law.Angle / sqrt(2.0) * Normal(stream);
                    if (fabs(beta) < HalfPi && Uniform(stream) <= cos(beta)) {
                        s = sin(beta);
                        break;
                    }
                }
            }
            big = r * sqrt(std::max(0.0, 1 - s * s));
            z = r * s;
            radius = law.RadiusAt(r);
        },
        [&](double big, double z, double* centre) {
            const double phi = TwoPi * Uniform(stream);
            centre[0] = big * cos(phi);
            centre[1] = big * sin(phi);
            centre[2] = z;
        },
        clumps);
}

// The threads for n items of work: the machine's cores, one per 4096 items.
int WorkersFor(size_t n)
{
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::max<size_t>(1, std::min(cores, n / 4096)));
}

// Runs work(begin, end, thread) over blocks of [0, n) on `threads` threads
// (thread 0 the caller's).
void InParallel(size_t n, int threads, const std::function<void(size_t, size_t, int)>& work)
{
    if (threads <= 1) {
        work(0, n, 0);
        return;
    }
    const size_t block = 1024;
    std::atomic<size_t> next(0);
    auto run = [&](int t) {
        for (size_t b; (b = next.fetch_add(block)) < n;) work(b, std::min(n, b + block), t);
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) workers.emplace_back(run, t);
    run(0);
    for (std::thread& w : workers) w.join();
}

namespace {

template <class At>
BallOverlaps Overlapping(size_t count, const At& ball, size_t keep, bool laterFirst, size_t enough)
{
    BallOverlaps result;
    if (count < 2) return result;
    // One class per binary exponent of the radius, smallest first; a set of
    // spheres has a few sizes, so the classes are found by a look-up.
    std::map<int, std::vector<uint32_t>> byExponent;
    for (size_t i = 0; i < count; ++i)
        byExponent[ilogb(ball(i).Radius)].push_back(static_cast<uint32_t>(i));
    std::vector<SizeClass> classes;
    std::vector<size_t> before;  // of each class: the balls of the classes before it
    size_t so = 0;
    for (auto& e : byExponent) {
        before.push_back(so);
        so += e.second.size();
        classes.emplace_back(ball, e.second);
        e.second = std::vector<uint32_t>();
    }
    before.push_back(count);
    using Pair = std::pair<size_t, size_t>;
    auto first = [laterFirst](const Pair& a, const Pair& b) {
        return laterFirst ? (a.second != b.second ? a.second < b.second : a.first < b.first)
                          : a < b;
    };
    const int threads = WorkersFor(count);
    struct Share {
        std::vector<Pair> pairs;
        size_t total = 0;
    };
    std::vector<Share> shares(threads);
    std::atomic<bool> stop(false);
    // Every ball in the order of the classes and of their cells.
    InParallel(count, threads, [&](size_t begin, size_t end, int t) {
        Share& share = shares[t];
        size_t own = std::upper_bound(before.begin(), before.end(), begin) - before.begin() - 1;
        for (size_t n = begin; n < end && !stop.load(std::memory_order_relaxed); ++n) {
            while (n >= before[own + 1]) ++own;
            const SizeClass::Ball& b = classes[own].Balls()[n - before[own]];
            for (size_t c = own; c < classes.size(); ++c)
                classes[c].Overlapping(b, [&](uint32_t j) {
                    // A pair within a class is met from both balls: kept once.
                    if (c == own && j < b.Index) return;
                    ++share.total;
                    share.pairs.push_back({std::min(b.Index, j), std::max(b.Index, j)});
                    if (share.pairs.size() >= 2 * keep + 64) {
                        std::nth_element(share.pairs.begin(), share.pairs.begin() + keep,
                                         share.pairs.end(), first);
                        share.pairs.resize(keep);
                    }
                    if (enough && share.total >= enough) stop = true;
                });
        }
    });
    for (Share& s : shares) {
        result.total += s.total;
        result.pairs.insert(result.pairs.end(), s.pairs.begin(), s.pairs.end());
    }
    std::sort(result.pairs.begin(), result.pairs.end(), first);
    if (result.pairs.size() > keep) result.pairs.resize(keep);
    return result;
}

}  // namespace

BallOverlaps OverlappingBalls(const std::vector<Clump>& balls, size_t keep, bool laterFirst,
                              size_t enough)
{
    return Overlapping(
        balls.size(), [&balls](size_t i) { return balls[i]; }, keep, laterFirst, enough);
}

BallOverlaps OverlappingSpheres(const std::vector<scatterer>& clouds,
                                const std::vector<int>& spheres, size_t keep)
{
    return Overlapping(
        spheres.size(),
        [&](size_t i) {
            const scatterer& c = clouds[spheres[i]];
            return Clump{{c.Centre[0], c.Centre[1], c.Centre[2]}, c.ParB};
        },
        keep, false, 0);
}

bool FindOverlap(const std::vector<Clump>& clumps, size_t& i, size_t& j)
{
    // A file of many copies of one row need not count all its pairs.
    const BallOverlaps found = OverlappingBalls(clumps, 1, true, 1000000);
    if (found.pairs.empty()) return false;
    i = found.pairs[0].first;
    j = found.pairs[0].second;
    return true;
}

uint64_t ClumpDigest(const std::vector<Clump>& clumps)
{
    // FNV-1a over the doubles as stored: any move of any clump changes it.
    uint64_t hash = 14695981039346656037ull;
    for (const Clump& c : clumps) {
        const double v[4] = {c.Centre[0], c.Centre[1], c.Centre[2], c.Radius};
        const unsigned char* p = reinterpret_cast<const unsigned char*>(v);
        for (size_t k = 0; k < sizeof v; ++k) {
            hash ^= p[k];
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

std::string ReadClumps(std::istream& in, const std::string& name, std::vector<Clump>& clumps)
{
    clumps.clear();
    std::vector<int> lines;
    std::string text;
    const std::string file = "clump file '" + Printable(name) + "'";
    // A row is a few numbers: lines are read up to a length, so that a file
    // of endless lines (a device) is refused instead of read into memory.
    std::vector<char> buffer(MaxRow + 1);
    for (int line = 1;; ++line) {
        in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.fail() && !in.bad() && in.gcount() == static_cast<std::streamsize>(MaxRow))
            return file + " line " + std::to_string(line) + " is longer than "
                   + std::to_string(MaxRow) + " characters";
        if (in.gcount() == 0 && (in.eof() || in.fail())) break;
        text.assign(buffer.data());
        const size_t hash = text.find('#');
        if (hash != std::string::npos) text.erase(hash);
        std::istringstream row(text);
        std::string word;
        std::vector<double> v;
        while (row >> word) {
            char* end = nullptr;
            const double x = strtod(word.c_str(), &end);
            if (end == word.c_str() || *end || !std::isfinite(x))
                return file + " line " + std::to_string(line) + ": '" + Printable(word)
                       + "' is not a finite number";
            v.push_back(x);
        }
        if (v.empty()) continue;
        if (v.size() != 4)
            return file + " line " + std::to_string(line) + " has " + std::to_string(v.size())
                   + (v.size() == 1 ? " value" : " values") + ", not the 4 of 'x y z radius'";
        if (!(v[3] > 0))
            return file + " line " + std::to_string(line) + ": radius " + Num(v[3])
                   + " pc must be above 0";
        clumps.push_back(Clump{{v[0], v[1], v[2]}, v[3]});
        lines.push_back(line);
    }
    if (in.bad()) return "cannot read " + file;
    if (clumps.empty()) return file + " holds no clump";
    size_t i, j;
    if (FindOverlap(clumps, i, j))
        return file + " line " + std::to_string(lines[j]) + ": the clump overlaps the one of line "
               + std::to_string(lines[i]);
    return "";
}

std::string ReadClumpFile(const std::string& path, std::vector<Clump>& clumps)
{
    std::ifstream in(path);
    if (!in.is_open()) {
        const int reason = errno;
        // Relative names are taken from the working directory, input.par's.
        std::string tried = path;
        char cwd[4096];
        if (!path.empty() && path[0] != '/' && getcwd(cwd, sizeof cwd))
            tried = std::string(cwd) + "/" + path;
        return "cannot open clump file '" + Printable(path) + "' (looked for " + Printable(tried)
               + "): " + strerror(reason);
    }
    return ReadClumps(in, path, clumps);
}
