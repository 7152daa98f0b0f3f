// libFuzzer target: arbitrary bytes as a dust model file.
//
// The reader either accepts the file, and then every lookup the transport
// makes stays inside the tables and every sampled angle lies in 0..180
// degrees, or it refuses it with exactly one error line and leaves the Mie
// object and the grain parameters as they were.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "optics/mie.h"

namespace {

void Check(bool ok, const char* what)
{
    if (ok) return;
    fprintf(stderr, "invariant violated: %s\n", what);
    abort();
}

// Lookups at the grid, between bins, beyond both ends and at values that a
// runaway Doppler shift can produce.
void Probe(const Mie& mie)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double lambdas[] = {0, 999, 1000, 5500, 9999.5, 10000, 1e300, -1e300, inf, -inf, nan};
    const double angles[] = {0, 0.5, pi / 2, pi, 4, -1, inf, nan};
    const double draws[] = {0, 0.5, 1, 1.5, -0.5, nan};
    volatile double sink = 0;
    for (double l : lambdas) {
        sink = sink + mie.GetCext(l) + mie.GetAlbedo(l);
        for (double r : draws) {
            const double theta = mie.GetTheta(l, r);
            Check(theta >= 0 && theta <= pi * (1 + 1e-15), "sampled angle in 0..180 degrees");
        }
        for (double t : angles) {
            double s11, s12, s33, s34;
            mie.GetMueller(l, t, s11, s12, s33, s34);
            sink = sink + s11 + s12 + s33 + s34;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream msg;
    Mie mie;
    double radMin = 0.005, radMax = 0.25, sizeInd = -3.5, comp[SubNum] = {0.125, 0.25, 0.625};
    int radNum = 100, lamNum = 100;
    const bool ok =
        mie.ReadDustModel(in, "fuzz.dst", msg, radMin, radMax, radNum, lamNum, comp, sizeInd);
    if (!ok) {
        const std::string m = msg.str();
        const std::string start = "Error - dust model file 'fuzz.dst': ";
        Check(m.compare(0, start.size(), start) == 0, "a refusal names the file");
        Check(m.size() >= 2 && m.find('\n') == m.size() - 1 && m[m.size() - 2] == '!',
              "a refusal is one line");
        Check(mie.GetLambdaNum() == 0, "a refused file leaves the tables empty");
        Check(radMin == 0.005 && radMax == 0.25 && sizeInd == -3.5 && radNum == 100 && lamNum == 100
                  && comp[0] == 0.125 && comp[1] == 0.25 && comp[2] == 0.625,
              "a refused file leaves the grain parameters as they were");
        return 0;
    }
    Check(msg.str().empty(), "an accepted file prints nothing");
    Check(mie.GetLambdaNum() >= 1 && lamNum == mie.GetLambdaNum() && radNum >= 1,
          "accepted counts are at least 1");
    for (int k = 0; k < mie.GetLambdaNum(); ++k) {
        const DustRecord& rec = mie.Record(k);
        for (double t : rec.ThetaTable)
            Check(t >= 0 && t <= pi * (1 + 1e-15), "ThetaTable in 0..180 degrees");
    }
    Probe(mie);
    return 0;
}
