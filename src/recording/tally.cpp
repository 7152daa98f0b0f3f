#include "recording/tally.h"

#include <algorithm>

#include "model/model.h"
#include "recording/detector.h"
#include "recording/image.h"
#include "recording/lags.h"
#include "recording/peeloff.h"
#include "transport/photon.h"

Tally::Tally(const Model& model, const PeelOff* peel, const ImageLayout* images,
             const LagLayout* lags)
    : NumTheta(model.ScreenNumTheta()), NumPhi(model.ScreenNumPhi()), Res(model.res())
{
    const size_t block = static_cast<size_t>(NumTheta) * NumPhi * 4 * Res;
    if (!peel) images = nullptr;
    const size_t imageSums = images ? images->Size() + images->OutsideSize() : 0;
    const size_t before = (peel ? 3 * block : block) + imageSums;
    Sums.assign(before + (lags ? lags->TallySize() : 0), 0.0);
    if (peel)
        Peeled.reset(new PeelTally(model, *peel, Sums.data() + block, Sums.data() + 2 * block));
    if (images) {
        Imaged.reset(new ImageTally(*images, Sums.data() + 3 * block));
        Peeled->Listen(Imaged.get());
    }
    if (lags) {
        Lagged.reset(new LagTally(*lags, Sums.data() + before));
        // The delays hear of each event first and hand it on to the images.
        if (Peeled && lags->PeelDirections()) {
            Lagged->Then(Imaged.get());
            Peeled->Listen(Lagged.get());
        }
    }
}

Tally::~Tally() = default;

double* Tally::Data()
{
    // Whoever writes the block may fill any image row.
    if (Imaged) Imaged->TouchAll();
    if (Lagged) Lagged->TouchAll();
    return Sums.data();
}

void Tally::Clear()
{
    // The images and delays clear what they have added to.
    const size_t images = Imaged ? Imaged->Layout().Size() + Imaged->Layout().OutsideSize() : 0;
    const size_t lags = Lagged ? Lagged->Layout().TallySize() : 0;
    std::fill(Sums.begin(), Sums.end() - images - lags, 0.0);
    if (Imaged) Imaged->Clear();
    if (Lagged) Lagged->Clear();
}

void Tally::RegisterPhoton(Photon photon, const Model& model)
{
    int t, p, bin;
    // Before the detector turns the frame; the direction stays as it is.
    double tau = 0;
    if (Lagged) {
        double r[3];
        photon.GetPosition(r);
        const double k[3] = {photon.GetDirect1(), photon.GetDirect2(), photon.GetDirect3()};
        tau = LagDays(r, photon.GetPathLength(), k);
    }
    if (LocatePhoton(photon, model, t, p, bin)) {
        AddWeighted(Sums.data() + Offset(t, p), Res, bin, photon);
        if (Lagged) Lagged->Escaped(tau, t, p, bin, photon);
    }
}
