// libFuzzer target: arbitrary bytes as the text of input.par.
//
// Every input must end in either a complete set-up whose values fit the
// fixed storage and the detector, or exactly one error line followed by
// "Program aborted...". A set-up that passes is then flown for a few
// packets, so that values the reader lets through are also safe for the
// transport and the detector.
//
// A dust cloud would normally start the dust table computation, whose cost
// grows with GrainRadNum x GrainLambdaNum without bound, and write the dust
// model file wherever its name points.
// So the real Initialize, with its dust computation and file, only runs for
// tiny grids and for names without a directory part, inside a private
// scratch directory; the file is removed again after each input. Larger dust
// set-ups stop after the reader's checks.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/memory.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/observe.h"
#include "transport/photon.h"

namespace {

constexpr int MaxDustGrid = 4;            // GrainRadNum x GrainLambdaNum worth computing here
constexpr int Packets = 4;                // packets flown per accepted set-up
constexpr int StepsPerPacket = 200;       // a dense cloud may scatter almost forever
constexpr long MaxWrittenValues = 20000;  // result text formatted per input

const char* const Aborted = "Program aborted...\n\n\n";
std::string ScratchDir;

void Check(bool ok, const char* what)
{
    if (ok) return;
    fprintf(stderr, "invariant violated: %s\n", what);
    abort();
}

bool NameFits(const char* name, size_t maxLength)
{
    const void* nul = memchr(name, '\0', 80);
    return nul && static_cast<size_t>(static_cast<const char*>(nul) - name) <= maxLength;
}

void CheckModel(const Model& m)
{
    Check(m.ScreenNumPhi() >= 1, "PhiViewAng at least 1");
    Check(m.ScreenNumTheta() >= 1, "ThetaViewAng at least 1");
    Check(m.res() >= 0, "SpectRes not negative");
    Check(m.GetScattNum() >= 0, "a cloud count");
    // Five characters ("I.vel") are appended to the output name.
    Check(NameFits(m.OutputFileName(), 74), "OutputFile NUL-terminated, at most 74 characters");
    Check(NameFits(m.DustFileName(), 79), "DustModel NUL-terminated within 80 characters");
    const size_t dustLength = strlen(m.DustFileName());
    Check(dustLength > 4 && strcmp(m.DustFileName() + dustLength - 4, ".dst") == 0,
          "the dust model file name is a name and .dst");
    Check(m.LambdaMax() > m.LambdaMin(), "LambdaMax above LambdaMin");
    auto slow = [](double v) { return fabs(v) < vc; };
    Check(slow(m.GetCTR().Velocity), "ContSource speed below vc");
    Check(slow(m.GetBLR().Velocity), "BLSource speed below vc");
    Check(slow(m.GetNLR().Velocity), "NLSource speed below vc");
    for (int i = 0; i < m.GetScattNum(); ++i)
        Check(slow(m.GetCloud(i).Velocity), "cloud speed below vc");
    if (m.HasDust()) {
        Check(m.GetRadNum() >= 1 && m.GetLamNum() >= 1, "dust grid counts at least 1");
        Check(m.RadiusMin() > 0 && m.RadiusMin() < m.RadiusMax(),
              "grain radii positive, ascending");
    }
}

// An error ends the output with one line and the closing words; the
// reader's own errors print nothing before that line (onlyLine).
void CheckRefusal(const std::string& out, bool onlyLine)
{
    const size_t n = strlen(Aborted);
    Check(out.size() > n && out.compare(out.size() - n, n, Aborted) == 0,
          "a refusal ends in 'Program aborted...'");
    std::string line = out.substr(0, out.size() - n);
    if (!onlyLine) {
        const size_t cut = line.rfind('\n', line.size() - 2);
        if (cut != std::string::npos) line = line.substr(cut + 1);
    }
    Check(line.compare(0, 8, "Error - ") == 0, "a refusal starts with 'Error - '");
    Check(line.find('\n') == line.size() - 1, "a refusal is one line");
}

void Fly(const Model& model, const Mie& mie)
{
    // The grid may be as large as the machine's memory; the fuzzer's own
    // memory limit is far smaller.
    if (GridBytes(model.ScreenNumTheta(), model.ScreenNumPhi(), model.res()) > 64e6) return;
    Monitor monitor(model);
    srand(20041101);
    Photon photon;
    for (int i = 0; i < Packets; ++i) {
        photon.Reset(model);
        bool escaped = true;
        for (int steps = 0;
             escaped && steps < StepsPerPacket && photon.ShiftToNextScatt(model, mie);) {
            while (steps < StepsPerPacket && photon.Proceed(model)) {
                ++steps;
                if (model.GetCloud(photon.GetFlag()).Dust) {
                    photon.DustScattering(model, mie);
                    if (photon.Absorbed()) {
                        escaped = false;
                        break;
                    }
                } else {
                    photon.ElectronScattering(model);
                }
            }
            ++steps;
        }
        if (escaped) monitor.RegisterPhoton(photon, model);
    }
    const long values =
        static_cast<long>(model.ScreenNumTheta()) * model.ScreenNumPhi() * model.res();
    if (values <= MaxWrittenValues) {
        std::ostringstream text;
        monitor.WriteResult(text, 0, "fuzz", Packets, model);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/velmor-fuzz-input-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) abort();
    ScratchDir = dir;
    atexit([] { rmdir(ScratchDir.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::ostringstream out;
    std::streambuf* console = std::cout.rdbuf(out.rdbuf());

    Model model{Model::Quiet{}};
    std::istringstream in(text);
    const bool ok = model.ReadParameters(in);
    if (!ok) {
        std::cout.rdbuf(console);
        CheckRefusal(out.str(), true);
        return 0;
    }
    CheckModel(model);

    const bool plainName = !strchr(model.DustFileName(), '/');
    const bool cheap = static_cast<long>(model.GetRadNum()) * model.GetLamNum() <= MaxDustGrid;
    if (model.HasDust() && !(plainName && cheap)) {
        std::cout.rdbuf(console);
        return 0;
    }

    // The real set-up, dust tables and dust model file included.
    Model full{Model::Quiet{}};
    Mie mie;
    std::istringstream again(text);
    const bool fullOk = full.Initialize(mie, again);
    std::cout.rdbuf(console);
    if (full.HasDust()) {
        // What the program writes, a later run must be able to read.
        std::ifstream written(full.DustFileName());
        if (written) {
            Mie back;
            std::ostringstream msg;
            double radMin, radMax, sizeInd, comp[SubNum];
            int radNum, lamNum;
            Check(back.ReadDustModel(written, full.DustFileName(), msg, radMin, radMax, radNum,
                                     lamNum, comp, sizeInd),
                  "the dust model file written reads back");
            Check(back.GetLambdaNum() == mie.GetLambdaNum(), "the dust model file keeps its bins");
        }
        unlink(full.DustFileName());
    }
    if (!fullOk) {
        // Only the dust computation may still refuse the grain parameters.
        Check(full.HasDust(), "Initialize accepts what ReadParameters accepted");
        CheckRefusal(out.str(), false);
        return 0;
    }
    CheckModel(full);
    if (full.HasDust()) Check(mie.GetLambdaNum() >= 1, "dust tables built");
    Fly(full, mie);
    return 0;
}
