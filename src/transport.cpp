/*
 * Alternates jumps to the next cloud with flights and scatterings inside it, until dust absorbs
 * the packet or no cloud lies ahead.
 */
#include "transport.h"

#include "model.h"
#include "peeloff.h"
#include "photon.h"

bool FlyPhoton(Photon& photon, const Model& model, const Mie& dust, PeelTally* peel)
{
    photon.Reset(model);
    if (peel) peel->Emission(photon);
    while (photon.ShiftToNextScatt(model, dust)) {
        while (photon.Proceed(model)) {
            // Peeled before the scattering, which overwrites the incoming direction, polarisation
            // and wavelength.
            if (peel) peel->Scattering(photon);
            if (model.GetCloud(photon.GetFlag()).Dust) {
                photon.DustScattering(model, dust);
                if (photon.Absorbed()) return false;
            } else {
                photon.ElectronScattering(model);
            }
        }
    }
    return true;
}
