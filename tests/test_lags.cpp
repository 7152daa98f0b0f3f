// Transfer functions: the path a packet carries, the delay bins against
// known answers of the optically thin limit (a thin shell, a thin ring, an
// off-centre clump, an expanding shell, the direct light of a ring source),
// the two estimators against each other, the errors against the spread
// between seeds, and the sums against the result files they split up.
// Bounds come from the reported errors (chi^2) or from the geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/numconst.h"
#include "base/random.h"
#include "heapcount.h"
#include "model/model.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/image.h"
#include "recording/lags.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/peeloff.h"
#include "recording/peelsets.h"
#include "recording/sums.h"
#include "recording/tally.h"
#include "run/chunks.h"
#include "run/transport.h"
#include "transport/photon.h"

namespace {

using namespace photonutil;

// Radial optical depth per pc of electrons at unit density.
constexpr double TauPerPcAndDensity = 6.6524e-25 * CmPerParsec;

// A whole run through the runner and the merge loop, as velmor runs it.
struct LagRun {
    explicit LagRun(const std::string& input) : model(BuildModel(input)) {}
    Mie dust;
    Model model;
    std::unique_ptr<PeelOff> peel;
    std::unique_ptr<LagLayout> layout;
    std::unique_ptr<RunSums> sums;
    Monitor* monitor = nullptr;

    const LagSet& Lags() const { return *monitor->Lags(); }
    size_t At(int cell, int plane, int q, int bin) const
    {
        return layout->Offset(cell, plane) + 4 * static_cast<size_t>(bin) + q;
    }
    double Sum(int set, int cell, int q, int bin, int plane = 0) const
    {
        return Lags().Sum(set, At(cell, plane, q, bin));
    }
    double Error(int set, int cell, int q, int bin, int plane = 0) const
    {
        return Lags().Error(set, At(cell, plane, q, bin));
    }
    double Outside(int set, int cell, int q, int plane = 0) const
    {
        return Lags().OutsideSum(set, layout->OutsideOffset(cell, plane) + q);
    }
    // The centre of delay bin b, days.
    double Centre(int b) const { return layout->From() + (b + 0.5) * layout->Width(); }
};

std::unique_ptr<LagRun> RunLags(const std::string& input, const LagOptions& options, bool peel,
                                uint64_t seed, int64_t chunk, int threads = 4)
{
    std::unique_ptr<LagRun> r(new LagRun(input));
    const Model& model = r->model;
    EXPECT_EQ(LagLayout::Check(model, options), "");
    if (peel) r->peel.reset(new PeelOff(model, r->dust));
    r->layout.reset(new LagLayout(model, r->peel.get(), options));
    r->sums.reset(new RunSums(model));
    r->monitor = &r->sums->monitor;
    if (peel) r->monitor->KeepPeelOff(model);
    r->monitor->KeepLags(*r->layout, seed);
    const ChunkPlan plan(model.PhotonNum(), chunk);
    ChunkRunner runner(model, r->dust, seed, plan, threads, 0, 1, StopSignal, r->peel.get(),
                       nullptr, r->layout.get());
    RunProgress progress(*r->sums, model);
    const MergeOutcome merged = MergeChunks(plan, runner, *r->sums, progress);
    progress.Finish();
    EXPECT_EQ(merged.sampled, model.PhotonNum());
    return r;
}

LagOptions Lags(int bins, double from, double to)
{
    LagOptions o;
    o.bins = bins;
    o.rangeGiven = true;
    o.from = from;
    o.to = to;
    return o;
}

// sum (x - e)^2 / s^2 over the cells where s > 0, and their count.
struct Chi2 {
    double value = 0;
    int dof = 0;
    void Add(double x, double e, double s)
    {
        if (!(s > 0)) return;
        value += (x - e) * (x - e) / (s * s);
        ++dof;
    }
    // Within k standard deviations of a chi^2 distribution of `dof` degrees.
    bool Plausible(double k = 5) const { return fabs(value - dof) < k * sqrt(2.0 * dof); }
};

// The light's mean delay over the bins and its standard error, each bin's
// count independent of the others.
void MeanDelay(const LagRun& r, int set, int cell, double& mean, double& error)
{
    double s = 0, st = 0;
    for (int b = 0; b < r.layout->Bins(); ++b) {
        s += r.Sum(set, cell, 0, b);
        st += r.Sum(set, cell, 0, b) * r.Centre(b);
    }
    mean = st / s;
    double var = 0;
    for (int b = 0; b < r.layout->Bins(); ++b)
        var += pow((r.Centre(b) - mean) * r.Error(set, cell, 0, b), 2);
    error = sqrt(var) / s;
}

// The unit vector of polar angle theta and azimuth phi.
void Direction(double theta, double phi, double* k)
{
    k[0] = sin(theta) * cos(phi);
    k[1] = sin(theta) * sin(phi);
    k[2] = cos(theta);
}

}  // namespace

// ---------------------------------------------------------------- layout

TEST(LagLayout, BinsRangeBandsAndRefusals)
{
    const Model model = BuildModel(
        "ContSource 0.2 0.1 0.1 1 0\nBLSource 0.5 0 0.5 6563 300 20 0\n"
        "Sphere 3 0 4 1 electrons 1e3 0\nLambdaMin 6000\nLambdaMax 7000\nSpectRes 10\n"
        "ThetaViewAng 2\nPhiViewAng 3");
    double from, to;
    LagLayout::DefaultRange(model, from, to);
    // The broad lines reach sqrt(1^2 + 0^2) = 1 pc, the sphere 5 + 1 pc.
    EXPECT_DOUBLE_EQ(from, -1 * DaysPerParsec);
    EXPECT_DOUBLE_EQ(to, 12 * DaysPerParsec);
    EXPECT_NEAR(DaysPerParsec, 1191.54, 0.005);

    LagOptions o = Lags(4, -2, 6);
    o.bandEdges = {6000, 6500, 7000};
    const LagLayout L(model, nullptr, o);
    EXPECT_EQ(L.Planes(), 3);
    EXPECT_EQ(L.Sets(), 1);
    EXPECT_EQ(L.BandPlane(4), 1);
    EXPECT_EQ(L.BandPlane(5), 2);
    struct Bin {
        double tau;
        int bin;
    } bins[] = {{-2, 0},    {-0.001, 0}, {0, 1},       {1.999, 1}, {2, 2},
                {5.999, 3}, {6, -1},     {-2.001, -1}, {NAN, -1}};
    for (const Bin& b : bins) EXPECT_EQ(L.DelayBin(b.tau), b.bin) << b.tau;

    LagOptions every = Lags(4, -2, 6);
    every.everyBin = true;
    const LagLayout E(model, nullptr, every);
    EXPECT_EQ(E.Planes(), 11);
    EXPECT_DOUBLE_EQ(E.PlaneLow(3), 6200);
    EXPECT_EQ(E.BandPlane(9), 10);

    struct Refusal {
        const char* why;
        LagOptions options;
        const char* says;
    } refusals[] = {
        {"no bins", Lags(0, 0, 1), "delay bins"},
        {"range backwards", Lags(3, 2, 1), "start below its end"},
        {"band of no bin", Lags(3, 0, 1), "holds the centre of no spectral bin"},
    };
    refusals[2].options.bandEdges = {6010, 6040};
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.why);
        EXPECT_NE(LagLayout::Check(model, r.options).find(r.says), std::string::npos)
            << LagLayout::Check(model, r.options);
    }
}

// ---------------------------------------------------------------- path

// The path a packet reports is the length of the broken line it flew, and
// a packet that has just been emitted has flown none: through clouds it
// scatters in many times and leaves through their borders, and through a
// sphere whose medium adds to the torus's.
TEST(PhotonPath, IsTheLengthOfTheFlightSoFar)
{
    const Model model = BuildModel(
        "ContSource 0.3 0.1 0.1 1 0\nTorus 1 0.4 0.5 electrons 3e6 0\n"
        "Double-cone 0.5 3 40 electrons 2e5 0\nSphere 0 0 -2 0.5 electrons 1e6 0\n"
        "Sphere 1 0 0 0.3 electrons 2e6 0");
    ASSERT_TRUE(model.SharesVolume(0));
    const Mie dust;
    RandomStream stream(5, 0);
    UseStream use(stream);
    Photon photon;
    int scattered = 0;
    for (int n = 0; n < 2000; ++n) {
        photon.Reset(model);
        ASSERT_EQ(photon.GetPathLength(), 0);
        double last[3], length = 0;
        photon.GetPosition(last);
        auto step = [&] {
            double p[3];
            photon.GetPosition(p);
            length +=
                sqrt(pow(p[0] - last[0], 2) + pow(p[1] - last[1], 2) + pow(p[2] - last[2], 2));
            std::copy(p, p + 3, last);
            ASSERT_NEAR(photon.GetPathLength(), length, 1e-12 * (1 + length));
        };
        while (photon.ShiftToNextScatt(model, dust)) {
            step();
            while (photon.Proceed(model, dust)) {
                step();
                photon.ElectronScattering(model);
                ++scattered;
            }
            step();
        }
    }
    EXPECT_GT(scattered, 2000) << "the packets scattered";
}

// ---------------------------------------------------------------- known answers

// A thin electron shell of radius R around a point flash: light scattered
// at radius r towards k turns through mu = r.k / r and arrives after
// tau = r (1 - mu) / c, mu uniform over the shell and weighted by the
// Thomson phase (1 + mu^2): a transfer function ~ (1 + mu^2) on [0, 2 R /
// c]. By symmetry Q and U vanish at every delay. The direct light (delay
// 0) lies below the range. Both estimators, every cell.
TEST(LagKnownAnswers, ThinShellFollowsTheThomsonPhase)
{
    const double r1 = 0.99, r2 = 1, tau = 0.01;
    const int bins = 16;
    char input[400];
    snprintf(input, sizeof input,
             "PhotonNum 1000000\nThetaViewAng 2\nPhiViewAng 3\nSpectRes 1\nContSource 0 0 0 1 0\n"
             "PlaneSym no\nDouble-cone %g %g 90 electrons %.6g 0",
             r1, r2, tau / (TauPerPcAndDensity * (r2 - r1)));
    const auto run = RunLags(input, Lags(bins, 1e-6, 2 * r2 * DaysPerParsec), true, 3, 20000);
    const LagRun& r = *run;
    // The shell's share of each bin, over its thickness and the directions
    // from each radius, with the depth in and the depth out: a path at
    // mu = 0 crosses ten times the radial depth.
    std::vector<double> expected(bins, 0.0);
    const double kappa = tau / (r2 - r1);
    auto inShell = [&](double r, double mu) {
        const double out = -r * mu + sqrt(r2 * r2 - r * r * (1 - mu * mu));
        const double disc = r1 * r1 - r * r * (1 - mu * mu);
        if (mu >= 0 || disc <= 0) return out;
        return out - 2 * sqrt(disc);  // the chord through the cavity
    };
    const int radii = 50, mus = 4000;
    double all = 0;
    for (int s = 0; s < radii; ++s) {
        const double radius = r1 + (s + 0.5) * (r2 - r1) / radii;
        for (int m = 0; m < mus; ++m) {
            const double mu = -1 + 2 * (m + 0.5) / mus;
            const double w = exp(-kappa * (radius - r1 + inShell(radius, mu))) * (1 + mu * mu);
            all += w;
            const int b = r.layout->DelayBin(radius * (1 - mu) * DaysPerParsec);
            if (b >= 0) expected[b] += w;
        }
    }
    for (double& e : expected) e /= all;
    for (int set : {LagLayout::Binned, LagLayout::Peeled}) {
        SCOPED_TRACE(set == LagLayout::Binned ? "binned" : "peel-off");
        // The light of all cells, normalised to its own total in range.
        std::vector<double> sum(bins, 0.0), var(bins, 0.0);
        double total = 0;
        for (int c = 0; c < r.layout->Cells(); ++c)
            for (int b = 0; b < bins; ++b) {
                sum[b] += r.Sum(set, c, 0, b);
                var[b] += pow(r.Error(set, c, 0, b), 2);
                total += r.Sum(set, c, 0, b);
            }
        Chi2 shape;
        for (int b = 0; b < bins; ++b) shape.Add(sum[b], expected[b] * total, sqrt(var[b]));
        EXPECT_EQ(shape.dof, bins);
        EXPECT_TRUE(shape.Plausible()) << shape.value;
        // Isotropic scattering would be flat: far from it.
        Chi2 flat;
        for (int b = 0; b < bins; ++b) flat.Add(sum[b], total / bins, sqrt(var[b]));
        EXPECT_GT(flat.value, 10 * flat.dof);
        Chi2 zero;
        for (int q = 1; q <= 2; ++q)
            for (int c = 0; c < r.layout->Cells(); ++c)
                for (int b = 0; b < bins; ++b)
                    zero.Add(r.Sum(set, c, q, b), 0, r.Error(set, c, q, b));
        EXPECT_TRUE(zero.Plausible()) << zero.value << " over " << zero.dof;
    }
}

// A thin electron ring of radius R in the plane z = 0 around a point flash,
// seen at inclination i: the ring's point at azimuth a from the observer's
// scatters through cos(Theta) = sin i cos a and arrives after
// R (1 - sin i cos a) / c, so that the light lies on R (1 -+ sin i) / c,
// piling up at both ends as 1 / sqrt((R sin i / c)^2 - (tau - R / c)^2),
// weighted by (1 + cos^2 Theta); its polarised part (1 - cos^2 Theta) is
// perpendicular to the scattering plane, which turns along the ring, so
// that Q changes sign along the delay axis. The expectation integrates
// over the tube and the ray's elevation, and refers the polarisation to
// the sky's north (the projected +z axis) independently of the program;
// the peel-off directions are exact, the binned cells average over the
// band.
TEST(LagKnownAnswers, ThinRingPilesUpAtBothEndsAndTurnsItsPolarisation)
{
    const double R = 1, a = 0.05, tauCentre = 0.05;
    const int bins = 12, nTheta = 4;
    char input[400];
    snprintf(input, sizeof input,
             "PhotonNum 2000000\nThetaViewAng %d\nPhiViewAng 1\nSpectRes 1\nContSource 0 0 0 1 0\n"
             "PlaneSym no\nTorus %g %g %g electrons %.6g 0",
             nTheta, R, a, a, tauCentre / (TauPerPcAndDensity * 2 * a));
    const auto run = RunLags(input, Lags(bins, 1e-6, 2 * (R + a) * DaysPerParsec), true, 4, 20000);
    const LagRun& r = *run;
    const double width = r.layout->Width();
    // I and Q (result-file frame: -Q IAU) by bin towards k, per unit of
    // scattered light; rays at elevation b through the tube's section,
    // scattering uniformly along the chord.
    auto expect = [&](const double* k, std::vector<double>& I, std::vector<double>& Q) {
        I.assign(bins, 0.0);
        Q.assign(bins, 0.0);
        const double z[3] = {0, 0, 1};
        double north[3];
        for (int c = 0; c < 3; ++c) north[c] = z[c] - k[2] * k[c];
        Normalise(north);
        double east[3];
        Cross(k, north, east);
        const int nb = 60, ns = 12, na = 1440;
        const double top = asin(a / R);
        double all = 0;
        for (int ib = 0; ib < nb; ++ib) {
            const double b = top * (2 * (ib + 0.5) / nb - 1), h = R * sin(b);
            const double half = sqrt(std::max(0.0, a * a - h * h));
            for (int is = 0; is < ns; ++is) {
                const double s = R * cos(b) - half + (is + 0.5) * 2 * half / ns;
                const double w = cos(b) * 2 * half / ns;
                for (int ia = 0; ia < na; ++ia) {
                    const double phi = TwoPi * (ia + 0.5) / na;
                    const double d[3] = {cos(b) * cos(phi), cos(b) * sin(phi), sin(b)};
                    const double mu = Dot(d, k);
                    const int bin = static_cast<int>((s * (1 - mu) * DaysPerParsec - 1e-6) / width);
                    double e[3];
                    Cross(k, d, e);
                    Normalise(e);
                    const double cos2chi = pow(Dot(e, north), 2) - pow(Dot(e, east), 2);
                    all += w * (1 + mu * mu);
                    if (bin < 0 || bin >= bins) continue;
                    I[bin] += w * (1 + mu * mu);
                    Q[bin] -= w * (1 - mu * mu) * cos2chi;
                }
            }
        }
        for (int i = 0; i < bins; ++i) {
            I[i] /= all;
            Q[i] /= all;
        }
    };
    for (int t = 0; t < nTheta; ++t) {
        SCOPED_TRACE("polar band " + std::to_string(t));
        const double cosLo = 1 - 2.0 * (t + 1) / nTheta, cosHi = 1 - 2.0 * t / nTheta;
        for (int set : {LagLayout::Peeled, LagLayout::Binned}) {
            SCOPED_TRACE(set == LagLayout::Binned ? "binned" : "peel-off");
            std::vector<double> I(bins, 0.0), Q(bins, 0.0), i1, q1;
            // The cell's light, averaged over its directions before normalising.
            const int views = set == LagLayout::Peeled ? 1 : 8;
            for (int v = 0; v < views; ++v) {
                const double c = set == LagLayout::Peeled
                                     ? 0.5 * (cosLo + cosHi)
                                     : cosLo + (v + 0.5) * (cosHi - cosLo) / views;
                double k[3];
                Direction(acos(c), r.layout->Phi(t), k);
                expect(k, i1, q1);
                for (int b = 0; b < bins; ++b) {
                    I[b] += i1[b] / views;
                    Q[b] += q1[b] / views;
                }
            }
            double total = 0, shares = 0;
            for (int b = 0; b < bins; ++b) {
                total += r.Sum(set, t, 0, b);
                shares += I[b];
            }
            Chi2 light, polarised;
            for (int b = 0; b < bins; ++b) {
                light.Add(r.Sum(set, t, 0, b), I[b] / shares * total, r.Error(set, t, 0, b));
                polarised.Add(r.Sum(set, t, 1, b), Q[b] / shares * total, r.Error(set, t, 1, b));
            }
            EXPECT_TRUE(light.Plausible()) << light.value << " over " << light.dof;
            EXPECT_TRUE(polarised.Plausible()) << polarised.value << " over " << polarised.dof;
        }
    }
    // The polarisation turns along the delay axis: at inclination 41 deg
    // (the first band's peel-off direction) across the axis near both ends,
    // along it between them, each measured where the geometry puts its
    // extreme.
    std::vector<double> I, Q;
    double k[3];
    Direction(r.layout->Theta(0), r.layout->Phi(0), k);
    expect(k, I, Q);
    const int most = static_cast<int>(std::max_element(Q.begin(), Q.end()) - Q.begin());
    const int least = static_cast<int>(std::min_element(Q.begin(), Q.end()) - Q.begin());
    ASSERT_GT(Q[most], 0);
    ASSERT_LT(Q[least], 0);
    EXPECT_GT(r.Sum(LagLayout::Peeled, 0, 1, most), 5 * r.Error(LagLayout::Peeled, 0, 1, most));
    EXPECT_LT(r.Sum(LagLayout::Peeled, 0, 1, least), -5 * r.Error(LagLayout::Peeled, 0, 1, least));
}

// A small clump at x = R scatters all its light at delays near
// (R / c) (1 - sin i cos phi): the cells that face it (cos phi > 0) see it
// early, those behind late. A wrong sign of the projection swaps them,
// which no symmetric model shows.
TEST(LagKnownAnswers, OffCentreClumpArrivesWhenItsProjectionSays)
{
    const double R = 1, a = 0.1;
    const int bins = 200, nTheta = 3, nPhi = 4;
    char input[400];
    snprintf(input, sizeof input,
             "PhotonNum 1000000\nThetaViewAng %d\nPhiViewAng %d\nSpectRes 1\n"
             "ContSource 0 0 0 1 0\nPlaneSym no\nSphere %g 0 0 %g electrons %.6g 0",
             nTheta, nPhi, R, a, 0.5 / (TauPerPcAndDensity * 2 * a));
    const auto run = RunLags(input, Lags(bins, 1e-6, 2.2 * R * DaysPerParsec), true, 5, 20000);
    const LagRun& r = *run;
    const double clump = a * DaysPerParsec;
    for (int t = 0; t < nTheta; ++t)
        for (int p = 0; p < nPhi; ++p) {
            const int cell = r.layout->Cell(t, p);
            SCOPED_TRACE("cell " + std::to_string(cell));
            const double cosHi = 1 - 2.0 * t / nTheta, cosLo = 1 - 2.0 * (t + 1) / nTheta;
            // Peel-off: the cell's centre direction, up to the clump's size.
            double mean, error;
            MeanDelay(r, LagLayout::Peeled, cell, mean, error);
            double k[3];
            Direction(r.layout->Theta(cell), r.layout->Phi(cell), k);
            const double at[3] = {R, 0, 0};
            EXPECT_NEAR(mean, LagDays(at, R, k), clump / 2 + 5 * error);
            // Binned: the light-weighted mean over the cell's directions.
            double light = 0, delay = 0;
            const int n = 40;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    Direction(acos(cosLo + (i + 0.5) * (cosHi - cosLo) / n),
                              (p + (j + 0.5) / n) * TwoPi / nPhi, k);
                    light += 1 + k[0] * k[0];
                    delay += (1 + k[0] * k[0]) * LagDays(at, R, k);
                }
            MeanDelay(r, LagLayout::Binned, cell, mean, error);
            EXPECT_NEAR(mean, delay / light, clump / 2 + 5 * error);
        }
}

// An electron shell expanding at v sees a line redshifted by v on its way
// in and shifted by -v mu on its way out, so that lambda / lambda0 - 1 =
// beta / (1 - beta) (1 - mu): with tau = R (1 - mu) / c, a straight line in
// the wavelength-delay map. Every spectral bin is a band here.
TEST(LagKnownAnswers, ExpandingShellDrawsAStraightLineInTheWavelengthDelayMap)
{
    const double R = 1, v = 3000, lambda0 = 6563, beta = v / vc;  // 133 A at the far side
    const int bins = 10;
    char input[400];
    snprintf(input, sizeof input,
             "PhotonNum 1000000\nThetaViewAng 2\nPhiViewAng 2\nSpectRes 60\nLambdaMin 6500\n"
             "LambdaMax 6800\nContSource 0 0 0 1 0\nBLSource 1e-6 0 1e-7 %g 0.5 100 0\n"
             "PlaneSym no\nDouble-cone 0.999 %g 90 electrons %.6g %g",
             lambda0, R, 0.02 / (TauPerPcAndDensity * 0.001), v);
    // From 0.01 d: the source's own 0.001 d of size stays below the range.
    LagOptions options = Lags(bins, 0.01, 2 * R * DaysPerParsec);
    options.everyBin = true;
    const auto run = RunLags(input, options, true, 6, 20000);
    const LagRun& r = *run;
    // The line at delay tau, and its light-weighted mean over a delay bin:
    // mu is uniform over the shell, weighted by the Thomson phase.
    auto line = [&](double mu) { return lambda0 * (1 - beta * mu) / (1 - beta); };
    auto binMean = [&](int b) {
        const double lo = r.layout->From() + b * r.layout->Width(), hi = lo + r.layout->Width();
        double light = 0, sum = 0;
        for (int i = 0; i < 1000; ++i) {
            const double mu = 1 - (lo + (i + 0.5) * (hi - lo) / 1000) / (R * DaysPerParsec);
            light += 1 + mu * mu;
            sum += (1 + mu * mu) * line(mu);
        }
        return sum / light;
    };
    const double binWidth = 300.0 / 60;
    for (int set : {LagLayout::Peeled, LagLayout::Binned})
        for (int c = 0; c < r.layout->Cells(); ++c) {
            SCOPED_TRACE(std::string(set == LagLayout::Binned ? "binned" : "peel-off") + ", cell "
                         + std::to_string(c));
            for (int b = 0; b < bins; ++b) {
                double light = 0, weighted = 0;
                for (int p = 1; p < r.layout->Planes(); ++p) {
                    const double centre = 0.5 * (r.layout->PlaneLow(p) + r.layout->PlaneHigh(p));
                    light += r.Sum(set, c, 0, b, p);
                    weighted += r.Sum(set, c, 0, b, p) * centre;
                }
                ASSERT_GT(light, 0);
                // Each packet counts at its spectral bin's centre: the mean
                // moves by half a bin at most.
                EXPECT_NEAR(weighted / light, binMean(b), binWidth / 2) << "bin " << b;
            }
        }
}

// The direct light of a continuum ring of radius rho in the plane z = 0,
// seen at inclination i, arrives at -rho sin i cos(a) / c exactly: an
// arcsine law on [-rho sin i / c, rho sin i / c] and nothing outside it.
// A point source at the centre sends all of it at delay 0.
TEST(LagKnownAnswers, DirectLightArrivesAtMinusTheSourcesProjection)
{
    const double rho = 0.5;
    const int bins = 20;
    const double reach = rho * DaysPerParsec;
    const auto run = RunLags(
        "PhotonNum 200000\nThetaViewAng 4\nPhiViewAng 2\nSpectRes 1\n"
        "ContSource 0.5 0 0 1 0\nPlaneSym no",
        Lags(bins, -1.05 * reach, 1.05 * reach), true, 7, 5000);
    const LagRun& r = *run;
    for (int cell = 0; cell < r.layout->Cells(); ++cell) {
        SCOPED_TRACE("cell " + std::to_string(cell));
        const double extent = reach * sin(r.layout->Theta(cell));
        double total = 0;
        for (int b = 0; b < bins; ++b) total += r.Sum(LagLayout::Direct, cell, 0, b);
        EXPECT_EQ(r.Outside(LagLayout::Direct, cell, 0), 0);
        Chi2 arcsine;
        for (int b = 0; b < bins; ++b) {
            const double lo = r.layout->From() + b * r.layout->Width(), hi = lo + r.layout->Width();
            auto share = [extent](double t) {
                return asin(std::max(-1.0, std::min(1.0, t / extent))) / pi;
            };
            const double p = share(hi) - share(lo);
            if (p == 0) {
                EXPECT_EQ(r.Sum(LagLayout::Direct, cell, 0, b), 0) << "bin " << b;
            }
            arcsine.Add(r.Sum(LagLayout::Direct, cell, 0, b), p * total,
                        r.Error(LagLayout::Direct, cell, 0, b));
        }
        EXPECT_TRUE(arcsine.Plausible()) << arcsine.value << " over " << arcsine.dof;
    }

    const auto point = RunLags(
        "PhotonNum 20000\nThetaViewAng 3\nPhiViewAng 2\nSpectRes 1\nContSource 0 0 0 1 0\n"
        "Sphere 0 0 0 1 electrons 5e4 0\nPlaneSym no",
        Lags(2, -1, 1), true, 8, 5000);
    for (int cell = 0; cell < point->layout->Cells(); ++cell) {
        EXPECT_EQ(point->Sum(LagLayout::Direct, cell, 0, 0), 0);
        EXPECT_GT(point->Sum(LagLayout::Direct, cell, 0, 1), 0);
        EXPECT_EQ(point->Outside(LagLayout::Direct, cell, 0), 0);
    }
}

// ---------------------------------------------------------------- estimators

// Peel-off and binned estimate the same light of a shell, whose cells are
// all alike, delay bin by delay bin (chi^2 of their differences); each
// cell's delay bins and its light outside the range add up to its sums in
// the result files, band by band, for every set.
TEST(LagEstimators, PeelOffAndBinnedAgreeAndAddUpToTheResultFiles)
{
    const int bins = 8;
    const auto run = RunLags(
        "PhotonNum 400000\nThetaViewAng 3\nPhiViewAng 2\nSpectRes 4\nLambdaMin 5000\n"
        "LambdaMax 6000\nContSource 0.1 0.05 0.05 1 0\nPlaneSym no\n"
        "Double-cone 0.9 1 90 electrons 2e5 0",
        [&] {
            LagOptions o = Lags(bins, 0, 2000);
            o.bandEdges = {5000, 5500, 6000};
            return o;
        }(),
        true, 9, 10000);
    const LagRun& r = *run;
    Chi2 agree;
    for (int c = 0; c < r.layout->Cells(); ++c)
        for (int b = 0; b < bins; ++b)
            agree.Add(
                r.Sum(LagLayout::Binned, c, 0, b), r.Sum(LagLayout::Peeled, c, 0, b),
                hypot(r.Error(LagLayout::Binned, c, 0, b), r.Error(LagLayout::Peeled, c, 0, b)));
    EXPECT_GT(agree.dof, r.layout->Cells() * (bins - 2));
    EXPECT_TRUE(agree.Plausible()) << agree.value << " over " << agree.dof;

    const PeelSets& peel = *r.monitor->PeelOff();
    const Model& m = r.model;
    for (int set : {LagLayout::Binned, LagLayout::Peeled, LagLayout::Direct})
        for (int t = 0; t < m.ScreenNumTheta(); ++t)
            for (int p = 0; p < m.ScreenNumPhi(); ++p)
                for (int plane = 0; plane < r.layout->Planes(); ++plane)
                    for (int q = 0; q < 4; ++q) {
                        double file = 0, scale = 0;
                        for (int i = 0; i < m.res(); ++i) {
                            if (plane > 0 && r.layout->BandPlane(i) != plane) continue;
                            const double s =
                                set == LagLayout::Binned   ? r.monitor->Cell(t, p).Sum(q, i)
                                : set == LagLayout::Peeled ? peel.Sum(PeelSets::Peeled, t, p, q, i)
                                                           : peel.Sum(PeelSets::Direct, t, p, q, i);
                            file += s;
                            scale += fabs(r.monitor->Cell(t, p).Sum(0, i));
                        }
                        const int cell = r.layout->Cell(t, p);
                        double lags = r.Outside(set, cell, q, plane);
                        for (int b = 0; b < bins; ++b) lags += r.Sum(set, cell, q, b, plane);
                        ASSERT_NEAR(lags, file, 1e-12 * scale)
                            << "set " << set << ", cell " << cell << ", plane " << plane
                            << ", quantity " << q;
                    }
}

// The delay bins' errors are the error files' estimator: with one delay bin
// over every delay and one wavelength bin, a cell's binned transfer
// function is its spectrum chunk by chunk, so over chunks of unequal size
// (the last a quarter of the others) both report the same error.
TEST(LagEstimators, ErrorsAreTheErrorFilesBatchMeans)
{
    const auto run = RunLags(
        "PhotonNum 20500\nThetaViewAng 3\nPhiViewAng 2\nSpectRes 1\nContSource 0 0 0 1 0\n"
        "PlaneSym no\nSphere 0 0 0 1 electrons 3e4 0",
        Lags(1, -1e5, 1e5), false, 5, 2000);
    const LagRun& r = *run;
    const Model& m = r.model;
    int compared = 0;
    for (int t = 0; t < m.ScreenNumTheta(); ++t)
        for (int p = 0; p < m.ScreenNumPhi(); ++p) {
            const int cell = r.layout->Cell(t, p);
            ASSERT_EQ(r.Outside(LagLayout::Binned, cell, 0), 0);
            const double expected = r.sums->moments.ErrorOfI(t * m.ScreenNumPhi() + p, 0);
            EXPECT_NEAR(r.Error(LagLayout::Binned, cell, 0, 0), expected, 1e-9 * expected)
                << t << " " << p;
            compared += expected > 0;
        }
    EXPECT_EQ(compared, 6);
}

// The spread of a delay bin between runs of different seeds is what each
// run reports as its error: chi^2 per degree of freedom near 1, within
// five deviations of it and the errors' own uncertainty.
TEST(LagEstimators, ErrorsMatchTheSpreadBetweenSeeds)
{
    const int seeds = 10, bins = 6;
    std::vector<std::unique_ptr<LagRun>> runs;
    for (int s = 0; s < seeds; ++s)
        runs.push_back(RunLags(
            "PhotonNum 100000\nThetaViewAng 2\nPhiViewAng 2\nSpectRes 1\nContSource 0 0 0 1 0\n"
            "PlaneSym no\nDouble-cone 0.8 1 90 electrons 2e5 0",
            Lags(bins, 1e-6, 2400), true, 100 + s, 2000));
    for (int set : {LagLayout::Binned, LagLayout::Peeled}) {
        SCOPED_TRACE(set);
        double chi = 0;
        int dof = 0;
        for (int c = 0; c < runs[0]->layout->Cells(); ++c)
            for (int q = 0; q < 3; ++q)
                for (int b = 0; b < bins; ++b) {
                    double mean = 0, var = 0;
                    for (const auto& r : runs) {
                        mean += r->Sum(set, c, q, b) / seeds;
                        var += pow(r->Error(set, c, q, b), 2) / seeds;
                    }
                    if (!(var > 0)) continue;
                    for (const auto& r : runs) chi += pow(r->Sum(set, c, q, b) - mean, 2) / var;
                    dof += seeds - 1;
                }
        ASSERT_GT(dof, 0);
        // 50 chunks a run: the variances are each known to sqrt(2 / 49),
        // to a tenth of that averaged over ten seeds.
        EXPECT_NEAR(chi / dof, 1, 5 * sqrt(2.0 / dof) + 0.1);
    }
}

// ---------------------------------------------------------------- runs

// The sums are the same for every thread count, and merged in chunk order.
TEST(LagRuns, SameSumsForEveryThreadCount)
{
    const char* input =
        "PhotonNum 40000\nThetaViewAng 3\nPhiViewAng 2\nSpectRes 3\nContSource 0.1 0.05 0.05 1 0\n"
        "PlaneSym yes\nTorus 1 0.3 0.4 electrons 2e5 0\nDouble-cone 0.5 3 30 electrons 1e5 300";
    LagOptions o = Lags(7, -100, 3000);
    o.everyBin = true;
    const auto one = RunLags(input, o, true, 11, 2000, 1);
    const auto five = RunLags(input, o, true, 11, 2000, 5);
    const auto a = one->Lags().RawArrays(), b = five->Lags().RawArrays();
    ASSERT_EQ(a.size(), 9u);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(*a[i] == *b[i]) << "array " << i;
    EXPECT_EQ(one->Lags().Batches(), 20);
}

// The memory check counts what the delay sums of the tallies and of the
// run hold: the heap grows by what it adds for them, within 2 %.
TEST(LagRuns, MemoryCheckCountsTheDelaySums)
{
    const Model model =
        BuildModel("ContSource 0 0 0 1 0\nPlaneSym no\nThetaViewAng 6\nPhiViewAng 4\nSpectRes 50");
    const Mie noDust;
    const PeelOff peel(model, noDust);
    LagOptions o = Lags(40, 0, 10);
    o.everyBin = true;
    const LagLayout layout(model, &peel, o);
    const int tallies = 3;
    auto held = [&](const LagLayout* lags) {
        const long long before = LiveHeapBytes();
        Monitor monitor(model);
        if (lags) monitor.KeepLags(*lags, 1);
        std::vector<std::unique_ptr<Tally>> made;
        for (int i = 0; i < tallies; ++i) made.emplace_back(new Tally(model, &peel, nullptr, lags));
        return static_cast<double>(LiveHeapBytes() - before);
    };
    const RunMemory plain(model, &peel, nullptr, tallies);
    const RunMemory lagged(model, &peel, nullptr, tallies, &layout);
    const double counted = lagged.Total() - lagged.LagSave - plain.Total();
    EXPECT_NEAR(held(&layout) - held(nullptr), counted, 0.02 * counted);
    EXPECT_DOUBLE_EQ(counted, tallies * lagged.LagPerTally + lagged.LagSums);
    EXPECT_GT(lagged.LagSave, 0);
    const std::string refusal = lagged.Refusal(lagged.Total() - 1);
    EXPECT_NE(refusal.find("the transfer functions"), std::string::npos) << refusal;
}
