/*
 * Tests the Mie scattering code from the series of a single sphere up to the dust tables that a
 * simulation looks values up in. The series is held against published numbers, physical invariants
 * and pinned bits; further tests cover the refractive index, the dust model file, the table for
 * sampling angles, the lookups and InitMie. The helpers form a chain: Compute turns a Grains into
 * a Mie, and Written turns both into file text, which tests compare, read back or damage. The
 * lookup tests share one Mie that is built once for their suite and only read.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "numerics/specmath.h"
#include "optics/mie.h"
#include "testutil.h"

namespace {

// MieCalc is given NANG and fills 2 * NANG - 1 amplitudes, from forward to backward. The grid has
// one entry per whole degree, so the tests use the angle in degrees directly as the index, and
// every s1 and s2 array needs this size.
constexpr int NAngles = 2 * NANG - 1;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();
// A fixed creation line in place of the current time, so that the text from Written can be
// compared byte by byte.
const char* const Created = "Fri Feb 13 23:31:30 2009\n";

// The squared modulus of an amplitude, the building block of the intensities S11 and S12.
double Abs2(complex z) { return CAbs(z) * CAbs(z); }

// The grain parameters of one dust model, in the order InitMie takes them.
struct Grains {
    // The defaults are short decimals that survive being written with 6 digits, so a file read
    // back must give them exactly. Two bins over 1000 to 10000 Angstrom are 4500 wide and start at
    // 1000 and 5500.
    double radMin = 0.005, radMax = 0.25;
    int radNum = 2, lambdaNum = 2;
    double comp[3] = {0.125, 0.25, 0.625};
    double sizeInd = -3.5;
};

// Runs in memory only; no dust model file is looked for or written.
Mie Compute(const Grains& g)
{
    Mie mie;
    mie.ComputeDustModel(g.radMin, g.radMax, g.radNum, g.lambdaNum, g.comp, g.sizeInd);
    return mie;
}

// The header is written from g and the tables from mie, so g must be the set that mie was computed
// from. The number of wavelengths is not passed. The name loses its extension in the text:
// mie_tiny.dst gives the line 'Dust model mie_tiny'.
std::string Written(const Mie& mie, const Grains& g, const char* name = "mie_tiny.dst")
{
    std::ostringstream out;
    mie.WriteDustModel(out, name, Created, g.radMin, g.radMax, g.sizeInd, g.comp, g.radNum);
    return out.str();
}

// Cuts __FILE__ at its last slash, so the data directory is sought beside this source. The path
// given to the compiler must therefore contain a directory and be valid from where the test runs.
std::string DataFile(const std::string& name)
{
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/')) + "/data/" + name;
}

}  // namespace

// ------------------------------------------------------------ Mie series

// Bohren & Huffman (1983) App. A (x = 2 pi 0.525 / 0.6328, m = 1.55);
// Wiscombe (1979) MIEV0 test cases. The references print absorbing indices
// as n - ik; here the imaginary part is positive.
TEST(MieCalc, MatchesPublishedEfficiencies)
{
    // Tolerances: half a unit in the last printed digit.
    struct Ref {
        double x;
        complex m;
        // The bounds are kept per row because the printed digits end at different places:
        // 7.417859e-06 ends at 1e-12, which gives 5e-13, while 2.232265 ends at 1e-6, which gives
        // 5e-7.
        double qext, qsca, tolExt, tolSca;
    };
    const Ref refs[] = {
        {2 * pi * 0.525 / 0.6328, C(1.55, 0), 3.10543, 3.10543, 5e-6, 5e-6},
        {0.099, C(0.75, 0), 7.417859e-06, 7.417859e-06, 5e-13, 5e-13},
        {10, C(0.75, 0), 2.232265, 2.232265, 5e-7, 5e-7},
        {1000, C(0.75, 0), 1.997908, 1.997908, 5e-7, 5e-7},
        {0.055, C(1.5, 1), 0.101491, 1.131687e-05, 5e-7, 5e-12},
        {1, C(1.5, 1), 2.336321, 0.6634538, 5e-7, 5e-8},
        {100, C(1.5, 1), 2.097502, 1.283697, 5e-7, 5e-7},
        {1, C(10, 10), 2.532993, 2.049405, 5e-7, 5e-7},
        {100, C(10, 10), 2.071124, 1.836785, 5e-7, 5e-7},
    };
    complex s1[NAngles], s2[NAngles];
    for (const Ref& r : refs) {
        SCOPED_TRACE(testing::Message()
                     << "x " << r.x << ", m " << r.m.re << " + " << r.m.im << "i");
        double qext, qsca;
        MieCalc(r.x, r.m, NANG, s1, s2, qext, qsca);
        EXPECT_NEAR(qext, r.qext, r.tolExt);
        EXPECT_NEAR(qsca, r.qsca, r.tolSca);
    }
}

// Bohren & Huffman (1983) App. A: S11 normalised to the forward value,
// polarisation -S12/S11, S33/S11 and S34/S11 (Bohren & Huffman's S34 is
// Im(S2 conj S1), as here).
TEST(MieCalc, MatchesPublishedAngularElements)
{
    // Marks an element with no reference value in that row. No real entry can equal it, since
    // elements divided by S11 stay within -1 and 1.
    const double skip = 99;
    struct Ref {
        int deg;
        double s11, pol, s33, s34;
    };
    const Ref refs[] = {
        {9, 0.785390, -0.00459811, 0.999400, 0.0343261},
        {18, 0.356897, -0.0458541, 0.986022, 0.160184},
        {27, 0.0766119, -0.364744, 0.843603, skip},
        {36, 0.0355355, -0.534997, skip, skip},
        {90, 0.0124601, skip, skip, skip},
        {108, 0.00954239, skip, skip, skip},
    };
    complex s1[NAngles], s2[NAngles];
    double qext, qsca;
    MieCalc(2 * pi * 0.525 / 0.6328, C(1.55, 0), NANG, s1, s2, qext, qsca);
    // Entry 0 is the forward direction, by which the published S11 is normalised. The other
    // elements are divided by the S11 of their own angle instead.
    double s11Forward = (Abs2(s1[0]) + Abs2(s2[0])) / 2;
    for (const Ref& r : refs) {
        SCOPED_TRACE(r.deg);
        complex a = s1[r.deg], b = s2[r.deg];
        // S11 is the mean of the two intensities and S12 half their difference, with S2 counted
        // positive; swapping the amplitudes would flip the sign of S12 and so of the polarisation.
        double s11 = (Abs2(a) + Abs2(b)) / 2, s12 = (Abs2(b) - Abs2(a)) / 2;
        // One product yields both remaining elements: its real part is S33 and its imaginary part
        // S34. Conjugating the other factor would keep S33 but reverse S34.
        complex p = b * CConj(a);
        // Six significant digits as printed, from a single-precision run.
        EXPECT_NEAR(s11 / s11Forward, r.s11, 6e-6 * r.s11);
        if (r.pol != skip) {
            // The published polarisations are negative, so the relative bound needs the magnitude;
            // the S34 values below are positive and go without it.
            EXPECT_NEAR(-s12 / s11, r.pol, 6e-6 * std::fabs(r.pol));
        }
        if (r.s33 != skip) {
            EXPECT_NEAR(CReal(p) / s11, r.s33, 1e-6);
        }
        if (r.s34 != skip) {
            EXPECT_NEAR(CImag(p) / s11, r.s34, 6e-6 * r.s34);
        }
    }
}

// The exact bits of one evaluation, so that any change of operation order
// shows (the efficiencies agree with the references to 7 digits either way,
// but dust model files are compared digit by digit). x = 10 needs 21 terms,
// one more than the integer part would give. Pinned with glibc's libm.
TEST(MieCalc, ReproducesPinnedBits)
{
    complex s1[NAngles], s2[NAngles];
    double qext, qsca;
    MieCalc(10, C(1.5, 0.1), NANG, s1, s2, qext, qsca);
    // The literals are hexadecimal floating point, which states a double exactly, and EXPECT_EQ
    // allows no rounding. Compiler options that reorder arithmetic or fuse a multiply with an add
    // can change the last bits and fail this test.
    EXPECT_EQ(qext, 0x1.3ada6a815cc7p+1);
    EXPECT_EQ(qsca, 0x1.3c32693117544p+0);
    // One angle from each half of the range, 45 and 135 degrees, so that a change confined to
    // either half is seen.
    EXPECT_EQ(CReal(s1[45]), 0x1.2e415488e8697p+1);
    EXPECT_EQ(CImag(s1[45]), 0x1.e72fc892b3e7bp+0);
    EXPECT_EQ(CReal(s2[135]), 0x1.dfd6588f94fc8p-1);
    EXPECT_EQ(CImag(s2[135]), -0x1.53624744dcd07p-1);
}

// Invariants of every sphere: equal amplitudes forward, opposite backward,
// no absorption without an imaginary index, absorption with one.
TEST(MieCalc, HoldsForwardBackwardAndEnergyInvariants)
{
    struct Case {
        double x;
        complex m;
    };
    // The first four spheres have a real index and must scatter all they remove; the last four
    // absorb. The sizes run from 0.1 to 100, so both short and long series are covered.
    const Case cases[] = {
        {0.1, C(1.5, 0)}, {1, C(1.5, 0)},    {5.2, C(1.55, 0)}, {15.7, C(2.5, 0)},
        {1, C(1.5, 0.1)}, {10, C(1.5, 0.1)}, {30, C(2.8, 1.3)}, {100, C(1.5, 1)},
    };
    complex s1[NAngles], s2[NAngles];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "x " << c.x << ", m " << c.m.re << " + " << c.m.im << "i");
        double qext, qsca;
        MieCalc(c.x, c.m, NANG, s1, s2, qext, qsca);
        // The bounds are scaled by the forward amplitude rather than by each component, since a
        // real or imaginary part may be close to zero and would then allow hardly any rounding.
        double scale = CAbs(s1[0]);
        EXPECT_NEAR(CReal(s1[0]), CReal(s2[0]), 1e-13 * scale);
        EXPECT_NEAR(CImag(s1[0]), CImag(s2[0]), 1e-13 * scale);
        EXPECT_NEAR(CReal(s1[NAngles - 1]), -CReal(s2[NAngles - 1]), 1e-13 * scale);
        EXPECT_NEAR(CImag(s1[NAngles - 1]), -CImag(s2[NAngles - 1]), 1e-13 * scale);
        if (CImag(c.m) == 0) {
            // For a real index the two efficiencies are the same quantity, so only rounding may
            // separate them.
            EXPECT_NEAR(qsca, qext, 1e-12 * qext);
        } else {
            EXPECT_LT(qsca, qext);
        }
    }
}

// Small spheres: Qsca -> (8/3) x^4 |(m^2 - 1) / (m^2 + 2)|^2, with
// corrections of relative order x^2.
TEST(MieCalc, ApproachesRayleighScatteringForSmallSpheres)
{
    // The last index absorbs. Qsca still follows the formula then, because only the modulus of
    // (m^2 - 1) / (m^2 + 2) enters it.
    const complex ms[] = {C(1.5, 0), C(1.33, 0), C(1.7, 0.1)};
    const double xs[] = {0.01, 0.03};
    complex s1[NAngles], s2[NAngles];
    for (complex m : ms)
        for (double x : xs) {
            SCOPED_TRACE(testing::Message() << "x " << x << ", m " << m.re << " + " << m.im << "i");
            complex m2 = m * m;
            double k2 = Abs2((m2 - 1) / (m2 + 2));
            double rayleigh = 8.0 / 3 * x * x * x * x * k2;
            double qext, qsca;
            MieCalc(x, m, NANG, s1, s2, qext, qsca);
            // The allowed deviation shrinks with the neglected terms: 3e-4 at x = 0.01 and 2.7e-3
            // at x = 0.03. A wrong power of x would miss by far more.
            EXPECT_NEAR(qsca / rayleigh, 1, 3 * x * x);
        }
}

// The series needs ceil(x + 4 x^(1/3) + 2) terms; the integer part would
// drop the last one (x = 10: 21, not 20). Values no int holds are reported
// as INT_MAX so that a caller refuses them.
TEST(MieSeriesTerms, CountsCeilingOfSeriesEnd)
{
    struct Case {
        double x;
        int terms;
    };
    // x = 0.1 gives 0.1 + 1.86 + 2 = 3.96, hence 4. x = 1 gives exactly 1 + 4 + 2 = 7 and must not
    // be raised to 8. A NaN fails every ordered comparison, so it needs to end at INT_MAX as well
    // rather than slip through a range check.
    const Case cases[] = {
        {0.1, 4}, {1, 7}, {10, 21}, {5.21282, 15}, {1e300, INT_MAX}, {Inf, INT_MAX}, {NaN, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(MieSeriesTerms(c.x), c.terms);
    }
}

// A size parameter beyond the recurrence table is outside the contract; the
// series is cut there instead of reading past the table.
TEST(MieCalc, CutsSeriesBeyondRecurrenceTable)
{
    complex s1[NAngles], s2[NAngles];
    // Starting from NaN means that the checks below also fail if MieCalc returns without setting
    // its results.
    double qext = NaN, qsca = NaN;
    // Makes sure the case still tests the cut: x = 5000 asks for 5000 + 68.4 + 2, so 5071 terms.
    // Should DMax ever grow beyond that, this stops the test instead of letting it pass for
    // nothing.
    ASSERT_GT(MieSeriesTerms(5000), DMax - 1);
    MieCalc(5000, C(1.5, 0.01), NANG, s1, s2, qext, qsca);
    EXPECT_TRUE(std::isfinite(qext));
    EXPECT_TRUE(std::isfinite(qsca));
}

// ------------------------------------------------------------ refractive index

TEST(MieGetRef, TakesFirstRowAtOrAboveLambdaOfEachTable)
{
    struct Case {
        const char* why;
        int species;
        double lambda, e1, e2;
    };
    // The real and imaginary parts of graphite are tabulated on separate wavelength grids. From
    // 1010 to 1020 e1 moves to its next row while e2 stays; at 1015.12 e1 is still that of 1010,
    // so a row at exactly lambda counts. Species numbers other than 0 and 1 fall to silicate.
    const Case cases[] = {
        {"graphite grids agree", 0, 1010, -0.90044, 5.78115},
        {"graphite grids differ", 0, 1020, -0.83588, 5.78115},
        {"on a tabulated wavelength", 0, 1015.12, -0.90044, 5.78115},
        {"below both first rows", 0, 900, -0.90044, 4.85085},
        {"ortho-graphite", 1, 1020, 3.74788, 4.58505},
        {"silicate", 2, 5000, 3.020366, 0.1006},
        {"species 5 is silicate", 5, 5000, 3.020366, 0.1006},
        {"species -1 is silicate", -1, 5000, 3.020366, 0.1006},
        {"graphite e1 past its last row", 1, 9990, 6.55624, 12.8913},
        {"past every graphite row", 0, 20000, 5.0068, 0.2658},
        {"past every silicate row", 2, 20000, 2.965945, 0.10432},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        complex m = GetRef(c.species, c.lambda);
        // The tables hold the dielectric function, whose square root is the refractive index.
        // Taking the root with the same CSqrt allows an exact comparison.
        complex expect = CSqrt(C(c.e1, c.e2));
        EXPECT_EQ(CReal(m), CReal(expect));
        EXPECT_EQ(CImag(m), CImag(expect));
        // Of the two square roots the one with positive parts is needed: MieCalc takes a positive
        // imaginary part as absorption.
        EXPECT_GT(CReal(m), 0);
        EXPECT_GT(CImag(m), 0);
    }
}

// ------------------------------------------------------------ dust tables

TEST(DustModel, RadiiAreStepCentresOnly)
{
    Grains g;
    DustMix mix = Mie::MakeDustMix(g.radMin, g.radMax, 2, g.comp, g.sizeInd);
    ASSERT_EQ(mix.Radius.size(), 2u);
    // The range of 0.245 is cut into two steps and each is represented by its middle, 0.06625 and
    // 0.18875. The end points themselves are not radii.
    EXPECT_NEAR(mix.Radius[0], 0.005 + 0.25 * 0.245, 1e-15);
    EXPECT_NEAR(mix.Radius[1], 0.005 + 0.75 * 0.245, 1e-15);
    // With 100 steps, a loop that adds the step until it reaches radMax could gain or lose an
    // entry by rounding; the count must be exact.
    EXPECT_EQ(Mie::MakeDustMix(g.radMin, g.radMax, 100, g.comp, g.sizeInd).Radius.size(), 100u);
}

// Pinned output: the layout of the file and its 6-digit values. Reviewed
// line by line once; a change here means files of other builds no longer
// match.
TEST(DustModel, WritesPinnedFile)
{
    Grains g;
    std::string expected = testutil::ReadFile(DataFile("mie_tiny.dst"));
    // Stops on an empty reference, so that trouble with the data file is not reported as a change
    // of the output.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Written(Compute(g), g), expected);
}

// The in-memory tables keep full precision; their bits are pinned as well,
// since the file shows only 6 digits of them.
TEST(DustModel, ReproducesPinnedBits)
{
    // The two records belong to the bin centres, 3250 and 7750 Angstrom, not to the lower edges
    // 1000 and 5500 that label the columns of the file.
    Mie mie = Compute(Grains());
    struct Pin {
        double cext, albedo, s11At30, s34At150;
    };
    const Pin pins[] = {
        {0x1.7d5cec3949d56p-32, 0x1.58722c43f80fap-1, 0x1.dcbc734314033p+0, 0x1.56560cf111701p-4},
        {0x1.f536e1b9305dep-34, 0x1.28bc26b2115a3p-1, 0x1.78397e030e36p-4, 0x1.5ec0cff0cbf56p-11},
    };
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const DustRecord& rec = mie.Record(k);
        EXPECT_EQ(rec.Cext, pins[k].cext);
        EXPECT_EQ(rec.Albedo, pins[k].albedo);
        EXPECT_EQ(rec.S11[30], pins[k].s11At30);
        EXPECT_EQ(rec.S34[150], pins[k].s34At150);
    }
}

// The label of a bin is 1000 plus a multiple of 9000 / lambdaNum. Ten bins step by 900, so the
// last is labelled 9100 and 10000 never appears.
TEST(DustModel, LabelsBinsByLowerEdge)
{
    struct Case {
        int lambdaNum;
        const char* row;
    };
    const Case cases[] = {
        {1, "***** 1000 \n"},
        {10, "***** 1000 1900 2800 3700 4600 5500 6400 7300 8200 9100 \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lambdaNum);
        Grains g;
        g.radNum = 1;
        g.lambdaNum = c.lambdaNum;
        std::string text = Written(Compute(g), g);
        // The wavelength row occurs twice. The first table has one label column and so one group
        // of stars; the matrix rows are labelled by element and angle, as in 'S33 90', so their
        // header has two.
        EXPECT_NE(text.find(std::string("\n\n") + c.row), std::string::npos);
        EXPECT_NE(text.find(std::string("\n***** ") + c.row), std::string::npos);
    }
}

// The single bin of GrainLambdaNum 1 is computed halfway, at 5500 Angstrom.
TEST(DustModel, SingleBinIsComputedAtTheCentre)
{
    Grains g;
    g.lambdaNum = 1;
    Mie mie = Compute(g);
    DustRecord centre;
    Mie::ComputeRecord(Mie::MakeDustMix(g.radMin, g.radMax, g.radNum, g.comp, g.sizeInd), 5500,
                       centre);
    // Both sides come from the same calculation at the same wavelength, so they must agree to the
    // last bit. A bin computed at its lower edge, 1000, would differ.
    EXPECT_EQ(mie.Record(0).Cext, centre.Cext);
    EXPECT_EQ(mie.Record(0).S11[90], centre.S11[90]);
}

TEST(DustModel, ReadsBackWrittenFileReplacingGrainParameters)
{
    Grains g;
    Mie computed = Compute(g);
    std::istringstream in(Written(computed, g));
    // Every value differs from the one in the file, so a parameter that the reader forgets to
    // replace shows up below.
    Grains r;  // what the input file said: all of it is replaced
    r.radMin = 1;
    r.radMax = 2;
    r.radNum = 7;
    r.lambdaNum = 9;
    r.comp[0] = r.comp[1] = r.comp[2] = 0.5;
    r.sizeInd = -2;
    Mie read;
    std::ostringstream msg;
    ASSERT_TRUE(read.ReadDustModel(in, "mie_tiny.dst", msg, r.radMin, r.radMax, r.radNum,
                                   r.lambdaNum, r.comp, r.sizeInd))
        << msg.str();
    EXPECT_EQ(msg.str(), "");
    EXPECT_EQ(r.radMin, 0.005);
    EXPECT_EQ(r.radMax, 0.25);
    EXPECT_EQ(r.radNum, 2);
    EXPECT_EQ(r.lambdaNum, 2);
    EXPECT_EQ(r.sizeInd, -3.5);
    EXPECT_EQ(r.comp[0], 0.125);
    EXPECT_EQ(r.comp[1], 0.25);
    EXPECT_EQ(r.comp[2], 0.625);

    ASSERT_EQ(read.GetLambdaNum(), 2);
    // Rounding to 6 significant digits moves a value by at most half a unit of the last digit.
    // Relative to the value that is worst just above a power of ten: 1.00000 may be off by 5e-6.
    const auto same6 = [](double a, double b) { return std::fabs(a - b) <= 5e-6 * std::fabs(b); };
    // 500 and 20000 lie outside the tables and use the first and last bin; 5499 and 5500 lie on
    // either side of the edge between the two.
    for (double lambda : {500.0, 3000.0, 5499.0, 5500.0, 9000.0, 20000.0}) {
        SCOPED_TRACE(lambda);
        EXPECT_PRED2(same6, read.GetCext(lambda), computed.GetCext(lambda));
        EXPECT_PRED2(same6, read.GetAlbedo(lambda), computed.GetAlbedo(lambda));
        for (int deg = 0; deg <= 180; deg += 15) {
            double theta = deg * Degree;
            EXPECT_PRED2(same6, read.GetS11(lambda, theta), computed.GetS11(lambda, theta));
            // S12 and S34 can vanish, in the forward and backward directions for instance, where a
            // relative bound would leave no room. Their error is measured on the scale of S11
            // instead.
            EXPECT_NEAR(read.GetS12(lambda, theta), computed.GetS12(lambda, theta),
                        5e-6 * std::fabs(computed.GetS11(lambda, theta)));
            EXPECT_PRED2(same6, read.GetS33(lambda, theta), computed.GetS33(lambda, theta));
            EXPECT_NEAR(read.GetS34(lambda, theta), computed.GetS34(lambda, theta),
                        5e-6 * std::fabs(computed.GetS11(lambda, theta)));
        }
        // Sampling tables come from the 6-digit S11: a tie may move an
        // entry by one grid degree, no more.
        for (double r01 : {0.0, 0.3, 0.7, 1.0})
            EXPECT_NEAR(read.GetTheta(lambda, r01), computed.GetTheta(lambda, r01), 1.01 * Degree);
    }
}

// What other builds write differently: the version, the date, the name, a
// LambdaMin with a fraction (integer conversion), other number spellings.
TEST(DustModel, AcceptsOtherBuildsFiles)
{
    Grains g;
    std::string text = Written(Compute(g), g);
    // The check that the text was found keeps a replacement from silently doing nothing after a
    // change of the file layout. A failed ASSERT leaves only this lambda, not the whole test.
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    replace("Dust model mie_tiny\n", "Dust model renamed\n");
    replace("Velmor version 1.0", "Velmor version 1.1b");
    replace("Created Fri Feb 13 23:31:30 2009", "Created Mon Mar  2 07:05:09 2026");
    replace("LambdaMin 1000\n", "LambdaMin 1000.7\n");
    replace("GrainRadMin 0.005\n", "GrainRadMin 5e-03\n");
    replace("GrainSizeIndex -3.5\n", "GrainSizeIndex -3.50\n");
    std::istringstream in(text);
    Grains r;
    Mie read;
    std::ostringstream msg;
    ASSERT_TRUE(read.ReadDustModel(in, "renamed.dst", msg, r.radMin, r.radMax, r.radNum,
                                   r.lambdaNum, r.comp, r.sizeInd))
        << msg.str();
    // The fraction of 1000.7 is dropped, not rounded, and the step follows from the whole number:
    // (10000 - 1000) / 2 = 4500.
    EXPECT_EQ(read.GetLambdaMin(), 1000);
    EXPECT_EQ(read.GetLambdaStep(), 4500);
    EXPECT_EQ(r.radMin, 0.005);
    EXPECT_EQ(r.sizeInd, -3.5);
}

// Each kind of damage is refused with one line naming the file and the
// fault, and leaves the object and the caller's parameters as they were.
TEST(DustModel, RefusesDamagedFiles)
{
    Grains g;
    const std::string good = Written(Compute(g), g);
    struct Case {
        const char* why;
        std::string from, to, message;
    };
    // Each case replaces the first occurrence of 'from' in a good file. The file has two
    // wavelength columns, so a count of 3 or of 2000000000 runs into 'sigma_ext' as the third
    // entry: the huge count has to fail there, not in an attempt to make room for it. A count of 1
    // leaves '5500' where 'sigma_ext' is due. Bytes that do not print must appear as \x escapes in
    // the message.
    const Case cases[] = {
        {"empty file", good, "", "expected 'Dust' but found the end of the file"},
        {"wrong key", "sigma_ext", "foo", "expected 'sigma_ext' but found 'foo'"},
        {"key of another build", "Ortho-Graphit", "Ortho-Graphite",
         "expected 'Ortho-Graphit' but found 'Ortho-Graphite'"},
        {"truncated in the matrix", good.substr(good.find("S33 90 ")), "S33 90",
         "expected a number in row 'S33 90' but found the end of the file"},
        {"value not a number", "albedo 0.672746", "albedo abc",
         "expected a number for 'albedo' but found 'abc'"},
        {"bytes a terminal would act on", "albedo 0.672746", "albedo \x1b[31m\xff",
         "expected a number for 'albedo' but found '\\x1b[31m\\xff'"},
        {"number with trailing junk", "GrainRadMax 0.25", "GrainRadMax 0.25x",
         "expected a number for 'GrainRadMax' but found '0.25x'"},
        {"count not a number", "GrainLambdaNum 2", "GrainLambdaNum two",
         "expected a number for 'GrainLambdaNum' but found 'two'"},
        {"wavelength count 0", "GrainLambdaNum 2", "GrainLambdaNum 0",
         "'GrainLambdaNum' must be at least 1 but is 0"},
        {"radius count below 1", "GrainRadNum 2", "GrainRadNum -1",
         "'GrainRadNum' must be at least 1 but is -1"},
        {"count beyond int", "GrainLambdaNum 2", "GrainLambdaNum 99999999999",
         "'GrainLambdaNum' 99999999999 is out of range"},
        {"absurd count", "GrainLambdaNum 2", "GrainLambdaNum 2000000000",
         "expected a number in the wavelength row but found 'sigma_ext'"},
        {"count above the columns", "GrainLambdaNum 2", "GrainLambdaNum 3",
         "expected a number in the wavelength row but found 'sigma_ext'"},
        {"count below the columns", "GrainLambdaNum 2", "GrainLambdaNum 1",
         "expected 'sigma_ext' but found '5500'"},
        {"angle label out of order", "S12 7 ", "S12 8 ", "expected '7' but found '8'"},
        {"extra token at the end", good, good + "S35\n",
         "expected the end of the file but found 'S35'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string text = good;
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        std::istringstream in(text);
        Grains r;
        Mie read;
        std::ostringstream msg;
        EXPECT_FALSE(read.ReadDustModel(in, "x.dst", msg, r.radMin, r.radMax, r.radNum, r.lambdaNum,
                                        r.comp, r.sizeInd));
        EXPECT_EQ(msg.str(), "Error - dust model file 'x.dst': " + c.message + "!\n");
        // A new Mie has no bins, so 0 means that nothing read before the fault was kept.
        EXPECT_EQ(read.GetLambdaNum(), 0);
        EXPECT_EQ(r.radNum, Grains().radNum);
        EXPECT_EQ(r.radMin, Grains().radMin);
        EXPECT_EQ(r.comp[2], Grains().comp[2]);
    }
}

// A token without end shows only its start in the message.
TEST(DustModel, ShortensHugeTokensInMessages)
{
    std::istringstream in("Dust " + std::string(100000, 'x'));
    Grains r;
    Mie read;
    std::ostringstream msg;
    EXPECT_FALSE(read.ReadDustModel(in, "x.dst", msg, r.radMin, r.radMax, r.radNum, r.lambdaNum,
                                    r.comp, r.sizeInd));
    EXPECT_EQ(msg.str(), "Error - dust model file 'x.dst': expected 'model' but found '"
                             + std::string(40, 'x') + "...'!\n");
}

// ------------------------------------------------------------ sampling table

TEST(DustThetaTable, PicksNearestCumulativeGridAngle)
{
    struct Case {
        const char* why;
        int lastDeg;
        int i;
        double deg;
    };
    // The expected angles fit levels of (i + 1) / ThetaAcc, with the 1800 entries that the lookup
    // tests imply. For constant S11 the cumulative sums of sin are 0.00015, 0.00046 and 0.00091 at
    // 1, 2 and 3 degrees, so the first level, 0.00056, is nearest to 2 degrees. With S11 ending at
    // 10 degrees the sum stays 1 from there on, and the expected 10 means that the smallest of
    // equally near angles wins.
    const Case cases[] = {
        // The weight of 180 degrees is sin(180 deg) = 0: never picked.
        {"constant S11, first level", 180, 0, 2},
        {"constant S11, second level", 180, 1, 3},
        {"constant S11, last level", 180, ThetaAcc - 1, 179},
        {"S11 from 0 to 10 degrees, first level", 10, 0, 0},
        {"S11 from 0 to 10 degrees, last level", 10, ThetaAcc - 1, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Starts from all zeros, so S11 has no weight beyond lastDeg.
        DustRecord rec{};
        for (int j = 0; j <= c.lastDeg; ++j) rec.S11[j] = 1;
        Mie::BuildThetaTable(rec);
        EXPECT_EQ(rec.ThetaTable[c.i], c.deg * Degree);
        // The entries may repeat but never fall, so a larger random number cannot give a smaller
        // angle.
        for (int i = 1; i < ThetaAcc; ++i) ASSERT_LE(rec.ThetaTable[i - 1], rec.ThetaTable[i]) << i;
    }
}

// An S11 without weight (a zero row read from a file) has no distribution;
// the entries must still be angles, not -1 degree.
TEST(DustThetaTable, StaysWithinRangeWithoutWeight)
{
    DustRecord rec{};
    // The sum of the weights is zero here, so dividing by it would be 0 / 0 and give NaN, which
    // the comparisons below would reject too.
    Mie::BuildThetaTable(rec);
    for (int i = 0; i < ThetaAcc; ++i) {
        ASSERT_GE(rec.ThetaTable[i], 0) << i;
        ASSERT_LE(rec.ThetaTable[i], pi) << i;
    }
}

// ------------------------------------------------------------ lookups

class DustLookup : public testing::Test {
protected:
    // Ten bins of 900 Angstrom from 1000; one radius keeps it quick.
    static void SetUpTestSuite()
    {
        Grains g;
        g.radNum = 1;
        g.lambdaNum = 10;
        Tables = new Mie(Compute(g));
    }
    static void TearDownTestSuite() { delete Tables; }
    // Owned by the suite: made before its first test and deleted after its last. Tests must not
    // change it, since the others would see the change.
    static Mie* Tables;
};
Mie* DustLookup::Tables = nullptr;

TEST_F(DustLookup, ClampsWavelengthIntoBins)
{
    const Mie& mie = *Tables;
    struct Case {
        double lambda;
        int bin;
    };
    // The bin is the whole part of (lambda - 1000) / 900, held within 0 to 9: 5500 gives 5, and
    // 10000 gives 10, which becomes 9. The limits have to apply before the conversion to int,
    // which is undefined in C++ for NaN, infinities and 1e30.
    const Case cases[] = {
        {500, 0},   {1000, 0}, {1899.9999, 0}, {1900, 1}, {5500, 5}, {9999, 9},
        {10000, 9}, {1e30, 9}, {Inf, 9},       {-Inf, 0}, {NaN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lambda);
        EXPECT_EQ(mie.GetCext(c.lambda), mie.Record(c.bin).Cext);
        EXPECT_EQ(mie.GetAlbedo(c.lambda), mie.Record(c.bin).Albedo);
        // One radian is 57.3 degrees, hence entry 57.
        EXPECT_EQ(mie.GetS11(c.lambda, 1.0), mie.Record(c.bin).S11[57]);
    }
    // Neighbouring bins must differ, or a lookup that is off by one bin would pass the checks
    // above.
    for (int k = 1; k < 10; ++k) ASSERT_NE(mie.Record(k).Cext, mie.Record(k - 1).Cext);
}

TEST_F(DustLookup, ClampsRandomNumberIntoThetaTable)
{
    const Mie& mie = *Tables;
    const DustRecord& rec = mie.Record(2);  // 3000 Angstrom
    struct Case {
        double r;
        int index;
    };
    // The index is the whole part of r times 1800: 0.99999 gives 1799.98 and so 1799. r = 1 would
    // give 1800, one past the end, and is held at the last entry.
    const Case cases[] = {
        {0, 0}, {0.5, 900}, {0.99999, 1799}, {1, 1799}, {-0.1, 0}, {7, 1799}, {NaN, 0}, {Inf, 1799},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        EXPECT_EQ(mie.GetTheta(3000, c.r), rec.ThetaTable[c.index]);
    }
}

TEST_F(DustLookup, TakesNearestWholeDegreeClampedToHalfCircle)
{
    const Mie& mie = *Tables;
    const DustRecord& rec = mie.Record(1);  // 2000 Angstrom
    struct Case {
        double theta;
        int j;
    };
    // Angles are rounded, not cut: 0.4 degrees gives 0 and 0.6 gives 1. 180.6 would round to 181,
    // beyond the last entry, and is held at 180.
    const Case cases[] = {
        {0, 0},    {0.4 * Degree, 0},     {0.6 * Degree, 1}, {90 * Degree, 90},
        {pi, 180}, {180.6 * Degree, 180}, {1e300, 180},      {-0.1, 0},
        {NaN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theta);
        EXPECT_EQ(mie.GetS11(2000, c.theta), rec.S11[c.j]);
        EXPECT_EQ(mie.GetS12(2000, c.theta), rec.S12[c.j]);
        EXPECT_EQ(mie.GetS33(2000, c.theta), rec.S33[c.j]);
        EXPECT_EQ(mie.GetS34(2000, c.theta), rec.S34[c.j]);
    }
}

TEST_F(DustLookup, MuellerElementsAreRelativeToS11)
{
    const Mie& mie = *Tables;
    for (double theta : {0.0, 0.5, 2.0, pi}) {
        SCOPED_TRACE(theta);
        double s11, s12, s33, s34;
        mie.GetMueller(4000, theta, s11, s12, s33, s34);
        double S11 = mie.GetS11(4000, theta);
        // S11 is returned as exactly 1, so a caller can use the other three elements as ratios
        // without dividing again.
        EXPECT_EQ(s11, 1);
        EXPECT_EQ(s12, mie.GetS12(4000, theta) / S11);
        EXPECT_EQ(s33, mie.GetS33(4000, theta) / S11);
        EXPECT_EQ(s34, mie.GetS34(4000, theta) / S11);
    }
}

TEST_F(DustLookup, CopiesShareOneBlockOfRecords)
{
    Mie copy = *Tables;
    // Compares addresses, not values, as equal values would also come from a full copy.
    EXPECT_EQ(&copy.Record(0), &Tables->Record(0));
}

// ------------------------------------------------------------ InitMie

TEST(DustInitMie, ComputesAndSavesThenReadsBack)
{
    testutil::TempDir dir;
    const std::string file = dir.File("mix.dst");
    Grains g;
    {
        // The inner scope ends this object and its capture before the second run, so the later Mie
        // can have its tables only from the file.
        Mie mie;
        testutil::CaptureStdout out;
        ASSERT_TRUE(mie.InitMie(g.radMin, g.radMax, g.radNum, g.lambdaNum, g.comp, g.sizeInd,
                                file.c_str()));
        EXPECT_EQ(out.str(), "Dust model '" + dir.File("mix") + "' does not yet exist\n"
                                 "Computation of dust properties...\n...finished and saved\n");
    }
    std::string text = testutil::ReadFile(file);
    // Compared only up to 'Created', because the time that follows differs from run to run.
    EXPECT_EQ(text.substr(0, text.find("Created")),
              "Dust model " + dir.File("mix") + "\nVelmor version 1.0\n");
    EXPECT_EQ(testutil::Listing(dir.Path).size(), 1u)
        << "nothing but the model itself is left behind";

    Grains other;  // the input changed: the file wins
    other.radNum = 5;
    other.comp[0] = 1;
    Mie mie;
    testutil::CaptureStdout out;
    ASSERT_TRUE(mie.InitMie(other.radMin, other.radMax, other.radNum, other.lambdaNum, other.comp,
                            other.sizeInd, file.c_str()));
    EXPECT_EQ(out.str(), "Dust model '" + file + "' found...\n...and read in\n");
    EXPECT_EQ(other.radNum, 2);
    EXPECT_EQ(other.comp[0], 0.125);
    EXPECT_EQ(mie.GetLambdaNum(), 2);
}

TEST(DustInitMie, GoesOnWithComputedTablesWhenFileCannotBeWritten)
{
    testutil::TempDir dir;
    // The directory 'missing' is never made, so opening the file for writing fails while the
    // computation itself succeeds.
    const std::string file = dir.File("missing/mix.dst");
    Grains g;
    Mie mie;
    testutil::CaptureStdout out;
    ASSERT_TRUE(
        mie.InitMie(g.radMin, g.radMax, g.radNum, g.lambdaNum, g.comp, g.sizeInd, file.c_str()));
    EXPECT_EQ(out.str(), "Dust model '" + dir.File("missing/mix") + "' does not yet exist\n"
                             "Computation of dust properties...\n"
                             "Error - unable to write dust model file '" + file
                             + "': No such file or directory!\n");
    EXPECT_EQ(mie.GetCext(3000), Compute(g).GetCext(3000));
}

TEST(DustInitMie, RefusesDamagedFileAndUncomputableGrains)
{
    testutil::TempDir dir;
    const std::string file = dir.File("bad.dst");
    // The text stops after the second line, so the reader meets the end of the file where
    // 'Created' is due.
    testutil::WriteFile(file, "Dust model bad\nVelmor version 1.0\n");
    Grains g;
    Mie mie;
    {
        testutil::CaptureStdout out;
        EXPECT_FALSE(mie.InitMie(g.radMin, g.radMax, g.radNum, g.lambdaNum, g.comp, g.sizeInd,
                                 file.c_str()));
        EXPECT_EQ(out.str(), "Dust model '" + file + "' found...\nError - dust model file '" + file
                                 + "': expected 'Created' but found the end of the file!\n");
    }
    struct Case {
        const char* why;
        Grains g;
    };
    Case cases[] = {{"no radii", g},
                    {"no wavelengths", g},
                    {"radii descending", g},
                    {"too many series terms", g}};
    // Each case spoils one field of a set that can otherwise be computed, so the refusal is due to
    // that field alone. The radMax of 0.001 lies below the radMin of 0.005.
    cases[0].g.radNum = 0;
    cases[1].g.lambdaNum = 0;
    cases[2].g.radMax = 0.001;
    cases[3].g.radMax = 400;
    for (Case& c : cases) {
        SCOPED_TRACE(c.why);
        testutil::CaptureStdout out;
        EXPECT_FALSE(mie.InitMie(c.g.radMin, c.g.radMax, c.g.radNum, c.g.lambdaNum, c.g.comp,
                                 c.g.sizeInd, dir.File("new.dst").c_str()));
        EXPECT_NE(out.str().find("cannot be computed"), std::string::npos) << out.str();
        // A refused set must leave no file: the next run would find it and read it in place of
        // computing.
        EXPECT_FALSE(testutil::Exists(dir.File("new.dst")));
    }
}

// The bins are computed on worker threads, as many as asked for (--threads)
// and no more than bins; each record must come out exactly as a plain loop
// over the bins makes it, on any number of them.
TEST(DustModel, ThreadedTablesEqualASerialLoopByteForByte)
{
    const double comp[3] = {0.125, 0.25, 0.625};
    const DustMix mix = Mie::MakeDustMix(0.005, 0.25, 6, comp, -3.5);
    const double step = (10000.0 - 1000.0) / 40;
    for (int threads : {0, 1, 3}) {
        SCOPED_TRACE(threads);
        Mie threaded;
        threaded.SetThreads(threads);
        threaded.ComputeDustModel(0.005, 0.25, 6, 40, comp, -3.5);
        // The step is 225 and the first centre 1112.5. All 40 centres are exact in binary, so
        // adding the step repeatedly gives the same wavelengths as multiplying it by the bin
        // number.
        double lambda = 1000 + step / 2;
        for (int k = 0; k < 40; ++k, lambda += step) {
            // Value-initialised, so that bytes which the computation does not set are zero when
            // memcmp compares the whole record.
            std::unique_ptr<DustRecord> serial(new DustRecord());
            Mie::ComputeRecord(mix, lambda, *serial);
            // Must follow ComputeRecord, since the table is built from S11, and is needed because
            // the comparison covers ThetaTable as well.
            Mie::BuildThetaTable(*serial);
            EXPECT_EQ(memcmp(serial.get(), &threaded.Record(k), sizeof(DustRecord)), 0)
                << "bin " << k;
        }
    }
    // hardware_concurrency may return 0 when the number is not known; at least one worker is
    // expected even then.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const struct {
        // A request of 0 means as many workers as there are cores. In each case the number of bins
        // is the upper limit: 8 threads for 2 bins give 2 workers.
        int threads, bins, workers;
    } cases[] = {{1, 40, 1}, {3, 40, 3}, {8, 2, 2}, {0, 1, 1}, {0, 1000, std::min(cores, 1000)}};
    for (const auto& c : cases)
        EXPECT_EQ(Mie::WorkersFor(c.threads, c.bins), c.workers) << c.threads << " " << c.bins;
}
