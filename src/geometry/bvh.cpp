#include "geometry/bvh.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "geometry/cloud.h"
#include "geometry/shapes.h"

// ---------------------------------------------------------------- memory

namespace {

constexpr size_t HugePage = size_t(2) << 20;

}  // namespace

void* LargeAllocate(size_t bytes)
{
    if (bytes < HugePage / 2) {
        void* p = std::malloc(bytes ? bytes : 1);
        if (!p) throw std::bad_alloc();
        return p;
    }
    // Whole huge pages, asked for before the first touch so that they are
    // huge from the start (the system may still say no: then small pages).
    const size_t size = (bytes + HugePage - 1) / HugePage * HugePage;
    void* p = std::aligned_alloc(HugePage, size);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, size, MADV_HUGEPAGE);
#endif
    return p;
}

void LargeFree(void* p) noexcept { std::free(p); }

// ---------------------------------------------------------------- tree

namespace {

double Centre(const BoxTree::Item& it, int axis) { return it.Bounds.Lo[axis] + it.Bounds.Hi[axis]; }

double Area(const double (*b)[3])
{
    const double x = b[1][0] - b[0][0], y = b[1][1] - b[0][1], z = b[1][2] - b[0][2];
    return x * y + y * z + z * x;
}

}  // namespace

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
        if (!(hi[a] > lo[a])) continue;
        const double scale = Bins / (hi[a] - lo[a]);
        int num[Bins] = {};
        double box[Bins][2][3];
        for (auto& b : box)
            for (int k = 0; k < 3; ++k) {
                b[0][k] = INFINITY;
                b[1][k] = -INFINITY;
            }
        for (int k = begin; k < end; ++k) {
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
        for (int b = Bins - 1; b > 0; --b) {
            right += num[b];
            for (int c = 0; c < 3; ++c) {
                racc[0][c] = std::min(racc[0][c], box[b][0][c]);
                racc[1][c] = std::max(racc[1][c], box[b][1][c]);
            }
            const int left = leftNum[b - 1];
            if (left == 0 || right == 0) continue;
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
    if (bestAxis < 0) return count <= MaxLeaf ? end : -1;
    const int a = bestAxis;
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
        mid = begin + (end - begin) / 2;
        std::nth_element(Items.begin() + begin, Items.begin() + mid, Items.begin() + end,
                         [axis](const Item& x, const Item& y) {
                             const double cx = Centre(x, axis), cy = Centre(y, axis);
                             return cx < cy || (cx == cy && x.Id < y.Id);
                         });
    } else if (mid == end) {
        MakeLeaf(n, begin, end, node);
        return node;
    }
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

void CloudSearch::AllClouds::Build()
{
    std::vector<BoxTree::Item> rays;
    for (const BoxTree::Item& item : Items)
        if (!std::binary_search(NotRays.begin(), NotRays.end(), item.Id)) rays.push_back(item);
    Points.Build(std::move(Items));
    Rays.Build(std::move(rays));
    Items = std::vector<BoxTree::Item>();
}

void CloudSearch::Build(const scatterer* clouds, int n, double maxExp, int treeFrom)
{
    Count = n;
    Tree = n >= treeFrom;
    PointsAlways.clear();
    RaysAlways.clear();
    std::vector<BoxTree::Item> points;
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
        if (ShapeCodeOf(clouds[i]) == TorusShape) RaysAlways.push_back(i);
    }
    Reach = 3 * extent + (std::isfinite(maxExp) ? fabs(maxExp) : 0);
    GridReach = -1;
    Grid = SphereGrid();
    Rest = BoxTree();
    RestPoints = BoxTree();
    // A fresh one: a copy of a model shares its searches until it builds its own.
    Whole = std::make_shared<AllClouds>();
    if (!Tree) return;
    for (const BoxTree::Item& item : points)
        if (ShapeCodeOf(clouds[item.Id]) == TorusShape) Whole->NotRays.push_back(item.Id);
    BuildGrid(clouds, points, extent);
    Whole->Items = std::move(points);
    // Without the grid every search takes them: built now.
    if (GridReach < 0) All();
}

void CloudSearch::BuildGrid(const scatterer* clouds, const std::vector<BoxTree::Item>& points,
                            double extent)
{
    // The ray searches take every cloud of `points` but the tori.
    size_t spheres = 0;
    Box all;
    for (const BoxTree::Item& item : points) {
        if (ShapeCodeOf(clouds[item.Id]) != SphereShape) continue;
        for (int a = 0; a < 3; ++a) {
            all.Lo[a] = spheres ? std::min(all.Lo[a], item.Bounds.Lo[a]) : item.Bounds.Lo[a];
            all.Hi[a] = spheres ? std::max(all.Hi[a], item.Bounds.Hi[a]) : item.Bounds.Hi[a];
        }
        ++spheres;
    }
    if (static_cast<int>(spheres) < GridFrom) return;
    const double side = SphereGrid::SideFor(all, spheres);
    // Spheres of up to two cells across go into the grid; larger ones would
    // be listed in too many cells.
    auto fits = [&](const BoxTree::Item& item) {
        return ShapeCodeOf(clouds[item.Id]) == SphereShape
               && item.Bounds.Hi[0] - item.Bounds.Lo[0] <= 2 * side;
    };
    std::vector<BoxTree::Item> rest, restPoints;
    std::vector<char> small(points.size(), 0);
    size_t smallCount = 0;
    for (size_t k = 0; k < points.size(); ++k) {
        const BoxTree::Item& item = points[k];
        if (fits(item)) {
            small[k] = 1;
            ++smallCount;
            continue;
        }
        restPoints.push_back(item);
        if (ShapeCodeOf(clouds[item.Id]) != TorusShape) rest.push_back(item);
    }
    if (static_cast<int>(smallCount) < GridFrom) return;
    // Every point within the model's reach, with twice its pad for the
    // rounding of the walk itself.
    GridReach = 3 * extent;
    Grid.Build(points, small, side, 2 * PadScale * (GridReach + Reach));
    Rest.Build(rest);
    RestPoints.Build(restPoints);
}

double SphereGrid::SideFor(const Box& box, size_t count)
{
    double volume = 1, longest = 0;
    for (int a = 0; a < 3; ++a) {
        volume *= std::max(box.Hi[a] - box.Lo[a], 0.0);
        longest = std::max(longest, box.Hi[a] - box.Lo[a]);
    }
    // A cell for every two or three spheres: a step of the walk costs about
    // as much as the quick look at a few listed balls (measured with
    // bench/clumps from 1/4 to 3 cells per sphere). Flat or thin sets of
    // spheres: at most 128 cells per sphere, and at most 2^20 along an axis.
    double side = 1.4 * cbrt(volume / static_cast<double>(count));
    const double cells = 128.0 * static_cast<double>(count) + 64;
    for (int k = 0; k < 200; ++k) {
        double n = 1;
        for (int a = 0; a < 3; ++a) n *= std::max(1.0, ceil((box.Hi[a] - box.Lo[a]) / side));
        if (n <= cells && longest / side <= (1 << 20)) break;
        side *= 1.25;
    }
    return side > 0 && std::isfinite(side) ? side : std::max(longest, 1.0);
}

void SphereGrid::Build(const std::vector<BoxTree::Item>& all, const std::vector<char>& take,
                       double side, double pad)
{
    static std::atomic<uint64_t> builds{0};
    Serial = ++builds;
    Pad = pad;
    Balls.clear();
    Lists.clear();
    Occupied.clear();
    Rank.clear();
    // The items taken, as spans of `all`: a million spheres need no copy.
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t k = 0; k < all.size(); ++k)
        if (take[k]) {
            if (spans.empty() || spans.back().second != k) spans.push_back({k, k});
            ++spans.back().second;
        }
    if (spans.empty()) return;
    Side = side;
    for (int a = 0; a < 3; ++a) {
        Lo[a] = INFINITY;
        Hi[a] = -INFINITY;
    }
    for (const auto& span : spans)
        for (size_t k = span.first; k < span.second; ++k)
            for (int a = 0; a < 3; ++a) {
                const BoxTree::Item& item = all[k];
                Lo[a] = std::min(Lo[a], item.Bounds.Lo[a] - pad);
                Hi[a] = std::max(Hi[a], item.Bounds.Hi[a] + pad);
            }
    for (int a = 0; a < 3; ++a) {
        N[a] = static_cast<int>(std::max(1.0, ceil((Hi[a] - Lo[a]) / Side)));
        Hi[a] = Lo[a] + N[a] * Side;
    }
    auto range = [&](const BoxTree::Item& item, int a, int& first, int& last) {
        const double lo = (item.Bounds.Lo[a] - pad - Lo[a]) / Side;
        const double hi = (item.Bounds.Hi[a] + pad - Lo[a]) / Side;
        first = lo <= 0 ? 0 : std::min(N[a] - 1, static_cast<int>(lo));
        last = hi <= 0 ? 0 : std::min(N[a] - 1, static_cast<int>(hi));
    };
    const size_t cells = static_cast<size_t>(N[0]) * N[1] * N[2];
    auto each = [&](auto visit) {
        for (const auto& span : spans)
            for (size_t k = span.first; k < span.second; ++k) {
                const BoxTree::Item& item = all[k];
                int f[3], l[3];
                for (int a = 0; a < 3; ++a) range(item, a, f[a], l[a]);
                for (int z = f[2]; z <= l[2]; ++z)
                    for (int y = f[1]; y <= l[1]; ++y)
                        for (int x = f[0]; x <= l[0]; ++x)
                            visit((static_cast<size_t>(z) * N[1] + y) * N[0] + x, item);
            }
    };
    Occupied.assign(cells / 64 + 1, 0);
    each([&](size_t cell, const BoxTree::Item&) {
        Occupied[cell >> 6] |= uint64_t(1) << (cell & 63);
    });
    Rank.assign(Occupied.size(), 0);
    unsigned listing = 0;
    for (size_t w = 0; w < Occupied.size(); ++w) {
        Rank[w] = listing;
        listing += static_cast<unsigned>(__builtin_popcountll(Occupied[w]));
    }
    auto index = [&](size_t cell) {
        const uint64_t below = Occupied[cell >> 6] & ((uint64_t(1) << (cell & 63)) - 1);
        return Rank[cell >> 6] + static_cast<unsigned>(__builtin_popcountll(below));
    };
    std::vector<unsigned> count(listing, 0);
    each([&](size_t cell, const BoxTree::Item&) { ++count[index(cell)]; });
    Lists.assign(listing, List{0, 0, 0});
    unsigned total = 0;
    for (int bz = 0; bz < N[2]; bz += Brick)
        for (int by = 0; by < N[1]; by += Brick)
            for (int bx = 0; bx < N[0]; bx += Brick)
                for (int z = bz; z < std::min(N[2], bz + Brick); ++z)
                    for (int y = by; y < std::min(N[1], by + Brick); ++y)
                        for (int x = bx; x < std::min(N[0], bx + Brick); ++x) {
                            const size_t cell = (static_cast<size_t>(z) * N[1] + y) * N[0] + x;
                            if (!(Occupied[cell >> 6] >> (cell & 63) & 1)) continue;
                            const unsigned k = index(cell);
                            Lists[k].First = total;
                            Lists[k].Count = count[k];
                            total += count[k];
                        }
    Balls = decltype(Balls)(total);
    // Beyond some 4 MB the walk's lists come from far in memory; measured
    // with bench/clumps: the fetches ahead pay at a million clumps (40 MB)
    // and cost a fifth of the walk where everything is in the caches.
    Far = total * sizeof(Ball) + listing * sizeof(List) > (size_t(4) << 20);
    std::vector<unsigned> fill(listing);
    for (unsigned k = 0; k < listing; ++k) fill[k] = Lists[k].First;
    // A centre rounded to a float moves by at most half a float's step at
    // the grid's span from Lo, in each coordinate: the radius is grown by
    // twice that step, more than the distance it can move in three.
    const double moved = 2 * std::max(Hi[0] - Lo[0], std::max(Hi[1] - Lo[1], Hi[2] - Lo[2]))
                         * std::numeric_limits<float>::epsilon();
    std::vector<double> largest(listing, 0);
    // Items come in id order, so every cell lists its spheres in id order.
    each([&](size_t cell, const BoxTree::Item& item) {
        const unsigned listed = index(cell);
        Ball& b = Balls[fill[listed]++];
        b.Id = item.Id;
        for (int a = 0; a < 3; ++a)
            b.C[a] = static_cast<float>(0.5 * (item.Bounds.Lo[a] + item.Bounds.Hi[a]) - Lo[a]);
        // Half the cube's edge is the radius.
        const double r = 0.5 * (item.Bounds.Hi[0] - item.Bounds.Lo[0]) + pad + moved;
        largest[listed] = std::max(largest[listed], r);
    });
    for (unsigned k = 0; k < listing; ++k) {
        float& r = Lists[k].R;
        r = static_cast<float>(largest[k]);
        if (r < largest[k]) r = std::nextafter(r, INFINITY);
    }
}

// ---------------------------------------------------------------- memo

bool SphereGrid::On(const Memo& m, const double* p, const double* d, double& s) const
{
    if (m.Grid != this || m.Serial != Serial || d[0] != m.D[0] || d[1] != m.D[1] || d[2] != m.D[2])
        return false;
    const double w[3] = {p[0] - m.P[0], p[1] - m.P[1], p[2] - m.P[2]};
    s = w[0] * d[0] + w[1] * d[1] + w[2] * d[2];
    // Steps along the line move a packet off it by its coordinates'
    // rounding, some 1e-16 of them per step; the balls are padded by some
    // 1e-6 of the model's reach. Off the line by a thousandth of the pad,
    // the memo still holds every sphere that the ray from p can meet.
    const double off[3] = {w[0] - s * d[0], w[1] - s * d[1], w[2] - s * d[2]};
    const double tol = 1e-3 * Pad;
    return off[0] * off[0] + off[1] * off[1] + off[2] * off[2] <= tol * tol && s >= m.Kept - tol;
}

void SphereGrid::Begin(Memo& m, const double* p, const double* d) const
{
    m.Grid = this;
    m.Serial = Serial;
    for (int a = 0; a < 3; ++a) {
        m.P[a] = p[a];
        m.D[a] = d[a];
    }
    m.Kept = 0;
    m.Head = m.Count = 0;
    m.First = m.End = 0;
    m.Stretch = Memo::FirstStretch;
    m.More = false;
    m.Upto = INFINITY;
    double t0, t1;
    if (!FirstCell(p, d, t0, t1, m.C, m.Next)) return;
    m.CellIndex = m.C[0] + static_cast<long>(N[0]) * (m.C[1] + static_cast<long>(N[1]) * m.C[2]);
    m.Enter = t0;
    m.T1 = t1;
    m.More = true;
    while (m.More && m.End - m.First < Memo::Ring) Push(m);
    if (!Gather(m, 0)) m.Grid = nullptr;
}

void SphereGrid::Push(Memo& m) const
{
    const size_t cell = static_cast<size_t>(m.CellIndex);
    const uint64_t word = Occupied[cell >> 6];
    const int bit = static_cast<int>(cell & 63);
    unsigned listed = ~0u;
    if (word >> bit & 1) {
        listed = Rank[cell >> 6] + Below(word, bit);
        __builtin_prefetch(&Lists[listed]);
    }
    m.Pending[m.End++ % Memo::Ring] = {m.Enter, listed};
    // The next cell: across the nearest of the three faces ahead, x before
    // y before z on a tie, as Visit steps.
    const int a = m.Next[0] <= m.Next[1] && m.Next[0] <= m.Next[2] ? 0
                  : m.Next[1] <= m.Next[2]                         ? 1
                                                                   : 2;
    const int step = m.D[a] > 0 ? 1 : -1;
    m.C[a] += step;
    m.More = m.Next[a] <= m.T1 && static_cast<unsigned>(m.C[a]) < static_cast<unsigned>(N[a]);
    m.Enter = m.Next[a];
    const long stride = a == 0 ? 1 : a == 1 ? N[0] : static_cast<long>(N[0]) * N[1];
    m.CellIndex += step * stride;
    m.Next[a] += Side / fabs(m.D[a]);
    // The balls of the cell pushed half a ring ago, on their way before it
    // is looked at.
    if (m.End - m.First > Memo::Ring / 2) {
        const unsigned soon = m.Pending[(m.End - 1 - Memo::Ring / 2) % Memo::Ring].Listed;
        if (soon != ~0u) {
            const char* from = reinterpret_cast<const char*>(&Balls[Lists[soon].First]);
            const char* to =
                reinterpret_cast<const char*>(&Balls[Lists[soon].First + Lists[soon].Count - 1]);
            for (int line = 0; line < 4 && from <= to; ++line, from += 64) __builtin_prefetch(from);
        }
    }
}

bool SphereGrid::Gather(Memo& m, double s) const
{
    const double q[3] = {m.P[0] - Lo[0], m.P[1] - Lo[1], m.P[2] - Lo[2]};
    const double* d = m.D;
    int recent[4] = {-1, -1, -1, -1}, slot = 0;
    for (int looked = 0; m.First != m.End && looked < m.Stretch; ++looked) {
        const Memo::Cell& cell = m.Pending[m.First % Memo::Ring];
        if (cell.Listed != ~0u) {
            const List& list = Lists[cell.Listed];
            if (m.Count + static_cast<int>(list.Count) > Memo::Cap) {
                // Full: drop what the line has left behind at s.
                int kept = 0;
                for (int k = m.Head; k < m.Count; ++k)
                    if (!(m.Exit[k] < s)) {
                        m.Entry[kept] = m.Entry[k];
                        m.Exit[kept] = m.Exit[k];
                        m.Id[kept++] = m.Id[k];
                    }
                m.Head = 0;
                m.Count = kept;
                m.Kept = std::max(m.Kept, s);
                if (m.Count + static_cast<int>(list.Count) > Memo::Cap) {
                    if (looked > 0) break;  // the rest at the next gather
                    m.Grid = nullptr;
                    return false;
                }
            }
            // The quick look of Visit, without the bound of a best crossing.
            const double r = list.R;
            for (unsigned k = list.First, end = list.First + list.Count; k < end; ++k) {
                const Ball& b = Balls[k];
                const double w[3] = {b.C[0] - q[0], b.C[1] - q[1], b.C[2] - q[2]};
                const double along = w[0] * d[0] + w[1] * d[1] + w[2] * d[2];
                const double w2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
                if (w2 - along * along > r * r + 1e-14 * w2 || along < -r) continue;
                const int id = b.Id;
                if (id == recent[0] || id == recent[1] || id == recent[2] || id == recent[3])
                    continue;
                recent[slot] = id;
                slot = (slot + 1) & 3;
                // In order of entry: the cells come nearly in that order.
                const double entry = along - r;
                int j = m.Count++;
                for (; j > m.Head && m.Entry[j - 1] > entry; --j) {
                    m.Entry[j] = m.Entry[j - 1];
                    m.Exit[j] = m.Exit[j - 1];
                    m.Id[j] = m.Id[j - 1];
                }
                m.Entry[j] = entry;
                m.Exit[j] = along + r;
                m.Id[j] = id;
            }
        }
        ++m.First;
        if (m.More) Push(m);
    }
    m.Upto = m.First != m.End ? m.Pending[m.First % Memo::Ring].Enter : INFINITY;
    m.Stretch = std::min(2 * m.Stretch, 1 << 20);
    return true;
}
