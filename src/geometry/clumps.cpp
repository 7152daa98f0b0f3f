#include "geometry/clumps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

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

// Clumps sorted into cubic cells of at least the largest diameter, so that
// any clump that can overlap a new one lies in the 27 cells around it.
class ClumpGrid {
public:
    ClumpGrid(const std::vector<Clump>& clumps, double cell, const double* origin)
        : All(clumps), Cell(cell)
    {
        for (int a = 0; a < 3; ++a) Origin[a] = origin[a];
    }
    // The first clump of the grid that `c` overlaps, or -1.
    long Overlapping(const Clump& c) const
    {
        int64_t k[3];
        CellOf(c.Centre, k);
        for (int64_t x = k[0] - 1; x <= k[0] + 1; ++x)
            for (int64_t y = k[1] - 1; y <= k[1] + 1; ++y)
                for (int64_t z = k[2] - 1; z <= k[2] + 1; ++z) {
                    auto it = Cells.find(Key(x, y, z));
                    if (it == Cells.end()) continue;
                    for (size_t i : it->second) {
                        const Clump& o = All[i];
                        double d2 = 0;
                        for (int a = 0; a < 3; ++a)
                            d2 += (c.Centre[a] - o.Centre[a]) * (c.Centre[a] - o.Centre[a]);
                        const double s = c.Radius + o.Radius;
                        if (d2 < s * s) return static_cast<long>(i);
                    }
                }
        return -1;
    }
    void Insert(size_t index)
    {
        int64_t k[3];
        CellOf(All[index].Centre, k);
        Cells[Key(k[0], k[1], k[2])].push_back(index);
    }

private:
    void CellOf(const double* p, int64_t* k) const
    {
        for (int a = 0; a < 3; ++a) k[a] = static_cast<int64_t>(floor((p[a] - Origin[a]) / Cell));
    }
    // 21 bits per axis; cells beyond wrap onto others, which only costs
    // a few more distance tests.
    static uint64_t Key(int64_t x, int64_t y, int64_t z)
    {
        const uint64_t m = (1u << 21) - 1;
        return (static_cast<uint64_t>(x) & m) << 42 | (static_cast<uint64_t>(y) & m) << 21
               | (static_cast<uint64_t>(z) & m);
    }

    const std::vector<Clump>& All;
    double Cell;
    double Origin[3];
    std::unordered_map<uint64_t, std::vector<size_t>> Cells;
};

}  // namespace

bool PlaceClumps(const scatterer& host, int64_t count, double radius, uint64_t seed,
                 std::vector<Clump>& clumps)
{
    clumps.clear();
    if (count <= 0) return count == 0;
    RandomStream stream(seed, PlacementStream);
    Box box;
    if (!CloudBox(host, box)) return false;
    // Cells of one diameter at the least, and at most 2^21 along an axis.
    double extent = 0;
    for (int a = 0; a < 3; ++a) extent = std::max(extent, box.Hi[a] - box.Lo[a]);
    const double cell = std::max(2 * radius, extent / (1 << 20));
    ClumpGrid grid(clumps, cell, box.Lo);
    clumps.reserve(static_cast<size_t>(std::min<int64_t>(count, 1 << 24)));
    const int64_t tries = count > INT64_MAX / TriesPerClump ? INT64_MAX : count * TriesPerClump;
    for (int64_t t = 0; t < tries && static_cast<int64_t>(clumps.size()) < count; ++t) {
        Clump c;
        DrawInHost(host, stream, c.Centre);
        c.Radius = radius;
        // The transport's own inside test has the last word on the shape's
        // rims, which the draw may miss by a rounding.
        if (!InsideCloud(host, c.Centre) || grid.Overlapping(c) >= 0) continue;
        clumps.push_back(c);
        grid.Insert(clumps.size() - 1);
    }
    return static_cast<int64_t>(clumps.size()) == count;
}

bool FindOverlap(const std::vector<Clump>& clumps, size_t& i, size_t& j)
{
    if (clumps.empty()) return false;
    double lo[3], hi[3], rMax = 0;
    for (int a = 0; a < 3; ++a) lo[a] = hi[a] = clumps[0].Centre[a];
    for (const Clump& c : clumps) {
        rMax = std::max(rMax, c.Radius);
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c.Centre[a]);
            hi[a] = std::max(hi[a], c.Centre[a]);
        }
    }
    double extent = 0;
    for (int a = 0; a < 3; ++a) extent = std::max(extent, hi[a] - lo[a]);
    ClumpGrid grid(clumps, std::max(2 * rMax, extent / (1 << 20)), lo);
    for (size_t k = 0; k < clumps.size(); ++k) {
        const long o = grid.Overlapping(clumps[k]);
        if (o >= 0) {
            i = static_cast<size_t>(o);
            j = k;
            return true;
        }
        grid.Insert(k);
    }
    return false;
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
    if (!in.is_open()) return "cannot open clump file '" + Printable(path) + "'";
    return ReadClumps(in, path, clumps);
}
