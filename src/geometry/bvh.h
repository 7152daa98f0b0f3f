// The two searches of the transport over the clouds of a model: which cloud
// holds a point, and whose border lies nearest ahead on a ray. Both give the
// answer of a scan in cloud order, bit for bit, at any number of clouds:
//  - the per-cloud tests are the caller's own, passed in as functions; the
//    search only decides which clouds need testing;
//  - a cloud is left out only when its box proves that its test cannot
//    pass. The boxes are padded by far more than the rounding of the tests
//    (a crossing computed just off the exact surface, a point on a border),
//    so padding costs a little speed and never an answer;
//  - of two clouds at the same distance the lower index wins, as in the
//    scan, whatever order the hierarchy visits them in.
// A torus's crossings are roots of a quartic accepted with a tolerance on
// their imaginary part, so a computed crossing may lie off the surface where
// no box bounds it: tori are tested on every ray (they still sit in the
// hierarchy of points). Small models keep the plain scan (see TreeFrom).
// Many small spheres (clumps) sit in a uniform grid instead, whose walk
// along a ray is a few times cheaper than the hierarchy's boxes; the grid
// lists them under balls padded as the boxes are (see GridFrom).
// Built once with the model, read-only afterwards: all threads share it.
#ifndef VELMOR_BVH_H
#define VELMOR_BVH_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "geometry/shapes.h"

// A binary bounding-volume hierarchy over boxes with integer ids.
class BoxTree {
public:
    struct Item {
        Box Bounds;
        int Id;
    };
    void Build(std::vector<Item> items);
    bool Empty() const { return Nodes.empty(); }
    int Depth() const { return MaxDepth; }

    // The per-query constants of a ray: the slab offsets with the pad folded
    // in, and the reciprocal direction.
    struct Ray {
        Ray(const double* p, const double* d, double pad);
        double LoShift[3], HiShift[3], Inv[3];
    };

    // Offers every cloud whose padded box the ray enters before `best` to
    // `offer(id)`, nearest boxes first; `best` may shrink as it goes.
    template <class Offer>
    void Visit(const Ray& ray, const double& best, Offer offer) const;
    // Offers every cloud whose padded box holds p, lowest ids first, while
    // its id is below `found`, which the offer may lower.
    template <class Offer>
    void Visit(const double* p, double pad, const int& found, Offer offer) const;

private:
    struct Node {
        double B[2][3];  // Lo, Hi
        int First;       // inner node: children First and First + 1; leaf: first item
        int Count;       // items of a leaf; 0 for an inner node
        int MinId;       // the lowest id below this node
    };
    int BuildNode(int node, int begin, int end, int depth);
    // The end of the lower half of the best split, `end` for a leaf, or -1
    // where no split beats the median.
    int SahSplit(int begin, int end, const Node& n);
    void CentreBounds(int begin, int end, double* lo, double* hi) const;
    void MakeLeaf(Node& n, int begin, int end, int node);
    bool Enter(const Node& n, const Ray& ray, double best, double& t) const;

    static constexpr int MaxLeaf = 4;
    // Below this depth the median split takes over, which halves: the depth
    // stays below SahDepth + 31 for any count an int can hold.
    static constexpr int SahDepth = 48;
    static constexpr int StackSize = 96;
    std::vector<Node> Nodes;
    std::vector<Item> Items;  // in leaf order
    int MaxDepth = 0;
};

// Memory for the large read-only arrays of a search, backed by huge pages
// where the system grants them: the walks of a million clumps land on
// cells scattered over some 40 MB, and with pages of 4 kB nearly every
// look would also miss the address translation.
void* LargeAllocate(size_t bytes);
void LargeFree(void* p) noexcept;

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&)
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(LargeAllocate(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { LargeFree(p); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const
    {
        return true;
    }
    template <class U>
    bool operator!=(const LargeAllocator<U>&) const
    {
        return false;
    }
};

// A uniform grid over small spheres, for models of many: each cell lists,
// in id order, the spheres whose box padded by `pad` meets it, and a ray
// walks the cells it crosses, nearest first. Where the spheres are many and
// small, a ray that meets none crosses a few dozen mostly empty cells where
// the hierarchy would visit hundreds of boxes scattered through memory.
class SphereGrid {
public:
    // The spheres' boxes (cubes about their centres): the items k of `all`
    // with take[k], in id order.
    void Build(const std::vector<BoxTree::Item>& all, const std::vector<char>& take, double side,
               double pad);
    bool Empty() const { return Balls.empty(); }
    // Either walk along rays (the one that fetches ahead with the memo's),
    // whatever the size (Build chooses): for tests.
    void FetchAhead(bool on) { Far = on; }
    // The cell side for `count` spheres within `box`.
    static double SideFor(const Box& box, size_t count);
    // Offers every sphere listed in a cell that the ray from p along d
    // crosses before best + margin, nearest cells first (a sphere listed in
    // several cells is offered from each); `best` may shrink as it goes.
    // `soon(id)` hears of a sphere a few cells before it may be offered, so
    // that the caller can fetch what its test will read.
    template <class Offer, class Soon>
    void Visit(const double* p, const double* d, const double& best, double margin, Offer offer,
               Soon soon) const;
    // Lowers `found` to the lowest id below it of a sphere listed in p's
    // cell for which inside(id) holds.
    template <class Inside>
    void Holding(const double* p, int& found, Inside inside) const;

    // What walks along one line have found, for the searches that follow
    // along it: a packet that crosses a clump without scattering flies on in
    // the same direction, and a fresh walk from each border would fetch
    // again from far in memory what the last one fetched. It holds the
    // spheres that the line may meet, nearest entry first, from cells
    // gathered ahead in stretches that double, and the walk's state to go
    // on from. One per thread; it trusts itself only on the line it was
    // gathered on and only from where it has dropped nothing on (`On`).
    class Memo {
    public:
        Memo() = default;

    private:
        friend class SphereGrid;
        static constexpr int Cap = 128, Ring = 16, FirstStretch = 16;
        // The point and direction gathered from; the grid and its build.
        double P[3] = {0, 0, 0}, D[3] = {0, 0, 0};
        const SphereGrid* Grid = nullptr;
        uint64_t Serial = 0;
        // Spheres that the line had left behind before Kept may be gone.
        double Kept = 0;
        // Along the line from P: where the first cell not yet looked at
        // begins (INFINITY past the last).
        double Upto = 0;
        int Head = 0, Count = 0, Stretch = 0;
        double Entry[Cap], Exit[Cap];  // the quick look's bounds along the line, from P
        int Id[Cap];
        // The walk: cells pushed (their lists fetched) ahead of the looks.
        struct Cell {
            double Enter;
            unsigned Listed;
        };
        Cell Pending[Ring];
        unsigned First = 0, End = 0;
        long CellIndex = 0;
        int C[3] = {0, 0, 0};
        double Next[3] = {0, 0, 0}, Enter = 0, T1 = 0;
        bool More = false;
    };
    // Visit with a memo: the same spheres that can be nearest are offered,
    // from what the memo holds where p lies on its line, else from a walk
    // that starts it afresh.
    template <class Offer, class Soon>
    void Visit(const double* p, const double* d, const double& best, double margin, Offer offer,
               Soon soon, Memo& memo) const;
    // Holding with a memo, for a point on the line of d: from what the memo
    // holds where it covers p, else from p's cell.
    template <class Inside>
    void Holding(const double* p, const double* d, int& found, Inside inside, Memo& memo) const;

private:
    // Whether p lies on the memo's line within far less than the pad, and
    // where along it (s).
    bool On(const Memo& m, const double* p, const double* d, double& s) const;
    // Starts the memo on the line from p along d and gathers its first
    // stretch.
    void Begin(Memo& m, const double* p, const double* d) const;
    // Looks at the next cells of the memo's walk (a stretch of them, or
    // fewer where the memo fills up), p being s along the line. False when
    // one cell lists more than the memo can hold: then the plain walk.
    bool Gather(Memo& m, double s) const;
    void Push(Memo& m) const;
    // The stretch [t0, t1] of the ray inside the grid's box, the cell where
    // it begins and where the ray leaves that cell along each axis; false
    // where the ray misses the box.
    bool FirstCell(const double* p, const double* d, double& t0, double& t1, int* c,
                   double* next) const
    {
        t0 = 0;
        t1 = INFINITY;
        for (int a = 0; a < 3; ++a) {
            if (d[a] == 0) {
                if (p[a] < Lo[a] || p[a] > Hi[a]) return false;
                continue;
            }
            const double ta = (Lo[a] - p[a]) / d[a], tb = (Hi[a] - p[a]) / d[a];
            t0 = std::max(t0, std::min(ta, tb));
            t1 = std::min(t1, std::max(ta, tb));
        }
        if (!(t0 <= t1)) return false;
        for (int a = 0; a < 3; ++a) {
            const double x = (p[a] + t0 * d[a] - Lo[a]) / Side;
            c[a] = x <= 0 ? 0 : x >= N[a] ? N[a] - 1 : static_cast<int>(x);
            next[a] = d[a] == 0 ? INFINITY : (Lo[a] + (c[a] + (d[a] > 0)) * Side - p[a]) / d[a];
        }
        return true;
    }

    double Lo[3] = {0, 0, 0}, Hi[3] = {0, 0, 0}, Side = 1;
    double Pad = 0;
    uint64_t Serial = 0;  // tells a memo which build it was gathered on
    int N[3] = {0, 0, 0};
    static constexpr int Brick = 4;
    // Whether the lists and balls outgrow the caches (see Visit).
    bool Far = false;
    // The set bits of `word` below `bit`. Without a popcount instruction in
    // the build's target the builtin is a call: the bit trick is inline.
    static unsigned Below(uint64_t word, int bit)
    {
        uint64_t x = word & ((uint64_t(1) << bit) - 1);
        x -= (x >> 1) & 0x5555555555555555ull;
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
        return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
    }
    // The cells are many and mostly empty: a bit per cell tells whether it
    // lists a sphere, Rank counts the listing cells before each word of
    // bits, and Lists holds, for the listing cells only, where their lists
    // lie in Balls and the radius of the largest of their balls. The lists
    // are stored brick by brick of cells (Brick along each axis): the few
    // cells that a search walks through lie close together in memory.
    std::vector<uint64_t, LargeAllocator<uint64_t>> Occupied;
    std::vector<unsigned, LargeAllocator<unsigned>> Rank;
    struct List {
        unsigned First, Count;
        float R;
    };
    std::vector<List, LargeAllocator<List>> Lists;
    // Each listed sphere as its centre from Lo in floats and its id, in 16
    // bytes: the walks of many clumps are bound by what they fetch from far
    // in memory. The quick look takes every ball of a cell as large as the
    // cell's largest, grown by the pad (a ray whose line passes it by, or
    // that leaves it behind, needs no test) and by the rounding of the
    // centre to a float, so it only ever lets more through.
    struct Ball {
        float C[3];
        int Id;
    };
    std::vector<Ball, LargeAllocator<Ball>> Balls;
};

class CloudSearch {
public:
    // From this many clouds on, the hierarchy: measured (bench_search), a
    // model of spheres gains there as much per search as a model of nested
    // shells and cones, which no box separates, loses; below it the two
    // differ by less than 80 ns per search either way.
    static constexpr int TreeFrom = 8;
    // From this many spheres on, those small beside the grid's cells are
    // searched through the grid, the other clouds through hierarchies of
    // their own. Measured with bench/clumps (thin spheres around a point
    // source): from 8 to 64 spheres the grid and the hierarchy are within
    // the noise, from 300 on the grid is faster, 2.2 times at 30000.
    static constexpr int GridFrom = 32;

    // `treeFrom` lets tests force either path.
    void Build(const scatterer* clouds, int n, double maxExp, int treeFrom = TreeFrom);
    bool UsesTree() const { return Tree; }
    // The grid's walk that fetches ahead (and its memo), or the plain one,
    // whatever the grid's size: for tests.
    void FetchAhead(bool on) { Grid.FetchAhead(on); }

    // The lowest cloud index for which inside(i) holds, or -1.
    template <class Inside>
    int Holding(const double* p, Inside inside) const
    {
        return Holding(p, inside, nullptr, nullptr);
    }
    // The same for a point on the line from which the next search along d
    // will start: with a memo of the walks along that line (per thread),
    // where the packet flies on without scattering.
    using Memo = SphereGrid::Memo;
    template <class Inside>
    int Holding(const double* p, Inside inside, const double* d, Memo* memo) const;

    // The cloud whose border lies nearest ahead: `border(i, bound)` lowers
    // bound to cloud i's nearest crossing (BorderAhead). `dist` comes in
    // as the distance that stands for no border and leaves as the nearest
    // crossing; the result is its cloud, the lowest index on a tie, or -1
    // when no crossing lies nearer than the distance given.
    template <class Border>
    int NearestBorder(const double* p, const double* d, double& dist, Border border) const
    {
        return NearestBorder(p, d, dist, border, [](int) {});
    }
    // The same, with `soon(i)` told of cloud i ahead of border(i, ...): a
    // hint only (the answer is the same whatever it does), for fetching the
    // cloud's record while the walk goes on.
    template <class Border, class Soon>
    int NearestBorder(const double* p, const double* d, double& dist, Border border,
                      Soon soon) const
    {
        return NearestBorder(p, d, dist, border, soon, nullptr);
    }
    // The same with a memo of the walks along the line (see Holding): the
    // same answer, without walking again the cells that the last search on
    // the line walked.
    template <class Border, class Soon>
    int NearestBorder(const double* p, const double* d, double& dist, Border border, Soon soon,
                      Memo* memo) const;

private:
    // The grid of small spheres and the hierarchies of the other clouds,
    // where the spheres are many; GridReach stays -1 where they are not.
    void BuildGrid(const scatterer* clouds, const std::vector<BoxTree::Item>& points,
                   double extent);
    double Pad(const double* p) const
    {
        return PadScale * (fabs(p[0]) + fabs(p[1]) + fabs(p[2]) + Reach);
    }
    static bool Finite(const double* v)
    {
        return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
    }

    // The rounding of a cloud's own tests moves what they report by some
    // 1e-8 of the lengths involved (a square root of a cancelled difference);
    // the pad is a hundred times that.
    static constexpr double PadScale = 1e-6;

    int Count = 0;
    bool Tree = false;
    // The grid's spheres are listed with the pad of any point whose
    // coordinates sum in magnitude to at most GridReach; farther points
    // search the hierarchy of all clouds.
    double GridReach = -1;
    SphereGrid Grid;
    BoxTree Rest, RestPoints;  // the clouds of Rays and of Points not in the grid
    double Reach = 0;  // bounds every box coordinate, every distance searched, three times over
    // The hierarchies of all clouds. With the grid they serve only points
    // beyond its reach (a source far outside the clouds), so there they are
    // built on the first such search: a million clumps need not pay some
    // 300 MB and a second of set-up for searches that may never come.
    struct AllClouds {
        std::once_flag Once;
        std::vector<BoxTree::Item> Items;  // every finite box, in id order
        std::vector<int> NotRays;          // ids of Items that no ray search takes (tori)
        BoxTree Points, Rays;
        void Build();
    };
    const AllClouds& All() const
    {
        std::call_once(Whole->Once, [this] { Whole->Build(); });
        return *Whole;
    }
    std::shared_ptr<AllClouds> Whole = std::make_shared<AllClouds>();
    std::vector<int> PointsAlways, RaysAlways;  // in index order
};

// ---------------------------------------------------------------- inline

inline BoxTree::Ray::Ray(const double* p, const double* d, double pad)
{
    for (int a = 0; a < 3; ++a) {
        // A direction with no component on an axis (or one too small to
        // move a packet by a pad): a huge finite reciprocal keeps the slab
        // products free of 0 * infinity, and the pad keeps the slab bounds
        // away from 0 for a start on a box face.
        Inv[a] = fabs(d[a]) > 1e-300 ? 1 / d[a] : 1e300;
        LoShift[a] = -pad - p[a];
        HiShift[a] = pad - p[a];
    }
}

inline bool BoxTree::Enter(const Node& n, const Ray& ray, double best, double& t) const
{
    double lo = 0, hi = best;
    for (int a = 0; a < 3; ++a) {
        const double t0 = (n.B[0][a] + ray.LoShift[a]) * ray.Inv[a];
        const double t1 = (n.B[1][a] + ray.HiShift[a]) * ray.Inv[a];
        lo = std::max(lo, std::min(t0, t1));
        hi = std::min(hi, std::max(t0, t1));
    }
    t = lo;
    return lo <= hi;
}

template <class Offer>
void BoxTree::Visit(const Ray& ray, const double& best, Offer offer) const
{
    if (Nodes.empty()) return;
    struct Pending {
        int node;
        double t;
    };
    Pending stack[StackSize];
    int top = 0;
    double t;
    if (!Enter(Nodes[0], ray, best, t)) return;
    int node = 0;
    for (;;) {
        const Node& n = Nodes[node];
        if (n.Count > 0) {
            for (int k = n.First; k < n.First + n.Count; ++k) offer(Items[k].Id);
        } else {
            double tl, tr;
            const bool l = Enter(Nodes[n.First], ray, best, tl);
            const bool r = Enter(Nodes[n.First + 1], ray, best, tr);
            if (l && r) {
                const bool leftFirst = tl <= tr;
                stack[top++] = {leftFirst ? n.First + 1 : n.First, leftFirst ? tr : tl};
                node = leftFirst ? n.First : n.First + 1;
                continue;
            }
            if (l || r) {
                node = l ? n.First : n.First + 1;
                continue;
            }
        }
        // The next pending box that still lies before the nearest border found.
        for (;;) {
            if (top == 0) return;
            --top;
            if (!(stack[top].t > best)) break;
        }
        node = stack[top].node;
    }
}

template <class Offer>
void BoxTree::Visit(const double* p, double pad, const int& found, Offer offer) const
{
    if (Nodes.empty()) return;
    const double lo[3] = {p[0] - pad, p[1] - pad, p[2] - pad};
    const double hi[3] = {p[0] + pad, p[1] + pad, p[2] + pad};
    int stack[StackSize];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& n = Nodes[stack[--top]];
        if (n.MinId >= found) continue;
        if (n.B[0][0] > hi[0] || n.B[1][0] < lo[0] || n.B[0][1] > hi[1] || n.B[1][1] < lo[1]
            || n.B[0][2] > hi[2] || n.B[1][2] < lo[2])
            continue;
        if (n.Count > 0) {
            // A leaf's items are in id order: the first that holds p is its lowest.
            for (int k = n.First; k < n.First + n.Count && Items[k].Id < found; ++k)
                offer(Items[k].Id);
            continue;
        }
        // The child with the lower ids on top, so that it is looked at first.
        const bool leftLower = Nodes[n.First].MinId <= Nodes[n.First + 1].MinId;
        stack[top++] = leftLower ? n.First + 1 : n.First;
        stack[top++] = leftLower ? n.First : n.First + 1;
    }
}

template <class Inside>
int CloudSearch::Holding(const double* p, Inside inside, const double* d, Memo* memo) const
{
    if (!Tree || !Finite(p)) {
        for (int i = 0; i < Count; ++i)
            if (inside(i)) return i;
        return -1;
    }
    int found = Count;
    for (int i : PointsAlways) {
        if (i >= found) break;
        if (inside(i)) found = i;
    }
    auto offer = [&](int i) {
        if (inside(i)) found = i;
    };
    if (fabs(p[0]) + fabs(p[1]) + fabs(p[2]) <= GridReach) {
        if (memo && Finite(d))
            Grid.Holding(p, d, found, inside, *memo);
        else
            Grid.Holding(p, found, inside);
        RestPoints.Visit(p, Pad(p), found, offer);
    } else {
        All().Points.Visit(p, Pad(p), found, offer);
    }
    return found < Count ? found : -1;
}

template <class Border, class Soon>
int CloudSearch::NearestBorder(const double* p, const double* d, double& dist, Border border,
                               Soon soon, Memo* memo) const
{
    if (!Tree || !Finite(p) || !Finite(d)) {
        // d is never reset: each cloud can only lower it, so the nearest
        // crossing wins, and of equal ones the first.
        double best = dist;
        int flag = -1;
        for (int i = 0; i < Count; ++i) {
            border(i, dist);
            if (best > dist) {
                flag = i;
                best = dist;
            }
        }
        return flag;
    }
    // Each cloud is asked on its own. The routines lower a bound to the
    // minimum of it and their crossing, which they compute without looking
    // at the bound, so the nearest of these answers is the scan's. Asked
    // with a bound one step above the best so far, a cloud at exactly the
    // best distance shows, and the lower index can be preferred; a cloud
    // beyond it costs less than with the bound of no border.
    const double none = dist;
    double best = none;
    int flag = -1;
    auto offer = [&](int i) {
        double c = flag >= 0 ? std::nextafter(best, INFINITY) : none;
        border(i, c);
        if (c < best || (c == best && flag >= 0 && i < flag)) {
            best = c;
            flag = i;
        }
    };
    for (int i : RaysAlways) offer(i);
    if (fabs(p[0]) + fabs(p[1]) + fabs(p[2]) <= GridReach) {
        if (memo)
            Grid.Visit(p, d, best, Pad(p), offer, soon, *memo);
        else
            Grid.Visit(p, d, best, Pad(p), offer, soon);
        Rest.Visit(BoxTree::Ray(p, d, Pad(p)), best, offer);
    } else {
        All().Rays.Visit(BoxTree::Ray(p, d, Pad(p)), best, offer);
    }
    dist = best;
    return flag;
}

template <class Offer, class Soon>
void SphereGrid::Visit(const double* p, const double* d, const double& best, double margin,
                       Offer offer, Soon soon) const
{
    if (Balls.empty()) return;
    double t0, t1;
    int c[3];
    double next[3], delta[3];
    if (!FirstCell(p, d, t0, t1, c, next)) return;
    for (int a = 0; a < 3; ++a) delta[a] = d[a] == 0 ? INFINITY : Side / fabs(d[a]);
    // One axis at a time in plain variables, so that the walk stays in
    // registers; the occupancy bits keep it off the lists of empty cells.
    const long stride[3] = {1, N[0], static_cast<long>(N[0]) * N[1]};
    long cell = c[0] + stride[1] * c[1] + stride[2] * c[2];
    int cx = c[0], cy = c[1], cz = c[2];
    const int sx = d[0] > 0 ? 1 : -1, sy = d[1] > 0 ? 1 : -1, sz = d[2] > 0 ? 1 : -1;
    const long ky = sy * stride[1], kz = sz * stride[2];
    double nx = next[0], ny = next[1], nz = next[2];
    // The balls of a cell that the ray's line meets, not left behind and
    // not beyond the best crossing: a quick look with room for the
    // rounding, which only needs to keep every sphere that can be nearest.
    const double q[3] = {p[0] - Lo[0], p[1] - Lo[1], p[2] - Lo[2]};
    auto passes = [&](const Ball& s, double r) {
        const double w[3] = {s.C[0] - q[0], s.C[1] - q[1], s.C[2] - q[2]};
        const double along = w[0] * d[0] + w[1] * d[1] + w[2] * d[2];
        const double w2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
        return !(w2 - along * along > r * r + 1e-14 * w2 || along < -r
                 || along - r - margin > best);
    };
    // The last spheres offered: one listed in neighbouring cells is
    // offered once (offering it again would change nothing).
    int recent[4] = {-1, -1, -1, -1}, slot = 0;
    auto give = [&](const Ball& s) {
        const int id = s.Id;
        if (id == recent[0] || id == recent[1] || id == recent[2] || id == recent[3]) return;
        recent[slot] = id;
        slot = (slot + 1) & 3;
        offer(id);
    };

    // A grid that stays in the caches: a plain walk, cell by cell, is
    // cheaper than the fetches ahead below. Both walk the same cells and
    // offer the same spheres in the same order.
    if (!Far) {
        for (double enter = t0; enter - margin <= best;) {
            const uint64_t word = Occupied[static_cast<size_t>(cell) >> 6];
            const int bit = static_cast<int>(cell & 63);
            if (word >> bit & 1) {
                const List& list = Lists[Rank[static_cast<size_t>(cell) >> 6] + Below(word, bit)];
                for (unsigned k = list.First, end = list.First + list.Count; k < end; ++k)
                    if (passes(Balls[k], list.R)) give(Balls[k]);
            }
            if (nx <= ny && nx <= nz) {
                if (nx > t1) return;
                enter = nx;
                cx += sx;
                if (static_cast<unsigned>(cx) >= static_cast<unsigned>(N[0])) return;
                cell += sx;
                nx += delta[0];
            } else if (ny <= nz) {
                if (ny > t1) return;
                enter = ny;
                cy += sy;
                if (static_cast<unsigned>(cy) >= static_cast<unsigned>(N[1])) return;
                cell += ky;
                ny += delta[1];
            } else {
                if (nz > t1) return;
                enter = nz;
                cz += sz;
                if (static_cast<unsigned>(cz) >= static_cast<unsigned>(N[2])) return;
                cell += kz;
                nz += delta[2];
            }
        }
        return;
    }

    // With many clumps nearly every cell's list, and the record of every
    // sphere met, is a fetch from far in memory; one after the other they
    // cost far more than the looks. So the walk runs ahead of the looks in
    // stages: a cell's list start is fetched when the walk reaches it, its
    // balls (StartAhead - BallsAhead) cells later, its balls are looked at
    // (and the spheres that the ray may cross announced by `soon`)
    // LookAhead cells before the cell is reached, and they are offered when
    // it is. The cells and the order of the offers are those of a plain
    // walk; a look ahead of time only sees a larger `best`, which lets more
    // through, and the offer sees the present one. So the offers still hold
    // the sphere of the nearest crossing, and the caller computes every
    // crossing with its own expression from p: the search's answer stays
    // the scan's, bit for bit, however far ahead the fetches run.
    constexpr unsigned Ring = 16, StartAhead = 16, BallsAhead = 8, LookAhead = 2;
    constexpr unsigned NoList = ~0u;
    struct Pending {
        double enter;
        unsigned listed;        // NoList for an empty cell
        unsigned first, count;  // the looks' finds in Found, once looked at
    };
    constexpr unsigned Finds = 64;  // a ring of ball indices found by the looks
    Pending ring[Ring];
    unsigned found[Finds];
    unsigned head = 0, tail = 0, looked = 0, finds = 0;
    bool more = true;
    double enter = t0;
    auto push = [&] {
        const uint64_t word = Occupied[static_cast<size_t>(cell) >> 6];
        const int bit = static_cast<int>(cell & 63);
        unsigned listed = NoList;
        if (word >> bit & 1) {
            listed = Rank[static_cast<size_t>(cell) >> 6] + Below(word, bit);
            __builtin_prefetch(&Lists[listed]);
        }
        ring[tail++ % Ring] = {enter, listed, 0, 0};
        if (nx <= ny && nx <= nz) {
            cx += sx;
            more = nx <= t1 && static_cast<unsigned>(cx) < static_cast<unsigned>(N[0]);
            enter = nx;
            cell += sx;
            nx += delta[0];
        } else if (ny <= nz) {
            cy += sy;
            more = ny <= t1 && static_cast<unsigned>(cy) < static_cast<unsigned>(N[1]);
            enter = ny;
            cell += ky;
            ny += delta[1];
        } else {
            cz += sz;
            more = nz <= t1 && static_cast<unsigned>(cz) < static_cast<unsigned>(N[2]);
            enter = nz;
            cell += kz;
            nz += delta[2];
        }
        if (tail - head > StartAhead - BallsAhead) {
            const unsigned listedSoon = ring[(tail - 1 - (StartAhead - BallsAhead)) % Ring].listed;
            if (listedSoon != NoList) {
                const char* from = reinterpret_cast<const char*>(&Balls[Lists[listedSoon].First]);
                const char* to = reinterpret_cast<const char*>(
                    &Balls[Lists[listedSoon].First + Lists[listedSoon].Count - 1]);
                for (int line = 0; line < 4 && from <= to; ++line, from += 64)
                    __builtin_prefetch(from);
            }
        }
    };
    auto look = [&](Pending& cellAhead) {
        cellAhead.first = finds;
        if (cellAhead.listed == NoList) return;
        const List& list = Lists[cellAhead.listed];
        for (unsigned k = list.First, end = list.First + list.Count; k < end; ++k)
            if (passes(Balls[k], list.R)) {
                // Too many finds in flight: the rest of the cell is looked
                // at again when it is reached.
                if (finds - ring[head % Ring].first >= Finds) {
                    cellAhead.count = ~0u;
                    return;
                }
                found[finds++ % Finds] = k;
                ++cellAhead.count;
                soon(Balls[k].Id);
            }
    };
    while (more && tail - head < StartAhead) push();

    // A sphere not offered yet is listed only in cells ahead, so its
    // crossing lies beyond where the ray enters the next of them: the walk
    // ends when that is beyond the best crossing by more than the rounding
    // of either.
    while (head != tail) {
        while (looked != tail && looked - head <= LookAhead) look(ring[looked++ % Ring]);
        Pending& here = ring[head % Ring];
        if (here.enter - margin > best) return;
        if (here.count == ~0u) {
            const List& list = Lists[here.listed];
            for (unsigned k = list.First, end = list.First + list.Count; k < end; ++k)
                if (passes(Balls[k], list.R)) give(Balls[k]);
        } else {
            for (unsigned f = here.first; f < here.first + here.count; ++f) {
                const Ball& s = Balls[found[f % Finds]];
                if (passes(s, Lists[here.listed].R)) give(s);
            }
        }
        ++head;
        if (more) push();
    }
}

template <class Offer, class Soon>
void SphereGrid::Visit(const double* p, const double* d, const double& best, double margin,
                       Offer offer, Soon soon, Memo& m) const
{
    // Within the caches a fresh walk costs less than the memo's upkeep
    // (measured with bench/clumps: a tenth more at 300 to 30000 clumps).
    if (!Far) {
        Visit(p, d, best, margin, offer, soon);
        return;
    }
    double s = 0;
    if (!On(m, p, d, s)) {
        s = 0;
        Begin(m, p, d);
        if (m.Grid != this) {
            Visit(p, d, best, margin, offer, soon);
            return;
        }
        // The records of the first spheres met, while their offers wait.
        for (int j = m.Head; j < std::min(m.Head + 4, m.Count); ++j) soon(m.Id[j]);
    }
    // The memo holds the spheres of every cell up to Upto whose ball the
    // line meets, as a fresh walk from p would look at them but for the
    // bound of the best crossing; in order of their entry, so the first one
    // that enters beyond the best crossing ends the offers, as the fresh
    // walk's quick look would.
    for (;;) {
        int k = m.Head;
        for (; k < m.Count; ++k) {
            if (m.Entry[k] - s - margin > best) break;
            if (m.Exit[k] < s) {
                if (k == m.Head) {
                    ++m.Head;
                    m.Kept = std::max(m.Kept, s);
                }
                continue;
            }
            offer(m.Id[k]);
        }
        if (k < m.Count) {
            // The next spheres met, while the packet crosses this one.
            for (int j = k; j < std::min(k + 2, m.Count); ++j) soon(m.Id[j]);
            return;
        }
        if (m.First == m.End || m.Upto - s - margin > best) return;
        if (!Gather(m, s)) {
            Visit(p, d, best, margin, offer, soon);
            return;
        }
        for (int j = m.Head; j < std::min(m.Head + 4, m.Count); ++j) soon(m.Id[j]);
    }
}

template <class Inside>
void SphereGrid::Holding(const double* p, const double* d, int& found, Inside inside, Memo& m) const
{
    if (Balls.empty()) return;
    double s = 0;
    if (!Far) {
        Holding(p, found, inside);
        return;
    }
    // p's cell was looked at where p lies before Upto: every sphere that
    // holds p is met by the line there, so the memo has it.
    if (!On(m, p, d, s) || !(s + Pad < m.Upto)) {
        Holding(p, found, inside);
        return;
    }
    for (int k = m.Head; k < m.Count && m.Entry[k] <= s; ++k)
        if (m.Exit[k] >= s && m.Id[k] < found && inside(m.Id[k])) found = m.Id[k];
}

template <class Inside>
void SphereGrid::Holding(const double* p, int& found, Inside inside) const
{
    if (Balls.empty()) return;
    size_t cell = 0, stride = 1;
    for (int a = 0; a < 3; ++a) {
        if (!(p[a] >= Lo[a] && p[a] <= Hi[a])) return;
        const double x = (p[a] - Lo[a]) / Side;
        const int c = x >= N[a] ? N[a] - 1 : static_cast<int>(x);
        cell += stride * static_cast<size_t>(c);
        stride *= static_cast<size_t>(N[a]);
    }
    const uint64_t word = Occupied[cell >> 6];
    const int bit = static_cast<int>(cell & 63);
    if (!(word >> bit & 1)) return;
    const unsigned listed = Rank[cell >> 6] + Below(word, bit);
    // The list is in id order: the first sphere that holds p is the lowest.
    const double q[3] = {p[0] - Lo[0], p[1] - Lo[1], p[2] - Lo[2]};
    const List& list = Lists[listed];
    const double r = list.R;
    for (unsigned k = list.First; k < list.First + list.Count; ++k) {
        const Ball& s = Balls[k];
        if (s.Id >= found) return;
        const double w[3] = {q[0] - s.C[0], q[1] - s.C[1], q[2] - s.C[2]};
        if (w[0] * w[0] + w[1] * w[1] + w[2] * w[2] > r * r) continue;
        if (inside(s.Id)) {
            found = s.Id;
            return;
        }
    }
}

#endif
