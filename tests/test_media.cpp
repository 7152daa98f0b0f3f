// Media that add where clouds overlap: the border walk against a numerical
// integration of the opacity field, and whole flights against answers known
// from outside the program (a split cloud is the whole one, nested spheres
// attenuate by the sum of their depths, electrons and dust in one volume
// share the interactions by their opacities, two-phase clumps between the
// smooth torus and the gaps of today's clumps). Bounds come from the
// statistics of each count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bands.h"
#include "base/messages.h"
#include "base/numconst.h"
#include "base/random.h"
#include "geometry/shapes.h"
#include "model/clumpreport.h"
#include "model/model.h"
#include "model/modelconst.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/detector.h"
#include "recording/peeloff.h"
#include "run/transport.h"
#include "testutil.h"
#include "transport/media.h"
#include "transport/photon.h"

using photonutil::FrameAlong;
using photonutil::Normalise;
using photonutil::Packet;
using photonutil::ParametersOf;

namespace {

// The chi^2 value that `dof` degrees of freedom pass with a chance of about
// 1e-6 (Wilson and Hilferty's cube-root normal, z = 4.75).
double Chi2Bound(int dof)
{
    const double k = dof, z = 4.75, a = 2 / (9 * k);
    return k * pow(1 - a + z * sqrt(a), 3);
}

// The length of the ray o + t u, t in [0, tMax], inside the sphere.
double SphereChord(const double* o, const double* u, const double* c, double r, double tMax)
{
    double w[3];
    for (int a = 0; a < 3; ++a) w[a] = c[a] - o[a];
    const double b = w[0] * u[0] + w[1] * u[1] + w[2] * u[2];
    const double q = b * b - (w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) + r * r;
    if (q <= 0) return 0;
    const double s = sqrt(q);
    return std::max(0.0, std::min(b + s, tMax) - std::max(b - s, 0.0));
}

// The length of the ray inside a cloud from its inside test alone: the ray
// sampled finely over the cloud's bounding sphere, every change of the
// answer bisected down to the rounding of t.
double ChordByInsideTest(const scatterer& c, const double* o, const double* u, double tMax)
{
    if (ShapeCodeOf(c) == SphereShape) return SphereChord(o, u, c.Centre, c.ParB, tMax);
    const double R = CloudExtent(c) / 2 * 1.001;
    const double zero[3] = {0, 0, 0};
    double w[3];
    for (int a = 0; a < 3; ++a) w[a] = zero[a] - o[a];
    const double b = w[0] * u[0] + w[1] * u[1] + w[2] * u[2];
    const double q = b * b - (w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) + R * R;
    if (q <= 0) return 0;
    const double t0 = std::max(0.0, b - sqrt(q)), t1 = std::min(tMax, b + sqrt(q));
    auto inside = [&](double t) {
        const double p[3] = {o[0] + t * u[0], o[1] + t * u[1], o[2] + t * u[2]};
        return InsideCloud(c, p);
    };
    const int n = 40000;
    double chord = 0, enter = 0;
    bool was = inside(t0);
    if (was) enter = t0;
    double prev = t0;
    for (int i = 1; i <= n; ++i) {
        const double t = t0 + (t1 - t0) * i / n;
        const bool now = inside(t);
        if (now != was) {
            double lo = prev, hi = t;
            for (int k = 0; k < 80 && hi - lo > 1e-15 * t1; ++k) {
                const double mid = 0.5 * (lo + hi);
                (inside(mid) == was ? lo : hi) = mid;
            }
            const double edge = 0.5 * (lo + hi);
            if (now)
                enter = edge;
            else
                chord += edge - enter;
            was = now;
        }
        prev = t;
    }
    if (was) chord += t1 - enter;
    return chord;
}

using bandtally::Bands;
using bandtally::Fly;

// chi^2 of the flux and Q / I of two runs, band by band.
double Chi2(const Bands& a, const Bands& b, long packets, int bands)
{
    double chi2 = 0;
    for (int t = 0; t < bands; ++t) {
        double ea, eb;
        const double fa = a.Flux(t, packets, ea), fb = b.Flux(t, packets, eb);
        chi2 += pow(fa - fb, 2) / (ea * ea + eb * eb);
        const double pa = a.Polarisation(t, ea), pb = b.Polarisation(t, eb);
        chi2 += pow(pa - pb, 2) / (ea * ea + eb * eb);
    }
    return chi2;
}

Mie SmallDustTables()
{
    Mie m;
    const double comp[3] = {0.125, 0.25, 0.625};
    m.ComputeDustModel(0.005, 0.25, 4, 2, comp, -3.5);
    return m;
}

}  // namespace

// ---------------------------------------------------------------- the walk

// Every pair of shapes, overlapping: the optical depth of the peel-off rays
// (the walk where the clouds share a volume, the one-cloud path elsewhere)
// against the chords that each cloud's inside test gives, times its opacity.
TEST(MediaWalk, SummedDepthIsTheIntegralOfTheOpacityField)
{
    const char* shapes[] = {
        "Torus 1 0.5 0.7 electrons %g 0",
        "Cylinder 1.2 0.6 0.5 electrons %g 0",
        "Double-cone 0.3 2 60 electrons %g 0",
        "Sphere 0.4 0.2 0.3 1.1 electrons %g 0",
        "Clumps Torus 1 0.5 0.7 150 0.08 electrons %g 0 5",
    };
    const int n = sizeof shapes / sizeof shapes[0];
    std::mt19937_64 gen(2024);
    std::uniform_real_distribution<double> uni(-1, 1);
    int compared = 0;
    for (int a = 0; a < n; ++a)
        for (int b = a; b < n; ++b) {
            if (a == b && a != 4) continue;  // clumps meet clumps: two groups
            char la[128], lb[128];
            snprintf(la, sizeof la, shapes[a], 1e5);
            snprintf(lb, sizeof lb, shapes[b], 3e5);
            if (a == b)
                snprintf(lb, sizeof lb, "Clumps Sphere 0 0 0 1.7 150 0.1 electrons 3e5 0 6");
            SCOPED_TRACE(std::string(la) + " / " + lb);
            const Model model =
                ParametersOf(std::string("Gap 1e-13\n") + la + "\n" + lb + "\nend\n");
            ASSERT_GT(model.OverlapCount(), 0u);
            Mie none;
            const PeelOff peel(model, none);
            for (int ray = 0; ray < 40; ++ray) {
                // From a point near the middle, maybe in a cloud, outwards.
                double target[3], u[3], o[3];
                for (int k = 0; k < 3; ++k) target[k] = 1.2 * uni(gen);
                for (int k = 0; k < 3; ++k) u[k] = uni(gen);
                Normalise(u);
                for (int k = 0; k < 3; ++k) o[k] = target[k] - 0.5 * u[k];
                double want = 0;
                for (int i = 0; i < model.GetScattNum(); ++i) {
                    const scatterer& c = model.GetCloud(i);
                    want += c.Density * TCS * ChordByInsideTest(c, o, u, 20);
                }
                const double got = peel.OpticalDepth(o, u, 5000, NoCloud, TCS);
                EXPECT_NEAR(got, want, 1e-9 * want + 1e-12) << "ray " << ray;
                compared += want > 0;
            }
        }
    EXPECT_GT(compared, 300);
}

// The transport's chance of escape without an event from inside nested
// spheres is exp(-(tau1 + tau2)), the depth the peel-off gives every
// direction of the central emission.
TEST(MediaWalk, NestedSpheresAttenuateByTheSumOfTheirDepths)
{
    const double tau1 = 0.4, tau2 = 0.9;  // the large thin sphere, the small dense one
    const double r1 = 2, r2 = 0.3;
    char text[256];
    snprintf(
        text, sizeof text,
        "Gap 1e-13\nSphere 0 0 0 %g electrons %.12g 0\nSphere 0.05 -0.02 0 %g electrons %.12g 0\n"
        "ContSource 0 0 0 1 0\nThetaViewAng 6\nPhiViewAng 4\nSpectRes 1\nend\n",
        r1, tau1 / (r1 * TCS), r2, tau2 / (r2 * TCS));
    const Model model = ParametersOf(text);
    ASSERT_TRUE(model.SharesVolume(0) && model.SharesVolume(1));
    Mie none;
    const PeelOff peel(model, none);
    // The small sphere is off the centre: each direction's depth through it
    // is its chord, exactly.
    const double centre[3] = {0.05, -0.02, 0}, origin[3] = {0, 0, 0};
    Photon photon;
    photon.Reset(model);
    std::vector<PeelContribution> out(peel.NumDirections());
    ASSERT_EQ(peel.Emission(photon, out.data()), peel.NumDirections());
    for (int j = 0; j < peel.NumDirections(); ++j) {
        const double* k = peel.Direction(j).K;
        const double tau = tau1 + tau2 / r2 * SphereChord(origin, k, centre, r2, 10);
        EXPECT_NEAR(out[j].S[0] / (photon.GetW() * peel.CellSolidAngle() / (4 * pi)), exp(-tau),
                    1e-9)
            << "direction " << j;
    }
    // Flown: along +x the chord of the small sphere is r2 + 0.05 (its
    // centre lies 0.02 off the axis).
    double k[3] = {1, 0, 0}, f[3][3];
    const double hint[3] = {0, 0, 1};
    FrameAlong(k, hint, f);
    const double expect = exp(-(tau1 + tau2 / r2 * SphereChord(origin, k, centre, r2, 10)));
    RandomStream stream(3, 0);
    UseStream use(stream);
    const long n = 100000;
    long escaped = 0;
    for (long i = 0; i < n; ++i) {
        Photon p = Packet(model, origin, f, 0, 0, 0, 5000);
        ASSERT_TRUE(p.ShiftToNextScatt(model, none));
        bool out = true;
        for (;;) {
            if (p.Proceed(model, none)) {
                out = false;
                break;
            }
            if (!p.ShiftToNextScatt(model, none)) break;
        }
        escaped += out;
    }
    EXPECT_NEAR(static_cast<double>(escaped) / n, expect, 5 * sqrt(expect * (1 - expect) / n));
}

// ---------------------------------------------------------------- split media

// A cloud is the sum of its parts: one sphere of density n against two
// coincident spheres of n / 2, and one of n / 3 inside one of 2 n / 3, off
// the source so that the light leaves anisotropic and polarised. Flux and
// Q / I per polar band agree within chi^2.
TEST(SplitMedia, ACloudSplitInTwoIsTheWholeCloud)
{
    const double n = 1.2 / (1.0 * TCS);  // tau 1.2 across the radius
    auto model = [](const std::string& clouds) {
        return ParametersOf("ContSource 0 0 0 1 0\nThetaViewAng 10\nSpectRes 1\n" + clouds
                            + "end\n");
    };
    char whole[128], halves[256], thirds[256];
    snprintf(whole, sizeof whole, "Sphere 0 0 1.5 1 electrons %.12g 0\n", n);
    snprintf(halves, sizeof halves,
             "Sphere 0 0 1.5 1 electrons %.12g 0\nSphere 0 0 1.5 1 electrons %.12g 0\n", n / 2,
             n / 2);
    snprintf(thirds, sizeof thirds,
             "Sphere 0 0 1.5 1 electrons %.12g 0\nSphere 0 0 1.5 1 electrons %.12g 0\n", n / 3,
             2 * n / 3);
    const Model a = model(whole), b = model(halves), c = model(thirds);
    ASSERT_FALSE(a.SharesVolume(0));
    ASSERT_TRUE(b.SharesVolume(0) && c.SharesVolume(1));
    Mie none;
    const long packets = 200000;
    const Bands x = Fly(a, none, packets, 1), y = Fly(b, none, packets, 2),
                z = Fly(c, none, packets, 3);
    EXPECT_LT(Chi2(x, y, packets, 10), Chi2Bound(20));
    EXPECT_LT(Chi2(x, z, packets, 10), Chi2Bound(20));
    // The test can see a medium that vanishes: one half alone differs.
    const Model half = model(std::string(halves).substr(0, std::string(halves).find('\n') + 1));
    EXPECT_GT(Chi2(x, Fly(half, none, packets, 4), packets, 10), 4 * Chi2Bound(20));
}

// ---------------------------------------------------------------- mixed media

// Electrons and dust in one thin sphere around a central source, given as
// two lines of the same shape. The first event is the electrons' with the
// chance (k_e / k) (1 - e^-tau), the dust's with (k_d / k) (1 - e^-tau), and
// a dust event absorbs with 1 - albedo; and each medium's scattered light
// is polarised as that medium alone polarises it.
TEST(MixedMedia, ElectronsAndDustShareTheInteractionsByTheirOpacities)
{
    const Mie dust = SmallDustTables();
    const double lambda = 5000;
    const double cext = dust.GetCext(lambda) * CmPerParsec, albedo = dust.GetAlbedo(lambda);
    const double tauE = 0.05, tauD = 0.1;  // across the radius of 1 pc
    char text[512];
    snprintf(text, sizeof text,
             "LambdaMin 4999\nLambdaMax 5001\nContSource 0 0 0 1 0\nSpectRes 1\n"
             "Sphere 0 0 0 1 electrons %.12g 0\nSphere 0 0 0 1 dust %.12g 0\nend\n",
             tauE / TCS, tauD / cext);
    const Model model = ParametersOf(text);
    ASSERT_TRUE(model.SharesVolume(0) && model.SharesVolume(1));
    const double hit = 1 - exp(-(tauE + tauD));
    const double want[3] = {tauE / (tauE + tauD) * hit, tauD / (tauE + tauD) * hit * albedo,
                            tauD / (tauE + tauD) * hit * (1 - albedo)};
    long count[3] = {0, 0, 0};  // electrons, dust scattered, dust absorbed
    const long n = 400000;
    RandomStream stream(9, 0);
    UseStream use(stream);
    Photon p;
    for (long i = 0; i < n; ++i) {
        p.Reset(model);
        if (!p.ShiftToNextScatt(model, dust) || !p.Proceed(model, dust)) continue;
        if (!model.GetCloud(p.GetFlag()).Dust) {
            ++count[0];
            continue;
        }
        p.DustScattering(model, dust);
        ++count[p.Absorbed() ? 2 : 1];
    }
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(static_cast<double>(count[k]) / n, want[k], 5 * sqrt(want[k] / n)) << k;

    // Off the source, each medium's once-scattered light alone: the mixed
    // sphere's light of either medium has the Q / I of that medium's sphere.
    auto offCentre = [&](const char* media) {
        char t[512];
        snprintf(t, sizeof t,
                 "LambdaMin 4999\nLambdaMax 5001\nContSource 0 0 0 1 0\nSpectRes 1\n"
                 "ThetaViewAng 10\n%s\nend\n",
                 media);
        return ParametersOf(t);
    };
    char both[256], electrons[128], grains[128];
    snprintf(electrons, sizeof electrons, "Sphere 0 0 2 1 electrons %.12g 0", 3 * tauE / TCS);
    snprintf(grains, sizeof grains, "Sphere 0 0 2 1 dust %.12g 0", 3 * tauD / cext);
    snprintf(both, sizeof both, "%s\n%s", electrons, grains);
    const Model mixed = offCentre(both), e = offCentre(electrons), d = offCentre(grains);
    // Once-scattered light per band, kept apart by the medium that scattered.
    struct Once {
        explicit Once(int bands) : Of{Bands(bands), Bands(bands)} {}
        Bands Of[2];
    };
    auto fly = [&](const Model& m, uint64_t seed) {
        Once once(m.ScreenNumTheta());
        RandomStream s(seed, 0);
        UseStream u(s);
        Photon q;
        for (long i = 0; i < 1000000; ++i) {
            q.Reset(m);
            int medium = -1;
            bool gone = false;
            while (!gone && q.ShiftToNextScatt(m, dust)) {
                while (q.Proceed(m, dust)) {
                    if (medium >= 0) {
                        gone = true;  // scattered twice: not counted
                        break;
                    }
                    medium = m.GetCloud(q.GetFlag()).Dust;
                    if (medium) {
                        q.DustScattering(m, dust);
                        if (q.Absorbed()) {
                            gone = true;
                            break;
                        }
                    } else {
                        q.ElectronScattering(m);
                    }
                }
            }
            if (!gone && medium >= 0) once.Of[medium].RegisterPhoton(q, m);
        }
        return once;
    };
    const Once m = fly(mixed, 21), oe = fly(e, 22), od = fly(d, 23);
    for (int medium = 0; medium < 2; ++medium) {
        SCOPED_TRACE(medium ? "dust" : "electrons");
        const Bands& alone = medium ? od.Of[1] : oe.Of[0];
        double chi2 = 0;
        int dof = 0;
        for (int t = 0; t < 10; ++t) {
            if (m.Of[medium].I[t] < 100 || alone.I[t] < 100) continue;
            double ea, eb;
            const double pa = m.Of[medium].Polarisation(t, ea), pb = alone.Polarisation(t, eb);
            chi2 += pow(pa - pb, 2) / (ea * ea + eb * eb);
            ++dof;
        }
        EXPECT_GE(dof, 8);
        EXPECT_LT(chi2, Chi2Bound(dof));
    }
    // And the two media do polarise differently: a mix-up would show.
    double chi2 = 0;
    for (int t = 2; t < 8; ++t) {
        double ea, eb;
        const double pa = m.Of[0].Polarisation(t, ea), pb = m.Of[1].Polarisation(t, eb);
        chi2 += pow(pa - pb, 2) / (ea * ea + eb * eb);
    }
    EXPECT_GT(chi2, 4 * Chi2Bound(6));
}

// The Doppler shift is the scattering cloud's: a still electron cloud and a
// fast dust cloud in one volume shift only the dust's scattered light.
TEST(MixedMedia, EachMediumShiftsByItsOwnOutflow)
{
    const Mie dust = SmallDustTables();
    char text[256];
    snprintf(text, sizeof text,
             "LambdaMin 4000\nLambdaMax 6000\nContSource 0 0 0 0 0\nSpectRes 1\n"
             "Sphere 0 0 0 1 electrons %.12g 0\nSphere 0 0 0 1 dust %.12g 20000\nend\n",
             0.3 / TCS, 0.3 / (dust.GetCext(5000) * CmPerParsec));
    const Model model = ParametersOf(text);
    ASSERT_TRUE(model.SharesVolume(0));
    RandomStream stream(4, 0);
    UseStream use(stream);
    Photon p;
    int seen[2] = {0, 0};
    for (int i = 0; i < 4000 && (seen[0] < 200 || seen[1] < 200); ++i) {
        p.Reset(model);
        if (!p.ShiftToNextScatt(model, dust) || !p.Proceed(model, dust)) continue;
        const bool isDust = model.GetCloud(p.GetFlag()).Dust;
        const double before = p.GetLambda();
        if (isDust) {
            p.DustScattering(model, dust);
            if (p.Absorbed()) continue;
        } else {
            p.ElectronScattering(model);
        }
        ++seen[isDust];
        if (isDust)
            EXPECT_NE(p.GetLambda(), before);
        else
            EXPECT_EQ(p.GetLambda(), before);
    }
    EXPECT_GE(seen[0], 200);
    EXPECT_GE(seen[1], 200);
}

// ---------------------------------------------------------------- two phases

// A Two-phase line adds the smooth host before its clumps, reports the
// share of the mass in the clumps, and with a smooth density of 0 is the
// Clumps line of the same values.
TEST(TwoPhase, TheHostHoldsTheSmoothMediumAndTheReportItsShare)
{
    const Model two =
        ParametersOf("Two-phase Torus 1 0.3 0.2 500 0.02 electrons 3e5 1e4 0 7\nend\n");
    ASSERT_EQ(two.GetScattNum(), 501);
    const ClumpGroup& g = two.GetClumpGroups()[0];
    EXPECT_EQ(g.Smooth, 0);
    EXPECT_EQ(g.First, 1);
    EXPECT_EQ(two.GetCloud(0).Type, TorusShape);
    EXPECT_EQ(two.GetCloud(0).Density, 1e4);
    EXPECT_TRUE(two.SharesVolume(0));
    const Model one = ParametersOf("Clumps Torus 1 0.3 0.2 500 0.02 electrons 3e5 0 7\nend\n");
    const Model none =
        ParametersOf("Two-phase Torus 1 0.3 0.2 500 0.02 electrons 3e5 0 0 7\nend\n");
    ASSERT_EQ(none.GetScattNum(), 500);
    for (int i = 0; i < 500; ++i) {
        for (int a = 0; a < 3; ++a)
            ASSERT_EQ(none.GetCloud(i).Centre[a], one.GetCloud(i).Centre[a]);
        ASSERT_EQ(two.GetCloud(i + 1).Centre[0], one.GetCloud(i).Centre[0]);
    }
    EXPECT_FALSE(none.SharesVolume(0));

    const double clumps = 500 * 4 * pi / 3 * pow(0.02, 3) * 3e5;
    const double smooth = CloudVolume(g.Host) * 1e4;
    const std::vector<ClumpReport> r = ReportClumps(two, OpticalDepths(two, Mie()));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NEAR(r[0].MassInClumps, clumps / (clumps + smooth), 1e-12);
    EXPECT_EQ(ReportClumps(one, OpticalDepths(one, Mie()))[0].MassInClumps, -1);
}

// Direct light through a two-phase shell escapes with
// exp(-N (1 - <e^-tau>) - tau_smooth): the gaps of today's clumps, dimmed
// by the smooth medium all along.
TEST(TwoPhase, DirectLightPassesTheGapsAndTheSmoothMedium)
{
    const double inner = 0.1, outer = 1.1, r = 0.01, t0 = 1, tauSmooth = 0.3;
    const double meetN = 1.5;
    const double volume = 4 * pi / 3 * (pow(outer, 3) - pow(inner, 3));
    const int count = static_cast<int>(meetN * volume / (pi * r * r * (outer - inner)));
    const double N = count / volume * pi * r * r * (outer - inner);
    const double mean = 2 * (1 - (1 + t0) * exp(-t0)) / (t0 * t0);
    const double want = exp(-N * (1 - mean) - tauSmooth);
    const double density = t0 / (2 * r * TCS), smooth = tauSmooth / ((outer - inner) * TCS);
    struct Counter {
        long escaped = 0, unscattered = 0;
        void RegisterPhoton(const Photon& p, const Model&)
        {
            ++escaped;
            unscattered += p.GetScattNum() == 0;
        }
    };
    const int seeds = 4;
    const int packets = 30000;
    std::vector<double> fractions;
    for (int s = 0; s < seeds; ++s) {
        char line[256];
        snprintf(line, sizeof line,
                 "Two-phase Double-cone %g %g 90 %d %g electrons %.10g %.10g 0 %d\nSpectRes 1\n"
                 "end\n",
                 inner, outer, count, r, density, smooth, 11 + s);
        const Model model = ParametersOf(line);
        ASSERT_EQ(model.GetScattNum(), count + 1);
        Mie none;
        Photon photon;
        Counter counter;
        RandomStream stream(5, s);
        UseStream use(stream);
        for (int i = 0; i < packets; ++i) TracePhoton(photon, model, none, counter);
        ASSERT_EQ(counter.escaped, packets);
        fractions.push_back(static_cast<double>(counter.unscattered) / packets);
    }
    double avg = 0, var = 0;
    for (double f : fractions) avg += f / seeds;
    for (double f : fractions) var += (f - avg) * (f - avg) / (seeds - 1);
    const double binomial = want * (1 - want) / packets;
    const double sigma = sqrt(std::max(var, binomial) / seeds);
    // As for one phase: clumps never overlap, which moves the escape by
    // about 4 r / L of the pairs' term.
    const double pairs = 0.5 * pow(N * (1 - mean), 2) * 4 * r / (outer - inner);
    EXPECT_NEAR(avg, want, 5 * sigma + want * pairs) << "N = " << N;
}

// All the mass smooth (empty clumps) is the smooth torus; none smooth is
// today's clumps, packet for packet.
TEST(TwoPhase, AllSmoothIsTheTorusAndNoneSmoothTodaysClumps)
{
    const double n = 2e5;
    const Model smooth = ParametersOf(
        "ContSource 0 0 0 1 0\nThetaViewAng 10\nSpectRes 1\nTorus 1 0.3 0.2 electrons 2e5 "
        "0\nend\n");
    const Model allSmooth = ParametersOf(
        "ContSource 0 0 0 1 0\nThetaViewAng 10\nSpectRes 1\n"
        "Two-phase Torus 1 0.3 0.2 2000 0.02 electrons 0 2e5 0 3\nend\n");
    ASSERT_EQ(allSmooth.GetCloud(0).Density, n);
    Mie none;
    const long packets = 200000;
    EXPECT_LT(Chi2(Fly(smooth, none, packets, 1), Fly(allSmooth, none, packets, 2), packets, 10),
              Chi2Bound(20));

    const Model clumps = ParametersOf(
        "ContSource 0 0 0 1 0\nThetaViewAng 10\nSpectRes 1\n"
        "Clumps Torus 1 0.3 0.2 2000 0.02 electrons 2e6 0 3\nend\n");
    const Model noneSmooth = ParametersOf(
        "ContSource 0 0 0 1 0\nThetaViewAng 10\nSpectRes 1\n"
        "Two-phase Torus 1 0.3 0.2 2000 0.02 electrons 2e6 0 0 3\nend\n");
    const Bands a = Fly(clumps, none, 20000, 5), b = Fly(noneSmooth, none, 20000, 5);
    EXPECT_EQ(a.I, b.I);
    EXPECT_EQ(a.Q, b.Q);
}

// ---------------------------------------------------------------- reports

// --check, the confirmation and the run log say where media add, and a
// model without overlaps says nothing of it.
TEST(OverlapReport, InTheCheckTheConfirmationAndTheRunLog)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("input.par"),
                        "PhotonNum 100\nSpectRes 1\nSphere 0 0 0 1 electrons 1e4 0\n"
                        "Sphere 0.5 0 0 1 electrons 1e4 0\nSphere 5 0 0 1 electrons 1e4 0\n"
                        "OutputFile o 1\nend\n");
    const std::string listed = "[overlaps]\nOverlaps = 1\nOverlaps.Clouds = 2\nOverlap1 = 1 2\n";
    const testutil::RunResult check = testutil::Run(dir.Path, "--check --strict");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find(listed), std::string::npos) << check.out;
    const testutil::RunResult run = testutil::Run(dir.Path, "--seed 1");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Media add where clouds overlap: clouds 1 ('Sphere', line 3) and 2 "
                           "('Sphere', line 4)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(testutil::ReadFile(dir.File("o1.log")).find(listed), std::string::npos);

    testutil::WriteFile(dir.File("input.par"),
                        "PhotonNum 100\nSpectRes 1\nSphere 0 0 0 1 electrons 1e4 0\n"
                        "Sphere 2 0 0 1 electrons 1e4 0\nOutputFile o 1\nend\n");
    const testutil::RunResult apart = testutil::Run(dir.Path, "--check");
    EXPECT_EQ(apart.out.find("overlap"), std::string::npos);
}

// The two examples of media that add read without a warning, strictly, and
// share volumes where they should: the dusty cones with the electron cones,
// the smooth torus with every clump.
TEST(OverlapReport, TheExamplesOfMediaThatAdd)
{
    struct Case {
        const char* file;
        size_t pairs;
        int shared;
    };
    for (const Case& c :
         {Case{"/dusty-cones.par", 1, 2}, Case{"/two-phase-nucleus.par", 1810, 1811}}) {
        SCOPED_TRACE(c.file);
        Model model(Model::Quiet{});
        std::istringstream in(testutil::ReadFile(std::string(VELMOR_EXAMPLES) + c.file));
        Warnings strict(true);
        ASSERT_TRUE(model.ReadParameters(in, &strict));
        EXPECT_TRUE(strict.List().empty());
        EXPECT_EQ(model.OverlapCount(), c.pairs);
        int shared = 0;
        for (int i = 0; i < model.GetScattNum(); ++i) shared += model.SharesVolume(i);
        EXPECT_EQ(shared, c.shared);
    }
    // The two-phase torus's --check names its share of the mass in clumps.
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("input.par"),
                        "Two-phase Torus 1 0.3 0.2 200 0.02 electrons 3e5 1e4 0 7\nend\n");
    const testutil::RunResult check = testutil::Run(dir.Path, "--check");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("Clumps1.MassInClumps = 0."), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("Clumps1.SmoothEquatorDepthAtLambdaMin = "), std::string::npos);
}
