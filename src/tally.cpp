/*
 * Sums escaped packets by direction cell and bin in one flat array, whose tail holds the peel-off
 * sums when peeling is on.
 */
#include "tally.h"

#include <algorithm>

#include "detector.h"
#include "model.h"
#include "peeloff.h"
#include "photon.h"

Tally::Tally(const Model& model, const PeelOff* peel)
    : NumTheta(model.ScreenNumTheta()), NumPhi(model.ScreenNumPhi()), Res(model.res())
{
    const size_t block = static_cast<size_t>(NumTheta) * NumPhi * 4 * Res;
    Sums.assign(peel ? 3 * block : block, 0.0);
    // Sums must be sized first: these pointers lead into its second and third blocks, which Clear
    // therefore zeroes too.
    if (peel)
        Peeled.reset(new PeelTally(model, *peel, Sums.data() + block, Sums.data() + 2 * block));
}

Tally::~Tally() = default;

void Tally::Clear() { std::fill(Sums.begin(), Sums.end(), 0.0); }

void Tally::RegisterPhoton(Photon photon, const Model& model)
{
    int t, p, bin;
    if (LocatePhoton(photon, model, t, p, bin)) AddWeighted(&Sums[Offset(t, p)], Res, bin, photon);
}
