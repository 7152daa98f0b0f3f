// The input.par grammar, read in-process from strings: the values it stores,
// the messages it prints, and what it refuses.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mie.h"
#include "model.h"
#include "numconst.h"
#include "testutil.h"

namespace {

struct Reading {
    Model model{Model::Quiet{}};
    bool ok = false;
    std::string out;
};

Reading Read(const std::string& text)
{
    Reading r;
    Mie mie;
    std::istringstream in(text);
    testing::internal::CaptureStdout();
    r.ok = r.model.Initialize(mie, in);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

std::string Repeat(const std::string& line, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
}

std::string Confirmation(const std::string& outputName)
{
    return "Input parameters properly read in\nOutput file name set to '" + outputName + "'\n";
}

// True when `word` stands in `line` as a word of its own, so that "0" is not
// found inside "80" or "1e-06".
bool NamesWord(const std::string& line, const std::string& word)
{
    auto partOfNumberOrName = [](char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '_';
    };
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        const bool before = at > 0 && partOfNumberOrName(line[at - 1]);
        const size_t end = at + word.size();
        const bool after = end < line.size() && partOfNumberOrName(line[end]);
        if (!before && !after) return true;
    }
    return false;
}

// G(l) = 1/2 ln((l - c)^2 + w^2) + (c / w) atan2(l - c, w), written out here
// rather than taken from the code under test.
double G(double lambda, double c, double w)
{
    return 0.5 * std::log((lambda - c) * (lambda - c) + w * w) + (c / w) * std::atan2(lambda - c, w);
}

const double degree = 0.017453292519943334;

struct ValueCase {
    const char* why;
    std::string text;
    std::function<void(const Model&)> expect;
};

}  // namespace

TEST(InputFile, EmptyFileKeepsEveryDefault)
{
    Reading r = Read("");
    ASSERT_TRUE(r.ok);
    // Both confirmation lines and nothing more: no dust cloud, so no dust model messages.
    EXPECT_EQ(r.out, Confirmation("empty-space1"));
    const Model& m = r.model;
    EXPECT_EQ(m.PhotonNum(), 1000000);
    EXPECT_EQ(m.LambdaMin(), 1000.0);
    EXPECT_EQ(m.LambdaMax(), 10000.0);
    EXPECT_EQ(m.LambdaRange(), 9000.0);
    EXPECT_EQ(m.ScreenNumPhi(), 1);
    EXPECT_EQ(m.ScreenNumTheta(), 10);
    EXPECT_EQ(m.res(), 45);
    EXPECT_EQ(m.GetScattNum(), 0);
    EXPECT_EQ(m.GetMaxExp(), 0.0);
    EXPECT_FALSE(m.GetPlaneSymmetry());
    EXPECT_FALSE(m.HasDust());
    EXPECT_EQ(m.GetGap(), 1e-9);
    EXPECT_EQ(m.RadiusMin(), 0.005);
    EXPECT_EQ(m.RadiusMax(), 0.25);
    EXPECT_EQ(m.GetRadAlpha(), -3.5);
    EXPECT_EQ(m.GetRadNum(), 100);
    EXPECT_EQ(m.GetLamNum(), 100);
    double comp[3];
    m.GetComp(comp);
    EXPECT_EQ(comp[0], 0.125);
    EXPECT_EQ(comp[1], 0.25);
    EXPECT_EQ(comp[2], 0.625);
    char name[80];
    m.GetOutputFile(name);
    EXPECT_STREQ(name, "empty-space1");
    m.GetDustFile(name);
    EXPECT_STREQ(name, "default.dst");

    const contregion& c = m.GetCTR();
    EXPECT_EQ(c.Radius, 0);
    EXPECT_EQ(c.HalfHeight, 0);
    EXPECT_EQ(c.HalfWidth, 0);
    EXPECT_EQ(c.SpectIndex, 2.0);
    EXPECT_EQ(c.Velocity, 0);
    const lineregion& b = m.GetBLR();
    EXPECT_EQ(b.Geom1, 0.007);
    EXPECT_EQ(b.Geom2, 0.005);
    EXPECT_EQ(b.Geom3, 0.005);
    EXPECT_EQ(b.LineCentre, 6563.0);
    EXPECT_EQ(b.LineHalfWidth, 150.0);
    EXPECT_EQ(b.Share, 0);
    EXPECT_EQ(b.Velocity, 0);
    const lineregion& n = m.GetNLR();
    EXPECT_EQ(n.Geom1, 10.0);
    EXPECT_EQ(n.Geom2, 100.0);
    EXPECT_DOUBLE_EQ(n.Geom3, 0.4363323129985833);
    EXPECT_EQ(n.LineCentre, 6563.0);
    EXPECT_EQ(n.LineHalfWidth, 25.0);
    EXPECT_EQ(n.Share, 0);
    EXPECT_EQ(n.Velocity, 0);
}

// The photon emission samples line wavelengths through these two terms, so
// they must follow the final range and line parameters, whatever the order
// of the keywords.
TEST(InputFile, LineProfileTermsFollowTheFinalRange)
{
    Reading r = Read("BLSource 0.01 0.005 0.005 5000 400 20 0\n"
                     "NLSource 10 100 30 4000 60 10 0\n"
                     "LambdaMin 2000\nLambdaMax 8000\n");
    ASSERT_TRUE(r.ok) << r.out;
    const lineregion& b = r.model.GetBLR();
    EXPECT_NEAR(b.NormBase, G(2000, 5000, 200), 1e-12 * std::fabs(G(2000, 5000, 200)));
    EXPECT_NEAR(b.NormRange, G(8000, 5000, 200) - G(2000, 5000, 200), 1e-9);
    const lineregion& n = r.model.GetNLR();
    EXPECT_NEAR(n.NormBase, G(2000, 4000, 30), 1e-12 * std::fabs(G(2000, 4000, 30)));
    EXPECT_NEAR(n.NormRange, G(8000, 4000, 30) - G(2000, 4000, 30), 1e-9);
}

TEST(InputFile, StoresWhatTheKeywordsSay)
{
    const std::string longComment(5000, 'x');
    const ValueCase cases[] = {
        {"no end: every keyword counts, last value without line end",
         "PhotonNum 10\nSpectRes 7",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 10); EXPECT_EQ(m.res(), 7); }},
        {"last word of the file is replaced by end, keyword or not",
         "PhotonNum 10\nBogus",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 10); }},
        {"a keyword as the last word is replaced by end and reads nothing",
         "PhotonNum 10\nSpectRes",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 10); EXPECT_EQ(m.res(), 45); }},
        {"values may stand on following lines",
         "ContSource\n0.1\n0.02 0.03\n-1\n500\n",
         [](const Model& m) {
             const contregion& c = m.GetCTR();
             EXPECT_EQ(c.Radius, 0.1);
             EXPECT_EQ(c.HalfHeight, 0.02);
             EXPECT_EQ(c.HalfWidth, 0.03);
             EXPECT_EQ(c.SpectIndex, -1);
             EXPECT_EQ(c.Velocity, 500);
         }},
        {"#word comments out its line",
         "#PhotonNum 10\nSpectRes 7\n",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 1000000); EXPECT_EQ(m.res(), 7); }},
        {"# alone comments out its line",
         "# PhotonNum 10\nSpectRes 7\n",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 1000000); EXPECT_EQ(m.res(), 7); }},
        {"comment after the values of a keyword",
         "PhotonNum 10 # SpectRes 7 Bogus\nThetaViewAng 3\n",
         [](const Model& m) {
             EXPECT_EQ(m.PhotonNum(), 10);
             EXPECT_EQ(m.res(), 45);
             EXPECT_EQ(m.ScreenNumTheta(), 3);
         }},
        {"comment as the last line, without line end",
         "SpectRes 7\n# the end of it",
         [](const Model& m) { EXPECT_EQ(m.res(), 7); }},
        // A reader with a fixed comment buffer would take the words beyond it
        // as keywords.
        {"very long comment line is skipped to its end",
         "# " + longComment + " Bogus PhotonNum 3\nPhotonNum 7\n",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 7); }},
        {"very long #word is a comment too",
         "#" + longComment + " PhotonNum 3\nSpectRes 7\n",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 1000000); EXPECT_EQ(m.res(), 7); }},
        {"OutputFile run 007 -> run7", "OutputFile run 007\n",
         [](const Model& m) { EXPECT_STREQ(m.OutputFileName(), "run7"); }},
        {"OutputFile run x -> run0", "OutputFile run x\n",
         [](const Model& m) { EXPECT_STREQ(m.OutputFileName(), "run0"); }},
        {"OutputFile run -3 -> run-3", "OutputFile run -3\n",
         [](const Model& m) { EXPECT_STREQ(m.OutputFileName(), "run-3"); }},
        {"OutputFile name of exactly 74 characters with its number",
         "OutputFile " + std::string(72, 'a') + " 12\n",
         [](const Model& m) { EXPECT_EQ(std::string(m.OutputFileName()), std::string(72, 'a') + "12"); }},
        {"DustModel mix -> mix.dst", "DustModel mix\n",
         [](const Model& m) {
             char name[80];
             m.GetDustFile(name);
             EXPECT_STREQ(name, "mix.dst");
         }},
        {"DustModel mix.dst -> mix.dst.dst", "DustModel mix.dst\n",
         [](const Model& m) { EXPECT_STREQ(m.DustFileName(), "mix.dst.dst"); }},
        {"DustModel word of exactly 75 characters", "DustModel " + std::string(75, 'd') + "\n",
         [](const Model& m) { EXPECT_EQ(std::string(m.DustFileName()), std::string(75, 'd') + ".dst"); }},
        {"PlaneSym Yes is not yes", "PlaneSym Yes\n",
         [](const Model& m) { EXPECT_FALSE(m.GetPlaneSymmetry()); }},
        {"PlaneSym yes", "PlaneSym yes\n",
         [](const Model& m) { EXPECT_TRUE(m.GetPlaneSymmetry()); }},
        {"keyword twice keeps the later value", "PlaneSym yes\nPhotonNum 5\nPlaneSym no\nPhotonNum 6\n",
         [](const Model& m) { EXPECT_FALSE(m.GetPlaneSymmetry()); EXPECT_EQ(m.PhotonNum(), 6); }},
        {"everything after end is ignored, errors included",
         "PhotonNum 5\nend\nPhotonNum 6\nBogus 1\nPhiViewAng 900\n",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 5); EXPECT_EQ(m.ScreenNumPhi(), 1); }},
        {"BLSource halves the width, takes the share in percent, keeps Geom3",
         "BLSource 0.01 0.005 0.005 6563 300 20 0\n",
         [](const Model& m) {
             const lineregion& b = m.GetBLR();
             EXPECT_EQ(b.Geom1, 0.01);
             EXPECT_EQ(b.Geom2, 0.005);
             EXPECT_EQ(b.Geom3, 0.005);
             EXPECT_EQ(b.LineCentre, 6563);
             EXPECT_EQ(b.LineHalfWidth, 150);
             EXPECT_DOUBLE_EQ(b.Share, 0.2);
             EXPECT_EQ(b.Velocity, 0);
         }},
        {"NLSource also turns its opening angle into radians",
         "NLSource 10 100 30 5007 50 10 200\n",
         [](const Model& m) {
             const lineregion& n = m.GetNLR();
             EXPECT_EQ(n.Geom1, 10);
             EXPECT_EQ(n.Geom2, 100);
             EXPECT_EQ(n.Geom3, 30 * degree);
             EXPECT_EQ(n.LineCentre, 5007);
             EXPECT_EQ(n.LineHalfWidth, 25);
             EXPECT_DOUBLE_EQ(n.Share, 0.1);
             EXPECT_EQ(n.Velocity, 200);
         }},
        {"DustComp is given in percent", "DustComp 50 30 20\n",
         [](const Model& m) {
             double comp[3];
             m.GetComp(comp);
             EXPECT_EQ(comp[0], 0.5);
             EXPECT_EQ(comp[1], 0.3);
             EXPECT_EQ(comp[2], 0.2);
         }},
        {"integers take the leading digits, reals the exponent",
         "PhotonNum 1e7\nSpectRes 45.9\nGap 1e-6\nLambdaMax 2e4\n",
         [](const Model& m) {
             EXPECT_EQ(m.PhotonNum(), 1);
             EXPECT_EQ(m.res(), 45);
             EXPECT_EQ(m.GetGap(), 1e-6);
             EXPECT_EQ(m.LambdaMax(), 20000);
         }},
        {"PhotonNum beyond 32 bits", "PhotonNum 12345678901\n",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 12345678901LL); }},
        {"grain keywords", "GrainRadMin 0.01\nGrainRadMax 0.3\nGrainSizeInd -3\nGrainRadNum 50.7\nGrainLambdaNum 20\n",
         [](const Model& m) {
             EXPECT_EQ(m.RadiusMin(), 0.01);
             EXPECT_EQ(m.RadiusMax(), 0.3);
             EXPECT_EQ(m.GetRadAlpha(), -3);
             EXPECT_EQ(m.GetRadNum(), 50);
             EXPECT_EQ(m.GetLamNum(), 20);
         }},
        {"Double-cone: degrees, its own value order, extent 2 ParC + Gap",
         "Double-cone 10 100 45 electrons 1000 500\n",
         [](const Model& m) {
             ASSERT_EQ(m.GetScattNum(), 1);
             const scatterer& c = m.GetCloud(0);
             EXPECT_EQ(c.Type, 2);
             EXPECT_FALSE(c.Dust);
             EXPECT_EQ(c.ParA, 0);
             EXPECT_EQ(c.ParB, 10);
             EXPECT_EQ(c.ParC, 100);
             EXPECT_EQ(c.Angle, 45 * degree);
             EXPECT_EQ(c.Density, 1000);
             EXPECT_EQ(c.Velocity, 500);
             EXPECT_DOUBLE_EQ(m.GetMaxExp(), 200 + 1e-9);
         }},
        {"Torus extent 2 sqrt(ParB^2 + (ParA + ParC)^2) + Gap",
         "Torus 10 3 4 electrons 1e3 -20\n",
         [](const Model& m) {
             ASSERT_EQ(m.GetScattNum(), 1);
             const scatterer& c = m.GetCloud(0);
             EXPECT_EQ(c.Type, 0);
             EXPECT_EQ(c.ParA, 10);
             EXPECT_EQ(c.ParB, 3);
             EXPECT_EQ(c.ParC, 4);
             EXPECT_EQ(c.Angle, 0);
             EXPECT_EQ(c.Density, 1000);
             EXPECT_EQ(c.Velocity, -20);
             EXPECT_DOUBLE_EQ(m.GetMaxExp(), 2 * std::sqrt(205.0) + 1e-9);
         }},
        {"Cylinder has the torus's extent",
         "Cylinder 10 3 4 electrons 1 0\n",
         [](const Model& m) {
             ASSERT_EQ(m.GetScattNum(), 1);
             EXPECT_EQ(m.GetCloud(0).Type, 1);
             EXPECT_DOUBLE_EQ(m.GetMaxExp(), 2 * std::sqrt(205.0) + 1e-9);
         }},
        {"Sphere extent 2 (|Centre| + radius) + Gap",
         "Sphere 3 4 0 1 electrons 5 7\n",
         [](const Model& m) {
             ASSERT_EQ(m.GetScattNum(), 1);
             const scatterer& c = m.GetCloud(0);
             EXPECT_EQ(c.Type, 3);
             EXPECT_EQ(c.Centre[0], 3);
             EXPECT_EQ(c.Centre[1], 4);
             EXPECT_EQ(c.Centre[2], 0);
             EXPECT_EQ(c.ParA, 0);
             EXPECT_EQ(c.ParB, 1);
             EXPECT_EQ(c.ParC, 0);
             EXPECT_EQ(c.Density, 5);
             EXPECT_EQ(c.Velocity, 7);
             EXPECT_DOUBLE_EQ(m.GetMaxExp(), 12 + 1e-9);
         }},
        {"MaxExp is the largest extent, with the Gap given after the clouds",
         "Sphere 3 4 0 1 e 1 0\nDouble-cone 1 10 30 e 1 0\nTorus 10 3 4 e 1 0\nGap 0.5\n",
         [](const Model& m) {
             EXPECT_EQ(m.GetScattNum(), 3);
             EXPECT_DOUBLE_EQ(m.GetMaxExp(), 2 * std::sqrt(205.0) + 0.5);
         }},
        {"clouds keep their input order",
         "Sphere 0 0 0 1 e 1 0\nTorus 10 3 4 e 1 0\nCylinder 5 1 1 e 1 0\n",
         [](const Model& m) {
             ASSERT_EQ(m.GetScattNum(), 3);
             EXPECT_EQ(m.GetCloud(0).Type, 3);
             EXPECT_EQ(m.GetCloud(1).Type, 0);
             EXPECT_EQ(m.GetCloud(2).Type, 1);
         }},
        {"medium words other than dust make electron clouds",
         "Sphere 0 0 0 1 electrons 1 0\nSphere 0 0 0 2 Dust 1 0\nSphere 0 0 0 3 dusty 1 0\n",
         [](const Model& m) {
             ASSERT_EQ(m.GetScattNum(), 3);
             for (int i = 0; i < 3; ++i) EXPECT_FALSE(m.GetCloud(i).Dust) << i;
             EXPECT_FALSE(m.HasDust());
         }},
        {"exactly 30 clouds", Repeat("Sphere 0 0 0 1 e 1 0\n", 30),
         [](const Model& m) { EXPECT_EQ(m.GetScattNum(), 30); }},
        {"grid at its full capacity", "PhiViewAng 80\nThetaViewAng 40\nSpectRes 200\n",
         [](const Model& m) {
             EXPECT_EQ(m.ScreenNumPhi(), 80);
             EXPECT_EQ(m.ScreenNumTheta(), 40);
             EXPECT_EQ(m.res(), 200);
         }},
        {"no wavelength bins", "SpectRes 0\n",
         [](const Model& m) { EXPECT_EQ(m.res(), 0); }},
        {"speeds just below light", "ContSource 1 0.1 0.1 2 299791.9\nBLSource 0.01 0.005 0.005 6563 300 20 -299791\n",
         [](const Model& m) {
             EXPECT_EQ(m.GetCTR().Velocity, 299791.9);
             EXPECT_EQ(m.GetBLR().Velocity, -299791);
         }},
        {"a line source without share may have no width", "NLSource 10 100 30 5007 0 0 0\n",
         [](const Model& m) { EXPECT_EQ(m.GetNLR().LineHalfWidth, 0); }},
        {"LambdaMin 0 with a positive spectral index", "LambdaMin 0\n",
         [](const Model& m) { EXPECT_EQ(m.LambdaMin(), 0); }},
        {"grain limits bind only with a dust cloud", "GrainRadNum 0\nGrainRadMin 0\nGrainRadMax 500\n",
         [](const Model& m) { EXPECT_EQ(m.GetRadNum(), 0); }},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.why);
        Reading r = Read(c.text);
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_EQ(r.out, Confirmation(r.model.OutputFileName()));
        c.expect(r.model);
    }
}

// Needs the dust optics: a dust cloud has the dust tables built, after both
// confirmation lines. A one-bin grid keeps the computation short, and the
// dust model file goes into a scratch directory.
TEST(InputFile, DustCloudBuildsTheDustTablesAfterTheConfirmation)
{
    testutil::TempDir dir;
    const std::string dustName = dir.File("mix");
    ASSERT_LE(dustName.size(), 75u) << "TMPDIR too long for a DustModel word";
    Reading r = Read("Double-cone 10 100 45 dust 1000 500\nGrainRadNum 1\nGrainLambdaNum 1\nDustModel "
                     + dustName + "\n");
    ASSERT_TRUE(r.ok) << r.out;
    ASSERT_EQ(r.model.GetScattNum(), 1);
    EXPECT_TRUE(r.model.GetCloud(0).Dust);
    EXPECT_TRUE(r.model.HasDust());
    EXPECT_DOUBLE_EQ(r.model.GetMaxExp(), 200 + 1e-9);
    const std::string head = Confirmation("empty-space1");
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_GT(r.out.size(), head.size()) << "no dust model messages";
    EXPECT_TRUE(testutil::Exists(dustName + ".dst"));
}

TEST(InputFile, UnknownKeywordIsReportedWithTheWordWhole)
{
    struct Case { const char* why; std::string text; std::string word; };
    const std::string longWord(5000, 'P');
    const Case cases[] = {
        {"one lower-case letter", "Photonnum 10\n", "Photonnum"},
        {"end is case-sensitive", "PhotonNum 5\nEnd\n", "End"},
        {"a # in value position is a value, not a comment", "PhotonNum # 10\n", "10"},
        {"very long word", longWord + " 10\n", longWord},
        {"after valid keywords", "PhotonNum 5\nBogus 1\nSpectRes 3\n", "Bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Reading r = Read(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.out, "Error - '" + c.word + "' is not a key word!\nProgram aborted...\n\n\n");
    }
    // Values read before the error stay; nothing after it is read.
    Reading r = Read("PhotonNum 5\nBogus 1\nSpectRes 3\n");
    EXPECT_EQ(r.model.PhotonNum(), 5);
    EXPECT_EQ(r.model.res(), 45);
}

TEST(InputFile, RefusesWhatTheModelCannotHold)
{
    struct Case { const char* why; std::string text; std::vector<std::string> names; };
    const std::string tooLongOutput = std::string(73, 'o');  // 75 with its number
    const std::string tooLongDust = std::string(76, 'd');
    const std::string dustCloud = "Sphere 0 0 0 1 dust 1 0\n";
    const Case cases[] = {
        {"31 clouds", Repeat("Sphere 0 0 0 1 e 1 0\n", 31), {"'Sphere'", "31", "30"}},
        {"31 clouds of mixed shapes",
         Repeat("Torus 10 3 4 e 1 0\nCylinder 5 1 1 e 1 0\nDouble-cone 1 2 3 e 1 0\n", 10) + "Torus 1 1 1 e 1 0\n",
         {"'Torus'", "31", "30"}},
        {"PhiViewAng 0", "PhiViewAng 0\n", {"'PhiViewAng'", "0", "80"}},
        {"PhiViewAng 81", "PhiViewAng 81\n", {"'PhiViewAng'", "81", "80"}},
        {"ThetaViewAng 41", "ThetaViewAng 41\n", {"'ThetaViewAng'", "41", "40"}},
        {"ThetaViewAng that is not a number reads 0", "ThetaViewAng many\n", {"'ThetaViewAng'", "0", "40"}},
        {"SpectRes -1", "SpectRes -1\n", {"'SpectRes'", "-1", "200"}},
        {"SpectRes 201", "SpectRes 201\n", {"'SpectRes'", "201", "200"}},
        {"OutputFile name of 75 characters", "OutputFile " + tooLongOutput + " 12\n",
         {"'OutputFile'", tooLongOutput + "12", "74"}},
        {"DustModel word of 76 characters", "DustModel " + tooLongDust + "\n",
         {"'DustModel'", tooLongDust, "75"}},
        {"broad line with share and no width", "BLSource 0.01 0.005 0.005 6563 0 20 0\n", {"'BLSource'", "0"}},
        {"narrow line with share and negative width", "NLSource 10 100 30 5007 -10 5 0\n",
         {"'NLSource'", "-10"}},
        {"continuum at the speed of light", "ContSource 1 0.1 0.1 2 299792\n", {"'ContSource'", "299792"}},
        {"broad line faster than light inwards", "BLSource 0.01 0.005 0.005 6563 300 20 -299792\n",
         {"'BLSource'", "-299792"}},
        {"narrow line faster than light", "NLSource 10 100 30 5007 50 10 300000\n", {"'NLSource'", "300000"}},
        {"torus at the speed of light", "Torus 10 3 4 e 1 299792\n", {"'Torus'", "299792"}},
        {"second cloud faster than light", "Sphere 0 0 0 1 e 1 0\nDouble-cone 1 2 3 e 1 -300000\n",
         {"'Double-cone'", "-300000"}},
        {"point continuum with a velocity", "ContSource 0 0 0 2 100\n", {"'ContSource'", "100"}},
        {"LambdaMin 0 with a log-uniform continuum", "LambdaMin 0\nContSource 0 0 0 0 0\n", {"'LambdaMin'", "0"}},
        {"negative LambdaMin with a negative index", "LambdaMin -5\nContSource 0 0 0 -1 0\n",
         {"'LambdaMin'", "-5"}},
        {"LambdaMax equal to LambdaMin", "LambdaMax 1000\n", {"'LambdaMax'", "1000"}},
        {"LambdaMax below LambdaMin", "LambdaMin 500\nLambdaMax 400\n", {"'LambdaMax'", "400", "500"}},
        // A border step lost in the rounding of the coordinates would leave a
        // packet on a border for ever.
        {"Gap 0 with a cloud", "Gap 0\nDouble-cone 2 10 30 e 1e4 500\n", {"'Gap'", "0", "20"}},
        {"negative Gap", "Gap -1e-9\nSphere 0 0 0 1 e 1e3 0\n", {"'Gap'", "-1e-09"}},
        {"default Gap for a cloud of 1e10 pc", "Sphere 0 0 0 1e10 e 1e-14 0\n", {"'Gap'", "1e-09", "2e+10"}},
        // The dust refusals come before any dust computation: the output holds
        // no dust model message (checked below for every row).
        {"dust: GrainRadNum 0", dustCloud + "GrainRadNum 0\n", {"'GrainRadNum'", "0"}},
        {"dust: GrainLambdaNum -2", dustCloud + "GrainLambdaNum -2\n", {"'GrainLambdaNum'", "-2"}},
        {"dust: GrainRadMin 0", dustCloud + "GrainRadMin 0\n", {"'GrainRadMin'", "0"}},
        {"dust: GrainRadMin above GrainRadMax", dustCloud + "GrainRadMin 0.3\n",
         {"'GrainRadMin'", "0.3", "0.25"}},
        {"dust: GrainRadMin equal to GrainRadMax", dustCloud + "GrainRadMin 0.25\n", {"'GrainRadMin'", "0.25"}},
        {"dust: grains too large for the Mie series", dustCloud + "GrainRadMax 100\n",
         {"'GrainRadMax'", "100", "2999"}},
    };
    const std::string aborted = "Program aborted...\n\n\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Reading r = Read(c.text);
        EXPECT_FALSE(r.ok);
        ASSERT_GE(r.out.size(), aborted.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - aborted.size()), aborted);
        const std::string line = r.out.substr(0, r.out.size() - aborted.size());
        EXPECT_EQ(line.rfind("Error - ", 0), 0u) << line;
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        EXPECT_EQ(line.substr(line.size() - 2), "!\n") << line;
        for (const std::string& name : c.names) EXPECT_TRUE(NamesWord(line, name)) << name << " in " << line;
    }
}
