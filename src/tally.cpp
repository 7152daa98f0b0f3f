#include "tally.h"

#include <algorithm>

#include "detector.h"
#include "model.h"
#include "photon.h"

Tally::Tally(const Model& model)
    : NumTheta(model.ScreenNumTheta()),
      NumPhi(model.ScreenNumPhi()),
      Res(model.res()),
      Sums(static_cast<size_t>(NumTheta) * NumPhi * 4 * Res, 0.0)
{
}

void Tally::Clear() { std::fill(Sums.begin(), Sums.end(), 0.0); }

void Tally::RegisterPhoton(Photon photon, const Model& model)
{
    int t, p, bin;
    if (LocatePhoton(photon, model, t, p, bin)) AddWeighted(&Sums[Offset(t, p)], Res, bin, photon);
}
