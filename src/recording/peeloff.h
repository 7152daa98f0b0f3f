// Peel-off (next-event) estimation of the light reaching exact viewing
// directions: the centre of every detector cell. At each emission and each
// scattering, the expected contribution of that event towards a direction k
// is the event's probability per steradian of sending the packet along k,
// times the Stokes vector the packet would leave with, times exp(-tau) of
// the straight path from the event to infinity, tau being what the transport
// itself would meet on that path. Nothing here changes the packet or draws
// from the transport's stream, so a run with peel-off follows exactly the
// packets of a run without it; the Russian roulette of faint peels (below)
// draws from a stream of its own.
#ifndef VELMOR_PEELOFF_H
#define VELMOR_PEELOFF_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "recording/detector.h"

class Mie;
class Model;
class DepthBound;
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
    // 0: the cell's centre (or its mirror image). In a model that turns
    // about z and has one azimuth cell, the scatterings also peel towards
    // PeelOff::Azimuths() - 1 more azimuths of the same polar angle, a turns
    // of 2 pi / Azimuths() on, and each peel counts Share = 1 / Azimuths().
    int Azimuth = 0;
    double Share = 1;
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

// The roulette's draws: counter-based, draw i the SplitMix64 output
// function of key + i times the golden gamma, the key taken from the Philox
// stream (seed, stream) (random.h), so that a chunk's roulette draws the
// same numbers on any thread and the transport's stream is never touched.
// Uniform in (0, 1) with 53 bits, a few nanoseconds each: a scattering
// draws one.
class RouletteStream {
public:
    RouletteStream(uint64_t seed, uint64_t stream);
    double Next();

private:
    uint64_t Key;
    uint64_t Count = 0;
};

// Russian roulette of a scattering's faint peels. Most scatterings of a
// thick cloud lie so deep that what they send to the observer is a tiny
// share of the light, and tracing each of those rays costs as much as
// tracing a bright one. A peel that may be fainter than the level
//   RouletteLevel x W x (cell solid angle) / (4 pi)
// (RouletteLevel times what the packet would send into a cell from an
// unattenuated isotropic emission) is kept by chance, the fainter the less
// often, and then counts as much more: the same expectation at a fraction
// of the cost (PeelOff::Scattering says how).
// Draws: `Draws`, a stream of the roulette alone (null: every peel is
// traced, as without roulette). The counts are for the benchmark and the
// tests.
struct PeelRoulette {
    RouletteStream* Draws = nullptr;
    int64_t Offered = 0;  // the scatterings' peels: events times directions
    int64_t Traced = 0;   // of them, depth walks begun
    int64_t Kept = 0;     // of them, peels that count
};

class PeelOff {
public:
    // The level of the roulette, relative to the packet's unattenuated
    // isotropic share of a cell (chosen by measurement on the thick slab:
    // bench/peeloff).
    static constexpr double DefaultRouletteLevel = 0.3;
    // The azimuths a run's scatterings peel towards in a model that turns
    // about z, with one azimuth cell (chosen by measurement: bench/peeloff).
    static constexpr int DefaultAzimuths = 3;

    // The model and dust tables are only read and must outlive this object.
    // `azimuths` > 1: the scatterings' peels spread over that many azimuths
    // when the model turns about z, has one azimuth cell and no torus (else
    // ignored).
    PeelOff(const Model& model, const Mie& dust, int azimuths = 1);

    // Every part of the model looks the same from every azimuth: the clouds
    // and sources are bodies of revolution about z, no clumps, no Cartesian
    // grids; the media's flows are radial.
    static bool TurnsAboutZ(const Model& model);

    // The directions peeled: first the cells' centres (and their mirror
    // images), NumOwnDirections() of them, then those of the further
    // azimuths.
    int NumDirections() const { return static_cast<int>(Directions.size()); }
    int NumOwnDirections() const { return OwnDirections; }
    int Azimuths() const { return NumAzimuths; }
    const PeelDirection& Direction(int j) const { return Directions[j]; }
    // Of one detector cell: 4 pi (2 pi with plane symmetry) over the cell count.
    double CellSolidAngle() const { return SolidAngle; }
    // For measurements of the roulette's trade of time against noise.
    void SetRouletteLevel(double level)
    {
        RouletteLevel = level;
        ElectronFloor = level * 2 / 3;
    }
    double GetRouletteLevel() const { return RouletteLevel; }

    // The contributions of an event, written to out, which has room for
    // NumDirections() entries; returns how many were written (directions
    // whose wavelength fits no bin or whose path is opaque are left out).
    // Emission: the packet as Reset left it, towards the cells' own
    // directions only (the further azimuths would cost as many traces
    // again for light that, from a source on the axis, is the same at every
    // azimuth).
    int Emission(const Photon& emitted, PeelContribution* out) const;
    // Scattering: the packet at its interaction point, before the
    // scattering routine has changed it; faint peels by roulette when
    // `roulette` has draws, which it counts.
    int Scattering(const Photon& arriving, PeelContribution* out,
                   PeelRoulette* roulette = nullptr) const;

    // The optical depth the transport meets from `start` along the unit
    // vector k to infinity, for a packet of wavelength lambda in cloud
    // `cloud` (NoCloud: in none) with cross-section crossSect there: each
    // cloud's depth from where the packet is placed in it to its first
    // border ahead, the clouds found as Photon::ShiftToNextScatt finds them.
    double OpticalDepth(const double* start, const double* k, double lambda, int cloud,
                        double crossSect) const;
    // The same, but a walk that has passed `cutoff` returns what it has
    // summed so far (more than cutoff, at most the whole depth).
    double OpticalDepth(const double* start, const double* k, double lambda, int cloud,
                        double crossSect, double cutoff) const;

    // The dust scattering matrix at scattering angle theta, interpolated
    // linearly between the whole degrees of the table, and S11 normalised
    // over the sphere: the density per steradian of unpolarised light.
    static void DustMatrix(const DustRecord& rec, double theta, double& s11, double& s12,
                           double& s33, double& s34);
    static double DustNormalisation(const DustRecord& rec);

private:
    // The peels of a scattering, those of depth above `cutoff` left out, the
    // others counting at least exp(-depth) = floor (the roulette's
    // tau* + E and exp(-tau*), see Scattering; without it OpaqueDepth and
    // 0), the directions whose depth `bound` puts above the cutoff skipped.
    int Peel(const Photon& arriving, PeelContribution* out, PeelRoulette* roulette, double cutoff,
             double floor, const DepthBound* bound) const;

    const Model& TheModel;
    const Mie& Dust;
    std::vector<PeelDirection> Directions;
    int OwnDirections = 0;
    int NumAzimuths = 1;
    std::vector<double> InvKz, InvKxy;  // per direction: 1 / |k_z|, 1 / |k_xy| (or infinity)
    std::vector<char> ConvexCloud;      // per cloud
    std::vector<double> InvNorm11;  // per dust wavelength bin: 1 / integral of S11 over the sphere
    std::vector<double> PeakNorm;  // per dust wavelength bin: max of (S11 + |S12|) / S11's integral
    double SolidAngle;
    double RouletteLevel = DefaultRouletteLevel;
    // The level over the electrons' brightest peel, 3 / (8 pi) per steradian.
    double ElectronFloor = DefaultRouletteLevel * 2 / 3;
};

// Whatever else wants each event's contributions as they are made (images
// of the sky, say): called once per event that sends any, after the sums
// have them.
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
    // The stream the roulette of faint peels draws from until the next call
    // (null: none, every peel traced). It must outlive its use.
    void Gamble(RouletteStream* draws) { Roulette.Draws = draws; }
    // What the roulette did since the tally was made (Clear keeps it).
    const PeelRoulette& Counts() const { return Roulette; }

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
    PeelRoulette Roulette;
};

#endif
