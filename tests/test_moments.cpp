// Batch means over chunk tallies: the moments, the error estimates drawn
// from them, and the text of the error files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "photonutil.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/resultfile.h"
#include "testutil.h"

namespace {

// One chunk of a one-cell, one-bin grid: its packets and its I, Q, U, V sums.
struct Batch {
    int64_t photons;
    double s[4];
};

// The textbook two-pass forms, written apart from the one-pass moments:
// N / (K - 1) sum_k (a_k - n_k A / N)(b_k - n_k B / N) / n_k, and the ratio
// estimator N / (K - 1) sum_k (x_k - r i_k)^2 / n_k / I^2.
double TwoPassCovariance(const std::vector<Batch>& batches, int a, int b)
{
    double n = 0, sa = 0, sb = 0;
    for (const Batch& k : batches) n += k.photons, sa += k.s[a], sb += k.s[b];
    double sum = 0;
    for (const Batch& k : batches)
        sum += (k.s[a] - k.photons * sa / n) * (k.s[b] - k.photons * sb / n) / k.photons;
    return n / (batches.size() - 1) * sum;
}

double TwoPassFractionError(const std::vector<Batch>& batches, int x)
{
    double n = 0, si = 0, sx = 0;
    for (const Batch& k : batches) n += k.photons, si += k.s[0], sx += k.s[x];
    const double r = sx / si;
    double sum = 0;
    for (const Batch& k : batches) sum += (k.s[x] - r * k.s[0]) * (k.s[x] - r * k.s[0]) / k.photons;
    return sqrt(n / (batches.size() - 1) * sum) / si;
}

BatchMoments Merge(const std::vector<Batch>& batches)
{
    BatchMoments m(1, 1);
    for (const Batch& k : batches) {
        // One cell, one bin: the tally layout is I, Q, U, V in a row.
        m.AddBatch(k.s, k.photons);
    }
    return m;
}

}  // namespace

TEST(BatchMoments, MatchTheTwoPassFormsWithUnequalChunks)
{
    // The last chunk is half the size of the others, as when PhotonNum is no
    // multiple of the chunk size.
    const std::vector<Batch> batches = {
        {2, {2, 1, -0.5, 0}}, {2, {1, 0.25, 0.5, 0.1}}, {1, {1, -0.5, 0, 0}}};
    const BatchMoments m = Merge(batches);
    EXPECT_EQ(m.Batches(), 3);
    EXPECT_EQ(m.Photons(), 5);
    // By hand: mean 0.8 per packet; residuals 0.4, -0.6, 0.2 over n = 2, 2, 1
    // give 0.3, times 5 / 2.
    EXPECT_NEAR(m.Covariance(0, 0, PairII), 0.75, 1e-15);
    EXPECT_NEAR(m.ErrorOfI(0, 0), sqrt(0.75), 1e-15);
    EXPECT_NEAR(m.Covariance(0, 0, PairIQ), 0.0625, 1e-15);
    const MomentPair pairs[] = {PairII, PairQQ, PairUU, PairVV, PairIQ, PairIU, PairIV, PairQU};
    const int a[] = {0, 1, 2, 3, 0, 0, 0, 1}, b[] = {0, 1, 2, 3, 1, 2, 3, 2};
    for (int p = 0; p < PairCount; ++p) {
        SCOPED_TRACE(p);
        EXPECT_NEAR(m.Covariance(0, 0, pairs[p]), TwoPassCovariance(batches, a[p], b[p]), 1e-14);
    }
    for (int q = 1; q < 4; ++q)
        EXPECT_NEAR(m.ErrorOfFraction(0, 0, q), TwoPassFractionError(batches, q), 1e-14) << q;
    for (int q = 0; q < 4; ++q) {
        double total = 0;
        for (const Batch& k : batches) total += k.s[q];
        EXPECT_EQ(m.Sum(0, q, 0), total);
    }
}

TEST(BatchMoments, EdgeCases)
{
    // One chunk tells nothing about the spread.
    const BatchMoments one = Merge({{10, {4, 1, 1, 1}}});
    EXPECT_TRUE(std::isnan(one.ErrorOfI(0, 0)));
    EXPECT_TRUE(std::isnan(one.ErrorOfFraction(0, 0, 1)));
    EXPECT_TRUE(std::isnan(one.Covariance(0, 0, PairQU)));

    // Chunks without packets are no chunks; empty bins are counted as
    // batches, not as batches with photons.
    const BatchMoments m =
        Merge({{3, {0, 0, 0, 0}}, {0, {5, 5, 5, 5}}, {3, {3, 0.3, 0, 0}}, {3, {3, 0.3, 0, 0}}});
    EXPECT_EQ(m.Batches(), 3);
    EXPECT_EQ(m.Photons(), 9);
    EXPECT_EQ(m.BatchesWithPhotons(0, 0), 2);
    EXPECT_EQ(m.Sum(0, 0, 0), 6);
    // Every packet that arrived carried Q/I = 0.1: no error in the fraction
    // although the count varies, up to the rounding of 0.3 against 3 x 0.1,
    // which the square root lifts to about 1e-8 of the fraction. U/I is
    // exactly 0.
    EXPECT_GT(m.ErrorOfI(0, 0), 1);
    EXPECT_LT(m.ErrorOfFraction(0, 0, 1), 1e-7 * 0.1);
    EXPECT_EQ(m.ErrorOfFraction(0, 0, 2), 0);

    // A bin that never saw a packet: no error of its sum, no fraction at all.
    const BatchMoments empty = Merge({{3, {0, 0, 0, 0}}, {3, {0, 0, 0, 0}}});
    EXPECT_EQ(empty.ErrorOfI(0, 0), 0);
    EXPECT_TRUE(std::isnan(empty.ErrorOfFraction(0, 0, 1)));
    EXPECT_EQ(empty.BatchesWithPhotons(0, 0), 0);
}

TEST(BatchMoments, CellsAndBinsFollowTheTallyLayout)
{
    // Two cells of three bins; each (cell, quantity, bin) gets its own value.
    BatchMoments m(2, 3);
    std::vector<double> tally(2 * 4 * 3);
    for (size_t i = 0; i < tally.size(); ++i) tally[i] = 1 + i;
    m.AddBatch(tally.data(), 7);
    for (int c = 0; c < 2; ++c)
        for (int q = 0; q < 4; ++q)
            for (int b = 0; b < 3; ++b) EXPECT_EQ(m.Sum(c, q, b), 1 + (c * 4 + q) * 3 + b);
    // The state survives a round trip; a grid of another size refuses it.
    BatchMoments copy(2, 3), other(2, 2);
    EXPECT_TRUE(copy.Restore(m.RawValues(), m.RawCounts(), m.Batches(), m.Photons()));
    EXPECT_EQ(copy.RawValues(), m.RawValues());
    EXPECT_EQ(copy.Photons(), 7);
    EXPECT_FALSE(other.Restore(m.RawValues(), m.RawCounts(), 1, 7));
    EXPECT_EQ(other.Batches(), 0);
}

TEST(ErrorFiles, GoldenTextOfATinyGrid)
{
    const Model model = photonutil::BuildModel(
        "ThetaViewAng 2\nPhiViewAng 1\nSpectRes 2\nSphere 0 0 0 1 electrons 1e3 0\nOutputFile tiny "
        "1");
    // Polar bin 0, wavelength bin 0 gets packets in both chunks; bin 1 in the
    // first only; polar bin 1 stays empty.
    BatchMoments m(2, 2);
    std::vector<double> first(2 * 4 * 2, 0.0), second(2 * 4 * 2, 0.0);
    // cell 0: I bins 0,1 | Q bins 0,1 | U | V
    const double a[8] = {3, 1, 0.5, -0.25, 0, 0.125, 0.25, 0};
    const double b[8] = {1, 0, -0.5, 0, 0.75, 0, 0, 0};
    for (int i = 0; i < 8; ++i) first[i] = a[i], second[i] = b[i];
    m.AddBatch(first.data(), 2);
    m.AddBatch(second.data(), 2);

    testutil::TempDir dir;
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd) && chdir(dir.Path.c_str()) == 0);
    const bool ok = SaveErrorFiles(m, "tiny1", 4, model);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(ok);

    std::map<std::string, std::string> files;
    for (const std::string& n : testutil::Listing(dir.Path))
        files[n] = testutil::ReadFile(dir.File(n));
    // N = 4 packets in K = 2 chunks of 2: Var = 4 (sum s_k^2 / 2 - S^2 / 4).
    // Bin 0: I 3, 1 -> 4 (5 - 4) = 4; bin 1: I 1, 0 -> 4 (0.5 - 0.25) = 1.
    // Q/I of bin 0: r = 0; Var(Q) = 4 (0.25 - 0) = 1, so 1 / 4 = 0.25.
    // U/I of bin 0: r = 0.75 / 4; (x - r i)_k = -0.5625, 0.5625 -> 4 * 0.31640625 / 16.
    // Bin 1 holds one chunk's packets alike: no spread in its fractions.
    const std::map<std::string, std::string> blocks = {
        {"tiny1I.err", "2 1 \n\n0 0 \n\n"},
        {"tiny1Q.err", "0.25 0 \n\nnan nan \n\n"},
        {"tiny1U.err", "0.28125 0 \n\nnan nan \n\n"},
        {"tiny1V.err", "0.03125 0 \n\nnan nan \n\n"},
        {"tiny1IQ.cov", "2 -0.25 \n\n0 0 \n\n"},
        {"tiny1IU.cov", "-1.5 0.125 \n\n0 0 \n\n"},
        {"tiny1IV.cov", "0.5 0 \n\n0 0 \n\n"},
        {"tiny1QU.cov", "-0.75 -0.03125 \n\n0 0 \n\n"},
        {"tiny1K.err", "2 1 \n\n0 0 \n\n"},
    };
    ASSERT_EQ(files.size(), blocks.size());
    std::ostringstream head;
    WriteResultHeader(head, "X", 4, model);
    const std::string echo = head.str().substr(head.str().find("\n\n") + 2);
    static const std::regex date(" [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-3][0-9] [0-9:]{8} [0-9]{4}\n");
    for (const auto& expected : blocks) {
        SCOPED_TRACE(expected.first);
        ASSERT_EQ(files.count(expected.first), 1u);
        const std::string& text = files[expected.first];
        const std::string stem = expected.first.substr(0, expected.first.find('.'));
        EXPECT_EQ(text.substr(0, stem.size() + 27), stem + " Velmor version 1.0 default");
        const size_t line2 = text.find('\n') + 1;
        EXPECT_TRUE(
            std::regex_search(text.substr(stem.size() + 27, line2 - stem.size() - 27), date));
        EXPECT_EQ(text.substr(line2 + 1), echo + expected.second);
    }
}

namespace {

// One run's sums and reported errors, each [theta][phi][bin] flattened.
struct RunErrors {
    std::vector<double> sum[4], error[4];  // error of I, Q/I, U/I, V/I
};

RunErrors RunAndRead(const std::string& input, const std::string& args, int nTheta, int nPhi,
                     int res)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("input.par"), input);
    const testutil::RunResult r = testutil::Run(dir.Path, args);
    EXPECT_EQ(r.status, 0) << r.err;
    RunErrors e;
    for (int q = 0; q < 4; ++q) {
        for (const char* kind : {".vel", ".err"}) {
            const std::string name = std::string("az1") + "IQUV"[q] + kind;
            const testutil::ResultFile f = testutil::ReadResult(dir.File(name), nTheta, nPhi, res);
            EXPECT_EQ(f.problem, "") << name;
            (kind[1] == 'v' ? e.sum : e.error)[q] = f.values;
        }
    }
    return e;
}

double Value(const RunErrors& e, int q, size_t i)
{
    return q == 0 ? e.sum[0][i] : e.sum[q][i] / e.sum[0][i];
}

}  // namespace

// Axisymmetric models: the azimuth cells of one polar and wavelength bin are
// independent estimates of the same value, so their scatter about the
// weighted mean, in units of the reported errors, is chi-square with
// (cells - 1) degrees of freedom per bin. Two seeds differ by chi-square
// with one per bin. With errors estimated from K = 100 chunks the ratio
// has mean (K - 1) / (K - 3) = 1.02 and, over 350 and 400 degrees of
// freedom, a standard deviation near 0.08 (0.07 for the seeds); the
// bounds lie about 4 of them out. Wrong weights or a missing factor move it
// by 2 or more; the 1/sqrt(N) bound gives below 0.01.
TEST(ErrorFiles, MatchTheSpreadOverAzimuthAndBetweenSeeds)
{
    struct Case {
        const char* why;
        const char* model;
        int quantities;
    };
    const Case cases[] = {
        {"thin electron ring", "Torus 1 0.2 0.2 electrons 2.4e5 0\nSpectRes 5\n", 3},
        // Multiple dust scattering makes V as well.
        {"dust sphere around the source, tau 1",
         "Sphere 0 0 0 1 dust 3e-9 0\nGrainRadNum 4\nGrainLambdaNum 4\nSpectRes 5\n", 4},
    };
    const int thetaBins = 10, phiBins = 8, res = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string input = std::string("PhotonNum 1000000\nContSource 0 0 0 1 0\n") + c.model
                                  + "LambdaMin 3000\nLambdaMax 7000\nThetaViewAng 10\nPhiViewAng 8\n"
                                    "OutputFile az 1\nend\n";
        const RunErrors a =
            RunAndRead(input, "--seed 21 --threads 4 --chunk 10000", thetaBins, phiBins, res);
        const RunErrors b =
            RunAndRead(input, "--seed 22 --threads 4 --chunk 10000", thetaBins, phiBins, res);
        const size_t size = static_cast<size_t>(thetaBins) * phiBins * res;
        for (int q = 0; q < 4; ++q) {
            ASSERT_EQ(a.sum[q].size(), size);
            ASSERT_EQ(a.error[q].size(), size);
            ASSERT_EQ(b.error[q].size(), size);
        }
        for (int q = 0; q < c.quantities; ++q) {
            SCOPED_TRACE("IQUV"[q]);
            double azimuth = 0, seeds = 0;
            for (int t = 0; t < thetaBins; ++t)
                for (int l = 0; l < res; ++l) {
                    double sw = 0, swx = 0;
                    for (int p = 0; p < phiBins; ++p) {
                        const size_t i = (static_cast<size_t>(t) * phiBins + p) * res + l;
                        const double w = 1 / (a.error[q][i] * a.error[q][i]);
                        sw += w;
                        swx += w * Value(a, q, i);
                        const double d = Value(a, q, i) - Value(b, q, i);
                        seeds +=
                            d * d / (a.error[q][i] * a.error[q][i] + b.error[q][i] * b.error[q][i]);
                    }
                    const double mean = swx / sw;
                    for (int p = 0; p < phiBins; ++p) {
                        const size_t i = (static_cast<size_t>(t) * phiBins + p) * res + l;
                        const double d = Value(a, q, i) - mean;
                        azimuth += d * d / (a.error[q][i] * a.error[q][i]);
                    }
                }
            azimuth /= thetaBins * res * (phiBins - 1);
            seeds /= size;
            EXPECT_GT(azimuth, 0.7);
            EXPECT_LT(azimuth, 1.35);
            EXPECT_GT(seeds, 0.72);
            EXPECT_LT(seeds, 1.32);
        }
    }
}
