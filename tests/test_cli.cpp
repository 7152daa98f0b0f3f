// The real executable in a scratch directory: command line, console
// sequence, exit statuses and the result files of cloud-free runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

using testutil::Exists;
using testutil::Lines;
using testutil::Listing;
using testutil::ParseResult;
using testutil::ReadFile;
using testutil::ResultFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WithoutDate;
using testutil::WriteFile;

namespace {

// Opens and closes the banner. It ends in an empty line, so skipping strlen(Rule) characters after
// the closing copy puts AfterBanner at the first character of the first message.
const char* const Rule = "========================================\n\n";

// The console text after the banner. The banner's fixed lines are compared
// exactly; its credit, manual and contact lines are free text, so only their
// indentation is checked.
std::string AfterBanner(const std::string& out)
{
    const std::string head = std::string("\n\n") + Rule
                             + "                 VELMOR\n\n"
                               "  Radiative Transfer with Polarization\n\n"
                               "              Version 1.0\n"
                               "                Nov 2004\n\n";
    // compare also returns non-zero when the output is shorter than the head, so empty output
    // lands here too. ADD_FAILURE does not leave the function. Returning the whole text makes the
    // caller's comparison fail as well and shows what was printed.
    if (out.compare(0, head.size(), head) != 0) {
        ADD_FAILURE() << "banner head differs:\n" << out;
        return out;
    }
    size_t pos = head.size();
    // Leading blanks of the three free-text lines, in printing order. find_first_not_of gives the
    // index of the first non-blank, which equals the count of blanks before it; an empty line
    // gives npos and fails.
    const size_t indent[] = {8, 4, 3};
    for (size_t blanks : indent) {
        const size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) {
            ADD_FAILURE() << "banner cut short:\n" << out;
            return out;
        }
        const std::string line = out.substr(pos, eol - pos);
        EXPECT_EQ(line.find_first_not_of(' '), blanks) << "'" << line << "'";
        pos = eol + 1;
    }
    // pos is at most out.size() here, because it is one past a newline that was found. compare
    // therefore cannot throw, and an output that ends at this point simply differs from the rule.
    if (out.compare(pos, strlen(Rule), Rule) != 0) {
        ADD_FAILURE() << "banner has no closing rule:\n" << out;
        return out;
    }
    return out.substr(pos + strlen(Rule));
}

// Standard output of a run that saves all its files, without the banner. A test that expects a
// progress line or a partial save has to write out its own text or replace a line in this one.
std::string RunSequence(const std::string& outputName)
{
    return "Input parameters properly read in\n"
           "Output file name set to '" + outputName + "'\n"
           "Starting to sample photons...\n"
           "Simulation completed\n"
           "Final results saved\n"
           "Program finished.\n\n\n";
}

std::vector<std::string> ResultNames(const std::string& outputName)
{
    return {outputName + "I.vel", outputName + "Q.vel", outputName + "U.vel", outputName + "V.vel"};
}

// The result files, the error files, the run log and the checkpoint beside
// them.
std::vector<std::string> RunFiles(const std::string& outputName)
{
    // Gives 4 + 1 + 9 + 1 = 15 names, in the order they are added. The input file is not among
    // them, so a caller adds input.par and sorts before comparing with a directory listing.
    std::vector<std::string> names = ResultNames(outputName);
    names.push_back(outputName + ".log");
    for (const char* e :
         {"I.err", "Q.err", "U.err", "V.err", "IQ.cov", "IU.cov", "IV.cov", "QU.cov", "K.err"})
        names.push_back(outputName + e);
    names.push_back(outputName + ".ckpt");
    return names;
}

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// "Www Mmm dd hh:mm:ss yyyy", as ctime writes it.
bool LooksLikeCtime(const std::string& s)
{
    // ctime's text without its closing newline is 24 characters long. This check also keeps the
    // fixed positions used below within the string.
    if (s.size() != 24) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Only the shape is checked, not the calendar: "Abc Xyz 99 99:99:99 9999" passes. Position
        // 8 may be a blank because ctime pads a one-digit day, as in "Nov  5". The casts matter
        // because isalpha and isdigit are undefined for negative char values.
        const bool ok = (i == 3 || i == 7 || i == 10 || i == 19) ? c == ' '
                        : (i == 13 || i == 16)                   ? c == ':'
                        : i < 3 || (i > 3 && i < 7) ? isalpha(static_cast<unsigned char>(c)) != 0
                        : i == 8 ? c == ' ' || isdigit(static_cast<unsigned char>(c))
                                 : isdigit(static_cast<unsigned char>(c)) != 0;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

TEST(Cli, MissingInputFileIsAnInputError)
{
    TempDir dir;
    RunResult r = testutil::Run(dir.Path, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(AfterBanner(r.out),
              "Error - unable to open file 'input.par'!\nProgram aborted...\n\n\n");
    // No --seed was given, yet the line that names a clock seed is absent too: a run that stops at
    // its input prints nothing on standard error.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Listing(dir.Path).empty());
}

TEST(Cli, InputErrorEndsTheRunWithStatusOne)
{
    struct Case {
        const char* why;
        const char* text;
        const char* error;
    };
    // Both inputs start with a valid line, so the error comes from the second. The first case
    // differs from the real keyword only by a small n, which shows that keywords are
    // case-sensitive; its message carries no file and line, while the refusal's does.
    const Case cases[] = {
        {"unknown keyword", "PhotonNum 10\nPhotonnum 10\n",
         "Error - 'Photonnum' is not a key word!\n"},
        {"refusal", "PhotonNum 10\nPhiViewAng 0\n",
         "Error - input.par:2: 'PhiViewAng' 0 must be at least 1!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        WriteFile(dir.File("input.par"), c.text);
        RunResult r = testutil::Run(dir.Path, "--seed 1");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(AfterBanner(r.out), std::string(c.error) + "Program aborted...\n\n\n");
        EXPECT_EQ(r.err, "");
        // A refused input leaves the directory as it was: no log, checkpoint or result file has
        // been created by then.
        EXPECT_EQ(Listing(dir.Path), std::vector<std::string>{"input.par"});
    }
}

TEST(Cli, InputParThatIsADirectoryCannotBeOpened)
{
    TempDir dir;
    // On Linux a directory can be opened for reading and fails only when it is read. The program
    // has to report it just like a missing file instead of taking it for an empty input.
    ASSERT_EQ(mkdir(dir.File("input.par").c_str(), 0755), 0);
    RunResult r = testutil::Run(dir.Path, "--seed 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(AfterBanner(r.out),
              "Error - unable to open file 'input.par'!\nProgram aborted...\n\n\n");
    EXPECT_EQ(Listing(dir.Path), std::vector<std::string>{"input.par"});
}

// A warning goes to standard error only: the console sequence and the
// result files are those of the input written as it is read.
TEST(Cli, WarningsChangeNeitherTheConsoleNorTheFiles)
{
    const std::string model = "PhotonNum 300\nSpectRes 4\nSphere 0 0 0 1 %s 1e4 0\nPlaneSym %s\n";
    auto input = [&model](const char* medium, const char* sym) {
        char text[256];
        snprintf(text, sizeof text, model.c_str(), medium, sym);
        return std::string(text);
    };
    TempDir warned, clean;
    WriteFile(warned.File("input.par"), input("Electrons", "Yes"));
    WriteFile(clean.File("input.par"), input("electrons", "no"));
    RunResult w = testutil::Run(warned.Path, "--seed 3");
    RunResult c = testutil::Run(clean.Path, "--seed 3");
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(w.out, c.out);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(w.err,
              "Warning - input.par:3: 'Sphere' medium 'Electrons' is neither dust nor electrons: "
              "read as electrons\n"
              "Warning - input.par:4: 'PlaneSym' value 'Yes' is neither yes nor no: read as no\n");
    // The first line of each result file holds the time of the run, so it must be left out before
    // two runs can be compared.
    for (const std::string& name : ResultNames("empty-space1")) {
        SCOPED_TRACE(name);
        EXPECT_EQ(WithoutDate(ReadFile(warned.File(name))),
                  WithoutDate(ReadFile(clean.File(name))));
    }

    TempDir strict;
    WriteFile(strict.File("input.par"), input("Electrons", "Yes"));
    RunResult s = testutil::Run(strict.Path, "--strict --seed 3");
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(AfterBanner(s.out),
              "Error - input.par:3: 'Sphere' medium 'Electrons' is neither dust nor electrons: "
              "read as electrons (refused by --strict)!\nProgram aborted...\n\n\n");
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(Listing(strict.Path), std::vector<std::string>{"input.par"});
}

TEST(Cli, HelpAndVersionPrintAndRunNothing)
{
    struct Case {
        const char* args;
        const char* shows;
    };
    // Help wins wherever it stands: in the last case the seed is not a number, yet the status is 0
    // and standard error stays empty.
    const Case cases[] = {{"--help", "usage: velmor"},
                          {"-h", "usage: velmor"},
                          {"--version", "1.0"},
                          {"--seed 3 --help", "usage: velmor"},
                          {"--seed abc -h", "usage: velmor"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        // A valid input is present, so a run started by mistake would show up as extra files in
        // the listing below.
        WriteFile(dir.File("input.par"), "PhotonNum 10\n");
        RunResult r = testutil::Run(dir.Path, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        // The banner spells the name in capitals and the usage text in small letters, so this
        // search tells the two apart.
        EXPECT_EQ(r.out.find("VELMOR"), std::string::npos) << "banner printed";
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Listing(dir.Path), std::vector<std::string>{"input.par"});
    }
    // The temporary TempDir lives until the end of the full expression, so its directory outlasts
    // the run. There is no input.par in it: help has to work without one.
    const std::string help = testutil::Run(TempDir().Path, "--help").out;
    for (const char* word : {"--seed", "--rng libc", "biased"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(Cli, BadArgumentPrintsUsageOnStderrAndExitsTwo)
{
    struct Case {
        const char* args;
        const char* message;  // the first line of standard error
    };
    // The seed's limit is 2^32 - 1 = 4294967295; one more is refused, and so is a number too long
    // for 64 bits. A word starting with two dashes is not taken as the value of --seed, while -1
    // is taken and then refused. 5000000 = 7 * 714285 + 5, so a chunk of 7 does not divide it. The
    // --rng libc conflict is found in either order of the options, even with --threads 0.
    const Case cases[] = {
        {"--bogus", "unknown argument '--bogus'"},
        {"input.par", "unknown argument 'input.par'"},
        {"-x", "unknown argument '-x'"},
        {"--seed 5 extra", "unknown argument 'extra'"},
        {"--seed", "--seed needs an integer from 0 to 4294967295, none given"},
        {"--seed=", "--seed needs an integer from 0 to 4294967295, none given"},
        {"--seed ''", "--seed needs an integer from 0 to 4294967295, none given"},
        {"--seed abc", "--seed needs an integer from 0 to 4294967295, not 'abc'"},
        {"--seed=-1", "--seed needs an integer from 0 to 4294967295, not '-1'"},
        {"--seed -1", "--seed needs an integer from 0 to 4294967295, not '-1'"},
        {"--seed 12x", "--seed needs an integer from 0 to 4294967295, not '12x'"},
        {"--seed 4294967296", "--seed needs an integer from 0 to 4294967295, not '4294967296'"},
        {"--seed 99999999999999999999999",
         "--seed needs an integer from 0 to 4294967295, not '99999999999999999999999'"},
        {"--seed --strict", "--seed needs an integer from 0 to 4294967295, none given"},
        {"--threads=two", "--threads needs a non-negative integer, not 'two'"},
        {"--threads 4097", "--threads must be at most 4096, not 4097"},
        {"--chunk=0", "--chunk must divide 5000000, not 0"},
        {"--chunk 7", "--chunk must divide 5000000, not 7"},
        {"--strict=maybe", "Could not convert: --strict = maybe"},
        // The reference mode is serial and has no chunks.
        {"--rng", "--rng takes one value, libc, none given"},
        {"--rng philox", "--rng takes one value, libc, not 'philox'"},
        {"--rng libc --threads 1",
         "--rng libc runs on one thread without chunks: no --threads or --chunk"},
        {"--chunk=5000 --rng=libc",
         "--rng libc runs on one thread without chunks: no --threads or --chunk"},
        {"--threads 0 --rng libc",
         "--rng libc runs on one thread without chunks: no --threads or --chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        WriteFile(dir.File("input.par"), "PhotonNum 10\n");
        RunResult r = testutil::Run(dir.Path, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "") << "nothing on stdout, no banner";
        const std::vector<std::string> lines = Lines(r.err);
        // Guards lines[0] and lines[1]. A failed ASSERT leaves the whole test, so the remaining
        // cases would not run.
        ASSERT_GE(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0], std::string("velmor: ") + c.message);
        // rfind with start position 0 can match only at the beginning, which makes this a test for
        // a prefix.
        EXPECT_EQ(lines[1].rfind("usage: velmor", 0), 0u) << r.err;
        EXPECT_EQ(Listing(dir.Path), std::vector<std::string>{"input.par"});
    }
}

// Both spellings of a value, and a repeated option's last value, make the same run.
TEST(Cli, OptionValuesAfterABlankOrAnEqualsSign)
{
    auto files = [](const char* args) {
        TempDir dir;
        WriteFile(dir.File("input.par"), "PhotonNum 2000\nSpectRes 5\n");
        EXPECT_EQ(testutil::Run(dir.Path, args).status, 0) << args;
        return WithoutDate(ReadFile(dir.File("empty-space1I.vel")));
    };
    const std::string spaced = files("--seed 8 --threads 2 --chunk 500");
    EXPECT_EQ(files("--seed=8 --threads=2 --chunk=500"), spaced);
    // The later --seed=8 replaces 3. This run also uses one thread instead of two and must still
    // match, so the result depends on the seed and not on the thread count.
    EXPECT_EQ(files("--seed 3 --threads 1 --chunk=500 --seed=8"), spaced);
    // A different seed must change the file; otherwise the equalities above would also hold if the
    // options were ignored.
    EXPECT_NE(files("--seed=9 --threads=2 --chunk=500"), spaced);
}

TEST(Console, SmallRunPrintsTheExactSequence)
{
    TempDir dir;
    // The file name is the OutputFile word and number joined, here tiny3. Without that line the
    // program uses empty-space1, as the other tests expect.
    WriteFile(dir.File("input.par"), "PhotonNum 100\nOutputFile tiny 3\nSpectRes 4\n");
    RunResult r = testutil::Run(dir.Path, "--seed 7");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(AfterBanner(r.out), RunSequence("tiny3"));
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expected = RunFiles("tiny3");
    expected.push_back("input.par");
    EXPECT_EQ(Listing(dir.Path), Sorted(expected));
}

TEST(Console, NoPhotonsStillSavesOnceWithCountZero)
{
    // Zero and a negative count are both warned about, but neither is an error: the run ends with
    // status 0 and writes its files.
    for (const char* count : {"0", "-5"}) {
        SCOPED_TRACE(count);
        TempDir dir;
        WriteFile(dir.File("input.par"), std::string("PhotonNum ") + count
                                             + "\nThetaViewAng 2\nPhiViewAng 3\nSpectRes 4\n");
        RunResult r = testutil::Run(dir.Path, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(AfterBanner(r.out), RunSequence("empty-space1"));
        // Two lines are due: the warning about the count, then the clock seed, because this run is
        // given no --seed.
        const std::vector<std::string> errors = Lines(r.err);
        ASSERT_EQ(errors.size(), 2u) << r.err;
        EXPECT_EQ(errors[0], std::string("Warning - input.par:1: 'PhotonNum' ") + count
                                 + " is not positive: no photon is sampled");
        EXPECT_EQ(errors[1].rfind("velmor: seeded from the clock with ", 0), 0u) << errors[1];
        for (const std::string& name : ResultNames("empty-space1")) {
            SCOPED_TRACE(name);
            ResultFile f = ParseResult(ReadFile(dir.File(name)), 2, 3, 4);
            ASSERT_EQ(f.problem, "");
            const std::vector<std::string> echo = testutil::Words(f.echo);
            ASSERT_GE(echo.size(), 2u);
            // The first echoed word is the number of photons sampled, the second the number asked
            // for. With -5 they are 0 and -5: the request is echoed as written, not raised to
            // zero.
            EXPECT_EQ(echo[0], "0");
            EXPECT_EQ(echo[1], count);
            for (double v : f.values) EXPECT_EQ(v, 0);
        }
    }
}

// The one run with real photons at the save interval: a cloud-free model on a
// one-cell grid is the cheapest. The save at 5000000 is seen through a result
// file that cannot be written: it fails once per save.
TEST(Console, ProgressLineAndSaveAtFiveMillionPhotons)
{
    TempDir dir;
    WriteFile(dir.File("input.par"), "PhotonNum 5000000\nThetaViewAng 1\nSpectRes 1\n");
    // The directory occupies the Q file's name before the run starts, so each attempt to save that
    // file fails while the others can still be written.
    ASSERT_EQ(mkdir(dir.File("empty-space1Q.vel").c_str(), 0755), 0);
    RunResult r = testutil::Run(dir.Path, "--seed 11");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(AfterBanner(r.out),
              "Input parameters properly read in\n"
              "Output file name set to 'empty-space1'\n"
              "Starting to sample photons...\n"
              "... 5000000 photons sampled\n"
              "Simulation completed\n"
              "Final results partly saved: 13 of 14 files; not saved 'empty-space1Q.vel'\n"
              "Program finished.\n\n\n");
    const std::vector<std::string> errors = Lines(r.err);
    // One failure comes from the save at 5000000 photons and one from the final save. A single
    // line would mean that one of the two did not take place.
    ASSERT_EQ(errors.size(), 2u) << r.err;
    for (const std::string& e : errors)
        EXPECT_NE(e.find("'empty-space1Q.vel'"), std::string::npos) << e;

    // The count is an integer, the sum of 5000000 unit weights a double.
    ResultFile f = ParseResult(ReadFile(dir.File("empty-space1I.vel")), 1, 1, 1);
    ASSERT_EQ(f.problem, "");
    EXPECT_EQ(f.echo.substr(0, 16), "5000000 5000000 ");
    EXPECT_NE(ReadFile(dir.File("empty-space1I.vel")).find("\n\n*****\n\n5e+06 \n\n"),
              std::string::npos);
}

TEST(EndToEnd, CloudFreeRunWritesFourFilesOfEveryUnscatteredPhoton)
{
    struct Case {
        const char* why;
        int theta, phi, res;
        const char* extra;
        double
            expectSum;  // photons inside [LambdaMin, LambdaMax): all of the continuum, if it is binned
    };
    // As a constant expression, photons may initialise the double expectSum within braces; a long
    // known only at run time would be a narrowing conversion there and would not compile.
    constexpr long photons = 3000;
    // The largest grid has 40 * 80 * 200 = 640000 values per file. With SpectRes 0 there is no bin
    // to record in, so the expected sum is 0 although all 3000 photons are still sampled and
    // counted in the echo.
    const Case cases[] = {
        {"small grid", 3, 4, 5, "", photons},
        {"plane symmetry on one cell", 1, 1, 1, "PlaneSym yes\n", photons},
        {"ring source with a log-uniform spectrum", 2, 5, 7, "ContSource 0.5 0.1 0.2 0 0\n",
         photons},
        {"full grid capacity", 40, 80, 200, "", photons},
        {"no wavelength bins records nothing", 2, 2, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        std::ostringstream par;
        par << "PhotonNum " << photons << "\nThetaViewAng " << c.theta << "\nPhiViewAng " << c.phi
            << "\nSpectRes " << c.res << "\nOutputFile flat 2\nDustModel mymix\n"
            << c.extra;
        WriteFile(dir.File("input.par"), par.str());
        // An older, longer result file must be replaced, not overwritten in part.
        WriteFile(dir.File("flat2I.vel"), std::string(4000000, '9'));
        RunResult r = testutil::Run(dir.Path, "--seed 5");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(AfterBanner(r.out), RunSequence("flat2"));
        EXPECT_EQ(r.err, "");
        std::vector<std::string> expected = RunFiles("flat2");
        expected.push_back("input.par");
        EXPECT_EQ(Listing(dir.Path), Sorted(expected));

        const char quantity[] = "IQUV";
        for (int q = 0; q < 4; ++q) {
            const std::string stem = std::string("flat2") + quantity[q];
            SCOPED_TRACE(stem);
            ResultFile f = ParseResult(ReadFile(dir.File(stem + ".vel")), c.theta, c.phi, c.res);
            ASSERT_EQ(f.problem, "");
            const std::string prefix = stem + " Velmor version 1.0 mymix ";
            EXPECT_EQ(f.line1.substr(0, prefix.size()), prefix);
            // The min keeps substr from throwing when the line is shorter than the prefix. The
            // remainder is then empty, and the length check in LooksLikeCtime fails it.
            EXPECT_TRUE(LooksLikeCtime(f.line1.substr(std::min(prefix.size(), f.line1.size()))))
                << f.line1;

            const std::vector<std::string> echo = testutil::Words(f.echo);
            // Must be an ASSERT, since the checks below index up to echo[37], the last of the 38
            // words.
            ASSERT_EQ(echo.size(), 38u) << f.echo;  // no clouds: no cloud groups
            EXPECT_EQ(echo[0], std::to_string(photons));
            EXPECT_EQ(echo[1], std::to_string(photons));
            // The echo gives the phi count before the theta count, the reverse of the order in
            // which the input and ParseResult take them.
            EXPECT_EQ(echo[24], std::to_string(c.phi));
            EXPECT_EQ(echo[25], std::to_string(c.theta));
            EXPECT_EQ(echo[26], std::to_string(c.res));
            EXPECT_EQ(echo[27], c.extra == std::string("PlaneSym yes\n") ? "1" : "0");
            EXPECT_EQ(echo[37], "0");

            if (q == 0) {
                // Exact equality works here: each photon has weight 1, so a cell holds a whole
                // number of at most 3000, which is printed in full and added without rounding.
                EXPECT_EQ(f.Total(), c.expectSum);
            } else {
                // Unpolarised at emission and never scattered.
                for (double v : f.values) EXPECT_EQ(v, 0);
            }
        }
    }
}

// Emission is isotropic and the polar bands are of equal solid angle, so
// every cell of a cloud-free run gets about the same share. Fixed seed, so
// the bound (about six standard deviations) is a check of the binning, not a
// statistical gamble.
TEST(EndToEnd, CloudFreeRunFillsEveryCellAlike)
{
    TempDir dir;
    const int nTheta = 4, nPhi = 5, res = 3;
    const long photons = 20000;
    WriteFile(dir.File("input.par"), "PhotonNum " + std::to_string(photons)
                                         + "\nThetaViewAng 4\nPhiViewAng 5\nSpectRes 3\n");
    RunResult r = testutil::Run(dir.Path, "--seed 9");
    ASSERT_EQ(r.status, 0);
    ResultFile f = ParseResult(ReadFile(dir.File("empty-space1I.vel")), nTheta, nPhi, res);
    ASSERT_EQ(f.problem, "");
    // 20000 photons over 4 * 5 = 20 cells give a mean of 1000. The bound is 6 * sqrt(1000), about
    // 190, so each cell must hold between about 810 and 1190.
    const double mean = static_cast<double>(photons) / (nTheta * nPhi);
    for (int cell = 0; cell < nTheta * nPhi; ++cell) {
        double n = 0;
        // The wavelength bin runs fastest in values, so the res entries of one cell are adjacent.
        // Cell 2 with res 3 takes entries 6 to 8.
        for (int b = 0; b < res; ++b) n += f.values[cell * res + b];
        EXPECT_NEAR(n, mean, 6 * std::sqrt(mean)) << "cell " << cell;
    }
}

TEST(EndToEnd, SameSeedRepeatsTheFilesAndAnotherSeedDoesNot)
{
    const std::string model =
        "PhotonNum 3000\nThetaViewAng 3\nPhiViewAng 4\nSpectRes 6\nContSource 0.5 0.1 0.2 1 0\n";
    // Hands the files back through a parameter because ASSERT needs a function returning void. A
    // failed ASSERT leaves only the lambda, not the test, so the sizes are checked below before
    // first, second and other are indexed.
    auto runWith = [&](const char* args, std::vector<std::string>& files) {
        TempDir dir;
        WriteFile(dir.File("input.par"), model);
        ASSERT_EQ(testutil::Run(dir.Path, args).status, 0);
        for (const std::string& name : ResultNames("empty-space1"))
            files.push_back(ReadFile(dir.File(name)));
    };
    std::vector<std::string> first, second, other;
    runWith("--seed 42", first);
    runWith("--seed 42", second);
    runWith("--seed 43", other);
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(second.size(), 4u);
    ASSERT_EQ(other.size(), 4u);
    for (int q = 0; q < 4; ++q) {
        SCOPED_TRACE(q);
        // Two empty texts would compare equal, so the repeat counts only if there is something in
        // the file.
        EXPECT_FALSE(first[q].empty());
        EXPECT_EQ(WithoutDate(first[q]), WithoutDate(second[q]));
    }
    EXPECT_NE(WithoutDate(first[0]), WithoutDate(other[0]));
}

// A run without --seed says on standard error how to repeat it, in either
// generator, and the run it names writes the same files.
TEST(EndToEnd, ClockSeededRunTellsHowToRepeatIt)
{
    const std::string model =
        "PhotonNum 2000\nThetaViewAng 3\nPhiViewAng 2\nSpectRes 2\n"
        "Sphere 0 0 0 1 electrons 487062 0\n";
    // The blank at the end of the second mode separates it from the --seed that is appended below,
    // both in the command and in the expected message.
    for (const std::string mode : {"", "--rng libc "}) {
        SCOPED_TRACE(mode);
        TempDir first, again;
        WriteFile(first.File("input.par"), model);
        WriteFile(again.File("input.par"), model);
        const RunResult r = testutil::Run(first.Path, mode);
        ASSERT_EQ(r.status, 0);
        const std::string head = "velmor: seeded from the clock with ";
        ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
        // Cuts out the number between the head and the semicolon. For a seed of 123 the whole line
        // reads "velmor: seeded from the clock with 123; --seed 123 repeats this run".
        const std::string seed = r.err.substr(head.size(), r.err.find(';') - head.size());
        EXPECT_EQ(r.err, head + seed + "; " + mode + "--seed " + seed + " repeats this run\n");
        const RunResult s = testutil::Run(again.Path, mode + "--seed " + seed);
        ASSERT_EQ(s.status, 0);
        EXPECT_EQ(s.out, r.out);
        // With the seed given there is nothing to tell, so the clock line must be gone.
        EXPECT_EQ(s.err, "");
        for (const std::string& name : ResultNames("empty-space1")) {
            SCOPED_TRACE(name);
            EXPECT_EQ(WithoutDate(ReadFile(again.File(name))),
                      WithoutDate(ReadFile(first.File(name))));
        }
    }
}

// The reference mode draws the C library's numbers in the reference order:
// these sums are what it gave before the default generator came, and any
// change to the draws or their use shows here. A line source in an
// expanding sphere with a torus beyond: line wavelengths, Doppler shifts,
// electron scattering and torus borders.
TEST(EndToEnd, ReferenceModeRepeatsTheReferenceStream)
{
    TempDir dir;
    WriteFile(dir.File("input.par"),
              "PhotonNum 3000\nThetaViewAng 2\nPhiViewAng 2\nSpectRes 3\nLambdaMin 6400\n"
              "LambdaMax 6700\nBLSource 0 0 0 6563 300 100 0\n"
              "Sphere 0 0 0 1 electrons 487062 2000\nTorus 3 0.5 1 electrons 200000 0\n"
              "OutputFile pin 1\n");
    ASSERT_EQ(testutil::Run(dir.Path, "--rng libc --seed 2024").status, 0);
    const char* const expected[4] = {
        "121 284 280 \n129 263 243 \n\n121 259 269 \n123 219 253 \n\n",
        "4.00159 -6.21532 -11.1463 \n0.906446 -5.08229 -8.48672 \n\n"
        "4.63497 1.34094 9.16845 \n-5.82501 0.832704 2.22086 \n\n",
        "-4.38051 4.66207 -5.86664 \n-1.84366 -8.00356 -10.0562 \n\n"
        "5.46106 -3.19093 -16.4229 \n4.3742 -7.4866 7.47016 \n\n",
        "0 0 0 \n0 0 0 \n\n0 0 0 \n0 0 0 \n\n",
    };
    for (int q = 0; q < 4; ++q) {
        SCOPED_TRACE("IQUV"[q]);
        const std::string text = ReadFile(dir.File(std::string("pin1") + "IQUV"[q] + ".vel"));
        // The values start after this separator, which is 2 + 5 + 2 = 9 characters long, hence at
        // + 9 below. Everything before it, the dated first line included, stays out of the
        // comparison.
        const size_t at = text.find("\n\n*****\n\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.substr(at + 9), expected[q]);
    }
}

// A directory in the place of one result file: the save reports it and goes
// on with the other files, and the failed final save makes the exit status 1.
TEST(EndToEnd, UnwritableResultFileIsReportedAndTheRunGoesOn)
{
    TempDir dir;
    WriteFile(dir.File("input.par"), "PhotonNum 500\nSpectRes 4\n");
    ASSERT_EQ(mkdir(dir.File("empty-space1I.vel").c_str(), 0755), 0);
    RunResult r = testutil::Run(dir.Path, "--seed 2");
    EXPECT_EQ(r.status, 1);
    std::string sequence = RunSequence("empty-space1");
    // Saved all but one, and it says which.
    sequence.replace(sequence.find("Final results saved"), 19,
                     "Final results partly saved: 13 of 14 files; not saved 'empty-space1I.vel'");
    EXPECT_EQ(AfterBanner(r.out), sequence);
    const std::vector<std::string> errors = Lines(r.err);
    // 500 photons do not reach the save interval, so the final save is the only one and the
    // blocked file is reported once.
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_NE(errors[0].find("'empty-space1I.vel'"), std::string::npos) << errors[0];
    // EISDIR is the system's error for writing to or renaming onto a directory. Its text comes
    // from strerror, so the test does not depend on the platform's wording.
    EXPECT_NE(errors[0].find(strerror(EISDIR)), std::string::npos)
        << "names the reason: " << errors[0];

    std::vector<std::string> expected = RunFiles("empty-space1");
    expected.push_back("input.par");
    EXPECT_EQ(Listing(dir.Path), Sorted(expected)) << "no temporary file left behind";
    // The blocking directory must survive, with nothing written into it.
    EXPECT_TRUE(Listing(dir.File("empty-space1I.vel")).empty());
    for (const char* name : {"empty-space1Q.vel", "empty-space1U.vel", "empty-space1V.vel"}) {
        SCOPED_TRACE(name);
        // The input sets neither angle count, so the files have the default grid of 10 theta bands
        // and 1 phi sector, with the 4 wavelength bins that were asked for.
        ResultFile f = ParseResult(ReadFile(dir.File(name)), 10, 1, 4);
        EXPECT_EQ(f.problem, "");
        EXPECT_EQ(f.echo.substr(0, 8), "500 500 ");
    }
}
