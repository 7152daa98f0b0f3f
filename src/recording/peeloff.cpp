#include "recording/peeloff.h"

#include <algorithm>
#include <cmath>

#include "base/numconst.h"
#include "base/random.h"
#include "geometry/bvh.h"
#include "geometry/grid.h"
#include "geometry/shapes.h"
#include "model/model.h"
#include "numerics/specmath.h"
#include "optics/mie.h"
#include "recording/detector.h"
#include "transport/gridflight.h"
#include "transport/media.h"
#include "transport/photon.h"

namespace {

inline double Dot(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void Cross(const double* a, const double* b, double* c)
{
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

// Beyond this depth exp(-tau) is 0 in double precision: tracing on changes nothing.
constexpr double OpaqueDepth = 746;

// The convex clouds a path has left, which the search for the next cloud
// leaves out: the path cannot come back into them, and the rounding of
// their far side must not make it seem to. In models of up to 32 clouds a
// mask holds them all; beyond, the last 32 are kept, since one left longer
// ago lies too far behind for rounding to reach.
class LeftClouds {
public:
    explicit LeftClouds(int clouds) : Masked(clouds <= 32) {}
    bool Has(int i) const
    {
        if (Masked) return Mask & (1u << i);
        for (int k = 0; k < std::min(Count, Ring); ++k)
            if (Last[k] == i) return true;
        return false;
    }
    // Every one of n clouds is behind (known only for masks).
    bool All(int n) const { return Masked && Mask == (n == 32 ? ~0u : (1u << n) - 1); }
    void Add(int i)
    {
        if (Masked)
            Mask |= 1u << i;
        else
            Last[Count++ % Ring] = i;
    }

private:
    static constexpr int Ring = 32;
    bool Masked;
    unsigned Mask = 0;
    int Last[Ring];
    int Count = 0;
};

// FindNextBorder from a point inside the cloud, without the second call for
// the solid cylinder's one wall: the same distance.
void ExitDistance(const scatterer& cloud, double& d, const double* pos, const double* k)
{
    if (!SolidCylinder(cloud)) {
        Photon::FindNextBorder(cloud, d, pos, k);
        return;
    }
    const double C = cloud.ParC, B = cloud.ParB;
    // The lid ahead is the exit when it lies nearer than the wall can: the
    // wall is at least (R - rho) / s ahead, s the horizontal part of k. So
    // a flat slab's trace needs neither the wall's quadratic nor the other
    // lid. The margin covers the quadratic's rounding, and the packet is
    // strictly between the lids, so the distance is the one of the full
    // test below.
    if (k[2] != 0 && fabs(pos[2]) < B) {
        const double t = ((k[2] > 0 ? B : -B) - pos[2]) / k[2];
        const double rho = sqrt(pos[0] * pos[0] + pos[1] * pos[1]);
        const double s = sqrt(k[0] * k[0] + k[1] * k[1]);
        if (t * s < (C - rho) - 1e-9 * C) {
            if (d > t) d = t;
            return;
        }
    }
    double t = d;
    CylinderCoinc(pos, k, t, C, B);
    RingCoinc(pos, k, t, -C, C, -B);
    RingCoinc(pos, k, t, -C, C, B);
    if (d > t) d = t;
}

// The ray from p along unit vector k, up to `reach`, passes nowhere a
// torus or the shell of a cone could hold it: for a torus, its part within
// the torus's slab |z| <= b stays inside the hole or outside the outer
// radius (rho^2 along the ray is a convex quadratic in t, so its least value
// is at the vertex or an end, its greatest at an end); for a cone shell (and
// a sphere), it starts beyond the outer radius and moves away from the
// centre. Such a ray has no crossing to report, so the border routine,
// with its quartic for the torus, is left out and the search finds what it
// found before. The margins are far beyond the routines' rounding.
bool MissesCloud(const scatterer& c, const double* p, const double* k, double reach)
{
    switch (ShapeCodeOf(c)) {
    case TorusShape: {
        const double margin = 1e-9 * (c.ParA + c.ParC + c.ParB);
        const double b = c.ParB + margin;
        double t0 = 0, t1 = reach;
        if (k[2] != 0) {
            const double ta = (-b - p[2]) / k[2], tb = (b - p[2]) / k[2];
            t0 = std::max(t0, std::min(ta, tb));
            t1 = std::min(t1, std::max(ta, tb));
        } else if (fabs(p[2]) > b) {
            return true;
        }
        if (!(t0 <= t1)) return true;
        const double A = k[0] * k[0] + k[1] * k[1], B = p[0] * k[0] + p[1] * k[1];
        const double C = p[0] * p[0] + p[1] * p[1];
        auto rho2 = [&](double t) { return (A * t + 2 * B) * t + C; };
        const double at0 = rho2(t0), at1 = rho2(t1);
        double least = std::min(at0, at1);
        if (A > 0) {
            const double v = -B / A;
            if (v > t0 && v < t1) least = std::min(least, rho2(v));
        }
        const double outer = c.ParA + c.ParC + margin, inner = c.ParA - c.ParC - margin;
        if (least > outer * outer) return true;
        return inner > 0 && std::max(at0, at1) < inner * inner;
    }
    case ConeShape:
    case SphereShape: {
        // The cone's surfaces are about the origin, its spheres' centre too.
        const bool cone = ShapeCodeOf(c) == ConeShape;
        if (cone && (c.Centre[0] != 0 || c.Centre[1] != 0 || c.Centre[2] != 0)) return false;
        double w[3];
        VecDiff(w, p, c.Centre);
        const double r = cone ? c.ParC : c.ParB;
        const double out = r * (1 + 1e-9);
        return SProd(w, k) >= 0 && SProd(w, w) > out * out;
    }
    default:
        return false;
    }
}

// The torus's border as BorderAhead finds it, bit for bit, and the
// farthest crossing of its line.
double TorusBorder(const scatterer& c, double& bound, const double* p, const double* d)
{
    return TorusCoinc(p, d, bound, c.ParB, c.ParC, c.ParA);
}

// The tori a walk has solved for, with the distance along the walk of the
// farthest crossing of their line: once the walk is past it by more than
// half the gap it steps over a border, the torus has nothing left ahead,
// and its quartic is not solved again (the ray leaves the torus for good
// far more often than it meets it again). Only rays that graze the torus
// within the rounding of a root could be told otherwise by a new solve.
class SolvedTori {
public:
    void Put(int cloud, double farthest)
    {
        for (int i = 0; i < Count; ++i)
            if (Cloud[i] == cloud) {
                Far[i] = farthest;
                return;
            }
        const int i = Count < Size ? Count++ : Next++ % Size;
        Cloud[i] = cloud;
        Far[i] = farthest;
    }
    bool Behind(int cloud, double walked, double margin) const
    {
        for (int i = 0; i < Count; ++i)
            if (Cloud[i] == cloud) return Far[i] < walked - margin;
        return false;
    }

private:
    static constexpr int Size = 4;
    int Cloud[Size];
    double Far[Size];
    int Count = 0, Next = 0;
};

// exp(x) >= its Taylor sum to x^6 / 6! for x >= 0: a bound on exp(-x) from
// above, without exp, that is tight to 1 % up to x = 2.5.
double ExpTaylor6(double x)
{
    constexpr double c2 = 1.0 / 2, c3 = 1.0 / 6, c4 = 1.0 / 24, c5 = 1.0 / 120, c6 = 1.0 / 720;
    return 1 + x * (1 + x * (c2 + x * (c3 + x * (c4 + x * (c5 + x * c6)))));
}

}  // namespace

// Lower bounds on the optical depth of a peel from a point inside a cloud:
// that of the way to the cloud's first border ahead, the first step of
// PeelOff::OpticalDepth, which they never exceed. Clear: in every direction,
// the clearance (the distance to the cloud's surface) times the opacity.
// Along: in one direction, cheap for the shapes whose exit needs no root of
// a quartic (the flat cylinder's lids and wall, a sphere's exit), the
// clearance for the others. The margins keep them below the border
// routines' own rounding.
class DepthBound {
public:
    DepthBound(const scatterer& cloud, const double* p, double opacity, double longest)
        : Opacity(opacity), LongestWay(longest), Longest(longest * opacity)
    {
        double clear;
        if (SolidCylinder(cloud)) {
            Kind = Cylinder;
            const double rho = sqrt(p[0] * p[0] + p[1] * p[1]);
            Up = (cloud.ParB - p[2]) * opacity;
            Down = (cloud.ParB + p[2]) * opacity;
            Wall = (cloud.ParC - rho) * opacity;
            Margin = 1e-9 * cloud.ParC * opacity;
            // As InteriorClearance has it.
            clear = std::min(cloud.ParB - fabs(p[2]), cloud.ParC - rho)
                    - 1e-6 * std::max(cloud.ParB, cloud.ParC);
        } else if (ShapeCodeOf(cloud) == SphereShape) {
            Kind = Sphere;
            VecDiff(W, p, cloud.Centre);
            const double r2 = SProd(W, W);
            Rest = cloud.ParB * cloud.ParB - r2;
            Margin = 1e-9 * cloud.ParB;
            clear = cloud.ParB * (1 - 1e-6) - sqrt(r2);
        } else {
            clear = InteriorClearance(cloud, p);
        }
        Clear = std::min(std::max(clear, 0.0) * opacity, Longest);
    }
    double Clearance() const { return Clear; }
    // Along unit vector k, of which 1 / |k_z| and 1 / sqrt(k_x^2 + k_y^2)
    // are given (infinite for 0).
    double Along(const double* k, double invKz, double invKxy) const
    {
        double d;
        switch (Kind) {
        case Cylinder: {
            // To the lid ahead, and at least to the wall (R - rho) / |k_xy| away.
            const double lid = k[2] > 0 ? Up * invKz : k[2] < 0 ? Down * invKz : HUGE_VAL;
            const double wall = invKxy < HUGE_VAL ? Wall * invKxy : HUGE_VAL;
            d = std::min(Longest, std::min(lid, wall)) - Margin;
            break;
        }
        case Sphere: {
            const double b = SProd(W, k);
            d = (std::min(LongestWay, sqrt(std::max(b * b + Rest, 0.0)) - b) - Margin) * Opacity;
            break;
        }
        default:
            return Clear;
        }
        return std::max(d, Clear);
    }

private:
    enum { Other, Cylinder, Sphere } Kind = Other;
    double Opacity, LongestWay, Longest, Clear;     // the model's longest way, and its depth
    double Up = 0, Down = 0, Wall = 0, Margin = 0;  // depths (cylinder)
    double W[3] = {0, 0, 0}, Rest = 0;              // from the centre, R^2 - |W|^2 (sphere)
};

bool PeelOff::TurnsAboutZ(const Model& model)
{
    if (!model.GetClumpGroups().empty()) return false;
    for (const GridCloud& g : model.GetGrids())
        if (g.Grid.Mesh() != DensityGrid::CylindricalMesh) return false;
    // Tori, cylinders and cones are placed about the z axis; a sphere may
    // be anywhere. The sources are rings and cone shells about z.
    for (int i = 0; i < model.GetScattNum(); ++i) {
        const scatterer& c = model.GetCloud(i);
        if (ShapeCodeOf(c) == SphereShape && (c.Centre[0] != 0 || c.Centre[1] != 0)) return false;
    }
    return true;
}

PeelOff::PeelOff(const Model& model, const Mie& dust, int azimuths) : TheModel(model), Dust(dust)
{
    const int nTheta = model.ScreenNumTheta(), nPhi = model.ScreenNumPhi();
    const bool sym = model.GetPlaneSymmetry();
    SolidAngle = (sym ? TwoPi : 2 * TwoPi) / (nTheta * nPhi);
    auto add = [this](double phi, double cosTheta, int t, int p, bool mirror) {
        PeelDirection d;
        d.Phi = phi;
        d.Theta = acos(cosTheta);
        CartCoord(d.K, phi, d.Theta);
        // The detector's frame, as Photon::AdjustFrame builds it.
        if (d.Theta <= HalfPi)
            CartCoord(d.Row2, phi, d.Theta + HalfPi);
        else
            CartCoord(d.Row2, phi + pi, ThreeHalvesPi - d.Theta);
        Cross(d.Row2, d.K, d.Row1);
        d.ThetaBin = t;
        d.PhiBin = p;
        d.Mirror = mirror;
        Directions.push_back(d);
    };
    // The middle of the bin in cos(theta), where the bins are uniform.
    auto cosOf = [&](int t) { return sym ? 1 - (t + 0.5) / nTheta : 1 - 2 * (t + 0.5) / nTheta; };
    for (int t = 0; t < nTheta; ++t) {
        const double cosTheta = cosOf(t);
        for (int p = 0; p < nPhi; ++p) {
            const double phi = (p + 0.5) * TwoPi / nPhi;
            add(phi, cosTheta, t, p, false);
            // The binned detector folds the lower hemisphere onto the upper.
            if (sym) add(phi, -cosTheta, t, p, true);
        }
    }
    OwnDirections = NumDirections();
    // Where every azimuth sees the same light, a cell's centre is one
    // sample of a circle of directions that all have its expectation: the
    // mean of a scattering's peels towards several of them has that
    // expectation too, and much less noise than one (the polarisation of a
    // single peel swings with the scattering plane, its mean over azimuth
    // far less), for a few more traces of the few peels that count. Not
    // through a torus, whose border needs the roots of a quartic: there the
    // further traces cost more than the noise they take away (measured on
    // the bundled nucleus: 1.8 times the time per packet for 12 % less
    // variance of P at cos i = 0.1 and 19-34 % less in I).
    bool torus = false;
    for (int i = 0; i < model.GetScattNum(); ++i)
        torus = torus || ShapeCodeOf(model.GetCloud(i)) == TorusShape;
    if (azimuths > 1 && nPhi == 1 && !torus && TurnsAboutZ(model)) {
        NumAzimuths = azimuths;
        for (int a = 1; a < azimuths; ++a)
            for (int j = 0; j < OwnDirections; ++j) {
                const PeelDirection own = Directions[j];
                const double cosTheta = own.Mirror ? -cosOf(own.ThetaBin) : cosOf(own.ThetaBin);
                add(own.Phi + a * TwoPi / azimuths, cosTheta, own.ThetaBin, own.PhiBin, own.Mirror);
                Directions.back().Azimuth = a;
            }
        for (PeelDirection& d : Directions) d.Share = 1.0 / azimuths;
    }
    for (const PeelDirection& d : Directions) {
        const double kxy = sqrt(d.K[0] * d.K[0] + d.K[1] * d.K[1]);
        InvKz.push_back(d.K[2] != 0 ? 1 / fabs(d.K[2]) : HUGE_VAL);
        InvKxy.push_back(kxy != 0 ? 1 / kxy : HUGE_VAL);
    }
    for (int i = 0; i < model.GetScattNum(); ++i)
        ConvexCloud.push_back(IsConvex(model.GetCloud(i)));
    if (model.HasDust()) {
        InvNorm11.resize(dust.GetLambdaNum());
        PeakNorm.assign(dust.GetLambdaNum(), 0.0);
        for (int k = 0; k < dust.GetLambdaNum(); ++k) {
            const DustRecord& rec = dust.Record(k);
            InvNorm11[k] = 1 / DustNormalisation(rec);
            // Interpolated S11 + |S12| never exceeds its largest table value.
            for (int j = 0; j < 2 * NANG - 1; ++j)
                PeakNorm[k] = std::max(PeakNorm[k], rec.S11[j] + fabs(rec.S12[j]));
            PeakNorm[k] *= InvNorm11[k];
        }
    }
}

void PeelOff::DustMatrix(const DustRecord& rec, double theta, double& s11, double& s12, double& s33,
                         double& s34)
{
    const int last = 2 * NANG - 2;  // the table's 180 degrees
    double x = theta / Degree;
    if (!(x > 0)) x = 0;
    if (x > last) x = last;
    int j = static_cast<int>(x);
    if (j > last - 1) j = last - 1;
    const double f = x - j, g = 1 - f;
    s11 = rec.S11[j] * g + rec.S11[j + 1] * f;
    s12 = rec.S12[j] * g + rec.S12[j + 1] * f;
    s33 = rec.S33[j] * g + rec.S33[j + 1] * f;
    s34 = rec.S34[j] * g + rec.S34[j + 1] * f;
}

double PeelOff::DustNormalisation(const DustRecord& rec)
{
    // The integral of the piecewise linear S11 times sin(theta), exact on
    // each degree: of (A + B (theta - t0)) sin(theta) from t0 to t1.
    const double h = Degree;
    double sum = 0;
    for (int j = 0; j < 2 * NANG - 2; ++j) {
        const double t0 = j * h, t1 = (j + 1) * h;
        const double A = rec.S11[j], B = (rec.S11[j + 1] - rec.S11[j]) / h;
        sum += A * (cos(t0) - cos(t1)) + B * (sin(t1) - sin(t0) - h * cos(t1));
    }
    return TwoPi * sum;
}

double PeelOff::OpticalDepth(const double* start, const double* k, double lambda, int cloud,
                             double crossSect) const
{
    return OpticalDepth(start, k, lambda, cloud, crossSect, OpaqueDepth);
}

double PeelOff::OpticalDepth(const double* start, const double* k, double lambda, int cloud,
                             double crossSect, double cutoff) const
{
    const Model& model = TheModel;
    const double maxExp = model.GetMaxExp(), gap = model.GetGap();
    double pos[3], step[3];
    Equal(pos, start);
    double tau = 0;
    if (!model.GetGrids().empty()) {
        // The grids add their depth to that of the clouds along the way.
        tau = GridsDepth(model, CrossSectionsAt(model, Dust, lambda), start, k);
        if (tau > cutoff) return tau;
        if (IsGridFlag(cloud)) cloud = NoCloud;
    }
    LeftClouds left(model.GetScattNum());
    SolvedTori tori;
    double walked = 0;  // along k from start, as pos has moved
    for (;;) {
        if (cloud != NoCloud && model.SharesVolume(cloud)) {
            // Where media add, the summed opacity until the path has left
            // every cloud, as the transport walks it.
            tau +=
                WalkDepth(model, CrossSectionsAt(model, Dust, lambda), pos, k, cutoff - tau, pos);
            if (tau > cutoff) return tau;
        } else if (cloud != NoCloud) {
            // Through the cloud to its first border ahead: a packet that
            // leaves a cloud has left it, even if its path comes back.
            const scatterer& c = model.GetCloud(cloud);
            double d = maxExp;
            if (ShapeCodeOf(c) == TorusShape)
                tori.Put(cloud, walked + TorusBorder(c, d, pos, k));
            else
                ExitDistance(c, d, pos, k);
            tau += d * crossSect * c.Density;
            if (tau > cutoff) return tau;
            if (ConvexCloud[cloud]) {
                left.Add(cloud);
                if (left.All(model.GetScattNum())) return tau;  // nothing left to meet
            }
            SMult(step, gap + d, k);
            VecSum(pos, pos, step);
            walked += gap + d;
        }
        // The next cloud, found as ShiftToNextScatt finds it, without the
        // convex ones already behind.
        const CloudSearch& search = model.GetCloudSearch();
        double d = -gap;
        cloud = search.Holding(
            pos, [&](int i) { return !left.Has(i) && InsideCloud(model.GetCloud(i), pos); });
        if (cloud < 0) {
            d = maxExp;
            cloud = search.NearestBorder(pos, k, d, [&](int i, double& bound) {
                const scatterer& c = model.GetCloud(i);
                if (left.Has(i) || MissesCloud(c, pos, k, bound)) return;
                if (ShapeCodeOf(c) != TorusShape) {
                    Photon::FindNextBorder(c, bound, pos, k);
                } else if (!tori.Behind(i, walked, 0.5 * gap)) {
                    tori.Put(i, walked + TorusBorder(c, bound, pos, k));
                }
            });
            if (cloud < 0) return tau;
        }
        crossSect = model.GetCloud(cloud).Dust ? Dust.GetCext(lambda) * CmPerParsec : TCS;
        SMult(step, gap + d, k);
        VecSum(pos, pos, step);
        walked += gap + d;
    }
}

int PeelOff::Emission(const Photon& emitted, PeelContribution* out) const
{
    double pos[3], v[3];
    emitted.GetPosition(pos);
    const bool moving = OutflowVelocity(emitted.GetEmitSpeed(), pos, v);
    const double lambda = emitted.GetEmitLambda();
    // Isotropic and unpolarised: 1 / (4 pi) per steradian.
    const double common = emitted.GetW() * SolidAngle / (2 * TwoPi);
    const int stillBin = moving ? 0 : WavelengthBin(lambda, TheModel);
    if (stillBin < 0) return 0;
    int n = 0;
    for (int j = 0; j < OwnDirections; ++j) {
        const double* k = Directions[j].K;
        double seen = lambda;
        int bin = stillBin;
        if (moving) {
            seen = ShiftedLambda(lambda, false, v, k);
            bin = WavelengthBin(seen, TheModel);
            if (bin < 0) continue;
        }
        const double att = exp(-OpticalDepth(pos, k, seen, NoCloud, TCS));
        if (att == 0) continue;
        PeelContribution& o = out[n++];
        o.Direction = j;
        o.Bin = bin;
        o.Lambda = seen;
        o.S[0] = common * att;
        o.S[1] = o.S[2] = o.S[3] = 0;
    }
    return n;
}

// The roulette (PeelRoulette). With tau* the depth at which the brightest
// peel of the event would have fallen to the level, and E an exponential
// variate of the roulette's stream, a peel of depth tau is kept when
// tau < tau* + E, which happens with probability min(1, exp(tau* - tau)),
// and then counts exp(-min(tau, tau*)) instead of exp(-tau): its
// expectation is exactly that of the peel traced every time, whatever tau*
// is. One E serves all directions of the event (each direction's chance is
// the same; they are kept or not together, which the errors see as a
// cell's peels being correlated, not as a bias), so that a lower bound on
// every direction's depth, the clearance, settles most events at once, a
// bound along each direction most of the rest, and a walk ends as soon as
// its depth has passed tau* + E. A bound decides only what the walk would
// have decided.
int PeelOff::Scattering(const Photon& arriving, PeelContribution* out, PeelRoulette* roulette) const
{
    if (roulette) roulette->Offered += NumDirections();
    if (!roulette || !roulette->Draws)
        return Peel(arriving, out, roulette, OpaqueDepth, 0, nullptr);
    // Light, for the many events the roulette leaves out whole.
    const int flag = arriving.GetFlag();
    // exp(-tau*): the level over the brightest peel, which needs neither the
    // packet's weight nor the cell's solid angle. (Dust: the bin of the
    // arrival, not of the cloud's frame; tau* may be anything.)
    double floor = ElectronFloor;
    if (MediumIsDust(TheModel, flag)) {
        const double lambda = arriving.GetLambda();
        floor = RouletteLevel / (2 * TwoPi * Dust.GetAlbedo(lambda) * PeakNorm[Dust.Bin(lambda)]);
    }
    const double u = roulette->Draws->Next();  // exp(-E)
    // A grid's cell is no cloud whose surface bounds the depth: there the
    // walk alone decides.
    if (IsGridFlag(flag)) return Peel(arriving, out, roulette, -log(floor * u), floor, nullptr);
    const scatterer& cloud = TheModel.GetCloud(flag);
    double pos[3];
    arriving.GetPosition(pos);
    // Where media add, the walk alone knows the depth (the bounds are 0).
    const double opacity =
        TheModel.SharesVolume(flag) ? 0 : arriving.GetCrossSect() * cloud.Density;
    const DepthBound bound(cloud, pos, opacity, TheModel.GetMaxExp());
    // Most events: exp(-clearance depth) <= floor u, seen without an exp
    // (the margin covers the sum's rounding).
    if (floor * u * ExpTaylor6(bound.Clearance()) >= 1 + 1e-12) return 0;
    const double cutoff = -log(floor * u);  // tau* + E
    if (bound.Clearance() >= cutoff) return 0;
    return Peel(arriving, out, roulette, cutoff, floor, &bound);
}

int PeelOff::Peel(const Photon& arriving, PeelContribution* out, PeelRoulette* roulette,
                  double cutoff, double floor, const DepthBound* bound) const
{
    const int flag = arriving.GetFlag();
    const bool dust = MediumIsDust(TheModel, flag);
    const double(*f)[3] = arriving.GetFrame();
    double pos[3], u[3];
    arriving.GetPosition(pos);
    const double I = arriving.GetI(), Q = arriving.GetQ(), U = arriving.GetU(), V = arriving.GetV();
    double lambda = arriving.GetLambda();
    double common = arriving.GetW() * SolidAngle / I;
    // Absorption ends a packet: only the albedo's share scatters. The albedo
    // belongs to the wavelength of arrival, the matrix to the shifted one.
    if (dust) common *= Dust.GetAlbedo(lambda);
    const bool moving = MediumVelocity(TheModel, flag, pos, u);
    if (moving) lambda = ShiftedLambda(lambda, true, u, f[0]);
    const DustRecord* rec = nullptr;
    if (dust) {
        const int b = Dust.Bin(lambda);
        rec = &Dust.Record(b);
        common *= InvNorm11[b];
    } else {
        // The electron matrix's I integrates to 8 pi / 3 over the sphere.
        common *= 3 / (8 * pi);
    }
    const int stillBin = moving ? 0 : WavelengthBin(lambda, TheModel);
    if (stillBin < 0) return 0;

    int n = 0;
    for (int j = 0; j < NumDirections(); ++j) {
        const PeelDirection& dir = Directions[j];
        const double* k = dir.K;
        double seen = lambda;
        int bin = stillBin;
        if (moving) {
            seen = ShiftedLambda(lambda, false, u, k);
            bin = WavelengthBin(seen, TheModel);
            if (bin < 0) continue;
        }
        if (bound && bound->Along(k, InvKz[j], InvKxy[j]) > cutoff) continue;
        if (roulette) ++roulette->Traced;
        const double tau = OpticalDepth(pos, k, seen, flag, arriving.GetCrossSect(), cutoff);
        if (tau > cutoff) continue;  // opaque, or left out by the roulette
        double att = exp(-tau);
        if (att < floor) att = floor;
        if (att == 0) continue;
        // The scattering plane: the turn psi about the incoming direction
        // that brings frame row 1 into the plane of the old direction and k,
        // as the transport turns it before its matrix.
        const double c = Dot(f[0], k), a = Dot(f[1], k), b = Dot(f[2], k);
        const double s2 = a * a + b * b;
        double c2psi = 1, s2psi = 0, normal[3];
        if (s2 > 0) {
            c2psi = (a * a - b * b) / s2;
            s2psi = 2 * a * b / s2;
            Cross(f[0], k, normal);  // sin(Theta) times the plane's normal, the new row 2
        } else {
            Equal(normal, f[2]);  // straight on or back: any plane, take psi = 0
        }
        const double q1 = Q * c2psi - U * s2psi, u1 = Q * s2psi + U * c2psi;
        double i2, q2, u2, v2;
        if (rec) {
            double s11, s12, s33, s34;
            DustMatrix(*rec, acos(c > 1 ? 1 : c < -1 ? -1 : c), s11, s12, s33, s34);
            i2 = s11 * I + s12 * q1;
            q2 = s12 * I + s11 * q1;
            u2 = s33 * u1 + s34 * V;
            v2 = s33 * V - s34 * u1;
        } else {
            const double plus = (c * c + 1) * 0.5, minus = (c * c - 1) * 0.5;
            i2 = plus * I + minus * q1;
            q2 = minus * I + plus * q1;
            u2 = c * u1;
            v2 = c * V;
        }
        if (i2 == 0) continue;
        if (roulette) ++roulette->Kept;
        // From the scattering plane's frame to the observer's: the turn about
        // k that brings row 2 (the normal) onto the observer's Row2.
        const double cn = Dot(normal, dir.Row2), sm = Dot(normal, dir.Row1);
        const double r2 = cn * cn + sm * sm;
        const double c2a = (cn * cn - sm * sm) / r2, s2a = 2 * cn * sm / r2;
        const double w = common * att * dir.Share;
        PeelContribution& o = out[n++];
        o.Direction = j;
        o.Bin = bin;
        o.Lambda = seen;
        o.S[0] = w * i2;
        o.S[1] = w * (q2 * c2a - u2 * s2a);
        o.S[2] = w * (q2 * s2a + u2 * c2a);
        o.S[3] = w * v2;
        if (dir.Mirror) {
            o.S[2] = -o.S[2];
            o.S[3] = -o.S[3];
        }
    }
    return n;
}

// ---------------------------------------------------------------- tally

PeelTally::PeelTally(const Model& model, const PeelOff& peel)
    : PeelTally(model, peel, nullptr, nullptr)
{
}

PeelTally::PeelTally(const Model& model, const PeelOff& peel, double* total, double* direct)
    : ThePeel(peel),
      PhiBins(model.ScreenNumPhi()),
      Res(model.res()),
      Count(static_cast<size_t>(model.ScreenNumTheta()) * PhiBins * 4 * Res),
      TotalSums(total),
      DirectSums(direct),
      Scratch(peel.NumDirections())
{
    if (!total) {
        Own.assign(2 * Count, 0.0);
        TotalSums = Own.data();
        DirectSums = Own.data() + Count;
    }
    for (int j = 0; j < peel.NumDirections(); ++j)
        CellOf.push_back(Offset(peel.Direction(j).ThetaBin, peel.Direction(j).PhiBin));
}

void PeelTally::Clear()
{
    std::fill(TotalSums, TotalSums + Count, 0.0);
    std::fill(DirectSums, DirectSums + Count, 0.0);
}

void PeelTally::Add(double* sums, int n) const
{
    for (int i = 0; i < n; ++i) {
        const PeelContribution& c = Scratch[i];
        double* s = sums + CellOf[c.Direction] + c.Bin;
        for (int q = 0; q < 4; ++q) s[q * Res] += c.S[q];
    }
}

void PeelTally::Emission(const Photon& emitted)
{
    const int n = ThePeel.Emission(emitted, Scratch.data());
    Add(TotalSums, n);
    Add(DirectSums, n);
    if (Listener) Listener->Peeled(emitted, true, Scratch.data(), n);
}

void PeelTally::Scattering(const Photon& arriving)
{
    const int n = ThePeel.Scattering(arriving, Scratch.data(), &Roulette);
    if (n == 0) return;  // as most deep scatterings under the roulette
    Add(TotalSums, n);
    if (Listener) Listener->Peeled(arriving, false, Scratch.data(), n);
}

// ---------------------------------------------------------------- roulette draws

RouletteStream::RouletteStream(uint64_t seed, uint64_t stream)
{
    RandomStream key(seed, stream);
    Key = uint64_t(key.Next31()) << 33 ^ uint64_t(key.Next31()) << 2 ^ key.Next31();
}

double RouletteStream::Next()
{
    // The SplitMix64 output function of the counter: every bit of the key
    // and the counter reaches every bit of the draw.
    uint64_t z = Key + ++Count * 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) * 0x1p-53;
}
