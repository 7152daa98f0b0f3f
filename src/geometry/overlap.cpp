#include "geometry/overlap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "base/numconst.h"
#include "geometry/cloud.h"

namespace {

// A rectangle of the (rho, z) half-plane.
struct Section {
    double rho[2], z[2];
};

// The extent of a shape that turns about the z axis.
Section Extent(const scatterer& c)
{
    switch (ShapeCodeOf(c)) {
    case TorusShape:
    case CylinderShape:
        return {{std::max(0.0, c.ParA - c.ParC), c.ParA + c.ParC}, {-c.ParB, c.ParB}};
    default:
        return {{0, c.Angle < HalfPi ? c.ParC * sin(c.Angle) : c.ParC}, {-c.ParC, c.ParC}};
    }
}

// Strictly inside a shape that turns about the z axis, at (rho, z).
bool Inside(const scatterer& c, double rho, double z)
{
    switch (ShapeCodeOf(c)) {
    case TorusShape: {
        const double e = z / c.ParB, f = (rho - c.ParA) / c.ParC;
        return e * e + f * f < 1;
    }
    case CylinderShape:
        return rho > c.ParA - c.ParC && rho < c.ParA + c.ParC && fabs(z) < c.ParB;
    default: {
        const double t = tan(HalfPi - c.Angle), r2 = rho * rho + z * z;
        return z * z > t * t * rho * rho && r2 > c.ParB * c.ParB && r2 < c.ParC * c.ParC;
    }
    }
}

bool Meet(const double* a, const double* b, double* both)
{
    both[0] = std::max(a[0], b[0]);
    both[1] = std::min(a[1], b[1]);
    return both[0] < both[1];
}

// Two shapes that turn about the z axis, at the centres of a grid over
// their common extent.
bool RingsMeet(const scatterer& a, const scatterer& b)
{
    const Section sa = Extent(a), sb = Extent(b);
    double rho[2], z[2];
    return Meet(sa.rho, sb.rho, rho) && Meet(sa.z, sb.z, z);
}

bool RingsOverlap(const scatterer& a, const scatterer& b, int n)
{
    const Section sa = Extent(a), sb = Extent(b);
    double rho[2], z[2];
    if (!Meet(sa.rho, sb.rho, rho) || !Meet(sa.z, sb.z, z)) return false;
    for (int i = 0; i < n; ++i) {
        const double zi = z[0] + (z[1] - z[0]) * (i + 0.5) / n;
        for (int j = 0; j < n; ++j) {
            const double rj = rho[0] + (rho[1] - rho[0]) * (j + 0.5) / n;
            if (Inside(a, rj, zi) && Inside(b, rj, zi)) return true;
        }
    }
    return false;
}

// A sphere against a shape that turns about the z axis: at height z the
// sphere's disc of radius w, centred d off the axis, sweeps rho from
// |d - w| (0 when it holds the axis) to d + w.
bool SphereNearRing(const scatterer& s, const scatterer& ring)
{
    const Section e = Extent(ring);
    const double d = hypot(s.Centre[0], s.Centre[1]), r = s.ParB;
    double z[2];
    const double own[2] = {s.Centre[2] - r, s.Centre[2] + r};
    return Meet(own, e.z, z) && d - r < e.rho[1] && d + r > e.rho[0];
}

bool SphereMeetsRing(const scatterer& s, const scatterer& ring, int n)
{
    const Section e = Extent(ring);
    const double d = hypot(s.Centre[0], s.Centre[1]), r = s.ParB;
    double z[2];
    const double own[2] = {s.Centre[2] - r, s.Centre[2] + r};
    if (!Meet(own, e.z, z) || d - r >= e.rho[1] || d + r <= e.rho[0]) return false;
    for (int i = 0; i < n; ++i) {
        const double zi = z[0] + (z[1] - z[0]) * (i + 0.5) / n;
        const double h = zi - s.Centre[2];
        const double w = sqrt(std::max(0.0, r * r - h * h));
        double band[2] = {w >= d ? 0 : d - w, d + w};
        if (!Meet(band, e.rho, band)) continue;
        for (int j = 0; j < n; ++j)
            if (Inside(ring, band[0] + (band[1] - band[0]) * (j + 0.5) / n, zi)) return true;
    }
    return false;
}

bool SpheresOverlap(const scatterer& a, const scatterer& b)
{
    double d2 = 0;
    for (int k = 0; k < 3; ++k) d2 += (a.Centre[k] - b.Centre[k]) * (a.Centre[k] - b.Centre[k]);
    const double s = a.ParB + b.ParB;
    return d2 < s * s;
}

// Every overlapping pair of spheres: spheres in cells of twice the radius
// that 99 % of them stay below; larger ones are tested against all.
// Keeps the pairs up to this many (every pair is found once) and counts all.
struct Found {
    std::vector<std::pair<int, int>> pairs;
    size_t total = 0;
    std::vector<char>* marks = nullptr;  // every cloud of every pair, beyond the pairs kept
    void Add(int i, int j)
    {
        ++total;
        if (marks) (*marks)[i] = (*marks)[j] = 1;
        if (pairs.size() < 100000) pairs.push_back({std::min(i, j), std::max(i, j)});
    }
};

void SpherePairs(const std::vector<scatterer>& clouds, const std::vector<int>& spheres,
                 Found& found)
{
    if (spheres.size() < 2) return;
    std::vector<double> radii;
    for (int i : spheres) radii.push_back(clouds[i].ParB);
    std::sort(radii.begin(), radii.end());
    const double cell = 2 * radii[radii.size() * 99 / 100];
    std::vector<int> small, large;
    for (int i : spheres) (2 * clouds[i].ParB <= cell ? small : large).push_back(i);
    auto add = [&found](int i, int j) { found.Add(i, j); };
    for (size_t k = 0; k < large.size(); ++k)
        for (int j : spheres)
            if (j != large[k] && (2 * clouds[j].ParB <= cell || j > large[k])
                && SpheresOverlap(clouds[large[k]], clouds[j]))
                add(large[k], j);
    auto key = [](int64_t x, int64_t y, int64_t z) {
        const uint64_t m = (1u << 21) - 1;
        return (static_cast<uint64_t>(x) & m) << 42 | (static_cast<uint64_t>(y) & m) << 21
               | (static_cast<uint64_t>(z) & m);
    };
    std::unordered_map<uint64_t, std::vector<int>> cells;
    auto cellOf = [cell](const scatterer& c, int64_t* k) {
        for (int a = 0; a < 3; ++a) k[a] = static_cast<int64_t>(floor(c.Centre[a] / cell));
    };
    for (int i : small) {
        int64_t k[3];
        cellOf(clouds[i], k);
        for (int64_t x = k[0] - 1; x <= k[0] + 1; ++x)
            for (int64_t y = k[1] - 1; y <= k[1] + 1; ++y)
                for (int64_t z = k[2] - 1; z <= k[2] + 1; ++z) {
                    auto it = cells.find(key(x, y, z));
                    if (it == cells.end()) continue;
                    for (int j : it->second)
                        if (SpheresOverlap(clouds[i], clouds[j])) add(i, j);
                }
        cells[key(k[0], k[1], k[2])].push_back(i);
    }
}

}  // namespace

std::vector<std::pair<int, int>> OverlappingClouds(const std::vector<scatterer>& clouds,
                                                   size_t most, size_t& total,
                                                   std::vector<char>* overlapping)
{
    if (overlapping) overlapping->assign(clouds.size(), 0);
    std::vector<int> spheres, rings;
    for (size_t i = 0; i < clouds.size(); ++i)
        (ShapeCodeOf(clouds[i]) != SphereShape ? rings : spheres).push_back(static_cast<int>(i));
    // The sampling is finer the fewer pairs need it: some 10^8 point tests
    // at the most, for models of thousands of shapes.
    auto steps = [](size_t candidates, int finest) {
        const double n = sqrt(1e8 / std::max<size_t>(candidates, 1));
        return static_cast<int>(std::max(8.0, std::min<double>(finest, n)));
    };
    Found found;
    found.marks = overlapping;
    std::vector<std::pair<int, int>> near;
    for (size_t a = 0; a < rings.size(); ++a)
        for (size_t b = a + 1; b < rings.size(); ++b)
            if (RingsMeet(clouds[rings[a]], clouds[rings[b]])) near.push_back({rings[a], rings[b]});
    int n = steps(near.size(), 256);
    for (const auto& p : near)
        if (RingsOverlap(clouds[p.first], clouds[p.second], n)) found.Add(p.first, p.second);
    near.clear();
    for (int r : rings)
        for (int s : spheres)
            if (SphereNearRing(clouds[s], clouds[r])) near.push_back({r, s});
    n = steps(near.size(), 48);
    for (const auto& p : near)
        if (SphereMeetsRing(clouds[p.second], clouds[p.first], n)) found.Add(p.first, p.second);
    SpherePairs(clouds, spheres, found);
    std::sort(found.pairs.begin(), found.pairs.end());
    total = found.total;
    if (found.pairs.size() > most) found.pairs.resize(most);
    return found.pairs;
}
