#include "geometry/grid.h"

#include <fitsio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <type_traits>

#include "base/fitsfile.h"
#include "base/messages.h"
#include "base/numconst.h"

namespace {

constexpr double Never = std::numeric_limits<double>::infinity();

// The cell of coordinate x among edges e[0..n]: the largest i with
// e[i] <= x, within 0..n-1. On a face, a ray going down (dir < 0) is in
// the cell below: the one it is about to cross.
int Locate(const std::vector<double>& e, int n, double x, double dir)
{
    int i = static_cast<int>(std::upper_bound(e.begin(), e.begin() + n, x) - e.begin()) - 1;
    if (i < 0) i = 0;
    if (dir < 0 && i > 0 && x == e[i]) --i;
    return i;
}

// The same on uniform edges, from the cell width: the arithmetic guess is
// put right against the edges themselves, so both agree to the last bit.
inline int LocateUniform(const std::vector<double>& e, int n, double inv, double x, double dir)
{
    const double f = (x - e[0]) * inv;
    int i = f < 0 ? 0 : f >= n ? n - 1 : static_cast<int>(f);
    while (i + 1 < n && e[i + 1] <= x) ++i;
    while (i > 0 && e[i] > x) --i;
    if (dir < 0 && i > 0 && x == e[i]) --i;
    return i;
}

// Where R(t)^2 = a t^2 + 2 b t + c meets the cylinder of radius r: lo <= hi.
// False when the ray misses it (or runs parallel to the axis). The
// product of the roots gives the one the subtraction would spoil.
bool Crossings(double a, double b, double c, double r, double& lo, double& hi)
{
    if (!(a > 0)) return false;
    const double h = c - r * r;
    const double disc = b * b - a * h;
    if (disc < 0) return false;
    const double s = std::sqrt(disc);
    if (b >= 0) {
        const double q = -(b + s);
        lo = q / a;
        hi = q != 0 ? h / q : lo;
    } else {
        const double q = s - b;
        hi = q / a;
        lo = h / q;
    }
    return true;
}

std::vector<double> UniformEdges(double lo, double hi, int n)
{
    std::vector<double> e(n + 1);
    for (int i = 0; i <= n; ++i) e[i] = lo + (hi - lo) * i / n;
    e[n] = hi;
    return e;
}

// 64-bit FNV-1a of a file's bytes; false when it cannot be read.
bool FileHash(const std::string& path, uint64_t& hash)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    hash = 1469598103934665603ull;
    char buffer[1 << 16];
    while (in) {
        in.read(buffer, sizeof buffer);
        const std::streamsize got = in.gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            hash ^= static_cast<unsigned char>(buffer[i]);
            hash *= 1099511628211ull;
        }
    }
    return !in.bad();
}

// Closes the file on every way out of Read.
struct FitsFile {
    fitsfile* f = nullptr;
    ~FitsFile()
    {
        int status = 0;
        if (f) fits_close_file(f, &status);
    }
};

std::string CellName(const DensityGrid& g, int64_t cell)
{
    const int nx = g.CellsAlong(0), ny = g.CellsAlong(1);
    if (g.Mesh() == DensityGrid::CylindricalMesh)
        return "cell (R, z) = (" + std::to_string(cell % nx) + ", " + std::to_string(cell / nx)
               + ")";
    return "cell (x, y, z) = (" + std::to_string(cell % nx) + ", " + std::to_string(cell / nx % ny)
           + ", " + std::to_string(cell / nx / ny) + ")";
}

}  // namespace

double GridCellBytes(const int64_t* cells, bool asFloat, bool second, bool velocity)
{
    const double perCell = (asFloat ? 4.0 : 8.0) * (second ? 2 : 1) + (velocity ? 24.0 : 0.0);
    // The occupancy level: one byte per block.
    double all = 1, blocks = 1;
    for (int a = 0; a < 3; ++a) {
        all *= static_cast<double>(cells[a]);
        blocks *=
            static_cast<double>((cells[a] + DensityGrid::BlockSide - 1) / DensityGrid::BlockSide);
    }
    return all * perCell + blocks;
}

void DensityGrid::SetCartesian(const int* cells, const double* box, std::vector<double> first,
                               std::vector<double> second)
{
    *this = DensityGrid();
    Kind = CartesianMesh;
    for (int a = 0; a < 3; ++a) {
        Num[a] = cells[a];
        Edge[a] = UniformEdges(box[2 * a], box[2 * a + 1], cells[a]);
    }
    Store(std::move(first), std::move(second));
    Finish();
}

void DensityGrid::SetCylindrical(std::vector<double> rEdges, std::vector<double> zEdges,
                                 std::vector<double> first, std::vector<double> second)
{
    *this = DensityGrid();
    Kind = CylindricalMesh;
    Num[0] = static_cast<int>(rEdges.size()) - 1;
    Num[1] = 1;
    Num[2] = static_cast<int>(zEdges.size()) - 1;
    Edge[0] = std::move(rEdges);
    Edge[2] = std::move(zEdges);
    Store(std::move(first), std::move(second));
    Finish();
}

void DensityGrid::Store(std::vector<double> first, std::vector<double> second)
{
    PerCell = second.empty() ? 1 : 2;
    if (PerCell == 1) {
        Dense = std::move(first);
        return;
    }
    Dense.resize(2 * first.size());
    for (size_t c = 0; c < first.size(); ++c) {
        Dense[2 * c] = first[c];
        Dense[2 * c + 1] = second[c];
    }
}

void DensityGrid::SetVelocity(std::vector<double> v0, std::vector<double> v1,
                              std::vector<double> v2)
{
    Vel[0] = std::move(v0);
    Vel[1] = std::move(v1);
    Vel[2] = std::move(v2);
}

void DensityGrid::Finish()
{
    NumCells = static_cast<int64_t>(Num[0]) * Num[1] * Num[2];
    if (Kind == CartesianMesh) {
        for (int a = 0; a < 3; ++a) {
            Bounds[2 * a] = Edge[a].front();
            Bounds[2 * a + 1] = Edge[a].back();
            InvWidth[a] = Num[a] / (Bounds[2 * a + 1] - Bounds[2 * a]);
        }
    } else {
        const double r = Edge[0].back();
        Bounds[0] = Bounds[2] = -r;
        Bounds[1] = Bounds[3] = r;
        Bounds[4] = Edge[2].front();
        Bounds[5] = Edge[2].back();
    }
    int64_t blocks = 1;
    for (int a = 0; a < 3; ++a) {
        NumBlocks[a] = (Num[a] + BlockSide - 1) / BlockSide;
        blocks *= NumBlocks[a];
    }
    Occupied.assign(static_cast<size_t>(blocks), 0);
    for (int64_t cell = 0; cell < NumCells; ++cell) {
        if (FirstAt(cell) == 0 && SecondAt(cell) == 0) continue;
        const int64_t x = cell % Num[0], y = cell / Num[0] % Num[1], z = cell / Num[0] / Num[1];
        Occupied[x / BlockSide + NumBlocks[0] * (y / BlockSide + NumBlocks[1] * (z / BlockSide))] =
            1;
    }
}

double DensityGrid::Bytes() const
{
    double b = 8.0 * (Dense.size() + Vel[0].size() + Vel[1].size() + Vel[2].size())
               + 4.0 * DenseF.size() + Occupied.size();
    for (const std::vector<double>& e : Edge) b += 8.0 * e.size();
    return b;
}

double DensityGrid::FirstAt(int64_t cell) const
{
    return DenseF.empty() ? Dense[PerCell * cell] : DenseF[PerCell * cell];
}

double DensityGrid::SecondAt(int64_t cell) const
{
    if (PerCell == 1) return 0;
    return DenseF.empty() ? Dense[2 * cell + 1] : DenseF[2 * cell + 1];
}

int64_t DensityGrid::CellAt(const double* p) const
{
    if (Empty()) return -1;
    if (Kind == CartesianMesh) {
        int64_t cell = 0, stride = 1;
        for (int a = 0; a < 3; ++a) {
            if (!(p[a] >= Bounds[2 * a] && p[a] <= Bounds[2 * a + 1])) return -1;
            cell += stride * LocateUniform(Edge[a], Num[a], InvWidth[a], p[a], 1);
            stride *= Num[a];
        }
        return cell;
    }
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
    if (!(r >= Edge[0].front() && r <= Edge[0].back() && p[2] >= Bounds[4] && p[2] <= Bounds[5]))
        return -1;
    return Locate(Edge[0], Num[0], r, 1)
           + static_cast<int64_t>(Num[0]) * Locate(Edge[2], Num[2], p[2], 1);
}

double DensityGrid::CellVolume(int64_t cell) const
{
    if (Kind == CartesianMesh) {
        double v = 1;
        for (int a = 0; a < 3; ++a) v /= InvWidth[a];
        return v;
    }
    const int64_t ir = cell % Num[0], iz = cell / Num[0];
    const double r0 = Edge[0][ir], r1 = Edge[0][ir + 1];
    return pi * (r1 * r1 - r0 * r0) * (Edge[2][iz + 1] - Edge[2][iz]);
}

void DensityGrid::VelocityAt(int64_t cell, const double* p, double* v) const
{
    if (Kind == CartesianMesh) {
        for (int a = 0; a < 3; ++a) v[a] = Vel[a][cell];
        return;
    }
    const double r = std::sqrt(p[0] * p[0] + p[1] * p[1]);
    // On the axis the azimuth has no direction: only the vertical part flows.
    const double c = r > 0 ? p[0] / r : 0, s = r > 0 ? p[1] / r : 0;
    const double vr = Vel[0][cell], vphi = Vel[1][cell];
    v[0] = vr * c - vphi * s;
    v[1] = vr * s + vphi * c;
    v[2] = Vel[2][cell];
}

double DensityGrid::Mass(bool second) const
{
    double m = 0;
    for (int64_t cell = 0; cell < NumCells; ++cell)
        m += (second ? SecondAt(cell) : FirstAt(cell)) * CellVolume(cell);
    return m;
}

double DensityGrid::MeanDensity(bool second) const
{
    double m = 0, m2 = 0;
    for (int64_t cell = 0; cell < NumCells; ++cell) {
        const double n = second ? SecondAt(cell) : FirstAt(cell), v = CellVolume(cell);
        m += n * v;
        m2 += n * n * v;
    }
    return m > 0 ? m2 / m : 0;
}

bool DensityGrid::Clip(const double* p, const double* d, double length, double& t0,
                       double& t1) const
{
    if (Empty()) return false;
    // Every flight clips several times: kept in registers, and the slabs
    // taken by min and max, not by branches that go either way.
    double from = 0, to = length;
    const int first = Kind == CartesianMesh ? 0 : 2;
    for (int a = first; a < 3; ++a) {
        const double lo = Bounds[2 * a], hi = Bounds[2 * a + 1];
        if (d[a] != 0) {
            const double inv = 1 / d[a];
            const double ta = (lo - p[a]) * inv, tb = (hi - p[a]) * inv;
            from = std::max(from, std::min(ta, tb));
            to = std::min(to, ta > tb ? ta : tb);
        } else if (!(p[a] >= lo && p[a] <= hi)) {
            t0 = from;
            t1 = to;
            return false;
        }
    }
    if (Kind == CylindricalMesh) {
        const double a = d[0] * d[0] + d[1] * d[1], b = p[0] * d[0] + p[1] * d[1],
                     c = p[0] * p[0] + p[1] * p[1], r = Edge[0].back();
        double lo, hi;
        if (!(a > 0)) {
            if (!(c <= r * r)) return false;
        } else {
            if (!Crossings(a, b, c, r, lo, hi)) return false;
            if (lo > from) from = lo;
            if (hi < to) to = hi;
        }
    }
    t0 = from;
    t1 = to;
    return from < to;
}

// The optical depth summed along a walk, stopping where it reaches target.
struct GridDepth {
    double target;
    double base;  // opacity everywhere along the ray, on top of the cells'
    double depth = 0;
    double at = 0;  // where target was reached
    // Adds [t0, t1] at `opacity`: true once target is reached.
    bool Add(double t0, double t1, double opacity)
    {
        if (!(opacity > 0) || !(t1 > t0)) return false;
        const double dtau = (t1 - t0) * opacity;
        if (depth + dtau >= target) {
            at = t0 + (target - depth) / opacity;
            depth = target;
            return true;
        }
        depth += dtau;
        return false;
    }
};

// Steps cell by cell, each crossing time from the edge it crosses (no sum
// of steps, whose rounding would grow along the ray). The walk goes in
// rounds: the cells of a stretch ahead are found first, their densities
// fetched from memory meanwhile, and then summed one cell at a time in the
// order of the ray, so that the sums are those of a plain walk; only the
// fetching runs ahead. Runs of empty blocks are crossed block by block,
// with the cell indices put back where the ray enters a filled one.
template <typename T, bool Two>
bool DensityGrid::WalkCartesian(const T* a, const T* b, int per, const double* p, const double* d,
                                double t, double t1, const double* k, GridDepth& tally) const
{
    static_assert(BlockSide == 4, "the block of a cell is its indices shifted by 2");
    int i[3], step[3];
    double inv[3], tNext[3];
    const double* next[3];  // next[ax][i[ax]]: the edge ahead along ax
    // In values of the density arrays: a cell's densities are at `cell`.
    const int64_t stride[3] = {per, static_cast<int64_t>(per) * Num[0],
                               static_cast<int64_t>(per) * Num[0] * Num[1]};
    int64_t delta[3];
    int64_t cell = 0;
    for (int ax = 0; ax < 3; ++ax) {
        step[ax] = d[ax] > 0 ? 1 : d[ax] < 0 ? -1 : 0;
        inv[ax] = step[ax] ? 1 / d[ax] : 0;
        next[ax] = Edge[ax].data() + (step[ax] > 0);
        delta[ax] = step[ax] * stride[ax];
        i[ax] = LocateUniform(Edge[ax], Num[ax], InvWidth[ax], p[ax] + t * d[ax], d[ax]);
        tNext[ax] = step[ax] ? (next[ax][i[ax]] - p[ax]) * inv[ax] : Never;
        cell += i[ax] * stride[ax];
    }
    const uint8_t* occupied = Occupied.data();
    const int nb0 = NumBlocks[0], nb1 = NumBlocks[1];
    auto blockOf = [&](const int* c) {
        return (c[0] >> 2) + nb0 * ((c[1] >> 2) + nb1 * (c[2] >> 2));
    };
    const double k0 = k[0], k1 = Two ? k[1] : 0, base = tally.base;
    // The first round is short: a free path often ends within a few cells.
    constexpr int Most = 32;
    int64_t cells[Most];
    double ends[Most];
    int round = 6;
    for (;;) {
        if (!occupied[blockOf(i)]) {
            // The run of empty blocks: each its own stretch at the base
            // opacity, from the block's faces as the cells' own edges.
            int bi[3];
            double bt[3];
            auto face = [&](int q) {
                const int e =
                    step[q] > 0 ? std::min((bi[q] + 1) * BlockSide, Num[q]) : bi[q] * BlockSide;
                return (Edge[q][e] - p[q]) * inv[q];
            };
            for (int q = 0; q < 3; ++q) {
                bi[q] = i[q] >> 2;
                bt[q] = step[q] ? face(q) : Never;
            }
            int out;
            for (;;) {
                const int o01 = bt[1] < bt[0];
                out = bt[2] < bt[o01] ? 2 : o01;
                const double tOut = bt[out];
                if (tally.Add(t, std::min(tOut, t1), base)) return true;
                if (tOut >= t1) return false;
                if (tOut > t) t = tOut;
                bi[out] += step[out];
                if (static_cast<unsigned>(bi[out]) >= static_cast<unsigned>(out == 0 ? nb0
                                                                            : out == 1
                                                                                ? nb1
                                                                                : NumBlocks[2]))
                    return false;
                bt[out] = face(out);
                if (occupied[bi[0] + nb0 * (bi[1] + nb1 * bi[2])]) break;
            }
            // Into the filled block: along the axis it was entered by, its
            // first cell; along the others, where the ray is now, never back
            // and within the block.
            cell = 0;
            for (int q = 0; q < 3; ++q) {
                if (q == out) {
                    i[q] = step[q] > 0 ? bi[q] * BlockSide
                                       : std::min((bi[q] + 1) * BlockSide, Num[q]) - 1;
                } else if (step[q]) {
                    const int lo = bi[q] * BlockSide, hi = std::min(lo + BlockSide, Num[q]) - 1;
                    const int at = std::min(
                        std::max(LocateUniform(Edge[q], Num[q], InvWidth[q], p[q] + t * d[q], d[q]),
                                 lo),
                        hi);
                    i[q] = step[q] > 0 ? std::max(i[q], at) : std::min(i[q], at);
                }
                if (step[q]) tNext[q] = (next[q][i[q]] - p[q]) * inv[q];
                cell += i[q] * stride[q];
            }
        }
        // The cells ahead, up to an empty block, the end or a round's worth.
        // Each axis holds its next crossing and the one after it, so that
        // the choice of the axis waits on no load: the step picks among
        // values at hand, and the crossing after next is fetched meanwhile.
        const double from = t;
        bool end = false;
        int n = 0;
        int ix = i[0], iy = i[1], iz = i[2];
        double tx = tNext[0], ty = tNext[1], tz = tNext[2];
        // Beyond the last cell the index is held in range: that crossing
        // lies past the end of the walk and is never taken.
        auto after = [&](int q, int at) {
            return (next[q][std::min(std::max(at + step[q], 0), Num[q] - 1)] - p[q]) * inv[q];
        };
        double ux = after(0, ix), uy = after(1, iy), uz = after(2, iz);
        for (;;) {
            const bool yx = ty < tx;
            const double txy = yx ? ty : tx;
            const bool zm = tz < txy;
            const double tm = zm ? tz : txy;
            const bool last = tm >= t1;
            const double tEnd = std::max(last ? t1 : tm, t);
            cells[n] = cell;
            ends[n] = tEnd;
            __builtin_prefetch(a + cell);  // b's value shares its line
            ++n;
            if (last) {
                end = true;
                break;
            }
            t = tEnd;
            // The axis the ray leaves its cell by: the branch goes either
            // way at random, but what hangs on it is short.
            if (zm) {
                iz += step[2];
                cell += delta[2];
                tz = uz;
                uz = after(2, iz);
            } else if (yx) {
                iy += step[1];
                cell += delta[1];
                ty = uy;
                uy = after(1, iy);
            } else {
                ix += step[0];
                cell += delta[0];
                tx = ux;
                ux = after(0, ix);
            }
            if ((static_cast<unsigned>(ix) >= static_cast<unsigned>(Num[0]))
                | (static_cast<unsigned>(iy) >= static_cast<unsigned>(Num[1]))
                | (static_cast<unsigned>(iz) >= static_cast<unsigned>(Num[2]))) {
                end = true;
                break;
            }
            if (n == round || !occupied[(ix >> 2) + nb0 * ((iy >> 2) + nb1 * (iz >> 2))]) break;
        }
        i[0] = ix;
        i[1] = iy;
        i[2] = iz;
        tNext[0] = tx;
        tNext[1] = ty;
        tNext[2] = tz;
        // Summed as the tally adds them; an empty cell, or one the ray only
        // touches, adds exactly nothing.
        double t0 = from, depth = tally.depth;
        const double target = tally.target;
        for (int j = 0; j < n; ++j) {
            const int64_t c = cells[j];
            const double opacity = base + (Two ? k0 * a[c] + k1 * b[c] : k0 * a[c]);
            const double e = ends[j];
            const double dtau = (e - t0) * opacity;
            if (depth + dtau >= target && opacity > 0 && e > t0) {
                tally.at = t0 + (target - depth) / opacity;
                tally.depth = target;
                return true;
            }
            depth += dtau;
            t0 = e;
        }
        tally.depth = depth;
        if (end) return false;
        round = Most;
    }
}

// The ray's R(t)^2 = A t^2 + 2 B t + C falls until t* = -B / A and rises
// after: it crosses the inner edge of its cell only while falling, and
// once it has risen through an edge it never falls again, which keeps the
// walk from turning back at a grazing crossing.
template <typename T, bool Two>
bool DensityGrid::WalkCylinder(const T* a, const T* b, int per, const double* p, const double* d,
                               double t, double t1, const double* k, GridDepth& tally) const
{
    const std::vector<double>& re = Edge[0];
    const std::vector<double>& ze = Edge[2];
    const int nr = Num[0], nz = Num[2];
    const double A = d[0] * d[0] + d[1] * d[1], B = p[0] * d[0] + p[1] * d[1],
                 C = p[0] * p[0] + p[1] * p[1];
    const int stepZ = d[2] > 0 ? 1 : d[2] < 0 ? -1 : 0;
    const double invZ = stepZ ? 1 / d[2] : 0;
    auto rAt = [&](double s) {
        const double x = p[0] + s * d[0], y = p[1] + s * d[1];
        return std::sqrt(x * x + y * y);
    };
    auto zAt = [&](double s) { return p[2] + s * d[2]; };
    bool outward = !(A * t + B < 0);
    double lo, hi;
    int ir = 0, iz;
    // Out of the hole inside the innermost edge, for good (the ray rises).
    // The hole holds the base opacity alone; `reached` when that is enough.
    bool reached = false;
    auto leaveHole = [&]() {
        const bool back = Crossings(A, B, C, re[0], lo, hi) && hi < t1;
        reached = tally.Add(t, back ? hi : t1, tally.base);
        if (!back || reached) return false;
        if (hi > t) t = hi;
        ir = 0;
        outward = true;
        iz = Locate(ze, nz, zAt(t), d[2]);
        return true;
    };
    // The next crossing of the radial edges rIn (below) and rOut (above):
    // its time, or Never, and its sense.
    auto radial = [&](double rIn, double rOut, int& sense) {
        sense = 0;
        if (!(A > 0)) return Never;
        if (!outward && A * t + B < 0 && rIn > 0 && Crossings(A, B, C, rIn, lo, hi)) {
            sense = -1;
            return lo;
        }
        if (!Crossings(A, B, C, rOut, lo, hi)) return Never;
        sense = 1;
        return hi;
    };
    if (rAt(t) < re[0]) {
        if (!leaveHole()) return reached;
    } else {
        ir = Locate(re, nr, rAt(t), A * t + B);
        iz = Locate(ze, nz, zAt(t), d[2]);
    }
    for (;;) {
        double tz = stepZ > 0   ? (ze[iz + 1] - p[2]) * invZ
                    : stepZ < 0 ? (ze[iz] - p[2]) * invZ
                                : Never;
        int sense;
        double tr = radial(re[ir], re[ir + 1], sense);
        if (tz < t) tz = t;
        if (tr < t) tr = t;
        const bool alongR = tr <= tz;
        double tEnd = alongR ? tr : tz;
        if (tEnd > t1) tEnd = t1;
        const int64_t cell = per * (ir + static_cast<int64_t>(nr) * iz);
        const double opacity = Two ? k[0] * a[cell] + k[1] * b[cell] : k[0] * a[cell];
        if (opacity > 0) {
            if (tally.Add(t, tEnd, tally.base + opacity)) return true;
        } else if (!Occupied[ir / BlockSide + NumBlocks[0] * (iz / BlockSide)]) {
            const int r0 = ir / BlockSide * BlockSide, r1 = std::min(r0 + BlockSide, nr);
            const int z0 = iz / BlockSide * BlockSide, z1 = std::min(z0 + BlockSide, nz);
            double bz = stepZ > 0   ? (ze[z1] - p[2]) * invZ
                        : stepZ < 0 ? (ze[z0] - p[2]) * invZ
                                    : Never;
            int bSense;
            double br = radial(re[r0], re[r1], bSense);
            if (bz < t) bz = t;
            if (br < t) br = t;
            const double tOut = std::min(br, bz);
            if (tally.Add(t, std::min(tOut, t1), tally.base)) return true;
            if (tOut >= t1) return false;
            t = tOut;
            if (br <= bz) {
                if (bSense < 0) {
                    if (r0 == 0) {
                        if (!leaveHole()) return reached;
                        continue;
                    }
                    ir = r0 - 1;
                } else {
                    ir = r1;
                    outward = true;
                    if (ir >= nr) return false;
                }
                iz = std::min(std::max(Locate(ze, nz, zAt(t), d[2]), z0), z1 - 1);
            } else {
                iz = stepZ > 0 ? z1 : z0 - 1;
                if (iz < 0 || iz >= nz) return false;
                ir = std::min(std::max(Locate(re, nr, rAt(t), A * t + B), r0), r1 - 1);
            }
            continue;
        } else if (tally.Add(t, tEnd, tally.base)) {
            return true;
        }
        if (tEnd >= t1) return false;
        t = tEnd;
        if (!alongR) {
            iz += stepZ;
            if (iz < 0 || iz >= nz) return false;
        } else if (sense < 0) {
            if (ir == 0) {
                if (!leaveHole()) return reached;
            } else {
                --ir;
            }
        } else {
            ++ir;
            outward = true;
            if (ir >= nr) return false;
        }
    }
}

// The walk of the mesh, specialised for one medium or two as the
// opacities ask for them.
template <typename T>
bool DensityGrid::WalkWith(const T* dense, const double* p, const double* d, double t0, double t1,
                           const double* k, GridDepth& tally) const
{
    const bool two = HasSecond() && k[1] != 0;
    if (Kind == CartesianMesh)
        return two ? WalkCartesian<T, true>(dense, dense + 1, PerCell, p, d, t0, t1, k, tally)
                   : WalkCartesian<T, false>(dense, nullptr, PerCell, p, d, t0, t1, k, tally);
    return two ? WalkCylinder<T, true>(dense, dense + 1, PerCell, p, d, t0, t1, k, tally)
               : WalkCylinder<T, false>(dense, nullptr, PerCell, p, d, t0, t1, k, tally);
}

double DensityGrid::Walk(const double* p, const double* d, double length, const double* k,
                         double base, double target, double& depth) const
{
    GridDepth tally{target, base};
    double t0 = length, t1 = length;
    const bool inside = Clip(p, d, length, t0, t1);
    bool reached = tally.Add(0, inside ? t0 : length, base);
    if (!reached && inside) {
        reached = DenseF.empty() ? WalkWith(Dense.data(), p, d, t0, t1, k, tally)
                                 : WalkWith(DenseF.data(), p, d, t0, t1, k, tally);
        if (!reached) reached = tally.Add(t1, length, base);
    }
    depth = tally.depth;
    return reached ? tally.at : length;
}

double DensityGrid::OpticalDepth(const double* p, const double* d, double length, const double* k,
                                 double base) const
{
    double depth;
    Walk(p, d, length, k, base, Never, depth);
    return depth;
}

double DensityGrid::DistanceAt(const double* p, const double* d, double length, const double* k,
                               double tau, double& depth, double base) const
{
    return Walk(p, d, length, k, base, tau, depth);
}

std::string DensityGrid::Read(const std::string& path, double memory)
{
    *this = DensityGrid();
    const std::string name = "grid file '" + Printable(path) + "'";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return name + " does not exist";
    if (S_ISDIR(st.st_mode)) return name + " is a directory, not a file";
    uint64_t digest = 0;
    if (!FileHash(path, digest)) return name + " cannot be read";
    {
        // cfitsio opens more than FITS (compressed files, for one); the
        // first card of a FITS file is SIMPLE.
        std::ifstream in(path, std::ios::binary);
        char card[9] = {0};
        in.read(card, 9);
        if (in.gcount() != 9 || std::string(card, 9) != "SIMPLE  =")
            return name + " is not a FITS file";
    }
    FitsFile file;
    int status = 0;
    if (fits_open_diskfile(&file.f, path.c_str(), READONLY, &status))
        return name + " is not a FITS file (" + FitsError(status) + ")";
    fitsfile* f = file.f;
    int bitpix = 0, naxis = 0;  // bitpix unused: the densities' own decide
    long axes[3] = {0, 0, 0};
    if (fits_get_img_param(f, 3, &bitpix, &naxis, axes, &status))
        return name + " cannot be read (" + FitsError(status) + ")";
    if (naxis != 2 && naxis != 3)
        return name + " has " + std::to_string(naxis) + (naxis == 1 ? " axis" : " axes")
               + ": 3 for a Cartesian grid (x, y, z) or 2 for an (R, z) grid";
    for (int a = 0; a < naxis; ++a)
        if (axes[a] < 1 || axes[a] > INT32_MAX)
            return name + " has " + std::to_string(axes[a]) + " cells along axis "
                   + std::to_string(a + 1);
    const bool cartesian = naxis == 3;
    auto key = [&](const char* word, double& v) -> std::string {
        int s = 0;
        if (fits_read_key(f, TDOUBLE, word, &v, nullptr, &s))
            return name + " lacks the keyword " + word;
        if (!std::isfinite(v)) return name + " keyword " + word + " is not a finite number";
        return "";
    };
    auto extent = [&](const char* loName, const char* hiName, double& lo,
                      double& hi) -> std::string {
        std::string why = key(loName, lo);
        if (why.empty()) why = key(hiName, hi);
        if (why.empty() && !(hi > lo))
            why = name + " " + loName + " " + ::Num(lo) + " pc and " + hiName + " " + ::Num(hi)
                  + " pc: the extent is not positive";
        return why;
    };
    Kind = cartesian ? CartesianMesh : CylindricalMesh;
    Num[0] = static_cast<int>(axes[0]);
    Num[1] = cartesian ? static_cast<int>(axes[1]) : 1;
    Num[2] = static_cast<int>(cartesian ? axes[2] : axes[1]);
    std::string why;
    if (cartesian) {
        const char* names[6] = {"XMIN", "XMAX", "YMIN", "YMAX", "ZMIN", "ZMAX"};
        for (int a = 0; a < 3 && why.empty(); ++a) {
            double lo = 0, hi = 0;
            why = extent(names[2 * a], names[2 * a + 1], lo, hi);
            Edge[a] = UniformEdges(lo, hi, Num[a]);
        }
    } else {
        int s = 0;
        if (fits_movnam_hdu(f, BINARY_TBL, const_cast<char*>("EDGES"), 0, &s) == 0) {
            const char* columns[2] = {"R", "Z"};
            for (int c = 0; c < 2 && why.empty(); ++c) {
                const int axis = c == 0 ? 0 : 2, want = Num[axis] + 1;
                int col = 0, type = 0;
                long rows = 0, repeat = 0, width = 0;
                if (fits_get_colnum(f, CASEINSEN, const_cast<char*>(columns[c]), &col, &s)) {
                    why = name + " EDGES has no column " + columns[c];
                    break;
                }
                fits_get_num_rows(f, &rows, &s);
                fits_get_coltype(f, col, &type, &repeat, &width, &s);
                if (s || rows * repeat != want) {
                    why = name + " EDGES column " + columns[c] + " holds "
                          + std::to_string(rows * repeat) + " edges, not the "
                          + std::to_string(want) + " of " + std::to_string(want - 1) + " cells";
                    break;
                }
                std::vector<double>& e = Edge[axis];
                e.resize(want);
                int anyNull = 0;
                if (fits_read_col(f, TDOUBLE, col, 1, 1, want, nullptr, e.data(), &anyNull, &s)) {
                    why = name + " EDGES cannot be read (" + FitsError(s) + ")";
                    break;
                }
                for (int i = 0; i < want && why.empty(); ++i) {
                    if (!std::isfinite(e[i]))
                        why = name + " EDGES " + columns[c] + " edge " + std::to_string(i)
                              + " is not a finite number";
                    else if (i > 0 && !(e[i] > e[i - 1]))
                        why = name + " EDGES " + columns[c] + " edges " + std::to_string(i - 1)
                              + " and " + std::to_string(i) + " (" + ::Num(e[i - 1]) + " and "
                              + ::Num(e[i]) + " pc): the extent is not positive";
                }
                if (why.empty() && c == 0 && e[0] < 0)
                    why = name + " EDGES R edge 0 is " + ::Num(e[0]) + " pc, below 0";
            }
        } else {
            double lo = 0, hi = 0;
            why = extent("RMIN", "RMAX", lo, hi);
            if (why.empty() && lo < 0) why = name + " RMIN " + ::Num(lo) + " pc is below 0";
            if (why.empty()) Edge[0] = UniformEdges(lo, hi, Num[0]);
            if (why.empty()) why = extent("ZMIN", "ZMAX", lo, hi);
            if (why.empty()) Edge[2] = UniformEdges(lo, hi, Num[2]);
        }
        s = 0;
        fits_movabs_hdu(f, 1, nullptr, &s);
    }
    if (!why.empty()) {
        *this = DensityGrid();
        return why;
    }
    NumCells = static_cast<int64_t>(Num[0]) * Num[1] * Num[2];
    const std::string shape = cartesian ? std::to_string(Num[0]) + " x " + std::to_string(Num[1])
                                              + " x " + std::to_string(Num[2])
                                        : std::to_string(Num[0]) + " x " + std::to_string(Num[2]);
    // The extensions there are, each with the cells of the primary image.
    auto find = [&](const char* ext, bool& there) -> std::string {
        int s = 0;
        there = fits_movnam_hdu(f, IMAGE_HDU, const_cast<char*>(ext), 0, &s) == 0;
        if (!there) return "";
        int bp = 0, n = 0;
        long ax[3] = {0, 0, 0};
        fits_get_img_param(f, 3, &bp, &n, ax, &s);
        const bool same = !s && n == naxis && ax[0] == axes[0] && ax[1] == axes[1]
                          && (naxis == 2 || ax[2] == axes[2]);
        if (!same) return name + " " + ext + " has not the " + shape + " cells of the densities";
        return "";
    };
    bool second = false, vel[3] = {false, false, false};
    const char* velNames[3] = {cartesian ? "VX" : "VR", cartesian ? "VY" : "VPHI", "VZ"};
    why = find("DENSITY2", second);
    for (int a = 0; a < 3 && why.empty(); ++a) why = find(velNames[a], vel[a]);
    if (why.empty() && (vel[0] != vel[1] || vel[1] != vel[2]))
        why = name + " holds only some of the velocities " + velNames[0] + ", " + velNames[1] + ", "
              + velNames[2] + ": all three or none";
    if (!why.empty()) {
        *this = DensityGrid();
        return why;
    }
    // Floats only when every density image holds floats (the velocities
    // checked by find() above do not count: they are kept as doubles).
    int densityBitpix = 0;
    {
        int s = 0, n = 0;
        long ax[3];
        fits_movabs_hdu(f, 1, nullptr, &s);
        fits_get_img_param(f, 3, &densityBitpix, &n, ax, &s);
        if (second) {
            int bp = 0;
            fits_movnam_hdu(f, IMAGE_HDU, const_cast<char*>("DENSITY2"), 0, &s);
            fits_get_img_param(f, 3, &bp, &n, ax, &s);
            if (bp != FLOAT_IMG) densityBitpix = bp;
        }
    }
    const bool asFloat = densityBitpix == FLOAT_IMG;
    const int64_t sizes[3] = {Num[0], Num[1], Num[2]};
    const double need = GridCellBytes(sizes, asFloat, second, vel[0]);
    if (memory > 0 && need > memory) {
        *this = DensityGrid();
        return name + " of " + shape + " cells needs " + ::Bytes(need) + ", more than the "
               + ::Bytes(memory) + " of memory of this machine";
    }
    // An image's values into every `per`-th place of `data` from `at`: in
    // pieces, so that a second medium needs no second copy of the grid.
    auto readImage = [&](const char* ext, int type, auto* data, int per, int at) -> std::string {
        int s = 0, anyNull = 0;
        if (ext)
            fits_movnam_hdu(f, IMAGE_HDU, const_cast<char*>(ext), 0, &s);
        else
            fits_movabs_hdu(f, 1, nullptr, &s);
        if (per == 1) {
            fits_read_img(f, type, 1, NumCells, nullptr, data, &anyNull, &s);
        } else {
            using Value = std::remove_pointer_t<decltype(data)>;
            const int64_t piece = std::min<int64_t>(NumCells, 1 << 16);
            std::vector<Value> buffer(static_cast<size_t>(piece));
            for (int64_t from = 0; from < NumCells && !s; from += piece) {
                const int64_t n = std::min(piece, NumCells - from);
                fits_read_img(f, type, from + 1, n, nullptr, buffer.data(), &anyNull, &s);
                for (int64_t c = 0; c < n; ++c) data[per * (from + c) + at] = buffer[c];
            }
        }
        if (s)
            return name + (ext ? std::string(" ") + ext : std::string()) + " cannot be read ("
                   + FitsError(s) + ")";
        return "";
    };
    PerCell = second ? 2 : 1;
    if (asFloat) {
        DenseF.resize(PerCell * NumCells);
        why = readImage(nullptr, TFLOAT, DenseF.data(), PerCell, 0);
        if (why.empty() && second) why = readImage("DENSITY2", TFLOAT, DenseF.data(), 2, 1);
    } else {
        Dense.resize(PerCell * NumCells);
        why = readImage(nullptr, TDOUBLE, Dense.data(), PerCell, 0);
        if (why.empty() && second) why = readImage("DENSITY2", TDOUBLE, Dense.data(), 2, 1);
    }
    for (int a = 0; a < 3 && why.empty() && vel[0]; ++a) {
        Vel[a].resize(NumCells);
        why = readImage(velNames[a], TDOUBLE, Vel[a].data(), 1, 0);
    }
    for (int m = 0; m < (second ? 2 : 1) && why.empty(); ++m) {
        const char* which = m == 0 ? "density" : "DENSITY2 density";
        for (int64_t cell = 0; cell < NumCells; ++cell) {
            const double n = m == 0 ? FirstAt(cell) : SecondAt(cell);
            if (n >= 0 && n <= std::numeric_limits<double>::max()) continue;
            why = name + " " + which + " " + ::Num(n) + " in " + CellName(*this, cell)
                  + (std::isnan(n) ? " is not a number"
                     : n < 0       ? " is negative"
                                   : " is infinite");
            break;
        }
    }
    for (int64_t cell = 0; cell < NumCells && why.empty() && vel[0]; ++cell) {
        const double v0 = Vel[0][cell], v1 = Vel[1][cell], v2 = Vel[2][cell];
        const double speed = std::sqrt(v0 * v0 + v1 * v1 + v2 * v2);
        if (!std::isfinite(speed))
            why = name + " velocity in " + CellName(*this, cell) + " is not a finite number";
        else if (speed >= vc)
            why = name + " speed " + ::Num(speed) + " km/s in " + CellName(*this, cell)
                  + " is not below the speed of light (" + ::Num(vc) + " km/s)";
    }
    if (!why.empty()) {
        *this = DensityGrid();
        return why;
    }
    Finish();
    Digest = digest;
    return "";
}
