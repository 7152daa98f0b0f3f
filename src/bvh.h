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
// hierarchy of points). Below TreeFrom clouds the plain scan is faster and
// is used.
// Built once with the model, read-only afterwards: all threads share it.
#ifndef VELMOR_BVH_H
#define VELMOR_BVH_H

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
        double NearShift[3], FarShift[3], Inv[3];
        int Near[3];  // 0: the ray meets Lo first on this axis, 1: Hi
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
    bool Enter(const Node& n, const Ray& ray, double best, double& t) const;

    static constexpr int LeafSize = 2;
    static constexpr int StackSize = 64;
    std::vector<Node> Nodes;
    std::vector<Item> Items;  // in leaf order
    int MaxDepth = 0;
};

class CloudSearch {
public:
    // From this many clouds on the hierarchy is faster than the scan.
    static constexpr int TreeFrom = 12;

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
        // A direction with no component on an axis: a huge finite reciprocal
        // keeps the slab products free of 0 * infinity.
        Inv[a] = d[a] != 0 ? 1 / d[a] : 1e300;
        Near[a] = Inv[a] < 0;
        NearShift[a] = (Near[a] ? pad : -pad) - p[a];
        FarShift[a] = (Near[a] ? -pad : pad) - p[a];
    }
}

inline bool BoxTree::Enter(const Node& n, const Ray& ray, double best, double& t) const
{
    double lo = 0, hi = best;
    for (int a = 0; a < 3; ++a) {
        const double t0 = (n.B[ray.Near[a]][a] + ray.NearShift[a]) * ray.Inv[a];
        const double t1 = (n.B[1 - ray.Near[a]][a] + ray.FarShift[a]) * ray.Inv[a];
        if (t0 > lo) lo = t0;
        if (t1 < hi) hi = t1;
    }
    t = lo;
    return !(lo > hi);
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
            for (int k = n.First; k < n.First + n.Count && Items[k].Id < found; ++k) offer(Items[k].Id);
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
    // Each cloud is asked on its own, with the bound the scan starts from:
    // the routines lower a bound to the minimum of it and their crossing, so
    // the nearest of these answers is the scan's, and an equal one from a
    // lower index can be seen and preferred.
    const double none = dist;
    double best = none;
    int flag = -1;
    auto offer = [&](int i) {
        double c = none;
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
