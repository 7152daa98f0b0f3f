// The input.par grammar, read in-process from strings: the values it stores,
// the messages it prints, and what it refuses.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/messages.h"
#include "base/numconst.h"
#include "model/keywords.h"
#include "model/model.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "testutil.h"

namespace {

struct Reading {
    Model model{Model::Quiet{}};
    bool ok = false;
    std::string out;
};

Reading Read(const std::string& text, Warnings* warnings = nullptr)
{
    Reading r;
    Mie mie;
    std::istringstream in(text);
    testutil::CaptureStdout out;
    r.ok = r.model.Initialize(mie, in, warnings);
    r.out = out.str();
    return r;
}

// The parameters alone (no dust tables are built), with the warnings.
struct Warned {
    Model model{Model::Quiet{}};
    bool ok = false;
    std::string out;
    std::vector<std::string> warnings;
};

Warned ReadWarned(const std::string& text, bool strict = false)
{
    Warned r;
    Warnings warnings(strict);
    std::istringstream in(text);
    testutil::CaptureStdout out;
    r.ok = r.model.ReadParameters(in, &warnings);
    r.out = out.str();
    r.warnings = warnings.List();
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
        return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+'
               || c == '_';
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
    return 0.5 * std::log((lambda - c) * (lambda - c) + w * w)
           + (c / w) * std::atan2(lambda - c, w);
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
    Reading r = Read(
        "BLSource 0.01 0.005 0.005 5000 400 20 0\n"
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
        {"no end: every keyword counts, last value without line end", "PhotonNum 10\nSpectRes 7",
         [](const Model& m) {
             EXPECT_EQ(m.PhotonNum(), 10);
             EXPECT_EQ(m.res(), 7);
         }},
        {"last word of the file is replaced by end, keyword or not", "PhotonNum 10\nBogus",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 10); }},
        {"a keyword as the last word is replaced by end and reads nothing",
         "PhotonNum 10\nSpectRes",
         [](const Model& m) {
             EXPECT_EQ(m.PhotonNum(), 10);
             EXPECT_EQ(m.res(), 45);
         }},
        {"values may stand on following lines", "ContSource\n0.1\n0.02 0.03\n-1\n500\n",
         [](const Model& m) {
             const contregion& c = m.GetCTR();
             EXPECT_EQ(c.Radius, 0.1);
             EXPECT_EQ(c.HalfHeight, 0.02);
             EXPECT_EQ(c.HalfWidth, 0.03);
             EXPECT_EQ(c.SpectIndex, -1);
             EXPECT_EQ(c.Velocity, 500);
         }},
        {"#word comments out its line", "#PhotonNum 10\nSpectRes 7\n",
         [](const Model& m) {
             EXPECT_EQ(m.PhotonNum(), 1000000);
             EXPECT_EQ(m.res(), 7);
         }},
        {"# alone comments out its line", "# PhotonNum 10\nSpectRes 7\n",
         [](const Model& m) {
             EXPECT_EQ(m.PhotonNum(), 1000000);
             EXPECT_EQ(m.res(), 7);
         }},
        {"comment after the values of a keyword",
         "PhotonNum 10 # SpectRes 7 Bogus\nThetaViewAng 3\n",
         [](const Model& m) {
             EXPECT_EQ(m.PhotonNum(), 10);
             EXPECT_EQ(m.res(), 45);
             EXPECT_EQ(m.ScreenNumTheta(), 3);
         }},
        {"comment as the last line, without line end", "SpectRes 7\n# the end of it",
         [](const Model& m) { EXPECT_EQ(m.res(), 7); }},
        // A reader with a fixed comment buffer would take the words beyond it
        // as keywords.
        {"very long comment line is skipped to its end",
         "# " + longComment + " Bogus PhotonNum 3\nPhotonNum 7\n",
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 7); }},
        {"very long #word is a comment too", "#" + longComment + " PhotonNum 3\nSpectRes 7\n",
         [](const Model& m) {
             EXPECT_EQ(m.PhotonNum(), 1000000);
             EXPECT_EQ(m.res(), 7);
         }},
        {"OutputFile run 007 -> run7", "OutputFile run 007\n",
         [](const Model& m) { EXPECT_STREQ(m.OutputFileName(), "run7"); }},
        {"OutputFile run x -> run0", "OutputFile run x\n",
         [](const Model& m) { EXPECT_STREQ(m.OutputFileName(), "run0"); }},
        {"OutputFile run -3 -> run-3", "OutputFile run -3\n",
         [](const Model& m) { EXPECT_STREQ(m.OutputFileName(), "run-3"); }},
        {"OutputFile name of exactly 74 characters with its number",
         "OutputFile " + std::string(72, 'a') + " 12\n",
         [](const Model& m) {
             EXPECT_EQ(std::string(m.OutputFileName()), std::string(72, 'a') + "12");
         }},
        {"DustModel mix -> mix.dst", "DustModel mix\n",
         [](const Model& m) {
             char name[80];
             m.GetDustFile(name);
             EXPECT_STREQ(name, "mix.dst");
         }},
        {"DustModel mix.dst -> mix.dst.dst", "DustModel mix.dst\n",
         [](const Model& m) { EXPECT_STREQ(m.DustFileName(), "mix.dst.dst"); }},
        {"DustModel word of exactly 75 characters", "DustModel " + std::string(75, 'd') + "\n",
         [](const Model& m) {
             EXPECT_EQ(std::string(m.DustFileName()), std::string(75, 'd') + ".dst");
         }},
        {"PlaneSym Yes is not yes", "PlaneSym Yes\n",
         [](const Model& m) { EXPECT_FALSE(m.GetPlaneSymmetry()); }},
        {"PlaneSym yes", "PlaneSym yes\n",
         [](const Model& m) { EXPECT_TRUE(m.GetPlaneSymmetry()); }},
        {"keyword twice keeps the later value",
         "PlaneSym yes\nPhotonNum 5\nPlaneSym no\nPhotonNum 6\n",
         [](const Model& m) {
             EXPECT_FALSE(m.GetPlaneSymmetry());
             EXPECT_EQ(m.PhotonNum(), 6);
         }},
        {"everything after end is ignored, errors included",
         "PhotonNum 5\nend\nPhotonNum 6\nBogus 1\nPhiViewAng 900\n",
         [](const Model& m) {
             EXPECT_EQ(m.PhotonNum(), 5);
             EXPECT_EQ(m.ScreenNumPhi(), 1);
         }},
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
        {"grain keywords",
         "GrainRadMin 0.01\nGrainRadMax 0.3\nGrainSizeInd -3\nGrainRadNum 50.7\nGrainLambdaNum "
         "20\n",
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
        {"Torus extent 2 sqrt(ParB^2 + (ParA + ParC)^2) + Gap", "Torus 10 3 4 electrons 1e3 -20\n",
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
        {"Cylinder has the torus's extent", "Cylinder 10 3 4 electrons 1 0\n",
         [](const Model& m) {
             ASSERT_EQ(m.GetScattNum(), 1);
             EXPECT_EQ(m.GetCloud(0).Type, 1);
             EXPECT_DOUBLE_EQ(m.GetMaxExp(), 2 * std::sqrt(205.0) + 1e-9);
         }},
        {"Sphere extent 2 (|Centre| + radius) + Gap", "Sphere 3 4 0 1 electrons 5 7\n",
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
        {"clouds beyond the old limit of 30, in input order",
         Repeat("Sphere 0 0 0 1 e 1 0\n", 40) + "Torus 10 3 4 e 1 0\n",
         [](const Model& m) {
             ASSERT_EQ(m.GetScattNum(), 41);
             EXPECT_EQ(m.GetCloud(40).Type, 0);
         }},
        {"grid at its full capacity", "PhiViewAng 80\nThetaViewAng 40\nSpectRes 200\n",
         [](const Model& m) {
             EXPECT_EQ(m.ScreenNumPhi(), 80);
             EXPECT_EQ(m.ScreenNumTheta(), 40);
             EXPECT_EQ(m.res(), 200);
         }},
        {"no wavelength bins", "SpectRes 0\n", [](const Model& m) { EXPECT_EQ(m.res(), 0); }},
        {"speeds just below light",
         "ContSource 1 0.1 0.1 2 299791.9\nBLSource 0.01 0.005 0.005 6563 300 20 -299791\n",
         [](const Model& m) {
             EXPECT_EQ(m.GetCTR().Velocity, 299791.9);
             EXPECT_EQ(m.GetBLR().Velocity, -299791);
         }},
        {"a line source without share may have no width", "NLSource 10 100 30 5007 0 0 0\n",
         [](const Model& m) { EXPECT_EQ(m.GetNLR().LineHalfWidth, 0); }},
        {"LambdaMin 0 with a positive spectral index", "LambdaMin 0\n",
         [](const Model& m) { EXPECT_EQ(m.LambdaMin(), 0); }},
        {"grain limits bind only with a dust cloud",
         "GrainRadNum 0\nGrainRadMin 0\nGrainRadMax 500\n",
         [](const Model& m) { EXPECT_EQ(m.GetRadNum(), 0); }},
        {"shapes at the edges of meaning",
         "Double-cone 0 10 90 electrons 0 -500\nTorus 0 1 2 electrons 1 0\nCylinder 0 1 100 "
         "electrons 1 0\n"
         "Sphere -3 -4 0 0.5 electrons 1 -100\n",
         [](const Model& m) {
             ASSERT_EQ(m.GetScattNum(), 4);
             EXPECT_EQ(m.GetCloud(0).Angle, 90 * degree);
             EXPECT_EQ(m.GetCloud(0).Density, 0);
             EXPECT_EQ(m.GetCloud(0).Velocity, -500);
             EXPECT_EQ(m.GetCloud(3).Centre[0], -3);
         }},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.why);
        Reading r = Read(c.text);
        ASSERT_TRUE(r.ok) << r.out;
        // Overlapping clouds add a line that says where their media add.
        const std::string& note = r.model.OverlapNote();
        EXPECT_EQ(r.out,
                  Confirmation(r.model.OutputFileName()) + (note.empty() ? "" : note + "\n"));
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
    Reading r =
        Read("Double-cone 10 100 45 dust 1000 500\nGrainRadNum 1\nGrainLambdaNum 1\nDustModel "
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
    struct Case {
        const char* why;
        std::string text;
        std::string word;
    };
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
    struct Case {
        const char* why;
        std::string text;
        std::vector<std::string> names;
    };
    const std::string tooLongOutput = std::string(73, 'o');  // 75 with its number
    const std::string tooLongDust = std::string(76, 'd');
    const std::string dustCloud = "Sphere 0 0 0 1 dust 1 0\n";
    const Case cases[] = {
        {"PhiViewAng 0", "PhiViewAng 0\n", {"'PhiViewAng'", "0", "at least 1"}},
        {"ThetaViewAng that is not a number reads 0",
         "ThetaViewAng many\n",
         {"'ThetaViewAng'", "0", "at least 1"}},
        {"SpectRes -1", "SpectRes -1\n", {"'SpectRes'", "-1", "negative"}},
        // 2^31 cubed times 32 bytes: more than any machine holds.
        {"a detector grid beyond memory",
         "ThetaViewAng 2147483647\nPhiViewAng 2147483647\nSpectRes 2147483647\n",
         {"'ThetaViewAng' 2147483647, 'PhiViewAng' 2147483647 and 'SpectRes' 2147483647",
          "detector grid of 3.17e+29 bytes", "32 bytes per", "of memory"}},
        {"OutputFile name of 75 characters",
         "OutputFile " + tooLongOutput + " 12\n",
         {"'OutputFile'", tooLongOutput + "12", "74"}},
        {"DustModel word of 76 characters",
         "DustModel " + tooLongDust + "\n",
         {"'DustModel'", tooLongDust, "75"}},
        {"broad line with share and no width",
         "BLSource 0.01 0.005 0.005 6563 0 20 0\n",
         {"'BLSource'", "0"}},
        {"narrow line with share and negative width",
         "NLSource 10 100 30 5007 -10 5 0\n",
         {"'NLSource'", "-10"}},
        {"continuum at the speed of light",
         "ContSource 1 0.1 0.1 2 299792\n",
         {"'ContSource'", "299792"}},
        {"broad line faster than light inwards",
         "BLSource 0.01 0.005 0.005 6563 300 20 -299792\n",
         {"'BLSource'", "-299792"}},
        {"narrow line faster than light",
         "NLSource 10 100 30 5007 50 10 300000\n",
         {"'NLSource'", "300000"}},
        {"torus at the speed of light", "Torus 10 3 4 e 1 299792\n", {"'Torus'", "299792"}},
        {"second cloud faster than light",
         "Sphere 0 0 0 1 e 1 0\nDouble-cone 1 2 3 e 1 -300000\n",
         {"'Double-cone'", "-300000"}},
        {"point continuum with a velocity", "ContSource 0 0 0 2 100\n", {"'ContSource'", "100"}},
        {"LambdaMin 0 with a log-uniform continuum",
         "LambdaMin 0\nContSource 0 0 0 0 0\n",
         {"'LambdaMin'", "0"}},
        {"negative LambdaMin with a negative index",
         "LambdaMin -5\nContSource 0 0 0 -1 0\n",
         {"'LambdaMin'", "-5"}},
        {"LambdaMax equal to LambdaMin", "LambdaMax 1000\n", {"'LambdaMax'", "1000"}},
        {"LambdaMax below LambdaMin",
         "LambdaMin 500\nLambdaMax 400\n",
         {"'LambdaMax'", "400", "500"}},
        // A border step lost in the rounding of the coordinates would leave a
        // packet on a border for ever.
        {"Gap 0 with a cloud", "Gap 0\nDouble-cone 2 10 30 e 1e4 500\n", {"'Gap'", "0", "20"}},
        {"negative Gap", "Gap -1e-9\nSphere 0 0 0 1 e 1e3 0\n", {"'Gap'", "-1e-09"}},
        {"default Gap for a cloud of 1e10 pc",
         "Sphere 0 0 0 1e10 e 1e-14 0\n",
         {"'Gap'", "1e-09", "2e+10"}},
        // The dust refusals come before any dust computation: the output holds
        // no dust model message (checked below for every row).
        {"dust: GrainRadNum 0", dustCloud + "GrainRadNum 0\n", {"'GrainRadNum'", "0"}},
        {"dust: GrainLambdaNum -2", dustCloud + "GrainLambdaNum -2\n", {"'GrainLambdaNum'", "-2"}},
        {"dust: GrainRadMin 0", dustCloud + "GrainRadMin 0\n", {"'GrainRadMin'", "0"}},
        {"dust: GrainRadMin above GrainRadMax",
         dustCloud + "GrainRadMin 0.3\n",
         {"'GrainRadMin'", "0.3", "0.25"}},
        {"dust: GrainRadMin equal to GrainRadMax",
         dustCloud + "GrainRadMin 0.25\n",
         {"'GrainRadMin'", "0.25"}},
        {"dust: grains too large for the Mie series",
         dustCloud + "GrainRadMax 100\n",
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
        for (const std::string& name : c.names)
            EXPECT_TRUE(NamesWord(line, name)) << name << " in " << line;
    }
}

// ------------------------------------------------------------ warnings

// Each surprising input is read as before and named once on standard
// error; under --strict the same text refuses the input.
TEST(InputWarnings, NameTheKeywordTheWordAndWhatItWasReadAs)
{
    struct Case {
        const char* why;
        std::string text;
        std::vector<std::string> warnings;
        std::function<void(const Model&)> expect;
    };
    const std::string dust = "Sphere 0 0 0 1 dust 1e-6 0\n";
    const Case cases[] = {
        {"an integer with an exponent",
         "PhotonNum 1e7\n",
         {"input.par:1: 'PhotonNum' value '1e7' is not an integer: read as 1"},
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), 1); }},
        {"a real with a tail",
         "\n# comment\nLambdaMax 9000.5xyz\n",
         {"input.par:3: 'LambdaMax' value '9000.5xyz' is not a number: read as 9000.5"},
         [](const Model& m) { EXPECT_EQ(m.LambdaMax(), 9000.5); }},
        {"a word for an integer",
         "SpectRes lots\n",
         {"input.par:1: 'SpectRes' value 'lots' is not an integer: read as 0"},
         [](const Model& m) { EXPECT_EQ(m.res(), 0); }},
        {"a value of a multi-valued keyword, on a line of its own",
         "BLSource 0.01 0.005 0.005\n6563 30O 20 0\n",
         {"input.par:2: 'BLSource' line width '30O' is not a number: read as 30"},
         [](const Model& m) { EXPECT_EQ(m.GetBLR().LineHalfWidth, 15); }},
        {"a count beyond 64 bits",
         "PhotonNum 99999999999999999999\n",
         {"input.par:1: 'PhotonNum' value '99999999999999999999' is beyond the integer range: read "
          "as "
          "9223372036854775807",
          "input.par:1: 'PhotonNum' 9223372036854775807 is above 10^15: the run would take years"},
         [](const Model& m) { EXPECT_EQ(m.PhotonNum(), INT64_MAX); }},
        {"an integer beyond 32 bits",
         "GrainRadNum 4294967297\n",
         {"input.par:1: 'GrainRadNum' value '4294967297' is beyond the integer range: read as "
          "2147483647"},
         [](const Model& m) { EXPECT_EQ(m.GetRadNum(), INT_MAX); }},
        {"a keyword as the very last word",
         "PhotonNum 10\nSpectRes",
         {"input.par:2: the last word of the file, 'SpectRes', has no line end after it and is "
          "read as 'end'"},
         [](const Model& m) { EXPECT_EQ(m.res(), 45); }},
        {"a value missing at the end",
         "PhotonNum 10\nSpectRes\n",
         {"input.par:2: 'SpectRes' takes 1 value, but the file ends after 0: the missing one reads "
          "as 0"},
         [](const Model& m) { EXPECT_EQ(m.res(), 0); }},
        {"a shape cut short",
         "Torus 1 0.4 0.3",
         {"input.par:1: 'Torus' takes 6 values, but the file ends after 3: the missing ones read "
          "as "
          "electrons and 0"},
         [](const Model& m) {
             ASSERT_EQ(m.GetScattNum(), 1);
             EXPECT_FALSE(m.GetCloud(0).Dust);
             EXPECT_EQ(m.GetCloud(0).Density, 0);
         }},
        {"PlaneSym with a capital",
         "PlaneSym Yes\n",
         {"input.par:1: 'PlaneSym' value 'Yes' is neither yes nor no: read as no"},
         [](const Model& m) { EXPECT_FALSE(m.GetPlaneSymmetry()); }},
        {"a medium with a capital",
         "Sphere 0 0 0 1 Dust 1 0\n",
         {"input.par:1: 'Sphere' medium 'Dust' is neither dust nor electrons: read as electrons"},
         [](const Model& m) { EXPECT_FALSE(m.HasDust()); }},
        {"no photons",
         "PhotonNum 0\n",
         {"input.par:1: 'PhotonNum' 0 is not positive: no photon is sampled"},
         nullptr},
        {"negative photons",
         "PhotonNum -5\n",
         {"input.par:1: 'PhotonNum' -5 is not positive: no photon is sampled"},
         nullptr},
        {"a photon number beyond 10^15",
         "PhotonNum 1000000000000001\n",
         {"input.par:1: 'PhotonNum' 1000000000000001 is above 10^15: the run would take years"},
         nullptr},
        {"line shares above 100 %",
         "BLSource 0.01 0.005 0.005 6563 300 150 0\nNLSource 10 100 30 5007 40 80 0\n",
         {"'BLSource' and 'NLSource' shares 150 % and 80 % sum to 230 %, above 100 %: the narrow "
          "lines take "
          "80 %, the broad lines 20 % and the continuum nothing"},
         nullptr},
        {"a dust composition not adding up",
         dust + "DustComp 50 50 50\n",
         {"input.par:2: 'DustComp' 50 50 50 sums to 150 %, not 100 %: the dust cross-sections "
          "scale by 1.5"},
         nullptr},
        {"a range below the dust tables",
         dust + "LambdaMin 500\n",
         {"input.par:2: 'LambdaMin' 500 Angstrom lies outside the dust tables (1000 to 10000 "
          "Angstrom): the "
          "dust there acts as in the nearest table bin"},
         nullptr},
        {"a range above the dust tables",
         dust + "LambdaMax 12000\n",
         {"input.par:2: 'LambdaMax' 12000 Angstrom lies outside the dust tables (1000 to 10000 "
          "Angstrom): the "
          "dust there acts as in the nearest table bin"},
         nullptr},
        {"several, in the order found",
         "PhotonNum 1e3\nPlaneSym Yes\nPhotonNum -1\n",
         {"input.par:1: 'PhotonNum' value '1e3' is not an integer: read as 1",
          "input.par:2: 'PlaneSym' value 'Yes' is neither yes nor no: read as no",
          "input.par:3: 'PhotonNum' -1 is not positive: no photon is sampled"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Warned r = ReadWarned(c.text);
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.warnings, c.warnings);
        if (c.expect) c.expect(r.model);

        Warned strict = ReadWarned(c.text, true);
        EXPECT_FALSE(strict.ok);
        EXPECT_EQ(strict.warnings, std::vector<std::string>());
        EXPECT_EQ(strict.out,
                  "Error - " + c.warnings[0] + " (refused by --strict)!\nProgram aborted...\n\n\n");
    }
}

TEST(InputWarnings, WhatNeedsNoWarning)
{
    const std::string cases[] = {
        testutil::ReadFile(VELMOR_EXAMPLES "/agn.par"),
        testutil::ReadFile(VELMOR_EXAMPLES "/electron-cones.par"),
        testutil::ReadFile(VELMOR_EXAMPLES "/no-clouds.par"),
        "PlaneSym no\nPlaneSym yes\nSphere 0 0 0 1 electrons 1 0\nPhotonNum +12\nGap 0x1p-30\nend",
        // The grain parameters matter only with a dust cloud.
        "DustComp 50 50 50\nLambdaMin 100\n",
        // The dust model file keeps 6 digits: sums off by 1e-6 are fine.
        "Sphere 0 0 0 1 dust 1 0\nDustComp 33.3333 33.3333 33.3333\n",
        "BLSource 0.01 0.005 0.005 6563 300 70 0\nNLSource 10 100 30 5007 40 30 0\n",
        "#PhotonNum 1e7 lots\n# the end",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        Warned r = ReadWarned(text);
        ASSERT_TRUE(r.ok) << r.out;
        EXPECT_EQ(r.warnings, std::vector<std::string>());
    }
}

// The keyword error shows the word; bytes a terminal would act on are escaped.
TEST(InputWarnings, BytesOfABinaryFileAreShownEscaped)
{
    using namespace std::string_literals;
    Warned r = ReadWarned(
        "\x7f"
        "ELF\x02\x01\x1b[2J\xc3\xa5\xff tail\n"s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out,
              "Error - '\\x7fELF\\x02\\x01\\x1b[2J\xc3\xa5\\xff' is not a key word!\nProgram "
              "aborted...\n\n\n");

    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"plain ASCII ~!", "plain ASCII ~!"},
        {"tab\tand\nline", "tab\\x09and\\x0aline"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"\xc3\xa5ngstr\xc3\xb6m \xe2\x84\xab \xf0\x9f\x94\xad",
         "\xc3\xa5ngstr\xc3\xb6m \xe2\x84\xab \xf0\x9f\x94\xad"},
        {"cut \xc3", "cut \\xc3"},
        {"overlong \xc0\x80 \xe0\x80\x80", "overlong \\xc0\\x80 \\xe0\\x80\\x80"},
        {"C1 \xc2\x85", "C1 \\xc2\\x85"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"beyond U+10FFFF \xf4\x90\x80\x80", "beyond U+10FFFF \\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(Printable(c.text), c.shown);
    }
}

// ------------------------------------------------------------ refusals of meaningless physics

TEST(InputFile, RefusesValuesWithoutMeaning)
{
    struct Case {
        const char* why;
        std::string text;
        std::string error;
    };
    const std::string dust = "Sphere 0 0 0 1 dust 1e-6 0\n";
    const Case cases[] = {
        {"infinite real", "Gap inf\n", "input.par:1: 'Gap' value 'inf' is not a finite number"},
        {"overflowing real", "PhotonNum 5\nLambdaMax 90e308\n",
         "input.par:2: 'LambdaMax' value '90e308' is not a finite number"},
        {"nan in a source", "ContSource 0 0 0 nan 0\n",
         "input.par:1: 'ContSource' spect index 'nan' is not a finite number"},
        {"nan in a cloud", "Sphere 0 0 0 1 electrons -NAN 0\n",
         "input.par:1: 'Sphere' density '-NAN' is not a finite number"},
        {"negative density", "PhotonNum 5\n\nTorus 10 3 4 electrons -1 0\n",
         "input.par:3: 'Torus' density -1 cm^-3 must not be negative"},
        {"torus without height", "Torus 10 0 4 electrons 1 0\n",
         "input.par:1: 'Torus' vertical semi axis 0 pc must be above 0"},
        {"torus without width", "Torus 10 3 -4 electrons 1 0\n",
         "input.par:1: 'Torus' radial semi axis -4 pc must be above 0"},
        {"torus of negative radius", "Torus -1 3 4 electrons 1 0\n",
         "input.par:1: 'Torus' major radius -1 pc must not be negative"},
        {"flat cylinder", "Cylinder 4 0 1 electrons 1 0\n",
         "input.par:1: 'Cylinder' half height 0 pc must be above 0"},
        {"cylinder without wall", "Cylinder 4 2 0 electrons 1 0\n",
         "input.par:1: 'Cylinder' half width 0 pc must be above 0"},
        {"cylinder of negative radius", "Cylinder -4 2 1 electrons 1 0\n",
         "input.par:1: 'Cylinder' mid radius -4 pc must not be negative"},
        {"closed cone", "Double-cone 1 10 0 electrons 1 0\n",
         "input.par:1: 'Double-cone' half opening angle 0 deg must be above 0 and at most 90"},
        {"cone beyond a hemisphere", "Double-cone 1 10 91 electrons 1 0\n",
         "input.par:1: 'Double-cone' half opening angle 91 deg must be above 0 and at most 90"},
        {"cone shell inside out", "Double-cone 10 10 30 electrons 1 0\n",
         "input.par:1: 'Double-cone' inner radius 10 pc is not below its outer radius 10 pc"},
        {"cone of negative radius", "Double-cone -1 10 30 electrons 1 0\n",
         "input.par:1: 'Double-cone' inner radius -1 pc must not be negative"},
        {"sphere of radius 0", "Sphere 0 0 0 1 electrons 1 0\nSphere 1 1 1 0 electrons 1 0\n",
         "input.par:2: 'Sphere' radius 0 pc must be above 0"},
        {"negative share", "BLSource 0.01 0.005 0.005 6563 300 -5 0\n",
         "input.par:1: 'BLSource' share -5 % must not be negative"},
        {"negative source size", "ContSource 0.1 -0.01 0.01 1 0\n",
         "input.par:1: 'ContSource' half height -0.01 pc must not be negative"},
        {"negative line centre", "NLSource 10 100 30 -5007 40 10 0\n",
         "input.par:1: 'NLSource' line centre -5007 Angstrom must not be negative"},
        {"narrow-line cones beyond a hemisphere", "NLSource 10 100 120 5007 40 10 0\n",
         "input.par:1: 'NLSource' half opening angle 120 deg must be above 0 and at most 90"},
        {"negative wavelength", "LambdaMin -100\n",
         "input.par:1: 'LambdaMin' -100 Angstrom must not be negative"},
        {"negative Gap without clouds", "Gap -1\n",
         "input.par:1: 'Gap' -1 pc must not be negative"},
        {"negative dust share", dust + "DustComp 50 -10 60\n",
         "input.par:2: 'DustComp' ortho graphite -10 % must not be negative"},
        {"the later value counts", "Gap 1e-9\nGap -2\nGap 1e-8\nGap -3\n",
         "input.par:4: 'Gap' -3 pc must not be negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Reading r = Read(c.text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.out, "Error - " + c.error + "!\nProgram aborted...\n\n\n");
    }
}

// ------------------------------------------------------------ the parameter listing

TEST(ParameterListing, NamesEveryResolvedValueWithItsUnit)
{
    Warned r = ReadWarned(
        "Torus 10 3 4 dust 1e-6 -20\nCylinder 0 1 100 electrons 4.8706e6 0\n"
        "Double-cone 1 10 30 electrons 1e4 500\nSphere 3 -4 0 1 dust 2.5e-7 0\n"
        "BLSource 0.01 0.005 0.005 6563 300 20 0\nOutputFile run 007\nDustModel mix\n"
        "PlaneSym yes\nGap 1e-6\nDustComp 30 30 40\n");
    ASSERT_TRUE(r.ok) << r.out;
    std::ostringstream listing;
    r.model.ListParameters(listing);
    EXPECT_EQ(listing.str(),
              "PhotonNum = 1000000\n"
              "LambdaMin = 1000 Angstrom\n"
              "LambdaMax = 10000 Angstrom\n"
              "SpectRes = 45\n"
              "ThetaViewAng = 10\n"
              "PhiViewAng = 1\n"
              "PlaneSym = yes\n"
              "ContSource.Radius = 0 pc\n"
              "ContSource.HalfHeight = 0 pc\n"
              "ContSource.HalfWidth = 0 pc\n"
              "ContSource.SpectIndex = 2\n"
              "ContSource.Velocity = 0 km/s\n"
              "BLSource.Radius = 0.01 pc\n"
              "BLSource.HalfHeight = 0.005 pc\n"
              "BLSource.HalfWidth = 0.005 pc\n"
              "BLSource.LineCentre = 6563 Angstrom\n"
              "BLSource.LineWidth = 300 Angstrom\n"
              "BLSource.Share = 20 %\n"
              "BLSource.Velocity = 0 km/s\n"
              "NLSource.InnerRadius = 10 pc\n"
              "NLSource.OuterRadius = 100 pc\n"
              "NLSource.HalfOpeningAngle = 25 deg\n"
              "NLSource.LineCentre = 6563 Angstrom\n"
              "NLSource.LineWidth = 50 Angstrom\n"
              "NLSource.Share = 0 %\n"
              "NLSource.Velocity = 0 km/s\n"
              "Clouds = 4\n"
              "Cloud1.Shape = Torus\n"
              "Cloud1.MajorRadius = 10 pc\n"
              "Cloud1.VerticalSemiAxis = 3 pc\n"
              "Cloud1.RadialSemiAxis = 4 pc\n"
              "Cloud1.Medium = dust\n"
              "Cloud1.Density = 1e-06 cm^-3\n"
              "Cloud1.Velocity = -20 km/s\n"
              "Cloud2.Shape = Cylinder\n"
              "Cloud2.MidRadius = 0 pc\n"
              "Cloud2.HalfHeight = 1 pc\n"
              "Cloud2.HalfWidth = 100 pc\n"
              "Cloud2.Medium = electrons\n"
              "Cloud2.Density = 4870600 cm^-3\n"
              "Cloud2.Velocity = 0 km/s\n"
              "Cloud3.Shape = Double-cone\n"
              "Cloud3.InnerRadius = 1 pc\n"
              "Cloud3.OuterRadius = 10 pc\n"
              "Cloud3.HalfOpeningAngle = 30 deg\n"
              "Cloud3.Medium = electrons\n"
              "Cloud3.Density = 10000 cm^-3\n"
              "Cloud3.Velocity = 500 km/s\n"
              "Cloud4.Shape = Sphere\n"
              "Cloud4.CentreX = 3 pc\n"
              "Cloud4.CentreY = -4 pc\n"
              "Cloud4.CentreZ = 0 pc\n"
              "Cloud4.Radius = 1 pc\n"
              "Cloud4.Medium = dust\n"
              "Cloud4.Density = 2.5e-07 cm^-3\n"
              "Cloud4.Velocity = 0 km/s\n"
              "Gap = 1e-06 pc\n"
              "GrainRadMin = 0.005 um\n"
              "GrainRadMax = 0.25 um\n"
              "GrainSizeInd = -3.5\n"
              "GrainRadNum = 100\n"
              "GrainLambdaNum = 100\n"
              "DustComp.ParaGraphite = 30 %\n"
              "DustComp.OrthoGraphite = 30 %\n"
              "DustComp.Silicate = 40 %\n"
              "DustModel = mix\n"
              "OutputFile = run7\n");
}

// The listing, written back as input, gives the very same model: every
// value is shown with the digits that bring back its stored double, also
// through the unit conversions (percent, degrees, full widths).
TEST(ParameterListing, ReadsBackToTheSameValues)
{
    const std::string input =
        "PhotonNum 123456789012\nLambdaMin 1234.5678901234567\nLambdaMax 9876.54321\nSpectRes 17\n"
        "ContSource 0.1 0.2 0.30000000000000004 -1.3333333333333333 123.456\n"
        "BLSource 0.011 0.0051 0.0049 6563.281 299.99999999999997 33.333333333333336 -1e-3\n"
        "NLSource 2.5 20.25 29.999999999999996 5006.843 40.1 12.345678901234567 300.3\n"
        "Torus 1.1 0.4 0.6 dust 5.123456789e-7 0.1\nDouble-cone 1 10 45.123456789012345 electrons "
        "1e4 500\n"
        "Sphere 0.1 0.2 0.3 0.7 electrons 3.3e5 -7\nCylinder 4 2 1 electrons 6e5 200\n"
        "DustComp 12.3456789 25.1 62.5432211\nGrainSizeInd -3.3\nGap 2.5e-9\nPlaneSym yes\n";
    Warned first = ReadWarned(input);
    ASSERT_TRUE(first.ok) << first.out;
    std::ostringstream listing;
    first.model.ListParameters(listing);

    // Back to input: "Key.Label = value unit" lines grouped by keyword, a
    // cloud from its Shape line on; the names are given as they were.
    std::istringstream lines(listing.str());
    std::string again, group;
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find(" = ");
        ASSERT_NE(eq, std::string::npos) << line;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 3);
        value = value.substr(0, value.find(' '));  // without its unit
        const std::string keyword = key.substr(0, key.find('.'));
        if (keyword == "Clouds" || keyword == "OutputFile" || keyword == "DustModel") continue;
        if (key.size() > 6 && key.compare(key.size() - 6, 6, ".Shape") == 0) {
            again += "\n" + value;
            group = keyword;
            continue;
        }
        if (keyword != group) again += "\n" + keyword;
        group = keyword;
        again += " " + value;
    }
    Warned second = ReadWarned(again + "\n");
    ASSERT_TRUE(second.ok) << second.out << again;
    std::ostringstream relisted;
    second.model.ListParameters(relisted);
    EXPECT_EQ(relisted.str(), listing.str());
    EXPECT_NE(listing.str().find("BLSource.Share = 33.333333333333336 %\n"), std::string::npos)
        << listing.str();
    EXPECT_NE(listing.str().find("NLSource.HalfOpeningAngle = 29.999999999999996 deg\n"),
              std::string::npos);
}

// ------------------------------------------------------------ set-up after reading

// An existing dust model file wins over the grain parameters of input.par;
// the user hears which ones differ. One radius and one wavelength bin keep
// the tables cheap.
TEST(InputWarnings, DustModelFileBuiltWithOtherGrainsIsNamed)
{
    testutil::TempDir dir;
    const std::string name = dir.File("grains");
    ASSERT_LE(name.size(), 75u) << "TMPDIR too long for a DustModel word";
    const std::string cloud =
        "Sphere 0 0 0 1 dust 1e-9 0\nGrainLambdaNum 1\nDustModel " + name + "\n";
    Warnings first;
    ASSERT_TRUE(Read(cloud + "GrainRadNum 1\n", &first).ok);
    EXPECT_EQ(first.List(), std::vector<std::string>());

    // Values the file's 6 digits cannot tell apart are the same values.
    Warnings same;
    ASSERT_TRUE(
        Read(cloud + "GrainRadNum 1\nGrainRadMin 0.0050000001\nDustComp 12.5 25 62.5\n", &same).ok);
    EXPECT_EQ(same.List(), std::vector<std::string>());

    const std::string changed = cloud + "GrainRadNum 2\nGrainRadMax 0.3\nDustComp 20 30 50\n";
    Warnings other;
    Reading r = Read(changed, &other);
    ASSERT_TRUE(r.ok) << r.out;
    const std::string text = "dust model file '" + name + ".dst' was built with other grain parameters than "
                             "input.par's: 'GrainRadMax' 0.25 (input.par: 0.3), 'GrainRadNum' 1 (input.par: 2), "
                             "'DustComp' 12.5 25 62.5 (input.par: 20 30 50); its tables are used: delete it, or "
                             "name another 'DustModel', to compute them anew";
    EXPECT_EQ(other.List(), std::vector<std::string>{text});
    EXPECT_EQ(r.model.RadiusMax(), 0.25);
    EXPECT_EQ(r.model.GetRadNum(), 1);

    Warnings strict(true);
    r = Read(changed, &strict);
    EXPECT_FALSE(r.ok);
    const std::string refusal =
        "Error - " + text + " (refused by --strict)!\nProgram aborted...\n\n\n";
    ASSERT_GE(r.out.size(), refusal.size());
    EXPECT_EQ(r.out.substr(r.out.size() - refusal.size()), refusal);
}

// The longest straight path inside each shape, by hand: the optical depth
// across it is the density times the cross-section times the path.
TEST(OpticalDepth, AlongTheLongestPathOfEachShape)
{
    struct Case {
        const char* why;
        const char* cloud;
        double path;
    };
    const double s30 = 0.49999999999999994;  // sin(30 degrees) from the system pi
    const Case cases[] = {
        {"sphere: a diameter", "Sphere 5 0 0 2 electrons 1 0", 4},
        {"torus: tangent to the hole", "Torus 10 3 4 electrons 1 0", 4 * std::sqrt(40.0)},
        {"torus: its height", "Torus 10 30 4 electrons 1 0", 60},
        {"torus without a hole: a diameter", "Torus 1 0.4 2 electrons 1 0", 6},
        {"cylinder: tangent to the hole, corner to corner", "Cylinder 10 3 4 electrons 1 0",
         std::sqrt(640.0 + 36)},
        {"solid cylinder", "Cylinder 0 1 100 electrons 1 0", std::sqrt(40000.0 + 4)},
        {"cone: across its rim", "Double-cone 1 10 30 electrons 1 0", std::max(9.0, 20 * s30)},
        {"narrow cone: along its axis", "Double-cone 1 10 10 electrons 1 0", 9},
        {"full shell: a chord past the hole", "Double-cone 6 10 90 electrons 1 0", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Model m = photonutil::ParametersOf(c.cloud + std::string("\nend\n"));
        const std::vector<CloudDepth> d = OpticalDepths(m, [](double) { return DustAt{0, 0}; });
        ASSERT_EQ(d.size(), 1u);
        EXPECT_NEAR(d[0].Path, c.path, 1e-12 * c.path);
        EXPECT_NEAR(d[0].AtLambdaMin, TCS * c.path, 1e-12 * TCS * c.path);
        EXPECT_EQ(d[0].AtLambdaMax, d[0].AtLambdaMin);
        EXPECT_NEAR(d[0].Scatterings, d[0].AtLambdaMin * d[0].AtLambdaMin,
                    1e-12 * d[0].Scatterings);
    }

    // Dust: the cross-section at each end of the range; a packet that
    // survives with the albedo a scatters a / (1 - a) times at most.
    const Model m = photonutil::ParametersOf(
        "LambdaMin 2000\nLambdaMax 8000\nSphere 0 0 0 1 dust 1e-3 0\nend\n");
    std::vector<double> asked;
    const std::vector<CloudDepth> d = OpticalDepths(m, [&asked](double lambda) {
        asked.push_back(lambda);
        return lambda < 5000 ? DustAt{2e-9, 0.5} : DustAt{1e-9, 0.75};
    });
    EXPECT_EQ(asked, (std::vector<double>{2000, 8000}));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_DOUBLE_EQ(d[0].AtLambdaMin, 2e-9 * CmPerParsec * 1e-3 * 2);
    EXPECT_DOUBLE_EQ(d[0].AtLambdaMax, 1e-9 * CmPerParsec * 1e-3 * 2);
    EXPECT_DOUBLE_EQ(d[0].Scatterings, 3);
}

TEST(OpticalDepth, DeepCloudsAreWarnedAbout)
{
    // tau = TCS n 2 pc: just below and just above 10^4.
    const double n = DeepCloud / (2 * TCS);
    // Side by side: overlapping clouds would be warned about too.
    auto sphere = [](double density, int x = 0) {
        char line[128];
        snprintf(line, sizeof line, "Sphere %d 0 0 1 electrons %.17g 0\n", x, density);
        return std::string(line);
    };
    Warnings shallow;
    ASSERT_TRUE(Read(sphere(n * 0.999) + sphere(1, 3), &shallow).ok);
    EXPECT_EQ(shallow.List(), std::vector<std::string>());

    Warnings deep;
    ASSERT_TRUE(Read(sphere(1, 3) + sphere(n * 1.001) + "PhotonNum 10\n", &deep).ok);
    EXPECT_EQ(deep.List(),
              std::vector<std::string>{
                  "cloud 2 ('Sphere') is about 1e+04 optical depths across (2 pc): expect some "
                  "1e+08 scatterings per packet"});
    Warnings strict(true);
    EXPECT_FALSE(Read(sphere(n * 1.001), &strict).ok);
}
