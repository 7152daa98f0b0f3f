// The detector grid (which cell and wavelength bin an escaping packet lands
// in, and the frame its polarisation is referred to) and the text of the
// result files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/numconst.h"
#include "model/model.h"
#include "numerics/specmath.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/detector.h"
#include "recording/observe.h"
#include "recording/tally.h"
#include "testutil.h"
#include "transport/photon.h"

namespace {

using namespace photonutil;

// Builds a packet that has already left the model. The frame's row 0 is its flight direction, rows
// 1 and 2 span the plane across it; q, u and v are fractions of the weight. The weight w comes
// first here but goes next to last into SetPhotonData.
Photon Escaping(const double (*frame)[3], double w, double q, double u, double v, double lambda)
{
    // Built on the first call and shared by the later ones, so the many packets made in loops
    // don't cost a model each.
    static const Model plain = BuildModel("");
    // A fixed point off the origin and off the axes: the expected cells are worked out from the
    // direction alone, so the position must not matter.
    const double at[3] = {1, 2, 3};
    Photon p;
    p.Reset(plain);
    p.SetPhotonData(at, frame, 1, q, u, v, w, lambda);
    return p;
}

// An unpolarised packet of weight 1 along the unit vector d. The hint fixes the roll of the frame
// about d, which is of no account without polarisation; it must not be parallel to d.
Photon Escaping(const double* d, double lambda)
{
    const double hint[3] = {0.3, 0.5, 0.7};
    double f[3][3];
    FrameAlong(d, hint, f);
    return Escaping(f, 1, 0, 0, 0, lambda);
}

// Where one registration landed: the cell whose I grew, and what it received.
struct Landing {
    int cells = 0;  // how many cells changed
    // Both stay -1 if no cell changed. If several did, they and the sums describe the last one, so
    // check `cells` before relying on them.
    int theta = -1, phi = -1;
    double sums[4] = {0, 0, 0, 0};
};

// Finds the cell by comparing the grid before and after, so one monitor can take many packets in a
// row. Just wavelength bin 0 is read: the model needs SpectRes 1 and a wavelength in range, or the
// landing goes unnoticed.
Landing Register(Monitor& monitor, const Photon& photon, const Model& model)
{
    const int nt = model.ScreenNumTheta(), np = model.ScreenNumPhi();
    std::vector<double> before;
    for (int t = 0; t < nt; ++t)
        for (int p = 0; p < np; ++p)
            for (int q = 0; q < 4; ++q) before.push_back(monitor.Cell(t, p).Sum(q, 0));
    monitor.RegisterPhoton(photon, model);
    Landing l;
    // Walks through `before` in the order it was filled (theta, phi, quantity), so it has to
    // advance for unchanged cells too.
    size_t k = 0;
    for (int t = 0; t < nt; ++t)
        for (int p = 0; p < np; ++p) {
            bool changed = false;
            double delta[4];
            for (int q = 0; q < 4; ++q, ++k) {
                delta[q] = monitor.Cell(t, p).Sum(q, 0) - before[k];
                // An exact comparison is enough: a cell that was not touched gives a difference of
                // exactly 0.
                changed = changed || delta[q] != 0;
            }
            if (changed) {
                ++l.cells;
                l.theta = t;
                l.phi = p;
                for (int q = 0; q < 4; ++q) l.sums[q] = delta[q];
            }
        }
    return l;
}

// Unit vector with the given z, which is the cosine of the polar angle and must lie in [-1, 1].
// The azimuth counts from +x towards +y.
void DirectionAt(double azimuthDeg, double z, double* d)
{
    const double s = sqrt(1 - z * z), a = azimuthDeg * Degree;
    d[0] = s * cos(a);
    d[1] = s * sin(a);
    d[2] = z;
}

}  // namespace

// ---------------------------------------------------------------- direction bins

TEST(DetectorGrid, DirectionBinsAtTheEdges)
{
    // One direction and the cell it belongs to. Bands are equal steps in z: 10 bands put z = 0.35
    // at 10 * (1 - 0.35) / 2 = 3.25, band 3. With the mirror they cover z from 1 to 0, and the
    // same z gives 10 * 0.65 = 6.5, band 6. Azimuth 200 of 360 degrees in 6 cells is 3.33, cell 3.
    struct Case {
        const char* why;
        bool sym;
        int nTheta, nPhi;
        double d[3];
        int theta, phi;
    };
    double general[3], generalLow[3];
    DirectionAt(200, 0.35, general);
    DirectionAt(200, -0.35, generalLow);
    // Small enough to be next to the seam at +x, yet large enough that 2 pi - 1e-9 is still a
    // different double from 2 pi.
    const double tiny = 1e-9;
    const Case cases[] = {
        {"+z: first band, first cell", false, 10, 6, {0, 0, 1}, 0, 0},
        {"-z: clamped into the last band", false, 10, 6, {0, 0, -1}, 9, 0},
        {"horizontal: band N / 2", false, 10, 6, {0, 1, 0}, 5, 1},
        {"+x has azimuth 2 pi: last cell", false, 10, 6, {1, 0, 0}, 5, 5},
        {"just past +x towards +y: first cell", false, 10, 6, {1, tiny, 0}, 5, 0},
        {"just short of +x: last cell", false, 10, 6, {1, -tiny, 0}, 5, 5},
        {"z 0.35, azimuth 200", false, 10, 6, {general[0], general[1], general[2]}, 3, 3},
        {"z -0.35, azimuth 200", false, 10, 6, {generalLow[0], generalLow[1], generalLow[2]}, 6, 3},
        {"mirrored: -z joins +z", true, 10, 6, {0, 0, -1}, 0, 0},
        {"mirrored: horizontal clamped into the last band", true, 10, 6, {0, 1, 0}, 9, 1},
        {"mirrored: z 0.35", true, 10, 6, {general[0], general[1], general[2]}, 6, 3},
        {"mirrored: z -0.35 joins z 0.35",
         true,
         10,
         6,
         {generalLow[0], generalLow[1], generalLow[2]},
         6,
         3},
        {"one cell takes -z", false, 1, 1, {0, 0, -1}, 0, 0},
        {"one cell takes +x", true, 1, 1, {1, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // One bin from 1 to 3 holds the wavelength 2 used below, so the landing shows up in bin 0,
        // the one Register reads.
        const Model model = BuildModel("LambdaMin 1\nLambdaMax 3\nSpectRes 1\nThetaViewAng "
                                       + std::to_string(c.nTheta) + "\nPhiViewAng "
                                       + std::to_string(c.nPhi) + (c.sym ? "\nPlaneSym yes" : ""));
        Monitor monitor(model);
        // The directions in the table are not all of unit length, and the table is const, so a
        // copy is normalised.
        double d[3] = {c.d[0], c.d[1], c.d[2]};
        Normalise(d);
        const Landing l = Register(monitor, Escaping(d, 2), model);
        EXPECT_EQ(l.cells, 1);
        EXPECT_EQ(l.theta, c.theta);
        EXPECT_EQ(l.phi, c.phi);
        // Exact, because the monitor is new for each case and the sum is 0 + 1.
        EXPECT_EQ(l.sums[0], 1);
    }
}

TEST(DetectorGrid, MirroredDirectionsShareTheirBand)
{
    const Model model = BuildModel(
        "LambdaMin 1\nLambdaMax 3\nSpectRes 1\nThetaViewAng 17\n"
        "PhiViewAng 11\nPlaneSym yes");
    Monitor monitor(model);
    std::mt19937 gen(42);
    // Keeps z away from 0 and 1, so the band number below stays between 0 and 16 without clamping.
    std::uniform_real_distribution<double> az(0, 360), z(0.001, 0.999);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        double up[3], down[3];
        DirectionAt(az(gen), z(gen), up);
        // The mirror image in the plane z = 0: x and y stay, so the azimuth cell has to agree as
        // well as the band.
        for (int k = 0; k < 3; ++k) down[k] = k == 2 ? -up[2] : up[k];
        const Landing a = Register(monitor, Escaping(up, 2), model);
        const Landing b = Register(monitor, Escaping(down, 2), model);
        ASSERT_EQ(a.cells, 1);
        ASSERT_EQ(b.cells, 1);
        EXPECT_EQ(a.theta, b.theta);
        EXPECT_EQ(a.phi, b.phi);
        // Compares with the formula itself, since two equal but wrong bands would pass the checks
        // above. For example z = 0.35 gives 17 * 0.65 = 11.05, band 11.
        EXPECT_EQ(a.theta, static_cast<int>(floor(17 * (1 - up[2]))));
    }
}

TEST(DetectorGrid, PolarisationIsReferredToTheMeridianPlane)
{
    // Whatever frame a packet escapes with, light polarised along the local
    // east-west line (e_phi) is recorded as Q = 1, along the meridian
    // (e_theta) as Q = -1; U = 1 lies along e_phi + e_theta.
    const double h = sqrt(0.5);
    // A polarisation direction by its parts along e_phi and e_theta, and the Q and U expected for
    // it per unit weight.
    struct Axis {
        const char* why;
        double alongPhi, alongTheta, q, u;
    };
    const Axis axes[] = {
        {"east-west", 1, 0, 1, 0},
        {"meridian", 0, 1, -1, 0},
        {"diagonal", h, h, 0, 1},
        {"other diagonal", h, -h, 0, -1},
    };
    std::mt19937 gen(7);
    // Stays off the poles, where the azimuth, and with it e_phi and e_theta, is undefined.
    std::uniform_real_distribution<double> az(0, 360), z(-0.99, 0.99);
    std::normal_distribution<double> normal;
    for (bool sym : {false, true}) {
        SCOPED_TRACE(sym ? "plane symmetry" : "no plane symmetry");
        const Model model = BuildModel(std::string("LambdaMin 1\nLambdaMax 3\nSpectRes 1\n"
                                                   "ThetaViewAng 5\nPhiViewAng 3")
                                       + (sym ? "\nPlaneSym yes" : ""));
        Monitor monitor(model);
        for (int i = 0; i < 100; ++i) {
            double d[3];
            DirectionAt(az(gen), z(gen), d);
            double phi, theta;
            // The outputs come in the order phi, theta.
            SphericalCoords(d, phi, theta);
            const double ePhi[3] = {-sin(phi), cos(phi), 0};
            // Points towards growing theta, that is, away from +z; together with e_phi it spans
            // the plane across d.
            const double eTheta[3] = {cos(theta) * cos(phi), cos(theta) * sin(phi), -sin(theta)};
            // A random hint rolls the frame about d by a random angle, so the result is right only
            // if the recording turns Q and U from this frame to the meridian.
            double hint[3] = {normal(gen), normal(gen), normal(gen)}, f[3][3];
            FrameAlong(d, hint, f);
            for (const Axis& a : axes) {
                SCOPED_TRACE(a.why);
                double e[3];
                for (int k = 0; k < 3; ++k) e[k] = a.alongPhi * ePhi[k] + a.alongTheta * eTheta[k];
                // Q = cos 2chi, U = sin 2chi put the light along cos(chi) row 1 - sin(chi) row 2.
                const double chi = atan2(-Dot(e, f[2]), Dot(e, f[1]));
                // Light along row 1 has chi = 0, so Q = 1; along row 2 chi is 90 degrees either
                // way, so Q = -1. Doubling the angle makes e and -e the same light. V is 0.3 and
                // the weight 0.5, hence the 0.15 below.
                const Landing l =
                    Register(monitor, Escaping(f, 0.5, cos(2 * chi), sin(2 * chi), 0.3, 2), model);
                ASSERT_EQ(l.cells, 1);
                EXPECT_NEAR(l.sums[0], 0.5, 1e-12);
                EXPECT_NEAR(l.sums[1], 0.5 * a.q, 1e-7);
                // A mirrored photon is recorded as its mirror image, whose
                // U and V are reversed.
                if (sym && d[2] < 0) {
                    // For the diagonal, u = 1, a packet going down is recorded with U = -0.5. Q
                    // keeps its sign under the mirror, which is why it is checked outside this
                    // branch.
                    EXPECT_NEAR(l.sums[2], -0.5 * a.u, 1e-7);
                    EXPECT_NEAR(l.sums[3], -0.15, 1e-12);
                } else {
                    EXPECT_NEAR(l.sums[2], 0.5 * a.u, 1e-7);
                    EXPECT_NEAR(l.sums[3], 0.15, 1e-12);
                }
            }
            // Stops at the first direction that fails; otherwise one mistake would be reported for
            // hundreds of packets.
            if (HasFailure()) return;
        }
    }
}

TEST(DetectorGrid, RegisterPhotonLeavesTheCallersPhotonAlone)
{
    // Plane symmetry together with the downward direction below selects the mirrored case, in
    // which the recorded U and V differ from the packet's own.
    const Model model = BuildModel("PlaneSym yes\nLambdaMin 1\nLambdaMax 3\nSpectRes 2");
    double d[3];
    DirectionAt(130, -0.6, d);
    const double hint[3] = {0, 0, 1};
    double f[3][3];
    FrameAlong(d, hint, f);
    const Photon photon = Escaping(f, 1, 0.3, -0.2, 0.1, 2.5);
    Photon copy = photon;
    Monitor monitor(model);
    monitor.RegisterPhoton(copy, model);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(copy.GetFrame()[r][k], f[r][k]);
    EXPECT_EQ(copy.GetQ(), 0.3);
    EXPECT_EQ(copy.GetU(), -0.2);
    EXPECT_EQ(copy.GetV(), 0.1);
    EXPECT_EQ(copy.GetLambda(), 2.5);
    // Escaping sets no flag explicitly, so the untouched original supplies the value to compare
    // with.
    EXPECT_EQ(copy.GetFlag(), photon.GetFlag());
}

// ---------------------------------------------------------------- wavelength bins

namespace {

// The one wavelength bin a photon of wavelength `lambda` is added to, or -1.
int WavelengthBin(const Model& model, double lambda, double w = 1)
{
    // The result is -1 in two cases: the wavelength is dropped, or the weight is 0 and no sum
    // changes.
    const int res = model.res();
    std::vector<double> sums(4 * res);
    const double f[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const Photon photon = Escaping(f, w, 0.5, -0.25, 0.125, lambda);
    // With the wavelength first this is the detector's function, not the helper it stands in,
    // which takes the model first.
    const int found = WavelengthBin(photon.GetLambda(), model);
    if (found >= 0) AddWeighted(sums.data(), res, found, photon);
    int bin = -1;
    for (int i = 0; i < res; ++i)
        if (sums[i] != 0) {
            // Fails when an earlier bin was already found, since one packet may fill one bin only.
            EXPECT_EQ(bin, -1) << "second bin " << i;
            bin = i;
            // Exact equality holds because 0.5, -0.25 and 0.125 are powers of two, so multiplying
            // by the weight does not round.
            EXPECT_EQ(sums[res + i], 0.5 * w);
            EXPECT_EQ(sums[2 * res + i], -0.25 * w);
            EXPECT_EQ(sums[3 * res + i], 0.125 * w);
        }
    return bin;
}

}  // namespace

TEST(DetectorWavelength, BinEdges)
{
    // Two bins of width 1, closed below and open above: [1, 2) and [2, 3).
    const Model model = BuildModel("LambdaMin 1\nLambdaMax 3\nSpectRes 2");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* why;
        double lambda;
        int bin;
    };
    const Case cases[] = {
        {"LambdaMin opens bin 0", 1, 0},
        {"just below the middle edge", 1.9999999999, 0},
        {"the middle edge opens bin 1", 2, 1},
        {"just below LambdaMax", 2.9999999999, 1},
        {"LambdaMax is dropped", 3, -1},
        {"below LambdaMin is dropped", 0.9999999999, -1},
        {"not a number is dropped", std::nan(""), -1},
        {"infinity is dropped", inf, -1},
        {"minus infinity is dropped", -inf, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(WavelengthBin(model, c.lambda), c.bin);
    }
    // Without bins even a wavelength in the middle of the range must be dropped; the sums are then
    // empty and nothing may be written to them.
    EXPECT_EQ(WavelengthBin(BuildModel("LambdaMin 1\nLambdaMax 3\nSpectRes 0"), 2), -1);
}

TEST(DetectorWavelength, EveryEdgeComputedFromLambdaMinOpensItsBin)
{
    struct Range {
        double lo, hi;
        int res;
    };
    // Several of these have widths or edges with no exact binary form, such as 0.1 to 0.7 in 3
    // bins. There a plain quotient (edge - lo) / width may round to just under i and put the edge
    // one bin too low.
    const Range ranges[] = {{1, 3, 2},       {1000, 10000, 45}, {0.1, 0.7, 3},
                            {6400, 6720, 7}, {4000, 8000, 200}, {1, 1.3, 9}};
    for (const Range& r : ranges) {
        std::ostringstream input;
        // 17 significant digits carry a double through text unchanged.
        input.precision(17);
        input << "LambdaMin " << r.lo << "\nLambdaMax " << r.hi << "\nSpectRes " << r.res;
        SCOPED_TRACE(input.str());
        const Model model = BuildModel(input.str());
        const double w = model.LambdaRange() / r.res;
        // Runs to i = res on purpose: that edge is the upper end and is dropped, while the double
        // just below it belongs to the last bin. For 1000 to 10000 in 45 bins, 10000 gives -1 and
        // its lower neighbour 44.
        for (int i = 0; i <= r.res; ++i) {
            SCOPED_TRACE(i);
            const double edge = model.LambdaMin() + i * w;
            EXPECT_EQ(WavelengthBin(model, edge), i < r.res ? i : -1);
            // nextafter gives the closest double below the edge. For i = 0 it lies under
            // LambdaMin, and i - 1 is the -1 of a dropped packet.
            EXPECT_EQ(WavelengthBin(model, std::nextafter(edge, 0.0)), i - 1);
        }
    }
}

TEST(DetectorWavelength, WeightScalesTheSumsAndZeroAddsNothing)
{
    const Model model = BuildModel("LambdaMin 1\nLambdaMax 3\nSpectRes 2");
    EXPECT_EQ(WavelengthBin(model, 2.5, 2.5), 1);
    // The wavelength is in range, but a packet of weight 0 leaves the sums at 0, which the helper
    // reports as -1.
    EXPECT_EQ(WavelengthBin(model, 2.5, 0), -1);

    std::vector<double> sums(4 * model.res());
    const double f[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Both packets fall into bin 0. The second has weight 0 but strong polarisation, so it would
    // show in Q, U or V if these were added without the weight.
    for (const Photon& p :
         {Escaping(f, 1.5, 0.2, 0.4, -0.6, 1.5), Escaping(f, 0, 0.9, -0.9, 0.9, 1.5)})
        AddWeighted(sums.data(), model.res(), WavelengthBin(p.GetLambda(), model), p);
    const CellSpectra cell(sums.data(), model.res());
    EXPECT_EQ(cell.Sum(0, 0), 1.5);
    EXPECT_EQ(cell.Sum(1, 0), 1.5 * 0.2);
    EXPECT_EQ(cell.Sum(2, 0), 1.5 * 0.4);
    EXPECT_EQ(cell.Sum(3, 0), 1.5 * -0.6);
}

// ---------------------------------------------------------------- result files

namespace {

// The text of result file `quantity`, with the ctime date of line 1 checked and masked.
std::string ResultText(const Monitor& monitor, int quantity, const std::string& name, long sampled,
                       const Model& model)
{
    std::ostringstream out;
    monitor.WriteResult(out, quantity, name, sampled, model);
    return out.str();
}

// The four result files SaveResults writes into a scratch directory, by name.
std::map<std::string, std::string> SavedFiles(const Monitor& monitor, long sampled,
                                              const Model& model)
{
    // Must outlive the reading below; the files are read into strings before the function returns.
    testutil::TempDir dir;
    char cwd[4096];
    // SaveResults writes to the working directory, which belongs to the whole process, so the old
    // one is noted first and restored after saving. If it can't be read, the directory is not
    // changed.
    if (!getcwd(cwd, sizeof cwd) || chdir(dir.Path.c_str()) != 0) {
        ADD_FAILURE() << "cannot enter " << dir.Path;
        return {};
    }
    // EXPECT rather than ASSERT: the function must go on to restore the working directory, and
    // ASSERT can't be used where a value is returned.
    EXPECT_TRUE(monitor.SaveResults(sampled, model));
    EXPECT_EQ(chdir(cwd), 0);
    std::map<std::string, std::string> files;
    for (const std::string& n : testutil::Listing(dir.Path))
        files[n] = testutil::ReadFile(dir.File(n));
    return files;
}

}  // namespace

TEST(ResultFile, GoldenTextOfATinyGrid)
{
    // One of each source and cloud shape, so that the echo line shows how each is written.
    const Model model = BuildModel(
        "PhotonNum 5000000\nLambdaMin 1000\nLambdaMax 5000000\nSpectRes 3\n"
        "ThetaViewAng 2\nPhiViewAng 2\nPlaneSym yes\n"
        "ContSource 1.5 0.25 0.5 1 300\n"
        "BLSource 0.01 0.005 0.005 6563 300 20 0\n"
        "NLSource 10 100 30 5007 50 10 100\n"
        "Torus 10 3 4 electrons 1e4 500\n"
        "Cylinder 20 5 2 electrons 2e4 0\n"
        "Double-cone 1 50 30 electrons 1e3 1000\n"
        "Sphere 3 4 -5 2 electrons 5e5 0\n"
        "OutputFile tiny 1");
    Monitor monitor(model);
    // Horizontal along +y, framed in its meridian already: lands in [1][0] as it is.
    const double east[3][3] = {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}};
    // Band 2 * (1 - 0) = 2 is clamped to 1, and azimuth 90 degrees gives cell 0. With bins about
    // 1.67e6 wide, 2e6 falls into the middle one. Q is 1/3 * 0.5, printed as 0.166667.
    monitor.RegisterPhoton(Escaping(east, 1.0 / 3, 0.5, -0.25, 0.125, 2e6), model);
    // Downwards at azimuth 270 degrees, mirrored into [0][1]; unpolarised.
    const double down[3] = {0, -0.6, -0.8};
    Photon p = Escaping(down, 1000);
    monitor.RegisterPhoton(p, model);
    monitor.RegisterPhoton(p, model);
    monitor.RegisterPhoton(Escaping(down, 4999999), model);

    // Some values are echoed converted: the NLSource angle 30 becomes 0.523599 radians, the widths
    // 300 and 50 are halved, and 20 and 10 turn into the fractions 0.2 and 0.1. The 4 before the
    // clouds is their number, and each cloud starts with the number of its shape.
    const std::string echo =
        "5000000 5000000 1000 5e+06 4.999e+06 1.5 0.25 0.5 1 300 "
        "0.01 0.005 0.005 6563 150 0.2 0 10 100 0.523599 5007 25 0.1 100 "
        "2 2 3 1 0.005 0.25 -3.5 0.125 0.25 0.625 100 100 1e-09 4 "
        "0 10 3 4 0 10000 500 1 20 5 2 0 20000 0 2 1 50 30 0 1000 1000 3 3 4 -5 2 0 500000 0 ";
    // One block per Stokes parameter: a row for each azimuth cell, a column for each wavelength
    // bin, and an empty line after each band. The row "2 0 1" is the two packets at 1000 and the
    // one at 4999999.
    const char* blocks[4] = {
        "0 0 0 \n2 0 1 \n\n0 0.333333 0 \n0 0 0 \n\n",
        "0 0 0 \n0 0 0 \n\n0 0.166667 0 \n0 0 0 \n\n",
        "0 0 0 \n0 0 0 \n\n0 -0.0833333 0 \n0 0 0 \n\n",
        "0 0 0 \n0 0 0 \n\n0 0.0416667 0 \n0 0 0 \n\n",
    };
    const std::string letters = "IQUV";
    std::map<std::string, std::string> saved = SavedFiles(monitor, 5000000, model);
    EXPECT_EQ(saved.size(), 4u);
    for (int q = 0; q < 4; ++q) {
        SCOPED_TRACE(letters[q]);
        const std::string name = std::string("tiny1") + letters[q];
        const std::string text =
            testutil::WithoutDate(ResultText(monitor, q, name, 5000000, model));
        EXPECT_EQ(text,
                  name + " Velmor version 1.0 default \n\n" + echo + "\n\n*****\n\n" + blocks[q]);
        // Saving reads the grid without changing it.
        EXPECT_EQ(testutil::WithoutDate(ResultText(monitor, q, name, 5000000, model)), text);
        // A missing file would give an empty string here and fail the comparison.
        EXPECT_EQ(testutil::WithoutDate(saved[name + ".vel"]), text);
    }
}

TEST(ResultFile, NoCloudsAndNoWavelengthBins)
{
    const Model model = BuildModel("SpectRes 0\nThetaViewAng 2\nPhiViewAng 2");
    Monitor monitor(model);
    const double d[3] = {0, 0, 1};
    // There is no bin to take this packet, so registering it must leave the grid as it is.
    monitor.RegisterPhoton(Escaping(d, 5000), model);
    const std::string text =
        testutil::WithoutDate(ResultText(monitor, 0, "empty-space1I", 1, model));
    EXPECT_EQ(text.substr(0, 40), "empty-space1I Velmor version 1.0 default");
    // The echo ends with the cloud count 0; every data line is empty.
    const std::string tail = " 100 100 1e-09 0 \n\n*****\n\n\n\n\n\n\n\n";
    // Without this a shorter text would make the unsigned difference below wrap round and substr
    // throw. The tail ends in 8 newlines: 2 after the stars, then for each of 2 bands 2 empty rows
    // and a separator.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    std::map<std::string, std::string> saved = SavedFiles(monitor, 1, model);
    std::vector<std::string> names;
    for (const auto& f : saved) names.push_back(f.first);
    // Without an OutputFile line the name is "empty-space1" plus the letter. The map hands the
    // names over sorted, so the order in which the files were written doesn't matter.
    EXPECT_EQ(names, (std::vector<std::string>{"empty-space1I.vel", "empty-space1Q.vel",
                                               "empty-space1U.vel", "empty-space1V.vel"}));
}

// Beyond the sizes that were once the most a grid could hold (40 x 80
// directions of 200 bins): the packet escaping into the last direction at
// the last wavelength lands in the last cell's last bin, and the file has
// every line and value of the grid.
TEST(ResultFile, GridOfAnySize)
{
    const Model model = BuildModel(
        "LambdaMin 1\nLambdaMax 2\nSpectRes 203\n"
        "ThetaViewAng 41\nPhiViewAng 83");
    Monitor monitor(model);
    // Just below the -z axis, just short of azimuth 360 degrees.
    double down[3] = {1e-3, -1e-9, -1};
    Normalise(down);
    monitor.RegisterPhoton(Escaping(down, 1.999), model);
    // Band 41 * (1 - z) / 2 is just under 41, so 40; the azimuth is about 1e-6 short of a full
    // turn, so cell 82; and 0.999 * 203 = 202.8 gives bin 202.
    EXPECT_EQ(monitor.Cell(40, 82).Sum(0, 202), 1);

    std::istringstream text(ResultText(monitor, 0, "empty-space1I", 1, model));
    std::string line;
    // Three lines of text, each followed by an empty one.
    for (int i = 0; i < 6; ++i) std::getline(text, line);  // title, echo, "*****"
    int lines = 0, values = 0, ones = 0;
    while (std::getline(text, line)) {
        if (line.empty()) continue;
        ++lines;
        std::istringstream row(line);
        int count = 0;
        for (double v; row >> v; ++count) ones += v == 1;
        // Counts the rows that hold exactly 203 numbers; a row that is too short or too long makes
        // the total fall behind `lines`.
        values += count == 203;
    }
    EXPECT_EQ(lines, 41 * 83);
    EXPECT_EQ(values, 41 * 83);
    // The packet of weight 1 must appear once in the whole file.
    EXPECT_EQ(ones, 1);
}

// A chunk's tally, added into an empty monitor, must hold what registering
// the same packets on the monitor gives, bit for bit and in every Stokes
// parameter: the threaded and the serial paths share one grid layout.
TEST(ChunkTally, AddedToTheMonitorEqualsRegisteringDirectly)
{
    for (const char* symmetry : {"PlaneSym no", "PlaneSym yes"}) {
        SCOPED_TRACE(symmetry);
        const Model model = BuildModel(std::string("ThetaViewAng 3\nPhiViewAng 4\nSpectRes 5\n")
                                       + "LambdaMin 4000\nLambdaMax 6000\n" + symmetry);
        std::mt19937_64 gen(17);
        std::uniform_real_distribution<double> u(-1, 1);
        Monitor direct(model), merged(model);
        Tally tally(model);
        for (int i = 0; i < 400; ++i) {
            double d[3] = {u(gen), u(gen), u(gen)};
            Normalise(d);
            const double hint[3] = {u(gen), u(gen), u(gen)};
            double f[3][3];
            FrameAlong(d, hint, f);
            // Q, U and V of different sizes and signs, so that no two can be
            // confused; some wavelengths fall outside the range.
            const Photon p = Escaping(f, 0.5 + u(gen) * 0.25, 0.3 * u(gen), 0.02 * u(gen),
                                      0.001 * u(gen), 5000 + 1100 * u(gen));
            // Both sides get the same packet in the same order, so their sums round alike. The
            // wavelengths run from 3900 to 6100, so about one in eleven falls outside the range of
            // 4000 to 6000.
            direct.RegisterPhoton(p, model);
            tally.RegisterPhoton(p, model);
        }
        // Bit for bit equality relies on `merged` being empty: 0 + x is exact, whereas adding to
        // sums already there could round differently from registering packet by packet.
        merged.Add(tally);
        int nonzero[4] = {0, 0, 0, 0};
        for (int t = 0; t < model.ScreenNumTheta(); ++t)
            for (int ph = 0; ph < model.ScreenNumPhi(); ++ph)
                for (int q = 0; q < 4; ++q)
                    for (int b = 0; b < model.res(); ++b) {
                        const double want = direct.Cell(t, ph).Sum(q, b);
                        ASSERT_EQ(merged.Cell(t, ph).Sum(q, b), want)
                            << t << " " << ph << " " << q << " " << b;
                        nonzero[q] += want != 0;
                    }
        // Guards against a comparison of zeros with zeros: more than half of the 3 * 4 * 5 = 60
        // sums of each quantity must be filled.
        for (int q = 0; q < 4; ++q) EXPECT_GT(nonzero[q], 30) << "quantity " << q;
    }
}
