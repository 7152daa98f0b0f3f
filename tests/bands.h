// Escaping light per polar band of the detector, for tests that compare
// two models' transport band by band within the errors of the packets.
#ifndef VELMOR_BANDS_H
#define VELMOR_BANDS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/random.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/detector.h"
#include "run/transport.h"
#include "transport/photon.h"

namespace bandtally {

// The sums of I and Q of the escaping packets, of their squares and
// product, and the I of the scattered ones with its square, so that every
// ratio comes with its error.
struct Bands {
    explicit Bands(int n) : I(n), Q(n), II(n), QQ(n), IQ(n), S(n), SS(n) {}
    void RegisterPhoton(Photon photon, const Model& model)
    {
        int t, p, bin;
        if (!LocatePhoton(photon, model, t, p, bin)) return;
        const double i = photon.GetW() * photon.GetI(), q = photon.GetW() * photon.GetQ();
        I[t] += i;
        Q[t] += q;
        II[t] += i * i;
        QQ[t] += q * q;
        IQ[t] += i * q;
        if (photon.GetScattNum() > 0) {
            S[t] += i;
            SS[t] += i * i;
        }
    }
    // The flux per packet sent, and its error.
    double Flux(int t, long packets, double& error) const { return Mean(I, II, t, packets, error); }
    // The scattered light per packet sent, and its error.
    double Scattered(int t, long packets, double& error) const
    {
        return Mean(S, SS, t, packets, error);
    }
    // Q / I and its error: the ratio's spread over the packets.
    double Polarisation(int t, double& error) const
    {
        const double r = Q[t] / I[t];
        error = sqrt(std::max(0.0, QQ[t] - 2 * r * IQ[t] + r * r * II[t])) / I[t];
        return r;
    }
    std::vector<double> I, Q, II, QQ, IQ, S, SS;

private:
    static double Mean(const std::vector<double>& sum, const std::vector<double>& squares, int t,
                       long packets, double& error)
    {
        const double m = sum[t] / packets;
        error = sqrt(std::max(0.0, squares[t] / packets - m * m) / packets);
        return m;
    }
};

// The bands of `packets` packets of the model, drawn from stream (seed, 0).
inline Bands Fly(const Model& model, const Mie& dust, long packets, uint64_t seed)
{
    Bands bands(model.ScreenNumTheta());
    Photon photon;
    RandomStream stream(seed, 0);
    UseStream use(stream);
    for (long i = 0; i < packets; ++i) TracePhoton(photon, model, dust, bands);
    return bands;
}

}  // namespace bandtally

#endif
