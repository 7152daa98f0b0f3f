// Images of the peel-off light: where an event lands on the observer's sky
// against the geometry worked out here independently, the images against the
// peel-off spectra they must add up to, known patterns of whole runs (the
// centro-symmetric shell, edge-on cones, an off-axis blob and its mirror
// image) and the FITS file read back.
#include <gtest/gtest.h>

#include <fitsio.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/numconst.h"
#include "base/random.h"
#include "model/model.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/image.h"
#include "recording/moments.h"
#include "recording/peeloff.h"
#include "run/transport.h"
#include "testutil.h"
#include "transport/photon.h"

namespace {

using namespace photonutil;

const Mie NoDust;

// The observer's sky worked out from the direction alone: north the
// projection of +z, east = k x north (the observer faces -k with north up,
// so east is on the left).
void SkyOf(const double* k, double* east, double* north)
{
    const double z[3] = {0, 0, 1};
    const double kz = Dot(z, k);
    for (int i = 0; i < 3; ++i) north[i] = z[i] - kz * k[i];
    Normalise(north);
    Cross(k, north, east);
}

// The offsets of p on the sky of the cell that peel-off direction d is
// recorded in: a mirrored direction shows p mirrored through the plane from
// the upper direction.
void ExpectedOffsets(const PeelDirection& d, const double* p, double& east, double& north)
{
    double k[3] = {d.K[0], d.K[1], d.K[2]}, q[3] = {p[0], p[1], p[2]};
    if (d.Mirror) {
        k[2] = -k[2];
        q[2] = -q[2];
    }
    double e[3], n[3];
    SkyOf(k, e, n);
    east = Dot(q, e);
    north = Dot(q, n);
}

// A run in `batches` chunks, each with its own random stream as in a
// threaded run: the images, the peel-off spectra summed
// over the run per cell (cell * 4 + quantity) * res + bin, and whatever
// `perBatch` wants of each chunk's image tally.
struct RunOutcome {
    std::unique_ptr<PeelOff> Peel;
    std::unique_ptr<ImageLayout> Layout;
    std::unique_ptr<ImageSet> Set;
    std::vector<double> Spectrum;
    long Packets = 0;
};

RunOutcome RunImages(const Model& model, const ImageOptions& options, long packets, int batches,
                     unsigned seed = 1,
                     const std::function<void(const ImageTally&)>& perBatch = nullptr)
{
    EXPECT_EQ(ImageLayout::Check(model, options), "");
    RunOutcome r;
    r.Peel.reset(new PeelOff(model, NoDust));
    r.Layout.reset(new ImageLayout(model, *r.Peel, options));
    r.Set.reset(new ImageSet(*r.Layout, seed));
    r.Packets = packets;
    const int nt = model.ScreenNumTheta(), np = model.ScreenNumPhi(), res = model.res();
    r.Spectrum.assign(static_cast<size_t>(nt) * np * 4 * res, 0.0);
    ImageTally tally(*r.Layout);
    PeelTally peeled(model, *r.Peel);
    peeled.Listen(&tally);
    Photon photon;
    for (int b = 0; b < batches; ++b) {
        RandomStream stream(seed, static_cast<uint64_t>(b));
        UseStream use(stream);
        // The last chunk is the longer one: unequal chunks, as a run's last.
        const long n = packets / batches + (b == batches - 1 ? packets % batches : 0);
        tally.Clear();
        peeled.Clear();
        for (long i = 0; i < n; ++i) FlyPhoton(photon, model, NoDust, &peeled);
        r.Set->Add(tally, n);
        if (perBatch) perBatch(tally);
        for (int t = 0; t < nt; ++t)
            for (int p = 0; p < np; ++p)
                for (int i = 0; i < 4 * res; ++i)
                    r.Spectrum[(t * np + p) * 4 * res + i] += peeled.Total(t, p)[i];
    }
    return r;
}

// A ratio of two sums over batches with its standard error from the
// residuals num_b - R den_b, which keep the correlation of the two.
struct Ratio {
    std::vector<double> Num, Den;
    void Add(double num, double den)
    {
        Num.push_back(num);
        Den.push_back(den);
    }
    double Value() const { return Sum(Num) / Sum(Den); }
    double Error() const
    {
        const double r = Value();
        double ss = 0;
        for (size_t b = 0; b < Num.size(); ++b) ss += pow(Num[b] - r * Den[b], 2);
        const double k = static_cast<double>(Num.size());
        return sqrt(ss * k / (k - 1)) / Sum(Den);
    }
    static double Sum(const std::vector<double>& v)
    {
        double s = 0;
        for (double x : v) s += x;
        return s;
    }
};

// The linear polarisation of Stokes sums (result-file frame) relative to
// position angle pa (IAU, from north through east): tangential (> 0 when
// perpendicular to pa) and cross component.
void Relative(const double* s, double pa, double& tangential, double& cross)
{
    const double q = IauSign(1) * s[1], u = IauSign(2) * s[2];
    tangential = -(q * cos(2 * pa) + u * sin(2 * pa));
    cross = -q * sin(2 * pa) + u * cos(2 * pa);
}

}  // namespace

// Every direction's sky axes against the geometry, with and without plane
// symmetry (the mirrored directions included), and one case by hand: from
// -x (polar angle 90, azimuth 180) +y lies to the east and +z to the north.
TEST(ImageLayout, SkyFollowsTheProjectedAxisWithEastToTheLeft)
{
    for (const char* sym : {"no", "yes"}) {
        SCOPED_TRACE(sym);
        const Model model = BuildModel(
            std::string("ThetaViewAng 5\nPhiViewAng 3\nSpectRes 1\nContSource 0 0 0 1 0\n"
                        "PlaneSym ")
            + sym);
        const PeelOff peel(model, NoDust);
        ImageOptions options;
        options.pixels = 8;
        options.fov = 4;
        const ImageLayout layout(model, peel, options);
        const double points[][3] = {{0, 0.5, 0.3}, {1.2, -0.4, 0.9}, {-0.3, -1.1, -1.5}};
        for (int j = 0; j < peel.NumDirections(); ++j) {
            const PeelDirection& d = peel.Direction(j);
            EXPECT_EQ(layout.CellOf(j), d.ThetaBin * 3 + d.PhiBin);
            for (const double* p : points) {
                double east, north, e, n;
                layout.SkyOffsets(j, p, east, north);
                ExpectedOffsets(d, p, e, n);
                EXPECT_NEAR(east, e, 1e-12) << j;
                EXPECT_NEAR(north, n, 1e-12) << j;
            }
        }
        if (sym[0] == 'n') {
            const int side = 2 * 3 + 1;  // bins (2, 1): cos 0, azimuth 180
            ASSERT_NEAR(peel.Direction(side).K[0], -1, 1e-12);
            const double p[3] = {0, 0.5, 0.3};
            double east, north;
            layout.SkyOffsets(side, p, east, north);
            EXPECT_NEAR(east, 0.5, 1e-12);
            EXPECT_NEAR(north, 0.3, 1e-12);
        }
    }
}

// Columns from the east edge, rows from the south edge; a field of 2 pc
// in pixels of 0.5 pc. (Cases near the edges stay 1e-9 pc away from them:
// the frame's rows are unit vectors only to rounding.)
TEST(ImageLayout, PixelsCountFromTheSouthEastCorner)
{
    const Model model =
        BuildModel("ThetaViewAng 5\nPhiViewAng 1\nSpectRes 1\nContSource 0 0 0 1 0\nPlaneSym no");
    const PeelOff peel(model, NoDust);
    ImageOptions options;
    options.pixels = 4;
    options.fov = 2;
    const ImageLayout layout(model, peel, options);
    const int side = 2;  // seen from -x: east is +y, north +z
    ASSERT_NEAR(peel.Direction(side).K[0], -1, 1e-12);
    const double in = 1 - 1e-9, out = 1 + 1e-9;
    struct Case {
        const char* why;
        double east, north;
        int pixel;
    } cases[] = {
        {"east of the centre, above it", 0.6, 0.3, 2 * 4 + 0},
        {"just west of the centre, below", -0.1, -0.2, 1 * 4 + 2},
        {"inside the south-east corner", in, -in, 0},
        {"inside the north-west corner", -in, in, 15},
        {"beyond the east edge", out, 0.1, -1},
        {"beyond the west edge", -out, 0.1, -1},
        {"beyond the south edge", 0.1, -out, -1},
        {"beyond the north edge", 0.1, out, -1},
        {"far outside", 5, 5, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const double p[3] = {7.0, c.east,
                             c.north};  // the depth along the line of sight is no matter
        EXPECT_EQ(layout.PixelOf(side, p), c.pixel);
    }
}

TEST(ImageLayout, FieldOfViewAndOptionChecks)
{
    const Model clouds = BuildModel(
        "SpectRes 10\nLambdaMin 1000\nLambdaMax 2000\n"
        "Sphere 3 4 0 1 electrons 1 0\nTorus 2 0.5 0.5 electrons 1 0");
    const Model none = BuildModel("SpectRes 10\nLambdaMin 1000\nLambdaMax 2000");
    ImageOptions options;
    options.pixels = 5;
    EXPECT_DOUBLE_EQ(ImageLayout::FieldOfView(clouds, options), 12);  // 2 (5 + 1)
    EXPECT_DOUBLE_EQ(ImageLayout::FieldOfView(none, options), 1);
    options.fov = 3.5;
    EXPECT_DOUBLE_EQ(ImageLayout::FieldOfView(clouds, options), 3.5);

    struct Case {
        const char* why;
        int pixels;
        double fov;
        std::vector<double> edges;
        bool accepted;
    } cases[] = {
        {"whole range only", 5, 0, {}, true},
        {"two bands", 5, 0, {1000, 1500, 2000}, true},
        {"a band holding one bin centre", 5, 0, {1040, 1060}, true},
        {"no pixels", 0, 0, {}, false},
        {"too many pixels", ImagePixelsMax + 1, 0, {}, false},
        {"negative field", 5, -1, {}, false},
        {"field not a number", 5, NAN, {}, false},
        {"one edge", 5, 0, {1500}, false},
        {"edges decreasing", 5, 0, {1500, 1200}, false},
        {"band between two bin centres", 5, 0, {1051, 1149}, false},
        {"band outside the range", 5, 0, {3000, 4000}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        options.pixels = c.pixels;
        options.fov = c.fov;
        options.bandEdges = c.edges;
        EXPECT_EQ(ImageLayout::Check(clouds, options).empty(), c.accepted)
            << ImageLayout::Check(clouds, options);
    }
}

// Without clouds every contribution is an emission at the origin: all of
// it lands in the centre pixel, and each plane holds exactly the peel-off
// spectrum summed over its bins. Every packet gives the same to the whole
// range, so its batches have no spread, even with a last chunk of another
// size.
TEST(ImageRuns, WithoutCloudsAllLightIsInTheCentrePixel)
{
    for (const char* sym : {"no", "yes"}) {
        SCOPED_TRACE(sym);
        const Model model = BuildModel(std::string("ThetaViewAng 3\nPhiViewAng 2\nSpectRes 10\n"
                                                   "LambdaMin 1000\nLambdaMax 2000\n"
                                                   "ContSource 0 0 0 1 0\nPlaneSym ")
                                       + sym);
        ImageOptions options;
        options.pixels = 5;
        options.bandEdges = {1000, 1300, 1700};  // bins 0-2 and 3-6
        const RunOutcome r = RunImages(model, options, 10007, 7);
        const ImageLayout& L = *r.Layout;
        ASSERT_EQ(L.Planes(), 3);
        EXPECT_DOUBLE_EQ(L.PlaneLow(2), 1300);
        EXPECT_DOUBLE_EQ(L.PlaneHigh(2), 1700);
        const int first[] = {0, 0, 3}, last[] = {9, 2, 6};
        for (int cell = 0; cell < 6; ++cell)
            for (int plane = 0; plane < 3; ++plane) {
                double expected = 0;
                for (int i = first[plane]; i <= last[plane]; ++i)
                    expected += r.Spectrum[cell * 4 * 10 + i];
                ASSERT_GT(expected, 0);
                for (int pixel = 0; pixel < 25; ++pixel) {
                    const size_t at = L.Offset(cell, plane, pixel);
                    EXPECT_NEAR(r.Set->Sum(at), pixel == 12 ? expected : 0, 1e-12 * expected);
                    if (plane == 0) {
                        EXPECT_LE(r.Set->Error(at), 1e-9 * expected);
                    }
                    for (int q = 1; q < 4; ++q) EXPECT_EQ(r.Set->Sum(at + q), 0);
                }
            }
    }
}

// With clouds the pixels and the outside sums add up to the peel-off
// spectrum in every cell and Stokes parameter (a small field leaves part of
// the light outside it).
TEST(ImageRuns, PixelsAndOutsideAddUpToThePeelOffSpectrum)
{
    const Model model = BuildModel(
        "ThetaViewAng 4\nPhiViewAng 3\nSpectRes 4\nLambdaMin 1000\nLambdaMax 2000\n"
        "ContSource 0 0 0 1 0\nPlaneSym yes\nSphere 0 0.5 0.3 0.2 electrons 200000 0\n"
        "Double-cone 0.5 1.5 40 electrons 100000 0");
    ImageOptions options;
    options.pixels = 9;
    options.fov = 1.6;
    options.bandEdges = {1000, 1500};
    const RunOutcome r = RunImages(model, options, 20000, 4);
    const ImageLayout& L = *r.Layout;
    for (int cell = 0; cell < 12; ++cell)
        for (int plane = 0; plane < 2; ++plane)
            for (int q = 0; q < 4; ++q) {
                double spectrum = 0, scale = 0,
                       image = r.Set->OutsideSum(L.OutsideOffset(cell, plane) + q);
                for (int i = 0; i < (plane == 0 ? 4 : 2); ++i) {
                    spectrum += r.Spectrum[(cell * 4 + q) * 4 + i];
                    scale += r.Spectrum[(cell * 4) * 4 + i];
                }
                for (int pixel = 0; pixel < 81; ++pixel)
                    image += r.Set->Sum(L.Offset(cell, plane, pixel) + q);
                EXPECT_NEAR(image, spectrum, 1e-12 * scale) << cell << ' ' << plane << ' ' << q;
                if (q == 0) {
                    EXPECT_GT(r.Set->OutsideSum(L.OutsideOffset(cell, plane)), 0);
                }
            }
}

namespace {

// The sky offsets of the centre of pixel `pixel`.
void PixelCentre(const ImageLayout& L, int pixel, double& east, double& north)
{
    const double d = L.PixelSize(), half = L.FieldOfView() / 2;
    east = half - (pixel % L.Pixels() + 0.5) * d;
    north = -half + (pixel / L.Pixels() + 0.5) * d;
}

}  // namespace

// A thin electron shell around a point source: seen from any direction the
// polarisation is perpendicular to the radius on the sky, its degree
// rising towards the limb as single scattering predicts (the prediction
// integrated over each ring of pixels and along the line of sight), and the
// whole image is unpolarised.
TEST(ImageRuns, ThinShellIsCentroSymmetric)
{
    const double r1 = 0.95, r2 = 1;
    // Radial depth 0.005: second scatterings and the attenuation change the
    // degree by less than 0.01.
    const Model model = BuildModel(
        "ThetaViewAng 3\nPhiViewAng 2\nSpectRes 1\nContSource 0 0 0 1 0\nPlaneSym no\n"
        "Double-cone 0.95 1 90 electrons 48700 0");
    ImageOptions options;
    options.pixels = 21;
    const int rings = 5, cells = 6, centre = 10 * 21 + 10;
    const long packets = 1000000;
    std::vector<Ratio> degree(cells * rings), cross(cells * rings), q(cells), u(cells);
    auto ringOf = [&](const ImageLayout& L, int pixel) {
        double e, n;
        PixelCentre(L, pixel, e, n);
        const int g = static_cast<int>(sqrt(e * e + n * n) / (r2 / rings));
        return pixel == centre || g >= rings ? -1 : g;
    };
    const RunOutcome r = RunImages(model, options, packets, 40, 1, [&](const ImageTally& t) {
        const ImageLayout& L = t.Layout();
        for (int c = 0; c < cells; ++c) {
            std::vector<double> it(rings), pt(rings), px(rings);
            double I = 0, Q = 0, U = 0;
            for (int pixel = 0; pixel < 21 * 21; ++pixel) {
                const double* s = &t.Sums()[L.Offset(c, 0, pixel)];
                I += s[0];
                Q += s[1];
                U += s[2];
                const int g = ringOf(L, pixel);
                if (g < 0) continue;
                double e, n, tangential, x;
                PixelCentre(L, pixel, e, n);
                Relative(s, atan2(e, n), tangential, x);
                it[g] += s[0];
                pt[g] += tangential;
                px[g] += x;
            }
            for (int g = 0; g < rings; ++g) {
                degree[c * rings + g].Add(pt[g], it[g]);
                cross[c * rings + g].Add(px[g], it[g]);
            }
            q[c].Add(Q, I);
            u[c].Add(U, I);
        }
    });
    // Single scattering: per unit volume I ~ (1 + cos^2) / r^2 and the
    // polarised part ~ sin^2 / r^2, perpendicular to the scatterer's own
    // radius on the sky, which is turned against the pixel centre's.
    const ImageLayout& L = *r.Layout;
    const double d = L.PixelSize();
    std::vector<double> predI(rings), predP(rings);
    const int sub = 8, steps = 400;
    for (int pixel = 0; pixel < 21 * 21; ++pixel) {
        const int g = ringOf(L, pixel);
        if (g < 0) continue;
        double ec, nc;
        PixelCentre(L, pixel, ec, nc);
        const double pa = atan2(ec, nc);
        for (int a = 0; a < sub; ++a)
            for (int b = 0; b < sub; ++b) {
                const double e = ec + ((a + 0.5) / sub - 0.5) * d;
                const double n = nc + ((b + 0.5) / sub - 0.5) * d;
                const double b2 = e * e + n * n, turn = cos(2 * (atan2(e, n) - pa));
                for (int k = 0; k < steps; ++k) {
                    const double z = -r2 + (k + 0.5) * 2 * r2 / steps, rr = b2 + z * z;
                    if (rr < r1 * r1 || rr > r2 * r2) continue;
                    predI[g] += (1 + z * z / rr) / rr;
                    predP[g] += b2 / rr / rr * turn;
                }
            }
    }
    for (int c = 0; c < cells; ++c) {
        SCOPED_TRACE(c);
        for (int g = 0; g < rings; ++g) {
            SCOPED_TRACE(g);
            const Ratio& p = degree[c * rings + g];
            EXPECT_NEAR(p.Value(), predP[g] / predI[g], 5 * p.Error() + 0.01);
            EXPECT_NEAR(cross[c * rings + g].Value(), 0, 5 * cross[c * rings + g].Error());
        }
        EXPECT_GT(degree[c * rings + rings - 1].Value(), 0.5);  // near 1 at the limb
        EXPECT_NEAR(q[c].Value(), 0, 5 * q[c].Error());
        EXPECT_NEAR(u[c].Value(), 0, 5 * u[c].Error());
    }
}

// Thin polar electron cones seen edge-on (from -x): all singly scattered
// light lies within the cones' wedge around the projected axis, and it is
// polarised perpendicular to the axis, by the amount single scattering
// gives (the quadrature over the cones' directions of the Thomson Stokes
// vector), the same in both lobes, with no U.
TEST(ImageRuns, EdgeOnConesLieAlongTheAxisPolarisedAcrossIt)
{
    const Model model = BuildModel(
        "ThetaViewAng 5\nPhiViewAng 1\nSpectRes 1\nContSource 0 0 0 1 0\nPlaneSym no\n"
        "Double-cone 1 10 30 electrons 1000 0");  // radial depth 0.018
    ImageOptions options;
    options.pixels = 21;
    const int side = 2, centre = 10 * 21 + 10;
    const double slope = tan(30 * Degree);
    Ratio wedge, q[2], u[2];
    const RunOutcome r = RunImages(model, options, 400000, 40, 1, [&](const ImageTally& t) {
        const ImageLayout& L = t.Layout();
        const double reach = L.PixelSize() * sqrt(0.5);  // the pixel's half diagonal
        double all = 0, inside = 0, lobe[2][3] = {};
        for (int pixel = 0; pixel < 21 * 21; ++pixel) {
            if (pixel == centre) continue;  // the direct light
            const double* s = &t.Sums()[L.Offset(side, 0, pixel)];
            double e, n;
            PixelCentre(L, pixel, e, n);
            all += s[0];
            if (fabs(e) <= fabs(n) * slope + reach * (1 + slope)) inside += s[0];
            for (int k = 0; k < 3; ++k) lobe[n > 0][k] += IauSign(k) * s[k];
        }
        wedge.Add(inside, all);
        for (int l = 0; l < 2; ++l) {
            q[l].Add(lobe[l][1], lobe[l][0]);
            u[l].Add(lobe[l][2], lobe[l][0]);
        }
    });
    ASSERT_NEAR(r.Peel->Direction(side).K[0], -1, 1e-12);
    // Second scatterings (a few times the radial depth of the light) may
    // land anywhere.
    EXPECT_GT(wedge.Value(), 1 - 3 * 0.018);
    // From -x, north along +z and east along +y: Q_IAU ~ E_north^2 - E_east^2.
    const double k[3] = {-1, 0, 0}, north[3] = {0, 0, 1}, east[3] = {0, 1, 0};
    double I = 0, Q = 0;
    const int steps = 400;
    const double c0 = cos(30 * Degree);
    for (int a = 0; a < steps; ++a)
        for (int b = 0; b < steps; ++b) {
            const double cz = c0 + (1 - c0) * (a + 0.5) / steps, sz = sqrt(1 - cz * cz);
            const double ph = TwoPi * (b + 0.5) / steps;
            const double d[3] = {sz * cos(ph), sz * sin(ph), cz};
            double x[3];
            Cross(d, k, x);  // the electric vector of the polarised part
            const double c = Dot(d, k);
            I += 1 + c * c;
            Q += pow(Dot(x, north), 2) - pow(Dot(x, east), 2);
        }
    ASSERT_LT(Q / I, -0.3);
    for (int l = 0; l < 2; ++l) {
        SCOPED_TRACE(l);
        // Second scatterings lower |Q / I| by about the radial depth.
        EXPECT_NEAR(q[l].Value(), Q / I, 5 * q[l].Error() + 0.02 * fabs(Q / I));
        EXPECT_NEAR(u[l].Value(), 0, 5 * u[l].Error());
    }
}

// An electron blob off the axis pins the image axes and the angle: its
// light lands where the geometry worked out above puts the blob's centre,
// polarised perpendicular to the blob's direction on the sky (a reflection
// through the plane of the line of sight and the blob leaves everything
// but the cross component unchanged, so that one is zero). With plane
// symmetry the cell's image also shows the mirror image of the blob below
// the plane, seen from the cell's upper direction.
TEST(ImageRuns, OffAxisBlobLandsWhereTheGeometrySays)
{
    for (const char* sym : {"no", "yes"}) {
        SCOPED_TRACE(sym);
        const Model model = BuildModel(
            std::string("ThetaViewAng 5\nPhiViewAng 3\nSpectRes 1\nContSource 0 0 0 1 0\n"
                        "Sphere 0 0.5 0.3 0.1 electrons 500000 0\nPlaneSym ")
            + sym);
        const bool mirrored = sym[0] == 'y';
        ImageOptions options;
        options.pixels = 41;
        const int cells = 15, centre = 20 * 41 + 20;
        const double blob[2][3] = {{0, 0.5, 0.3}, {0, 0.5, -0.3}};  // and its mirror image
        // Each cell's upper direction and the two spots on its sky.
        const PeelOff peel(model, NoDust);
        std::vector<double> spotEast(cells * 2), spotNorth(cells * 2);
        for (int j = 0; j < peel.NumDirections(); ++j) {
            const PeelDirection& d = peel.Direction(j);
            if (d.Mirror) continue;
            const int cell = d.ThetaBin * 3 + d.PhiBin;
            double e[3], n[3];
            SkyOf(d.K, e, n);
            for (int s = 0; s < 2; ++s) {
                spotEast[cell * 2 + s] = Dot(blob[s], e);
                spotNorth[cell * 2 + s] = Dot(blob[s], n);
            }
        }
        std::vector<Ratio> share(cells * 2), east(cells * 2), north(cells * 2), cross(cells * 2),
            tangential(cells * 2);
        const RunOutcome r = RunImages(model, options, 1000000, 40, 1, [&](const ImageTally& t) {
            const ImageLayout& L = t.Layout();
            // The blob's disc, widened by a pixel's half diagonal.
            const double reach = 0.1 + L.PixelSize() * sqrt(0.5);
            for (int c = 0; c < cells; ++c) {
                double all = 0, in[2][6] = {};
                for (int pixel = 0; pixel < 41 * 41; ++pixel) {
                    if (pixel == centre) continue;
                    const double* s = &t.Sums()[L.Offset(c, 0, pixel)];
                    double e, n;
                    PixelCentre(L, pixel, e, n);
                    all += s[0];
                    for (int k = 0; k < 2; ++k) {
                        const double de = e - spotEast[c * 2 + k], dn = n - spotNorth[c * 2 + k];
                        if (de * de + dn * dn > reach * reach) continue;
                        double tan, x;
                        Relative(s, atan2(spotEast[c * 2 + k], spotNorth[c * 2 + k]), tan, x);
                        const double add[6] = {s[0], s[0] * e, s[0] * n, tan, x};
                        for (int i = 0; i < 5; ++i) in[k][i] += add[i];
                    }
                }
                for (int k = 0; k < 2; ++k) {
                    share[c * 2 + k].Add(in[k][0], all);
                    east[c * 2 + k].Add(in[k][1], in[k][0]);
                    north[c * 2 + k].Add(in[k][2], in[k][0]);
                    tangential[c * 2 + k].Add(in[k][3], in[k][0]);
                    cross[c * 2 + k].Add(in[k][4], in[k][0]);
                }
            }
        });
        for (int c = 0; c < cells; ++c) {
            SCOPED_TRACE(c);
            const double both = share[c * 2].Value() + share[c * 2 + 1].Value();
            // Second scatterings (about a tenth of the blob's light, depth
            // 0.14 along the mean chord) land in the blob's disc as well.
            EXPECT_GT(both, 0.95);
            for (int k = 0; k < 2; ++k) {
                SCOPED_TRACE(k);
                const int at = c * 2 + k;
                if (k == 1 && !mirrored) {
                    EXPECT_LT(share[at].Value(), 0.02);
                    continue;
                }
                EXPECT_GT(share[at].Value(), mirrored ? 0.2 : 0.95);
                // The centroid of a sphere lit from one side and seen through
                // a phase function moves by a fraction of its radius (0.1).
                EXPECT_NEAR(east[at].Value(), spotEast[at], 0.03 + 5 * east[at].Error());
                EXPECT_NEAR(north[at].Value(), spotNorth[at], 0.03 + 5 * north[at].Error());
                EXPECT_NEAR(cross[at].Value(), 0, 5 * cross[at].Error());
                EXPECT_GT(tangential[at].Value(), 5 * tangential[at].Error());
            }
        }
        // Seen from -x, polar angle 90 and azimuth 180 (cell 7): the blob at
        // +y and +z lies east and north of the centre, nearly fully polarised.
        if (!mirrored) {
            EXPECT_NEAR(east[14].Value(), 0.5, 0.03);
            EXPECT_NEAR(north[14].Value(), 0.3, 0.03);
            // Angles within 10 degrees of 90 polarise to 0.94 at least;
            // second scatterings, a tenth, less.
            EXPECT_GT(tangential[14].Value(), 0.94 * 0.9);
        }
    }
}

// The errors by batch means against the difference of two seeds, pixel by
// pixel: z = (S1 - S2) / sqrt(e1^2 + e2^2). With variances from 40 batches
// each, z^2 has mean about 1.03 and variance about 2.2; the bound on the
// mean over M pixels is 6 of its standard deviations.
TEST(ImageRuns, ErrorsMatchTheSpreadBetweenSeeds)
{
    const Model model = BuildModel(
        "ThetaViewAng 2\nPhiViewAng 2\nSpectRes 1\nContSource 0 0 0 1 0\nPlaneSym yes\n"
        "Double-cone 0.8 1 60 electrons 487000 0");  // radial depth 0.2
    ImageOptions options;
    options.pixels = 9;
    const RunOutcome a = RunImages(model, options, 100003, 40, 1);
    const RunOutcome b = RunImages(model, options, 100003, 40, 2);
    const ImageLayout& L = *a.Layout;
    double sum = 0;
    int m = 0;
    for (int c = 0; c < 4; ++c)
        for (int pixel = 0; pixel < 81; ++pixel)
            for (int q = 0; q < 3; ++q) {
                if (pixel == 40) continue;  // the direct light, the same in both
                const size_t at = L.Offset(c, 0, pixel) + q;
                const double var = pow(a.Set->Error(at), 2) + pow(b.Set->Error(at), 2);
                if (!(var > 0)) continue;
                sum += pow(a.Set->Sum(at) - b.Set->Sum(at), 2) / var;
                ++m;
            }
    ASSERT_GT(m, 500);
    EXPECT_NEAR(sum / m, 1.03, 6 * sqrt(2.2 / m)) << m;
}

// The images' errors are the error files' estimator: fed the same chunk
// sums, the last chunk almost twice as long as the others (where weighting
// each chunk alike would be off), the images and a set of batch moments
// give every pixel and Stokes sum the same error.
TEST(ImageRuns, ErrorsAreTheErrorFilesBatchMeans)
{
    const Model model = BuildModel(
        "ThetaViewAng 2\nPhiViewAng 2\nSpectRes 1\nContSource 0 0 0 1 0\n"
        "Sphere 0 0 0 1 electrons 3e4 0");
    ImageOptions options;
    options.pixels = 5;
    const int batches = 6;
    const long packets = batches * 300 + 299;
    std::unique_ptr<BatchMoments> spectra;
    int b = 0;
    const RunOutcome r = RunImages(model, options, packets, batches, 4, [&](const ImageTally& t) {
        // One "cell" of one bin per pixel: I, Q, U, V side by side, as the
        // images keep them.
        if (!spectra) spectra.reset(new BatchMoments(t.Layout().Size() / 4, 1));
        spectra->AddBatch(t.Sums(), packets / batches + (++b == batches ? packets % batches : 0));
    });
    ASSERT_TRUE(spectra);
    ASSERT_EQ(spectra->Photons(), packets);
    const MomentPair own[] = {PairII, PairQQ, PairUU, PairVV};
    int compared = 0;
    for (int pixel = 0; pixel < spectra->Cells(); ++pixel)
        for (int q = 0; q < 4; ++q) {
            const double v = spectra->Covariance(pixel, 0, own[q]);
            const double expected = v > 0 ? sqrt(v) : 0;
            EXPECT_NEAR(r.Set->Error(4 * static_cast<size_t>(pixel) + q), expected,
                        1e-12 * expected)
                << pixel << " " << q;
            compared += expected > 0;
        }
    EXPECT_GT(compared, 100);
}

namespace {

std::string StringKey(fitsfile* f, const char* name, int& status)
{
    char value[FLEN_VALUE] = "";
    fits_read_key(f, TSTRING, name, value, nullptr, &status);
    return value;
}
double NumberKey(fitsfile* f, const char* name, int& status)
{
    double value = NAN;
    fits_read_key(f, TDOUBLE, name, &value, nullptr, &status);
    return value;
}

}  // namespace

// The file read back: the axes in their documented order with the sky's
// WCS, the Stokes codes, the run's keywords and each cell's direction; the
// values the sums per packet and steradian in the IAU convention, the
// errors in the second unit, the light outside the field in a table. It is
// written whole or not at all.
TEST(ImageFits, HoldsTheImagesTheirErrorsAndTheRun)
{
    const Model model = BuildModel(
        "ThetaViewAng 2\nPhiViewAng 3\nSpectRes 4\nLambdaMin 1000\nLambdaMax 2000\n"
        "ContSource 0 0 0 1 0\nPlaneSym yes\nSphere 0 0.5 0.3 0.2 electrons 2000000 0");
    ImageOptions options;
    options.pixels = 7;
    options.fov = 1.2;
    options.bandEdges = {1000, 1500, 2000};
    const RunOutcome r = RunImages(model, options, 3000, 3, 4242);
    const ImageLayout& L = *r.Layout;
    testutil::TempDir dir;
    const std::string path = dir.File("images.fits");
    ASSERT_TRUE(r.Set->Save(path, model, r.Packets));
    EXPECT_EQ(testutil::Listing(dir.Path), std::vector<std::string>{"images.fits"});
    EXPECT_EQ(testutil::ReadFile(path).size() % 2880, 0u);

    fitsfile* f = nullptr;
    int status = 0;
    ASSERT_EQ(fits_open_file(&f, path.c_str(), READONLY, &status), 0);
    int hdus = 0, bitpix = 0, naxis = 0;
    long axes[5] = {};
    fits_get_num_hdus(f, &hdus, &status);
    EXPECT_EQ(hdus, 3);
    fits_get_img_param(f, 5, &bitpix, &naxis, axes, &status);
    EXPECT_EQ(bitpix, DOUBLE_IMG);
    ASSERT_EQ(naxis, 5);
    const long expected[5] = {7, 7, 4, 3, 6};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(axes[i], expected[i]) << i;
    EXPECT_EQ(StringKey(f, "CTYPE1", status), "EAST");
    EXPECT_EQ(StringKey(f, "CTYPE2", status), "NORTH");
    EXPECT_EQ(StringKey(f, "CUNIT1", status), "pc");
    EXPECT_EQ(StringKey(f, "CTYPE3", status), "STOKES");
    EXPECT_DOUBLE_EQ(NumberKey(f, "CDELT1", status), -1.2 / 7);
    EXPECT_DOUBLE_EQ(NumberKey(f, "CDELT2", status), 1.2 / 7);
    EXPECT_DOUBLE_EQ(NumberKey(f, "CRPIX1", status), 4);
    EXPECT_DOUBLE_EQ(NumberKey(f, "CRVAL3", status), 1);
    EXPECT_EQ(StringKey(f, "POLCCONV", status), "IAU");
    EXPECT_EQ(StringKey(f, "BUNIT", status), "sr-1");
    EXPECT_DOUBLE_EQ(NumberKey(f, "SEED", status), 4242);
    EXPECT_DOUBLE_EQ(NumberKey(f, "NPACKETS", status), 3000);
    EXPECT_DOUBLE_EQ(NumberKey(f, "NBATCHES", status), 3);
    EXPECT_DOUBLE_EQ(NumberKey(f, "BLO3", status), 1500);
    EXPECT_DOUBLE_EQ(NumberKey(f, "BHI3", status), 2000);
    EXPECT_FALSE(StringKey(f, "VERSION", status).empty());
    for (int j = 0; j < r.Peel->NumDirections(); ++j) {
        const PeelDirection& d = r.Peel->Direction(j);
        if (d.Mirror) continue;
        const std::string n = std::to_string(L.CellOf(j) + 1);
        EXPECT_NEAR(NumberKey(f, ("INCL" + n).c_str(), status), d.Theta * RadianInDegrees, 1e-12);
        EXPECT_NEAR(NumberKey(f, ("AZIM" + n).c_str(), status), d.Phi * RadianInDegrees, 1e-12);
    }
    ASSERT_EQ(status, 0);

    const size_t count = L.Size();
    const double scale = 1 / (3000 * 2 * r.Peel->CellSolidAngle());
    std::vector<double> data(count), errors(count);
    int anynul = 0;
    fits_read_img(f, TDOUBLE, 1, count, nullptr, data.data(), &anynul, &status);
    fits_movnam_hdu(f, IMAGE_HDU, const_cast<char*>("ERRORS"), 0, &status);
    fits_read_img(f, TDOUBLE, 1, count, nullptr, errors.data(), &anynul, &status);
    ASSERT_EQ(status, 0);
    int seen = 0;
    for (int c = 0; c < 6; ++c)
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 4; ++q)
                for (int pixel = 0; pixel < 49; ++pixel) {
                    const size_t in = L.Offset(c, p, pixel) + q;
                    const size_t at = ((static_cast<size_t>(c) * 3 + p) * 4 + q) * 49 + pixel;
                    EXPECT_EQ(data[at], IauSign(q) * r.Set->Sum(in) * scale);
                    EXPECT_EQ(errors[at], r.Set->Error(in) * scale);
                    seen += data[at] != 0 && errors[at] > 0;
                }
    EXPECT_GT(seen, 100);

    fits_movnam_hdu(f, BINARY_TBL, const_cast<char*>("OUTSIDE"), 0, &status);
    long rows = 0;
    fits_get_num_rows(f, &rows, &status);
    EXPECT_EQ(rows, 6);
    std::vector<double> outside(6 * 3);
    fits_read_col(f, TDOUBLE, 2, 1, 1, outside.size(), nullptr, outside.data(), &anynul, &status);
    ASSERT_EQ(status, 0);
    for (int c = 0; c < 6; ++c)
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(outside[c * 3 + p], -r.Set->OutsideSum(L.OutsideOffset(c, p) + 1) * scale);
    fits_close_file(f, &status);

    // A directory that is not there: nothing is written, and the reason is told.
    std::ostringstream err;
    std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
    EXPECT_FALSE(r.Set->Save(dir.File("none/images.fits"), model, r.Packets));
    std::cerr.rdbuf(old);
    EXPECT_NE(err.str().find("cannot create image file"), std::string::npos) << err.str();
}

namespace {

// A FITS file with its DATE card blanked: what two runs of a seed share.
std::string WithoutDateCard(std::string bytes)
{
    for (size_t at = 0; at + 80 <= bytes.size(); at += 80)
        if (bytes.compare(at, 9, "DATE    =") == 0) bytes.replace(at, 80, std::string(80, ' '));
    return bytes;
}

const char* const RunModel =
    "PhotonNum 20000\nContSource 0 0 0 1 0\nLambdaMin 5000\nLambdaMax 7000\nSpectRes 8\n"
    "ThetaViewAng 3\nPhiViewAng 2\nPlaneSym yes\nOutputFile im 1\n"
    "Sphere 0 0.5 0.3 0.2 electrons 500000 0\nDouble-cone 0.5 2 30 electrons 100000 300\nend\n";

}  // namespace

// The executable: --images writes <OutputFile>_images.fits beside the other
// files, the same for every thread count, and changes none of the others;
// its whole-range planes hold what the peel-off files hold, cell by cell.
TEST(ImageFiles, SameForEveryThreadCountBesideUnchangedFiles)
{
    struct Run {
        const char* args;
        std::string fits, peeled;
        std::vector<std::string> names;
    } runs[] = {
        {"--seed 4 --chunk 2500 --threads 1 --peel-off --images 9 --image-bands 5000,6000",
         "",
         "",
         {}},
        {"--seed 4 --chunk 2500 --threads 6 --peel-off --images=9 --image-bands=5000,6000",
         "",
         "",
         {}},
        {"--seed 4 --chunk 2500 --threads 6 --peel-off", "", "", {}},
        // The reference stream closes a batch every default chunk, 1000 packets.
        {"--seed 4 --rng libc --peel-off --images 9 --fov 3", "", "", {}},
    };
    for (Run& r : runs) {
        SCOPED_TRACE(r.args);
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"), RunModel);
        const testutil::RunResult result = testutil::Run(dir.Path, r.args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        r.names = testutil::Listing(dir.Path);
        r.fits = WithoutDateCard(testutil::ReadFile(dir.File("im1_images.fits")));
        for (const char* q : {"I", "Q", "U", "V"})
            r.peeled += testutil::WithoutDate(
                testutil::ReadFile(dir.File(std::string("im1_peel") + q + ".vel")));
        if (r.fits.empty()) continue;

        // The whole range of each cell against the peel-off file.
        fitsfile* f = nullptr;
        int status = 0, anynul = 0;
        const std::string path = dir.File("im1_images.fits");
        ASSERT_EQ(fits_open_file(&f, path.c_str(), READONLY, &status), 0);
        long axes[5] = {};
        int naxis = 0, bitpix = 0;
        fits_get_img_param(f, 5, &bitpix, &naxis, axes, &status);
        const double norm = NumberKey(f, "NPACKETS", status) * NumberKey(f, "CELLSR", status);
        EXPECT_EQ(NumberKey(f, "NBATCHES", status), &r == &runs[3] ? 20 : 8);
        EXPECT_EQ(NumberKey(f, "SEED", status), 4);
        const size_t count = axes[0] * axes[1] * axes[2] * axes[3] * axes[4];
        std::vector<double> data(count), outside(axes[4] * axes[3]);
        fits_read_img(f, TDOUBLE, 1, count, nullptr, data.data(), &anynul, &status);
        fits_movnam_hdu(f, BINARY_TBL, const_cast<char*>("OUTSIDE"), 0, &status);
        fits_read_col(f, TDOUBLE, 1, 1, 1, outside.size(), nullptr, outside.data(), &anynul,
                      &status);
        fits_close_file(f, &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(axes[4], 6);
        const testutil::ResultFile peelI = testutil::ReadResult(dir.File("im1_peelI.vel"), 3, 2, 8);
        const size_t plane = axes[0] * axes[1];
        for (int c = 0; c < 6; ++c) {
            double image = outside[c * axes[3]];
            for (size_t px = 0; px < plane; ++px) image += data[c * axes[3] * 4 * plane + px];
            // The result files hold six digits.
            EXPECT_NEAR(image * norm, peelI.Cell(c / 2, c % 2), 1e-5 * peelI.Cell(c / 2, c % 2));
        }
    }
    EXPECT_FALSE(runs[0].fits.empty());
    EXPECT_EQ(runs[0].fits, runs[1].fits);
    EXPECT_EQ(runs[0].peeled, runs[2].peeled);
    std::vector<std::string> without = runs[2].names;
    without.push_back("im1_images.fits");
    std::sort(without.begin(), without.end());
    EXPECT_EQ(runs[0].names, without);
    EXPECT_FALSE(runs[3].fits.empty());
}

// Refusals: of the command line before anything is read (exit 2), of what
// the model or the machine cannot hold once it is (exit 1), with no file
// written either way.
TEST(ImageFiles, RefusedOptions)
{
    struct Case {
        const char* args;
        int status;
        const char* message;
    } cases[] = {
        {"--images 9", 2, "--images needs --peel-off"},
        {"--peel-off --fov 2", 2, "--fov needs --images"},
        {"--peel-off --image-bands 5000,6000", 2, "--image-bands needs --images"},
        {"--peel-off --images 0", 2, "--images needs a pixel count from 1 to 4096"},
        {"--peel-off --images 5000", 2, "--images needs a pixel count from 1 to 4096"},
        {"--peel-off --images 9 --fov -1", 2, "--fov needs a length in pc above 0"},
        {"--peel-off --images 9 --fov wide", 2, "--fov needs a length in pc above 0"},
        {"--peel-off --images 9 --image-bands 5000", 2, "two edges at least"},
        {"--peel-off --images 9 --image-bands 5000,,6000", 2, "separated by commas"},
        {"--peel-off --images 9 --image-bands 6000,5000", 1, "image band edges must increase"},
        {"--peel-off --images 9 --image-bands 1,2", 1, "holds the centre of no spectral bin"},
        {"--peel-off --images 4096 --threads 8", 1, "of memory of this machine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        testutil::TempDir dir;
        testutil::WriteFile(dir.File("input.par"), RunModel);
        const testutil::RunResult r = testutil::Run(dir.Path, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        for (const std::string& name : testutil::Listing(dir.Path))
            EXPECT_EQ(name.find("im1"), std::string::npos) << name;
    }
}
