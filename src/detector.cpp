#include "detector.h"

#include "model.h"
#include "photon.h"

Screen::Screen()
{
    for (auto& curve : Curve)
        for (double& v : curve) v = 0;
}

void Screen::RegisterPhoton(const Photon& photon, const Model& model)
{
    const int res = model.res();
    if (res <= 0) return;
    const double w = model.LambdaRange() / res;
    const double lambda = photon.GetLambda();
    const double lambdaMin = model.LambdaMin();
    if (!(lambda >= lambdaMin)) return;  // NaN fails too
    // Bin i is [LambdaMin + i w, LambdaMin + (i + 1) w) with every edge
    // computed afresh from LambdaMin, not accumulated. The edges grow with i,
    // so starting from the quotient's guess and stepping to the first upper
    // edge above lambda finds the same bin as a scan from 0.
    const double guess = (lambda - lambdaMin) / w;
    int i = guess < res ? static_cast<int>(guess) : res - 1;
    while (i > 0 && lambda < lambdaMin + i * w) --i;
    while (i < res && !(lambda < lambdaMin + (i + 1) * w)) ++i;
    if (i == res) return;  // at or past LambdaMax
    const double weight = photon.GetW();
    Curve[0][i] = Curve[0][i] + weight * photon.GetI();
    Curve[1][i] = Curve[1][i] + weight * photon.GetQ();
    Curve[2][i] = Curve[2][i] + weight * photon.GetU();
    Curve[3][i] = Curve[3][i] + weight * photon.GetV();
}

void Screen::SaveCurve(std::ostream& out, int quantity, const Model& model) const
{
    if (quantity < 0 || quantity > 3) return;
    const int res = model.res();
    for (int i = 0; i < res; ++i) out << Curve[quantity][i] << ' ';
}

void Screen::Add(const Screen& other, int bins)
{
    for (int q = 0; q < 4; ++q)
        for (int i = 0; i < bins; ++i) Curve[q][i] += other.Curve[q][i];
}
