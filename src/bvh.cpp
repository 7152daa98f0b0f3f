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
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(box.Lo[k]) || !std::isfinite(box.Hi[k])) return false;
    return true;
}

// ---------------------------------------------------------------- tree

void BoxTree::Build(std::vector<Item> items)
{
    Items = std::move(items);
    Nodes.clear();
    MaxDepth = 0;
    if (Items.empty()) return;
    Nodes.reserve(2 * Items.size());
    Nodes.emplace_back();
    BuildNode(0, 0, static_cast<int>(Items.size()), 1);
}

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
    if (end - begin <= LeafSize) {
        std::sort(Items.begin() + begin, Items.begin() + end,
                  [](const Item& x, const Item& y) { return x.Id < y.Id; });
        n.First = begin;
        n.Count = end - begin;
        Nodes[node] = n;
        return node;
    }

    // Halve at the median centre along the axis where the centres spread
    // most: the depth stays log2 of the count, whatever the boxes.
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = hi[a] = Items[begin].Bounds.Lo[a] + Items[begin].Bounds.Hi[a];
        for (int k = begin + 1; k < end; ++k) {
            const double c = Items[k].Bounds.Lo[a] + Items[k].Bounds.Hi[a];
            lo[a] = std::min(lo[a], c);
            hi[a] = std::max(hi[a], c);
        }
    }
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    const int mid = begin + (end - begin) / 2;
    std::nth_element(Items.begin() + begin, Items.begin() + mid, Items.begin() + end,
                     [axis](const Item& x, const Item& y) {
                         const double cx = x.Bounds.Lo[axis] + x.Bounds.Hi[axis];
                         const double cy = y.Bounds.Lo[axis] + y.Bounds.Hi[axis];
                         return cx < cy || (cx == cy && x.Id < y.Id);
                     });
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
    Reach = 3 * extent + (std::isfinite(maxExp) ? fabs(maxExp) : 0);
    if (!Tree) return;
    Points.Build(points);
    Rays.Build(rays);
}
