// The dust model file between the runs that write and read it: every table
// the program writes it reads back, the physical check refuses only what no
// rounding of a physical table gives, and a dusty run resumes to the digits
// of the uninterrupted run whether its first run computed its tables or
// read them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/options.h"
#include "optics/mie.h"
#include "testutil.h"

namespace {

struct GrainCase {
    double radMin, radMax;
    int radNum, lambdaNum;
    double comp[3];
    double sizeInd;
};

std::string Shown(const GrainCase& g)
{
    std::ostringstream s;
    s << "GrainRadMin " << g.radMin << " GrainRadMax " << g.radMax << " GrainRadNum " << g.radNum
      << " GrainLambdaNum " << g.lambdaNum << " GrainSizeInd " << g.sizeInd << " DustComp "
      << g.comp[0] << ' ' << g.comp[1] << ' ' << g.comp[2];
    return s.str();
}

// A one-bin dust model file whose matrix is the same at every angle.
std::string OneBinFile(const char* s11, const char* s12, const char* s33, const char* s34)
{
    std::ostringstream f;
    f << "Dust model made\nVelmor version 1.0\nCreated Fri Feb 13 23:31:30 2009\n\n"
      << "LambdaMin 1000\nLambdaMax 10000\nGrainRadMin 0.005\nGrainRadMax 0.25\n"
      << "GrainSizeIndex -3.5\nPara-Graphite 12.5\nOrtho-Graphit 25\nSilicate 62.5\n"
      << "GrainRadNum 2\nGrainLambdaNum 1\n\n***** 1000 \nsigma_ext 5e-11 \nsigma_sca 5e-11 \n"
      << "sigma_abs 0 \nalbedo 1 \n\n***** ***** 1000 ";
    const char* const keys[] = {"S11", "S12", "S33", "S34"};
    const char* const values[] = {s11, s12, s33, s34};
    for (int e = 0; e < 4; ++e)
        for (int j = 0; j <= 180; ++j) f << "\n" << keys[e] << ' ' << j << "  " << values[e] << ' ';
    f << "\n";
    return f.str();
}

Mie ReadText(const std::string& text)
{
    Mie mie;
    std::istringstream in(text);
    std::ostringstream msg;
    double rmin, rmax, comp[3], alpha;
    int rnum, lnum;
    EXPECT_TRUE(mie.ReadDustModel(in, "made.dst", msg, rmin, rmax, rnum, lnum, comp, alpha))
        << msg.str();
    return mie;
}

bool Reads(const std::string& text, std::string& msg)
{
    Mie mie;
    std::istringstream in(text);
    std::ostringstream out;
    double rmin, rmax, comp[3], alpha;
    int rnum, lnum;
    const bool ok = mie.ReadDustModel(in, "made.dst", out, rmin, rmax, rnum, lnum, comp, alpha);
    msg = out.str();
    return ok;
}

}  // namespace

// 6 digits lift s12^2 + s33^2 + s34^2 of small grains, which come within
// 1e-6 of full polarisation, by up to 2e-5 over 1: a fixed allowance of
// 1e-5 refused 13 of 31 grain settings' own files. First the setting that
// showed it, then random ones over the whole range the input takes.
TEST(DustFile, EveryTableTheProgramWritesReadsBack)
{
    std::vector<GrainCase> cases = {{0.01, 0.2, 3, 6, {0.1, 0.4, 0.5}, -3.3}};
    std::mt19937_64 random(28);
    auto uniform = [&random](double a, double b) {
        return std::uniform_real_distribution<double>(a, b)(random);
    };
    for (int i = 0; i < 40; ++i) {
        GrainCase g;
        // Log-uniform radii from 0.005 to 1 micrometre, in either order drawn.
        const double a = exp(uniform(log(0.005), log(1.0))), b = exp(uniform(log(0.005), log(1.0)));
        g.radMin = std::min(a, b);
        g.radMax = std::max(a, b) * 1.01;
        g.radNum = std::uniform_int_distribution<int>(1, 20)(random);
        g.lambdaNum = std::uniform_int_distribution<int>(2, 40)(random);
        g.sizeInd = uniform(-4, -2.5);
        // Any composition, a pure species included now and then.
        double w[3] = {uniform(0, 1), uniform(0, 1), uniform(0, 1)};
        if (i % 5 == 0) w[i % 3] = 0, w[(i + 1) % 3] = 0;
        const double sum = w[0] + w[1] + w[2];
        for (int s = 0; s < 3; ++s) g.comp[s] = w[s] / sum;
        cases.push_back(g);
    }
    for (const GrainCase& g : cases) {
        SCOPED_TRACE(Shown(g));
        Mie mie;
        mie.ComputeDustModel(g.radMin, g.radMax, g.radNum, g.lambdaNum, g.comp, g.sizeInd);
        ASSERT_EQ(mie.MatrixProblem(), "");
        std::ostringstream file;
        mie.WriteDustModel(file, "selfmade.dst", "Fri Feb 13 23:31:30 2009\n", g.radMin, g.radMax,
                           g.sizeInd, g.comp, g.radNum);
        std::string msg;
        EXPECT_TRUE(Reads(file.str(), msg)) << msg;
    }
}

// What a table may be and still read: any rounding to 6 digits of a matrix
// within full polarisation. Past that, even by 1e-5, it is refused.
TEST(DustFile, RefusesOnlyWhatNoRoundingOfAPhysicalMatrixGives)
{
    struct Case {
        const char* why;
        const char* s11;
        const char* s12;
        const char* s33;
        bool reads;
    };
    const Case cases[] = {
        {"fully polarising", "1", "-0.6", "0.8", true},
        // 1.0000049, -0.6000029, 0.8000039 keep the sum below 1; as written
        // it is 1.00001.
        {"rounded from within", "1", "-0.600003", "0.800004", true},
        // 2.5000049e-09, -1.5000051e-09, 2.0000023e-09; as written 1.0000048.
        {"the same at another scale", "2.5e-09", "-1.50001e-09", "2e-09", true},
        {"beyond what rounding gives", "1", "-0.60001", "0.80001", false},
        {"clearly beyond", "1", "-0.6006", "0.8008", false},
        {"not a number", "1", "nan", "0.8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string msg;
        EXPECT_EQ(Reads(OneBinFile(c.s11, c.s12, c.s33, "0"), msg), c.reads) << msg;
        if (!c.reads) {
            EXPECT_NE(msg.find("would polarise beyond full"), std::string::npos) << msg;
        }
    }
}

// The tables as a checkpoint holds them come back bit for bit; adopted in
// place they reach every copy; their stored form is what the file reads as.
TEST(DustFile, TableValuesRoundTripAndAdoptInPlace)
{
    const double comp[3] = {0.1, 0.4, 0.5};
    Mie computed;
    computed.ComputeDustModel(0.01, 0.2, 3, 6, comp, -3.3);
    const Mie back = Mie::FromTableValues(computed.TableValues());
    ASSERT_EQ(back.GetLambdaNum(), 6);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(memcmp(&back.Record(k), &computed.Record(k), sizeof(DustRecord)), 0) << k;
    EXPECT_EQ(Mie::FromTableValues({6, 1000, 10000}).GetLambdaNum(), 0);
    EXPECT_EQ(Mie::FromTableValues({}).GetLambdaNum(), 0);

    double radMin = 0.01, radMax = 0.2, sizeInd = -3.3, stored[3] = {0.1, 0.4, 0.5};
    int radNum = 3;
    const Mie asStored = computed.AsStored(radMin, radMax, radNum, stored, sizeInd);
    std::ostringstream file;
    computed.WriteDustModel(file, "dm.dst", "Fri Feb 13 23:31:30 2009\n", 0.01, 0.2, -3.3, comp, 3);
    const Mie read = ReadText(file.str());
    ASSERT_EQ(asStored.GetLambdaNum(), 6);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(memcmp(&asStored.Record(k), &read.Record(k), sizeof(DustRecord)), 0) << k;

    Mie inUse = read;
    const Mie copy = inUse;
    ASSERT_TRUE(inUse.AdoptTables(computed));
    EXPECT_EQ(memcmp(&copy.Record(2), &computed.Record(2), sizeof(DustRecord)), 0);
    Mie other;
    other.ComputeDustModel(0.01, 0.2, 3, 5, comp, -3.3);
    EXPECT_FALSE(inUse.AdoptTables(other)) << "another grid";
}

// ------------------------------------------------------------ resumed dusty runs

namespace {

// The grains whose own file was refused, a dust sphere of a few optical
// depths, photons enough for a stop in the middle.
std::string DustyInput(long photons)
{
    return "PhotonNum " + std::to_string(photons)
           + "\nContSource 0 0 0 1 0\nSphere 0 0 0 1 dust 1e-9 0\nSpectRes 6\nThetaViewAng 4\n"
             "GrainRadMin 0.01\nGrainRadMax 0.2\nGrainRadNum 3\nGrainLambdaNum 6\n"
             "GrainSizeInd -3.3\nDustComp 10 40 50\nDustModel dm\nOutputFile r 1\nend\n";
}

const char* const DustySuffixes[] = {"I.vel",  "Q.vel",  "U.vel", "V.vel",  "I.err",
                                     "Q.err",  "U.err",  "V.err", "IQ.cov", "IU.cov",
                                     "IV.cov", "QU.cov", "K.err", ".ckpt"};

void ExpectSameResults(const testutil::TempDir& ref, const testutil::TempDir& dir)
{
    for (const char* s : DustySuffixes) {
        const std::string name = std::string("r1") + s;
        const std::string a = testutil::WithoutDate(testutil::ReadFile(ref.File(name)));
        ASSERT_FALSE(a.empty()) << name;
        EXPECT_TRUE(a == testutil::WithoutDate(testutil::ReadFile(dir.File(name))))
            << name << " differs";
    }
}

// velmor in `dir`, stopped by SIGTERM a moment after sampling has begun.
testutil::RunResult StoppedRun(const testutil::TempDir& dir, const std::string& args)
{
    testutil::Launch launch;
    launch.dir = dir.Path;
    launch.args = testutil::Words(args);
    launch.signal = SIGTERM;
    auto since = std::chrono::steady_clock::time_point::max();
    launch.ready = [&since](const std::string& out) {
        if (out.find("Starting to sample") == std::string::npos) return false;
        const auto now = std::chrono::steady_clock::now();
        if (since == std::chrono::steady_clock::time_point::max()) since = now;
        return now - since >= std::chrono::milliseconds(150);
    };
    return testutil::Run(launch);
}

}  // namespace

// The checkpoint of a run that computed its tables held their digest, and
// the resumed run, which reads them back from the file at 6 digits, was
// refused. Now the checkpoint holds the tables, and either way round the
// run ends on the uninterrupted run's files.
TEST(DustyResume, EndsOnTheUninterruptedRunWhereverItsTablesCameFrom)
{
    const long photons = 2000000;
    const std::string args = "--seed 4 --threads 2 --chunk 1000";
    struct Case {
        const char* why;
        bool fileBefore;      // the first run reads a dust model file
        bool removedBetween;  // the resumed run computes the tables again
    };
    const Case cases[] = {
        {"computed, then read", false, false},
        {"read, then read", true, false},
        {"computed, then computed again", false, true},
        {"read, then computed", true, true},
    };
    // Made once: the file every run that reads one reads.
    testutil::TempDir made;
    testutil::WriteFile(made.File("input.par"), DustyInput(1000));
    ASSERT_EQ(testutil::Run(made.Path, "--seed 1").status, 0);
    const std::string dustFile = testutil::ReadFile(made.File("dm.dst"));
    ASSERT_FALSE(dustFile.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        testutil::TempDir ref, dir;
        for (const testutil::TempDir* d : {&ref, &dir}) {
            testutil::WriteFile(d->File("input.par"), DustyInput(photons));
            if (c.fileBefore) testutil::WriteFile(d->File("dm.dst"), dustFile);
        }
        const testutil::RunResult whole = testutil::Run(ref.Path, args);
        ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
        const testutil::RunResult stopped = StoppedRun(dir, args);
        ASSERT_EQ(stopped.status, 143) << stopped.out << stopped.err;
        if (c.removedBetween) unlink(dir.File("dm.dst").c_str());
        const testutil::RunResult r = testutil::Run(dir.Path, "--resume --threads 3");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Resuming from 'r1.ckpt'"), std::string::npos) << r.out;
        ExpectSameResults(ref, dir);
    }
}

// Another dust model file under the same name is still refused.
TEST(DustyResume, RefusesAnotherDustModelFile)
{
    testutil::TempDir dir;
    testutil::WriteFile(dir.File("input.par"), DustyInput(20000));
    ASSERT_EQ(testutil::Run(dir.Path, "--seed 4 --threads 2").status, 0);
    std::string file = testutil::ReadFile(dir.File("dm.dst"));
    const size_t albedo = file.find("\nalbedo ");
    ASSERT_NE(albedo, std::string::npos);
    const size_t first = albedo + 8, end = file.find(' ', first);
    file.replace(first, end - first, "0.123");
    testutil::WriteFile(dir.File("dm.dst"), file);
    const testutil::RunResult r = testutil::Run(dir.Path, "--resume --threads 2");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Error - the dust tables in use ('dm.dst') differ from those of the "
                         "checkpoint 'r1.ckpt'!"),
              std::string::npos)
        << r.out;
}

// The README's cluster recipe, step by step with velmor itself: every step
// resumes once a checkpoint is there, a step ended by SIGTERM is requeued,
// and a larger PhotonNum extends the finished run. The files equal those of
// one uninterrupted run of the final count with the first run's chunks.
TEST(DustyResume, ClusterRecipeStopsResumesAndExtends)
{
    const long photons = 2000000;
    const std::string chunk = std::to_string(DefaultChunk(photons));
    testutil::TempDir dir, ref;
    testutil::WriteFile(dir.File("input.par"), DustyInput(photons));
    testutil::WriteFile(ref.File("input.par"), DustyInput(2 * photons));
    auto step = [&dir](bool stop) {
        std::string args = "--seed 42 --threads 2";
        if (testutil::Exists(dir.File("r1.ckpt"))) args += " --resume";
        return stop ? StoppedRun(dir, args) : testutil::Run(dir.Path, args);
    };
    for (int requeued = 0; requeued < 2; ++requeued) {
        const testutil::RunResult r = step(true);
        ASSERT_EQ(r.status, 143) << "step " << requeued + 1 << "\n" << r.out << r.err;
    }
    testutil::RunResult last = step(false);
    ASSERT_EQ(last.status, 0) << last.out << last.err;
    testutil::WriteFile(dir.File("input.par"), DustyInput(2 * photons));
    last = step(false);
    ASSERT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_NE(last.out.find("after " + std::to_string(photons) + " photons"), std::string::npos)
        << last.out;
    ASSERT_EQ(testutil::Run(ref.Path, "--seed 42 --threads 3 --chunk " + chunk).status, 0);
    ExpectSameResults(ref, dir);
}
