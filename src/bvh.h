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
// Built once with the model, read-only afterwards: all threads share it.
#ifndef VELMOR_BVH_H
#define VELMOR_BVH_H

#include <algorithm>
#include <cmath>
#include <vector>

struct scatterer;

// An axis-aligned box: Lo[a] <= x[a] <= Hi[a].
struct Box {
    double Lo[3], Hi[3];
};

// A box holding every point that InsideCloud can accept and every crossing
// that FindNextBorder can report for the cloud, up to rounding (the search
// pads it). False when the cloud's sizes are not finite.
bool CloudBox(const scatterer& cloud, Box& box);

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

class CloudSearch {
public:
    // From this many clouds on, the hierarchy: measured (bench_search), a
    // model of spheres gains there as much per search as a model of nested
    // shells and cones, which no box separates, loses; below it the two
    // differ by less than 80 ns per search either way.
    static constexpr int TreeFrom = 8;

    // `treeFrom` lets tests force either path.
    void Build(const scatterer* clouds, int n, double maxExp, int treeFrom = TreeFrom);
    bool UsesTree() const { return Tree; }

    // The lowest cloud index for which inside(i) holds, or -1.
    template <class Inside>
    int Holding(const double* p, Inside inside) const;

    // The cloud whose border lies nearest ahead: `border(i, bound)` lowers
    // bound to cloud i's nearest crossing (FindNextBorder). `dist` comes in
    // as the distance that stands for no border and leaves as the nearest
    // crossing; the result is its cloud, the lowest index on a tie, or -1
    // when no crossing lies nearer than the distance given.
    template <class Border>
    int NearestBorder(const double* p, const double* d, double& dist, Border border) const;

private:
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
    double Reach = 0;  // bounds every box coordinate, every distance searched, three times over
    BoxTree Points, Rays;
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
    Points.Visit(p, Pad(p), found, [&](int i) {
        if (inside(i)) found = i;
    });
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
    Rays.Visit(BoxTree::Ray(p, d, Pad(p)), best, offer);
    dist = best;
    return flag;
}

#endif
