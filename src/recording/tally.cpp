#include "recording/tally.h"

#include <algorithm>

#include "model/model.h"
#include "recording/detector.h"
#include "recording/image.h"
#include "recording/peeloff.h"
#include "transport/photon.h"

Tally::Tally(const Model& model, const PeelOff* peel, const ImageLayout* images)
    : NumTheta(model.ScreenNumTheta()), NumPhi(model.ScreenNumPhi()), Res(model.res())
{
    const size_t block = static_cast<size_t>(NumTheta) * NumPhi * 4 * Res;
    if (!peel) images = nullptr;
    const size_t imageSums = images ? images->Size() + images->OutsideSize() : 0;
    Sums.assign((peel ? 3 * block : block) + imageSums, 0.0);
    if (peel)
        Peeled.reset(new PeelTally(model, *peel, Sums.data() + block, Sums.data() + 2 * block));
    if (images) {
        Imaged.reset(new ImageTally(*images, Sums.data() + 3 * block));
        Peeled->Listen(Imaged.get());
    }
}

Tally::~Tally() = default;

double* Tally::Data()
{
    // Whoever writes the block may fill any image row.
    if (Imaged) Imaged->TouchAll();
    return Sums.data();
}

void Tally::Clear()
{
    // The images clear what they have added to.
    const size_t images = Imaged ? Imaged->Layout().Size() + Imaged->Layout().OutsideSize() : 0;
    std::fill(Sums.begin(), Sums.end() - images, 0.0);
    if (Imaged) Imaged->Clear();
}

void Tally::RegisterPhoton(Photon photon, const Model& model)
{
    int t, p, bin;
    if (LocatePhoton(photon, model, t, p, bin))
        AddWeighted(Sums.data() + Offset(t, p), Res, bin, photon);
}
