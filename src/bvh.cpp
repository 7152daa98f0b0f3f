/*
 * Gives each cloud an axis-aligned box and arranges the boxes in binary trees whose nodes bound
 * all that lies below them. CloudSearch::Build boxes the clouds, sends each index to the trees or
 * to the lists that are tested on every query, and hands the items to BoxTree::Build. BuildNode
 * then works down from the root: it bounds a range of Items, takes the cut of SahSplit or else the
 * median, and reorders the range in place, so that each leaf is one contiguous run of Items.
 */
#include "bvh.h"

#include <algorithm>

#include "model.h"

namespace {

void SetBox(Box& box, double x, double y, double z, double hx, double hy, double hz)
{
    box.Lo[0] = x - hx;
    box.Lo[1] = y - hy;
    box.Lo[2] = z - hz;
    box.Hi[0] = x + hx;
    box.Hi[1] = y + hy;
    box.Hi[2] = z + hz;
}

}  // namespace

bool CloudBox(const scatterer& c, Box& box)
{
    // Absolute values throughout: the tests square the sizes, so a negative
    // one acts as its magnitude.
    const double a = fabs(c.ParA), b = fabs(c.ParB), w = fabs(c.ParC);
    switch (c.Type) {
    case 0:  // |z| <= b, |rho - ParA| <= ParC
    case 1:  // the same for the shell, its walls and its annuli
        // With ParA 5, ParB 1 and ParC 2, x and y run from -7 to 7 and z from -1 to 1.
        SetBox(box, 0, 0, 0, a + w, a + w, b);
        break;
    case 2: {
        // The cone crossings are accepted by their distance from the origin
        // alone (a flight almost along a generator computes them with little
        // accuracy), so the whole ball of the outer radius.
        const double r = std::max(b, w);
        SetBox(box, 0, 0, 0, r, r, r);
        break;
    }
    default:
        SetBox(box, c.Centre[0], c.Centre[1], c.Centre[2], b, b, b);
        break;
    }
    // An infinite or NaN size ends up in some bound; the caller must then test the cloud without a
    // box.
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(box.Lo[k]) || !std::isfinite(box.Hi[k])) return false;
    return true;
}

// ---------------------------------------------------------------- tree

namespace {

// Twice the centre: the factor does no harm, as the values are only compared with each other or
// scaled by their own range.
double Centre(const BoxTree::Item& it, int axis) { return it.Bounds.Lo[axis] + it.Bounds.Hi[axis]; }

// Half the surface area of the box with lows b[0] and highs b[1]; the missing factor cancels in
// the ratios of SahSplit.
double Area(const double (*b)[3])
{
    const double x = b[1][0] - b[0][0], y = b[1][1] - b[0][1], z = b[1][2] - b[0][2];
    return x * y + y * z + z * x;
}

}  // namespace

// The range must not be empty, since its first item starts both bounds.
void BoxTree::CentreBounds(int begin, int end, double* lo, double* hi) const
{
    for (int a = 0; a < 3; ++a) {
        lo[a] = hi[a] = Centre(Items[begin], a);
        for (int k = begin + 1; k < end; ++k) {
            lo[a] = std::min(lo[a], Centre(Items[k], a));
            hi[a] = std::max(hi[a], Centre(Items[k], a));
        }
    }
}

void BoxTree::MakeLeaf(Node& n, int begin, int end, int node)
{
    // The point search stops in a leaf at the first id not below the best found, which is right
    // only in id order.
    std::sort(Items.begin() + begin, Items.begin() + end,
              [](const Item& x, const Item& y) { return x.Id < y.Id; });
    n.First = begin;
    n.Count = end - begin;
    Nodes[node] = n;
}

int BoxTree::SahSplit(int begin, int end, const Node& n)
{
    // Binned surface-area heuristic: the split that a random ray through the
    // node is least likely to have to follow into both halves. A visit of a
    // box costs about half a cloud's own test.
    constexpr int Bins = 16;
    constexpr double Traverse = 0.5;
    const int count = end - begin;
    double lo[3], hi[3];
    CentreBounds(begin, end, lo, hi);
    const double area = Area(n.B);
    double bestCost = count;  // a leaf
    int bestAxis = -1, bestBin = 0;
    for (int a = 0; a < 3; ++a) {
        // Equal centres on an axis cannot be told apart by a cut, and the scale would divide by
        // zero.
        if (!(hi[a] > lo[a])) continue;
        const double scale = Bins / (hi[a] - lo[a]);
        int num[Bins] = {};
        double box[Bins][2][3];
        // Inverted infinite bounds make the first item of a bin set its box, and let empty bins
        // change nothing in the sweeps.
        for (auto& b : box)
            for (int k = 0; k < 3; ++k) {
                b[0][k] = INFINITY;
                b[1][k] = -INFINITY;
            }
        for (int k = begin; k < end; ++k) {
            // With centres from 0 to 8 the scale is 2: a centre of 3 falls in bin 6, and 8 itself
            // would give 16, so it is held to bin 15.
            const int bin =
                std::min(Bins - 1, static_cast<int>((Centre(Items[k], a) - lo[a]) * scale));
            ++num[bin];
            for (int c = 0; c < 3; ++c) {
                box[bin][0][c] = std::min(box[bin][0][c], Items[k].Bounds.Lo[c]);
                box[bin][1][c] = std::max(box[bin][1][c], Items[k].Bounds.Hi[c]);
            }
        }
        // Areas and counts left of each cut, then the sweep from the right.
        double leftArea[Bins],
            acc[2][3] = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
        int leftNum[Bins], total = 0;
        for (int b = 0; b < Bins - 1; ++b) {
            total += num[b];
            for (int c = 0; c < 3; ++c) {
                acc[0][c] = std::min(acc[0][c], box[b][0][c]);
                acc[1][c] = std::max(acc[1][c], box[b][1][c]);
            }
            leftNum[b] = total;
            leftArea[b] = total ? Area(acc) : 0;
        }
        double racc[2][3] = {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
        int right = 0;
        // A cut at b puts bins 0 to b - 1 on the left and b to 15 on the right.
        for (int b = Bins - 1; b > 0; --b) {
            right += num[b];
            for (int c = 0; c < 3; ++c) {
                racc[0][c] = std::min(racc[0][c], box[b][0][c]);
                racc[1][c] = std::max(racc[1][c], box[b][1][c]);
            }
            const int left = leftNum[b - 1];
            // Both halves must hold items, or the recursion would not shrink.
            if (left == 0 || right == 0) continue;
            // For a node of area 10 with 4 clouds in area 3 and 4 in area 5, this is 0.5 + (12 +
            // 20) / 10 = 3.7, less than the 8 of a leaf. A node without area has no ratios, and
            // half its clouds are assumed to be tested.
            const double cost =
                Traverse
                + (area > 0 ? (leftArea[b - 1] * left + Area(racc) * right) / area : 0.5 * count);
            if (cost < bestCost) {
                bestCost = cost;
                bestAxis = a;
                bestBin = b;
            }
        }
    }
    // No cut is cheaper than testing every item: up to 4 items become a leaf, 5 or more go to the
    // median split.
    if (bestAxis < 0) return count <= MaxLeaf ? end : -1;
    const int a = bestAxis;
    // The bin must be computed exactly as in the count above, so that the partition gives the two
    // halves that were costed, neither of them empty.
    const double scale = Bins / (hi[a] - lo[a]);
    Item* mid = std::partition(Items.data() + begin, Items.data() + end, [&](const Item& it) {
        return std::min(Bins - 1, static_cast<int>((Centre(it, a) - lo[a]) * scale)) < bestBin;
    });
    return static_cast<int>(mid - Items.data());
}

void BoxTree::Build(std::vector<Item> items)
{
    Items = std::move(items);
    Nodes.clear();
    MaxDepth = 0;
    if (Items.empty()) return;
    // Every leaf holds at least one item, so a tree over N items has at most 2N - 1 nodes.
    Nodes.reserve(2 * Items.size());
    Nodes.emplace_back();
    BuildNode(0, 0, static_cast<int>(Items.size()), 1);
}

// Fills the slot `node`, which the caller has already added to Nodes, from the non-empty range
// [begin, end).
int BoxTree::BuildNode(int node, int begin, int end, int depth)
{
    if (depth > MaxDepth) MaxDepth = depth;
    Node n;
    n.MinId = Items[begin].Id;
    for (int a = 0; a < 3; ++a) {
        n.B[0][a] = Items[begin].Bounds.Lo[a];
        n.B[1][a] = Items[begin].Bounds.Hi[a];
    }
    for (int k = begin + 1; k < end; ++k) {
        const Item& it = Items[k];
        n.MinId = std::min(n.MinId, it.Id);
        for (int a = 0; a < 3; ++a) {
            n.B[0][a] = std::min(n.B[0][a], it.Bounds.Lo[a]);
            n.B[1][a] = std::max(n.B[1][a], it.Bounds.Hi[a]);
        }
    }
    if (end - begin == 1) {
        MakeLeaf(n, begin, end, node);
        return node;
    }

    int mid = depth < SahDepth ? SahSplit(begin, end, n) : -1;
    if (mid < 0) {
        // Halve at the median centre along the axis where the centres
        // spread most: deep down this bounds the depth by log2 of the count.
        double lo[3], hi[3];
        CentreBounds(begin, end, lo, hi);
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
        // At least two items remain here, so neither half is empty: 5 items split into 2 and 3.
        mid = begin + (end - begin) / 2;
        std::nth_element(Items.begin() + begin, Items.begin() + mid, Items.begin() + end,
                         [axis](const Item& x, const Item& y) {
                             // The id breaks ties, so the halves are well defined even where
                             // centres coincide.
                             const double cx = Centre(x, axis), cy = Centre(y, axis);
                             return cx < cy || (cx == cy && x.Id < y.Id);
                         });
    } else if (mid == end) {
        MakeLeaf(n, begin, end, node);
        return node;
    }
    // The two children are added side by side, before either subtree grows, so that First alone
    // locates both.
    const int children = static_cast<int>(Nodes.size());
    Nodes.emplace_back();
    Nodes.emplace_back();
    n.First = children;
    n.Count = 0;
    Nodes[node] = n;
    BuildNode(children, begin, mid, depth + 1);
    BuildNode(children + 1, mid, end, depth + 1);
    return node;
}

// ---------------------------------------------------------------- clouds

void CloudSearch::Build(const scatterer* clouds, int n, double maxExp, int treeFrom)
{
    Count = n;
    Tree = n >= treeFrom;
    PointsAlways.clear();
    RaysAlways.clear();
    std::vector<BoxTree::Item> points, rays;
    double extent = 0;
    for (int i = 0; i < n; ++i) {
        BoxTree::Item item;
        item.Id = i;
        if (!CloudBox(clouds[i], item.Bounds)) {
            // Indices arrive in ascending order, which Holding relies on when it stops at the
            // first one not below its best.
            PointsAlways.push_back(i);
            RaysAlways.push_back(i);
            continue;
        }
        for (int a = 0; a < 3; ++a)
            extent = std::max(extent, std::max(fabs(item.Bounds.Lo[a]), fabs(item.Bounds.Hi[a])));
        points.push_back(item);
        if (clouds[i].Type == 0)
            RaysAlways.push_back(i);
        else
            rays.push_back(item);
    }
    // With an extent of 10 and a maxExp of 5, Reach is 35. An infinite maxExp is left out, or the
    // pad would be infinite and no box could exclude anything.
    Reach = 3 * extent + (std::isfinite(maxExp) ? fabs(maxExp) : 0);
    // The queries look at Tree first and scan all Count clouds when it is false, so the trees need
    // not be built.
    if (!Tree) return;
    Points.Build(points);
    Rays.Build(rays);
}
