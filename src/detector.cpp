#include "detector.h"

#include "model.h"
#include "photon.h"

Screen::Screen()
{
    for (auto& curve : Curve)
        for (double& v : curve) v = 0;
}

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

void Screen::RegisterPhoton(const Photon& photon, const Model& model)
{
    const int bin = WavelengthBin(photon.GetLambda(), model);
    if (bin >= 0) Add(bin, photon);
}

void Screen::Add(int bin, const Photon& photon)
{
    const double weight = photon.GetW();
    Curve[0][bin] = Curve[0][bin] + weight * photon.GetI();
    Curve[1][bin] = Curve[1][bin] + weight * photon.GetQ();
    Curve[2][bin] = Curve[2][bin] + weight * photon.GetU();
    Curve[3][bin] = Curve[3][bin] + weight * photon.GetV();
}

void Screen::SaveCurve(std::ostream& out, int quantity, const Model& model) const
{
    if (quantity < 0 || quantity > 3) return;
    const int res = model.res();
    for (int i = 0; i < res; ++i) out << Curve[quantity][i] << ' ';
}

void Screen::AddSums(const double* sums, int bins)
{
    for (int q = 0; q < 4; ++q)
        for (int i = 0; i < bins; ++i) Curve[q][i] += sums[q * bins + i];
}
