#include "recording/detector.h"

#include <cmath>

#include "base/numconst.h"
#include "model/model.h"
#include "numerics/specmath.h"
#include "transport/photon.h"

namespace {

// floor(v) as a bin index clamped into 0 .. n - 1 (NaN goes to 0).
int BinIndex(double v, int n)
{
    if (!(v >= 0)) return 0;
    if (v >= n) return n - 1;
    return static_cast<int>(v);
}

}  // namespace

int WavelengthBin(double lambda, const Model& model)
{
    const int res = model.res();
    if (res <= 0) return -1;
    const double w = model.LambdaRange() / res;
    const double lambdaMin = model.LambdaMin();
    if (!(lambda >= lambdaMin)) return -1;  // NaN fails too
    // Bin i is [LambdaMin + i w, LambdaMin + (i + 1) w) with every edge
    // computed afresh from LambdaMin, not accumulated. The edges grow with i,
    // so starting from the quotient's guess and stepping to the first upper
    // edge above lambda finds the same bin as a scan from 0.
    const double guess = (lambda - lambdaMin) / w;
    int i = guess < res ? static_cast<int>(guess) : res - 1;
    while (i > 0 && lambda < lambdaMin + i * w) --i;
    while (i < res && !(lambda < lambdaMin + (i + 1) * w)) ++i;
    return i < res ? i : -1;
}

bool LocatePhoton(Photon& photon, const Model& model, int& thetaBin, int& phiBin, int& lambdaBin)
{
    const int nPhi = model.ScreenNumPhi();
    const int nTheta = model.ScreenNumTheta();
    const double width = TwoPi / nPhi;
    double d[3] = {photon.GetDirect1(), photon.GetDirect2(), photon.GetDirect3()};
    double phi, theta;
    SphericalCoords(d, phi, theta);
    bool mirrored = false;
    if (model.GetPlaneSymmetry()) {
        // A photon escaping downwards is recorded as its mirror image upwards.
        if (d[2] < 0) {
            photon.TurnDirection(0, pi);
            d[2] = -d[2];
            mirrored = true;
        }
        thetaBin = BinIndex(floor(nTheta * (1 - d[2])), nTheta);
    } else {
        thetaBin = BinIndex(floor(nTheta * (0.5 * (1 - d[2]))), nTheta);
    }
    photon.AdjustFrame(phi, theta);
    // The half turn alone would keep U and V, so the two hemispheres of a
    // symmetric model would cancel them; the mirror image has them reversed.
    if (mirrored) photon.ReflectPolarisation();
    phiBin = BinIndex(floor(phi / width), nPhi);
    lambdaBin = WavelengthBin(photon.GetLambda(), model);
    return lambdaBin >= 0;
}

void AddWeighted(double* spectra, int stride, int bin, const Photon& photon)
{
    const double weight = photon.GetW();
    double* s = spectra + bin;
    s[0] = s[0] + weight * photon.GetI();
    s[stride] = s[stride] + weight * photon.GetQ();
    s[2 * stride] = s[2 * stride] + weight * photon.GetU();
    s[3 * stride] = s[3 * stride] + weight * photon.GetV();
}
