#include "geometry/overlap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/numconst.h"
#include "geometry/cloud.h"
#include "geometry/clumps.h"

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

// Keeps the pairs up to this many (every pair is found once) and counts all.
struct Found {
    std::vector<std::pair<int, int>> pairs;
    size_t total = 0;
    std::vector<char>* marks = nullptr;  // every cloud of every pair, beyond the pairs kept
    void Add(int i, int j)
    {
        ++total;
        if (marks) (*marks)[i] = (*marks)[j] = 1;
        if (pairs.size() < Kept) pairs.push_back({std::min(i, j), std::max(i, j)});
    }
    static constexpr size_t Kept = 100000;
};

// Every overlapping pair of spheres, the least of them kept.
void SpherePairs(const std::vector<scatterer>& clouds, const std::vector<int>& spheres,
                 Found& found)
{
    if (spheres.size() < 2) return;
    const BallOverlaps pairs = OverlappingSpheres(clouds, spheres, Found::Kept);
    const size_t others = found.total;
    for (const auto& p : pairs.pairs) found.Add(spheres[p.first], spheres[p.second]);
    found.total = others + pairs.total;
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
    // Thousands of clumps near a cone each take up to n^2 point tests.
    std::vector<char> meet(near.size());
    InParallel(near.size(), WorkersFor(near.size()), [&](size_t begin, size_t end, int) {
        for (size_t k = begin; k < end; ++k)
            meet[k] = SphereMeetsRing(clouds[near[k].second], clouds[near[k].first], n);
    });
    for (size_t k = 0; k < near.size(); ++k)
        if (meet[k]) found.Add(near[k].first, near[k].second);
    SpherePairs(clouds, spheres, found);
    std::sort(found.pairs.begin(), found.pairs.end());
    total = found.total;
    if (found.pairs.size() > most) found.pairs.resize(most);
    return found.pairs;
}
