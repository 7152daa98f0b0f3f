// Peel-off (next-event) estimation of the light reaching exact viewing
// directions: the centre of every detector cell. At each emission and each
// scattering, the expected contribution of that event towards a direction k
// is the event's probability per steradian of sending the packet along k,
// times the Stokes vector the packet would leave with, times exp(-tau) of
// the straight path from the event to infinity, tau being what the transport
// itself would meet on that path. Nothing here draws a random number or
// changes the packet, so a run with peel-off follows exactly the packets of
// a run without it.
#ifndef VELMOR_PEELOFF_H
#define VELMOR_PEELOFF_H

#include <cstddef>
#include <vector>

#include "recording/detector.h"

class Mie;
class Model;
class Photon;
struct DustRecord;

// A direction events are peeled towards: the centre of detector cell
// (ThetaBin, PhiBin), or with plane symmetry also its mirror image below the
// plane, which is recorded in the same cell as the binned detector records
// such photons.
struct PeelDirection {
    double K[3];     // unit vector towards the observer
    double Row1[3];  // the observer's frame as the detector refers escaping
    double Row2[3];  // packets: Row2 of increasing polar angle, Row1 = Row2 x K
    double Phi, Theta;
    int ThetaBin, PhiBin;
    bool Mirror;  // U and V reversed when recorded
};

// One event's expected contribution to one direction: the weighted Stokes
// parameters, already times the cell's solid angle, at wavelength Lambda as
// the observer sees it (in wavelength bin Bin).
struct PeelContribution {
    int Direction;
    int Bin;
    double Lambda;
    double S[4];
};

class PeelOff {
public:
    // The model and dust tables are only read and must outlive this object.
    PeelOff(const Model& model, const Mie& dust);

    int NumDirections() const { return static_cast<int>(Directions.size()); }
    const PeelDirection& Direction(int j) const { return Directions[j]; }
    // Of one detector cell: 4 pi (2 pi with plane symmetry) over the cell count.
    double CellSolidAngle() const { return SolidAngle; }

    // The contributions of an event, written to out, which has room for
    // NumDirections() entries; returns how many were written (directions
    // whose wavelength fits no bin or whose path is opaque are left out).
    // Emission: the packet as Reset left it.
    int Emission(const Photon& emitted, PeelContribution* out) const;
    // Scattering: the packet at its interaction point, before the
    // scattering routine has changed it.
    int Scattering(const Photon& arriving, PeelContribution* out) const;

    // The optical depth the transport meets from `start` along the unit
    // vector k to infinity, for a packet of wavelength lambda in cloud
    // `cloud` (NoCloud: in none) with cross-section crossSect there: each
    // cloud's depth from where the packet is placed in it to its first
    // border ahead, the clouds found as Photon::ShiftToNextScatt finds them.
    double OpticalDepth(const double* start, const double* k, double lambda, int cloud,
                        double crossSect) const;

    // The dust scattering matrix at scattering angle theta, interpolated
    // linearly between the whole degrees of the table, and S11 normalised
    // over the sphere: the density per steradian of unpolarised light.
    static void DustMatrix(const DustRecord& rec, double theta, double& s11, double& s12,
                           double& s33, double& s34);
    static double DustNormalisation(const DustRecord& rec);

private:
    const Model& TheModel;
    const Mie& Dust;
    std::vector<PeelDirection> Directions;
    std::vector<char> ConvexCloud;  // per cloud
    std::vector<double> InvNorm11;  // per dust wavelength bin: 1 / integral of S11 over the sphere
    double SolidAngle;
};

// Whatever else wants each event's contributions as they are made (images
// of the sky, say): called once per event, after the sums have them.
class PeelListener {
public:
    virtual ~PeelListener() = default;
    // `event` is the packet where it emitted or scattered, as PeelOff got
    // it; `c` holds its n contributions.
    virtual void Peeled(const Photon& event, bool emission, const PeelContribution* c, int n) = 0;
};

// The peel-off sums of a set of packets in the layout of a chunk's Tally
// (polar bin, azimuth bin, quantity I Q U V, wavelength bin): every event
// (Total) and the emissions alone (Direct, the light that reaches the
// observer unscattered). The sums are its own, or two blocks of Size()
// doubles that belong to the caller (a chunk's Tally). Its scratch space is
// allocated once.
class PeelTally {
public:
    PeelTally(const Model& model, const PeelOff& peel);
    PeelTally(const Model& model, const PeelOff& peel, double* total, double* direct);
    PeelTally(const PeelTally&) = delete;
    PeelTally& operator=(const PeelTally&) = delete;

    void Emission(const Photon& emitted);
    void Scattering(const Photon& arriving);
    void Clear();
    // Null: nobody listens.
    void Listen(PeelListener* listener) { Listener = listener; }

    const PeelOff& Peel() const { return ThePeel; }
    const double* Total(int thetaBin, int phiBin) const
    {
        return TotalSums + Offset(thetaBin, phiBin);
    }
    const double* Direct(int thetaBin, int phiBin) const
    {
        return DirectSums + Offset(thetaBin, phiBin);
    }
    // Whole blocks, cells in the result files' order.
    const double* Total() const { return TotalSums; }
    const double* Direct() const { return DirectSums; }
    std::size_t Size() const { return Count; }

private:
    std::size_t Offset(int t, int p) const { return CellOffset(t, p, PhiBins, Res); }
    void Add(double* sums, int n) const;

    const PeelOff& ThePeel;
    int PhiBins, Res;
    std::size_t Count;
    std::vector<double> Own;  // both blocks, when the sums are its own
    double* TotalSums;
    double* DirectSums;
    std::vector<PeelContribution> Scratch;
    std::vector<std::size_t> CellOf;  // per direction: the offset of its cell
    PeelListener* Listener = nullptr;
};

#endif
