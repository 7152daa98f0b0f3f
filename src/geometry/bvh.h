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
    bool Empty() const { return Ids.empty(); }
    // The cell side for `count` spheres within `box`.
    static double SideFor(const Box& box, size_t count);
    // Offers every sphere listed in a cell that the ray from p along d
    // crosses before best + margin, nearest cells first (a sphere listed in
    // several cells is offered from each); `best` may shrink as it goes.
    template <class Offer>
    void Visit(const double* p, const double* d, const double& best, double margin,
               Offer offer) const;
    // Lowers `found` to the lowest id below it of a sphere listed in p's
    // cell for which inside(id) holds.
    template <class Inside>
    void Holding(const double* p, int& found, Inside inside) const;

private:
    double Lo[3] = {0, 0, 0}, Hi[3] = {0, 0, 0}, Side = 1;
    int N[3] = {0, 0, 0};
    // The cells are many and mostly empty: a bit per cell tells whether it
    // lists a sphere, Rank counts the listing cells before each word of
    // bits, and Start holds, for the listing cells only, where their lists
    // begin in Ids (and where the last one ends).
    std::vector<uint64_t> Occupied;
    std::vector<unsigned> Rank;
    std::vector<unsigned> Start;
    std::vector<int> Ids;
    // Beside each id of Ids, its sphere grown by the pad: a ray whose line
    // passes it by, or that leaves it behind, needs no test.
    struct Ball {
        double C[3], R;
    };
    std::vector<Ball> Balls;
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

    // The lowest cloud index for which inside(i) holds, or -1.
    template <class Inside>
    int Holding(const double* p, Inside inside) const;

    // The cloud whose border lies nearest ahead: `border(i, bound)` lowers
    // bound to cloud i's nearest crossing (BorderAhead). `dist` comes in
    // as the distance that stands for no border and leaves as the nearest
    // crossing; the result is its cloud, the lowest index on a tie, or -1
    // when no crossing lies nearer than the distance given.
    template <class Border>
    int NearestBorder(const double* p, const double* d, double& dist, Border border) const;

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
int CloudSearch::Holding(const double* p, Inside inside) const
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
        Grid.Holding(p, found, inside);
        RestPoints.Visit(p, Pad(p), found, offer);
    } else {
        All().Points.Visit(p, Pad(p), found, offer);
    }
    return found < Count ? found : -1;
}

template <class Border>
int CloudSearch::NearestBorder(const double* p, const double* d, double& dist, Border border) const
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
        Grid.Visit(p, d, best, Pad(p), offer);
        Rest.Visit(BoxTree::Ray(p, d, Pad(p)), best, offer);
    } else {
        All().Rays.Visit(BoxTree::Ray(p, d, Pad(p)), best, offer);
    }
    dist = best;
    return flag;
}

template <class Offer>
void SphereGrid::Visit(const double* p, const double* d, const double& best, double margin,
                       Offer offer) const
{
    if (Ids.empty()) return;
    // The stretch of the ray inside the grid's box.
    double t0 = 0, t1 = INFINITY;
    for (int a = 0; a < 3; ++a) {
        if (d[a] == 0) {
            if (p[a] < Lo[a] || p[a] > Hi[a]) return;
            continue;
        }
        const double ta = (Lo[a] - p[a]) / d[a], tb = (Hi[a] - p[a]) / d[a];
        t0 = std::max(t0, std::min(ta, tb));
        t1 = std::min(t1, std::max(ta, tb));
    }
    if (!(t0 <= t1)) return;
    int c[3];
    double next[3], delta[3];
    for (int a = 0; a < 3; ++a) {
        const double x = (p[a] + t0 * d[a] - Lo[a]) / Side;
        c[a] = x <= 0 ? 0 : x >= N[a] ? N[a] - 1 : static_cast<int>(x);
        // Where the ray leaves the cell along this axis.
        next[a] = d[a] == 0 ? INFINITY : (Lo[a] + (c[a] + (d[a] > 0)) * Side - p[a]) / d[a];
        delta[a] = d[a] == 0 ? INFINITY : Side / fabs(d[a]);
    }
    // One axis at a time in plain variables, so that the walk stays in
    // registers; the occupancy bits keep it off the lists of empty cells.
    const long stride[3] = {1, N[0], static_cast<long>(N[0]) * N[1]};
    long cell = c[0] + stride[1] * c[1] + stride[2] * c[2];
    int cx = c[0], cy = c[1], cz = c[2];
    const int sx = d[0] > 0 ? 1 : -1, sy = d[1] > 0 ? 1 : -1, sz = d[2] > 0 ? 1 : -1;
    const long ky = sy * stride[1], kz = sz * stride[2];
    double nx = next[0], ny = next[1], nz = next[2];
    // The last spheres offered: one listed in neighbouring cells is
    // offered once (offering it again would change nothing).
    int recent[4] = {-1, -1, -1, -1}, slot = 0;
    // A sphere not offered yet is listed only in cells ahead, so its
    // crossing lies beyond where the ray enters the next of them: the walk
    // ends when that is beyond the best crossing by more than the rounding
    // of either.
    for (double enter = t0; enter - margin <= best;) {
        const uint64_t word = Occupied[static_cast<size_t>(cell) >> 6];
        const int bit = static_cast<int>(cell & 63);
        if (word >> bit & 1) {
            const unsigned listed =
                Rank[static_cast<size_t>(cell) >> 6]
                + static_cast<unsigned>(__builtin_popcountll(word & ((uint64_t(1) << bit) - 1)));
            for (unsigned k = Start[listed]; k < Start[listed + 1]; ++k) {
                const Ball& s = Balls[k];
                const double w[3] = {s.C[0] - p[0], s.C[1] - p[1], s.C[2] - p[2]};
                const double along = w[0] * d[0] + w[1] * d[1] + w[2] * d[2];
                const double w2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
                // The line's squared distance from the centre, with room for
                // its rounding; and the ball's stretch of the ray.
                if (w2 - along * along > s.R * s.R + 1e-14 * w2 || along < -s.R
                    || along - s.R - margin > best)
                    continue;
                const int id = Ids[k];
                if (id == recent[0] || id == recent[1] || id == recent[2] || id == recent[3])
                    continue;
                recent[slot] = id;
                slot = (slot + 1) & 3;
                offer(id);
            }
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
}

template <class Inside>
void SphereGrid::Holding(const double* p, int& found, Inside inside) const
{
    if (Ids.empty()) return;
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
    const unsigned listed =
        Rank[cell >> 6]
        + static_cast<unsigned>(__builtin_popcountll(word & ((uint64_t(1) << bit) - 1)));
    // The list is in id order: the first sphere that holds p is the lowest.
    for (unsigned k = Start[listed]; k < Start[listed + 1]; ++k) {
        const int id = Ids[k];
        if (id >= found) return;
        const Ball& s = Balls[k];
        const double w[3] = {p[0] - s.C[0], p[1] - s.C[1], p[2] - s.C[2]};
        if (w[0] * w[0] + w[1] * w[1] + w[2] * w[2] > s.R * s.R) continue;
        if (inside(id)) {
            found = id;
            return;
        }
    }
}

#endif
