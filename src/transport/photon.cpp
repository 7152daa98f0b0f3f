#include "transport/photon.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/numconst.h"
#include "base/random.h"
#include "geometry/shapes.h"
#include "numerics/specmath.h"
#include "optics/mie.h"
#include "transport/gridflight.h"
#include "transport/media.h"

// ---------------------------------------------------------------- state

void Photon::GetPosition(double* p) const { Equal(p, Position); }
void Photon::SetPosition(const double* p) { Equal(Position, p); }
double Photon::GetDistance() const { return sqrt(SProd(Position, Position)); }

void Photon::SetPhotonData(const double* position, const double (*frame)[3], double i, double q,
                           double u, double v, double w, double lambda)
{
    Equal(Position, position);
    for (int k = 0; k < 3; ++k) Equal(Frame[k], frame[k]);
    I = i;
    Q = q;
    U = u;
    V = v;
    W = w;
    Lambda = lambda;
    IsAbsorbed = false;
}

void Photon::TurnDirection(int axis, double angle) { TurnDirection(axis, sin(angle), cos(angle)); }

void Photon::TurnDirection(int axis, double s, double c)
{
    const double ux = Frame[axis][0], uy = Frame[axis][1], uz = Frame[axis][2];
    const double R[3][3] = {
        {pow(ux, 2) * (1 - c) + c, (1 - c) * ux * uy - uz * s, uy * s + (1 - c) * ux * uz},
        {uz * s + (1 - c) * ux * uy, pow(uy, 2) * (1 - c) + c, (1 - c) * uy * uz - ux * s},
        {(1 - c) * ux * uz - uy * s, ux * s + (1 - c) * uy * uz, pow(uz, 2) * (1 - c) + c},
    };
    // Renormalising every row keeps the triad orthonormal over thousands of turns.
    for (double* row : Frame) {
        double turned[3];
        MatVecMult(R, row, turned);
        Equal(row, turned);
        SMult(row, 1 / sqrt(SProd(row, row)), row);
    }
}

void Photon::TurnPolarPlane(double psi)
{
    const double c2 = cos(psi + psi), s2 = sin(psi + psi);
    const double q = Q * c2 - U * s2;
    const double u = Q * s2 + U * c2;
    Q = q;
    U = u;
    TurnDirection(0, psi);
}

void Photon::AdjustFrame(double phi, double theta)
{
    double n[3];
    // The second form keeps the polar argument below pi; both give the
    // unit vector of increasing polar angle at (phi, theta).
    if (theta <= HalfPi)
        CartCoord(n, phi, theta + HalfPi);
    else
        CartCoord(n, phi + pi, ThreeHalvesPi - theta);
    const double* f = Frame[2];
    double cosA = SProd(n, f);
    if (cosA > 1) cosA = 1;
    if (cosA < -1) cosA = -1;
    const double A = acos(cosA);
    const double m[3] = {n[1] * f[2] - n[2] * f[1], n[2] * f[0] - n[0] * f[2],
                         n[0] * f[1] - n[1] * f[0]};
    TurnPolarPlane(SProd(m, Frame[0]) >= 0 ? -A : A);
}

void Photon::LambdaShift(bool toward, const double* v)
{
    Lambda = ShiftedLambda(Lambda, toward, v, Frame[0]);
}

double ShiftedLambda(double lambda, bool toward, const double* v, const double* dir)
{
    const double b = SProd(v, dir) / vc;
    const double b2 = SProd(v, v) / vc2;
    if (toward) return lambda * (1 + b) / sqrt(1 - b2);
    return lambda * (1 - b) / sqrt(1 - b2);
}

bool Photon::OutflowVelocity(double speed, double* u) const
{
    return ::OutflowVelocity(speed, Position, u);
}

bool MediumVelocity(const Model& model, int flag, const double* position, double* u)
{
    if (!IsGridFlag(flag)) return OutflowVelocity(model.GetCloud(flag).Velocity, position, u);
    const GridCloud& g = model.GetGrids()[GridOfFlag(flag)];
    return g.Grid.HasVelocity() ? GridCellVelocity(g, position, u)
                                : OutflowVelocity(g.Velocity, position, u);
}

bool OutflowVelocity(double speed, const double* position, double* u)
{
    if (speed == 0) return false;
    const double r = sqrt(SProd(position, position));
    if (r == 0) return false;
    SMult(u, speed / r, position);
    return true;
}

// ---------------------------------------------------------------- emission

namespace {

// A ring of mid radius `radius`, half width `halfWidth` and half height
// `halfHeight`, uniform in volume: three draws.
void RingPosition(double* p, double radius, double halfHeight, double halfWidth)
{
    double r = Random();
    const double rho = sqrt(4 * r * radius * halfWidth + pow(radius - halfWidth, 2));
    r = Random();
    const double phi = TwoPi * r;
    p[0] = cos(phi) * rho;
    p[1] = sin(phi) * rho;
    r = Random();
    p[2] = (r + r - 1) * halfHeight;
}

}  // namespace

void Photon::Reset(const Model& model)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) Frame[i][j] = i == j ? 1 : 0;

    double r = Random();
    const double phi0 = (r + r) * pi;
    // Never exactly along the z axis: the frame built from it would degenerate.
    double arg, theta0;
    do {
        arg = 1 - 2 * Random();
        theta0 = acos(arg);
    } while (arg == 1 || arg == -1);
    TurnDirection(2, phi0);
    TurnDirection(1, theta0 - HalfPi);

    const contregion& ctr = model.GetCTR();
    const lineregion& blr = model.GetBLR();
    const lineregion& nlr = model.GetNLR();
    double speed;

    r = Random();
    if (nlr.Share > r) {
        r = Random();
        const double R =
            pow(pow(nlr.Geom1, 3.0) * (1 - r) + pow(nlr.Geom2, 3.0) * r, 0.3333333333333333);
        r = Random();
        const double phi = TwoPi * r;
        r = Random();
        const double theta = acos(1 - (1 - cos(nlr.Geom3)) * r);
        CartCoord(Position, phi, theta);
        r = Random();
        SMult(Position, r < 0.5 ? R : -R, Position);
        Lambda = GetLineLambda(model, 2, Random());
        speed = nlr.Velocity;
    } else if (nlr.Share + blr.Share > r) {
        RingPosition(Position, blr.Geom1, blr.Geom2, blr.Geom3);
        Lambda = GetLineLambda(model, 1, Random());
        speed = blr.Velocity;
    } else {
        if (ctr.Radius == 0) {
            Position[0] = Position[1] = Position[2] = 0;
        } else {
            RingPosition(Position, ctr.Radius, ctr.HalfHeight, ctr.HalfWidth);
        }
        r = Random();
        const double a = ctr.SpectIndex;
        if (a != 0) {
            const double A = pow(model.LambdaMin(), a), B = pow(model.LambdaMax(), a);
            Lambda = pow((B - A) * r + A, 1 / a);
        } else {
            Lambda = pow(model.LambdaMax() / model.LambdaMin(), r) * model.LambdaMin();
        }
        speed = ctr.Velocity;
    }
    EmitLambda = Lambda;
    EmitSpeed = speed;
    double v[3];
    if (OutflowVelocity(speed, v)) LambdaShift(false, v);

    I = 1;
    V = 0;
    Q = 0;
    U = 0;
    W = 1;
    ScattFlag = NoCloud;
    ScattNum = 0;
    CrossSect = TCS;
    IsAbsorbed = false;
    PathLength = 0;
}

double Photon::GetLineLambda(const Model& model, int which, double r) const
{
    const lineregion& line = which == 1 ? model.GetBLR() : model.GetNLR();
    const double c = line.LineCentre, w = line.LineHalfWidth;
    double lo = model.LambdaMin(), hi = model.LambdaMax();
    do {
        const double mid = (lo + hi) / 2.0;
        // Wavelengths so large (or infinite) that no double lies between lo
        // and hi: the bracket can no longer shrink, and mid is the answer
        // the loop would give if it ever stopped.
        if (mid == lo || mid == hi) break;
        const double f = atang(mid - c, w) * (c / w) + 0.5 * log(pow(w, 2) + pow(mid - c, 2))
                         - line.NormBase - line.NormRange * r;
        if (f < 0)
            lo = mid;
        else
            hi = mid;
    } while (hi - lo > LinePrecision);

    // The bracket always starts at the same range, so its midpoints form a
    // fixed grid of at most LinePrecision: a few Newton steps on G take the
    // wavelength off that grid, which would otherwise stripe fine spectra.
    double x = (lo + hi) / 2.0;
    for (int step = 0; step < 3; ++step) {
        const double f = atang(x - c, w) * (c / w) + 0.5 * log(pow(w, 2) + pow(x - c, 2))
                         - line.NormBase - line.NormRange * r;
        const double d = x / (pow(w, 2) + pow(x - c, 2));  // G' = the profile
        if (!(d > 0)) break;
        const double xn = x - f / d;
        if (!(xn >= lo && xn <= hi)) break;
        x = xn;
    }
    return x;
}

// ---------------------------------------------------------------- propagation

bool Photon::InsideCloud(const scatterer& cloud) const { return ::InsideCloud(cloud, Position); }

void Photon::FindNextBorder(const scatterer& cloud, double& bound, const double* point,
                            const double* dir)
{
    BorderAhead(cloud, bound, point, dir);
}

bool Photon::ShiftToNextScatt(const Model& model, const Mie& dust)
{
    // With grids every flight walks all the media at once (Proceed): here
    // only whether any lies ahead.
    if (!model.GetGrids().empty()) return MediaAhead(model, Position, Frame[0]);
    const CloudSearch& search = model.GetCloudSearch();
    // The flight goes on along the line of the last search wherever the
    // packet crossed a cloud without scattering.
    thread_local CloudSearch::Memo memo;
    double d;
    int k = search.Holding(
        Position, [&](int i) { return InsideCloud(model.GetCloud(i)); }, Frame[0], &memo);
    if (k >= 0) {
        d = -model.GetGap();
    } else {
        d = model.GetMaxExp();
        k = search.NearestBorder(
            Position, Frame[0], d,
            [&](int i, double& bound) {
                FindNextBorder(model.GetCloud(i), bound, Position, Frame[0]);
            },
            // Among a million clumps the record of the one met is far in
            // memory: on its way while the search walks on.
            [&](int i) { __builtin_prefetch(&model.GetCloud(i)); }, &memo);
        if (k < 0) {
            ScattFlag = NoCloud;
            return false;
        }
    }
    ScattFlag = k;

    CrossSect = model.GetCloud(ScattFlag).Dust ? dust.GetCext(Lambda) * CmPerParsec : TCS;
    double step[3];
    SMult(step, model.GetGap() + d, Frame[0]);
    VecSum(Position, Position, step);
    PathLength += model.GetGap() + d;
    return true;
}

bool Photon::Proceed(const Model& model, const Mie& dust)
{
    if (!model.GetGrids().empty()) {
        double r;
        do r = Random();
        while (r == 0);
        const MediaCross cross = CrossSectionsAt(model, dust, Lambda);
        double flown;
        const bool hit =
            FlyThroughMedia(model, cross, Position, Frame[0], -log(r), Position, flown, ScattFlag);
        PathLength += flown;
        if (hit) CrossSect = MediumIsDust(model, ScattFlag) ? cross.Dust : cross.Electron;
        return hit;
    }
    if (model.SharesVolume(ScattFlag)) return WalkMedia(model, dust);
    return Proceed(model);
}

bool Photon::WalkMedia(const Model& model, const Mie& dust)
{
    double r;
    do r = Random();
    while (r == 0);
    double tau = -log(r);
    // The cross-sections at the wavelength of this flight: a scattering in
    // a moving cloud has shifted it since the packet came in.
    const MediaCross cross = CrossSectionsAt(model, dust, Lambda);
    MediaWalk walk(model, cross, Position, Frame[0]);
    // The walk moves along the direction of flight: the path grows by the
    // step from here, whichever way the walk ends.
    const double from[3] = {Position[0], Position[1], Position[2]};
    auto flown = [&] {
        PathLength += (Position[0] - from[0]) * Frame[0][0] + (Position[1] - from[1]) * Frame[0][1]
                      + (Position[2] - from[2]) * Frame[0][2];
    };
    while (walk.Next()) {
        const MediaAt& at = walk.Media();
        const double depth = at.Opacity * walk.Length();
        if (tau < depth) {
            double step[3];
            SMult(step, tau / at.Opacity, Frame[0]);
            VecSum(Position, walk.Start(), step);
            // The medium that interacts, in proportion to its share: a draw
            // only where more than one is there.
            ScattFlag = at.Contributing > 1
                            ? InteractingCloud(model, walk.Middle(), cross, at.Opacity, Random())
                            : at.Sole;
            CrossSect = model.GetCloud(ScattFlag).Dust ? cross.Dust : cross.Electron;
            flown();
            return true;
        }
        tau -= depth;
        walk.Advance();
    }
    // Out of every cloud: across the empty stretch to the next border, as
    // the search from outside would fly, so that a packet always moves on.
    walk.Advance();
    Equal(Position, walk.Start());
    flown();
    return false;
}

bool Photon::Proceed(const Model& model)
{
    double start[3];
    Equal(start, Position);
    const scatterer& cloud = model.GetCloud(ScattFlag);
    double r;
    do r = Random();
    while (r == 0);
    const double L = (-log(r)) / (CrossSect * cloud.Density);
    // Most flights in a thick cloud are far shorter than the way out: no
    // border search for those.
    const bool clear = L < InteriorClearance(cloud, start);
    double step[3];
    SMult(step, L, Frame[0]);
    VecSum(Position, Position, step);
    const double flown = PathLength;
    PathLength += L;
    if (clear) return true;
    const bool endInside = InsideCloud(cloud);
    // A sphere is convex: an end point inside means the whole flight was.
    if (endInside && ShapeCodeOf(cloud) == SphereShape) return true;

    // A torus, shell or double cone can be left and entered again on the way
    // (its hole, the gap between the cones); the free path was drawn with the
    // cloud's density, so such a flight must end at the first border.
    double d = L;
    FindNextBorder(cloud, d, start, Frame[0]);
    if (endInside && !(d < L)) return true;

    // Left the cloud first: stop just beyond its border and drop the rest of
    // the optical depth.
    Equal(Position, start);
    SMult(step, model.GetGap() + d, Frame[0]);
    VecSum(Position, Position, step);
    PathLength = flown + (model.GetGap() + d);
    return false;
}

// ---------------------------------------------------------------- sampling
// The phase-function bisections always start from the same bracket and only
// the comparisons depend on r, so every midpoint they can visit, and the
// part of each comparison that does not involve r, is known in advance. The
// trees below hold those values, computed with the very expressions of the
// bisection, so a walk down a tree gives the bisection's result bit for bit
// without its sines and cosines.

namespace {

struct BisectionTree {
    static constexpr int Size = 2048;  // heap order: node n has children 2n (f >= 0) and 2n + 1
    double Mid[Size];
    double Value[Size];  // the r-independent part of f at Mid (meaning depends on the tree)
    bool Leaf[Size];
    double Result[Size];          // at a leaf: (hi + lo) / 2.0
    double Cos[Size], Sin[Size];  // at a leaf: of Result

    template <typename F>
    BisectionTree(double lo, double hi, F value)
    {
        for (int n = 0; n < Size; ++n) Leaf[n] = false;
        Build(1, lo, hi, value);
    }

    template <typename F>
    void Build(int n, double lo, double hi, F value)
    {
        const double mid = (hi + lo) / 2.0;
        Mid[n] = mid;
        Value[n] = value(mid);
        Child(2 * n, lo, mid, value);  // f >= 0: hi = mid
        Child(2 * n + 1, mid, hi, value);
    }

    template <typename F>
    void Child(int n, double lo, double hi, F value)
    {
        if (hi - lo > PFPrecision * Degree) {
            Build(n, lo, hi, value);
        } else {
            Leaf[n] = true;
            Result[n] = (hi + lo) / 2.0;
            Cos[n] = cos(Result[n]);
            Sin[n] = sin(Result[n]);
        }
    }
};

// f = Value - r, Value = (sin(mid)^2 - 4) cos(mid) / 8 + 1/2.
const BisectionTree& ThetaTree()
{
    static const BisectionTree tree(
        0, pi, [](double mid) { return (pow(sin(mid), 2) - 4.0) * cos(mid) * 0.125 + 0.5; });
    return tree;
}

// f = (Mid - Value X / 2) k - r, Value = sin(2 mid).
const BisectionTree& PhiTree()
{
    static const BisectionTree tree(0, TwoPi, [](double mid) { return sin(mid + mid); });
    return tree;
}

// The leaf of the electron scattering angle for r.
int ElecThetaLeaf(double r)
{
    const BisectionTree& t = ThetaTree();
    int n = 1;
    do n = t.Value[n] - r >= 0 ? 2 * n : 2 * n + 1;
    while (!t.Leaf[n]);
    return n;
}

// The azimuth for r at the factor X of the azimuth density.
double AzimuthFor(double r, double X)
{
    const BisectionTree& t = PhiTree();
    const double k = InvTwoPi;
    int n = 1;
    do n = (t.Mid[n] - t.Value[n] * X / 2.0) * k - r >= 0 ? 2 * n : 2 * n + 1;
    while (!t.Leaf[n]);
    return t.Result[n];
}

// Saturates rather than overflows: in an optically very thick cloud one
// packet may scatter more than 2^31 times.
void CountScattering(int& count)
{
    if (count < INT_MAX) ++count;
}

}  // namespace

// ---------------------------------------------------------------- electrons

void Photon::ElectronScattering(const Model& model)
{
    double u[3];
    const bool moving = MediumVelocity(model, ScattFlag, Position, u);
    if (moving) LambdaShift(true, u);
    // The same draws and arithmetic as GetElecScattTheta, GetElecScattPhi
    // and ElectTurnTheta, with the angle's sine and cosine from the tree.
    const BisectionTree& tree = ThetaTree();
    const int leaf = ElecThetaLeaf(Random());
    const double c = tree.Cos[leaf];
    const double p = sqrt(Q * Q + U * U) / I;
    const double c2 = pow(c, 2);
    const double phi = AzimuthFor(Random(), (1 - c2) / (c2 + 1) * p);
    TurnPolarPlane((pi - (atang(U, Q) * 0.5)) + phi);
    ElectronMatrix(c);
    TurnDirection(2, tree.Sin[leaf], c);
    if (moving) LambdaShift(false, u);
    CountScattering(ScattNum);
}

double Photon::GetElecScattTheta(double r) { return ThetaTree().Result[ElecThetaLeaf(r)]; }

double Photon::GetElecScattPhi(double r, double p, double theta)
{
    const double c2 = pow(cos(theta), 2);
    return AzimuthFor(r, (1 - c2) / (c2 + 1) * p);
}

void Photon::ElectTurnTheta(double theta)
{
    ElectronMatrix(cos(theta));
    TurnDirection(2, theta);
}

void Photon::ElectronMatrix(double c)
{
    const double plus = (c * c + 1) * 0.5, minus = (c * c - 1) * 0.5;
    const double i = I * plus + minus * Q;
    const double q = plus * Q + I * minus;
    const double u = U * c;
    const double v = V * c;
    if (i != 0) {
        Q = q / i;
        U = u / i;
        V = v / i;
        I = 1;
    }
}

// ---------------------------------------------------------------- dust

void Photon::DustScattering(const Model& model, const Mie& dust)
{
    // The albedo belongs to the wavelength of arrival, before any shift.
    if (!(dust.GetAlbedo(Lambda) > Random())) {
        IsAbsorbed = true;
        return;
    }
    double u[3];
    const bool moving = MediumVelocity(model, ScattFlag, Position, u);
    if (moving) LambdaShift(true, u);
    const double theta = GetDustScattTheta(Random(), dust);
    const double p = sqrt(Q * Q + U * U) / I;
    const double phi = GetDustScattPhi(Random(), dust, p, theta);
    TurnPolarPlane((pi - (atang(U, Q) * 0.5)) + phi);
    DustTurnTheta(dust, theta);
    if (moving) LambdaShift(false, u);
    CountScattering(ScattNum);
}

double Photon::GetDustScattTheta(double r, const Mie& dust) const
{
    return dust.GetTheta(Lambda, r);
}

double Photon::GetDustScattPhi(double r, const Mie& dust, double p, double theta) const
{
    // The dust matrix has the electron matrix's convention (S12 < 0 at 90 degrees
    // for small grains), so X takes the electrons' sign: -p S12 / S11. With +p a
    // polarised packet would prefer the azimuths of least intensity and, counted
    // at full weight, leave more than fully polarised.
    const double X = -((dust.GetS12(Lambda, theta) / dust.GetS11(Lambda, theta)) * p);
    return AzimuthFor(r, X);
}

void Photon::DustTurnTheta(const Mie& dust, double theta)
{
    double s11, s12, s33, s34;
    dust.GetMueller(Lambda, theta, s11, s12, s33, s34);
    const double i = Q * s12 + I * s11;
    const double q = Q * s11 + I * s12;
    const double u = V * s34 + U * s33;
    const double v = V * s33 - U * s34;
    if (i != 0) {
        Q = q / i;
        U = u / i;
        V = v / i;
        I = 1;
    }
    TurnDirection(2, theta);
}
