// Transfer functions: the light that reaches each direction a delay tau
// after the direct light of the centre, by delay bin, wavelength band and
// Stokes parameter. Every process is linear in the source, so these answer
// any variation of it: Q(t) = integral of Psi_Q(tau) C(t - tau) dtau.
//
// A packet's delay towards the unit vector k is tau = (L - r.k) / c, L the
// path it has flown from its emission point to the point r: the same for
// any point of its last straight flight, so the escape point serves for a
// packet that leaves, and the event itself for a peel-off contribution
// (which flies no further than its event). Zero is the light of a packet
// emitted at the origin and seen directly; sources away from the origin
// give negative delays too. Delays are in days.
//
// Three sets in the layout of the detector cells: the escaping packets
// (binned), and with peel-off every event and the emissions alone (the
// direct light). A cell's delay bins and its light outside the delay range
// add up to its sums in the result files.
#ifndef VELMOR_LAGS_H
#define VELMOR_LAGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/numconst.h"
#include "base/options.h"
#include "recording/peeloff.h"

class Model;
class Photon;

// Light travel time of one pc in days, with the program's constants.
constexpr double DaysPerParsec = CmPerParsec / (vc * 1e5) / 86400;

// The most delay bins a run takes.
constexpr int LagBinsMax = 100000;

// The delay in days of light at point r, after a path of `path` pc, seen
// from direction k.
inline double LagDays(const double* r, double path, const double* k)
{
    return (path - (r[0] * k[0] + r[1] * k[1] + r[2] * k[2])) * DaysPerParsec;
}

// Where everything lies: the delay bins, the wavelength planes (plane 0 the
// run's whole range, plane b the band between edges b - 1 and b, or with
// every spectral bin its own plane b = bin + 1), the sets and the layout of
// the sums. Read-only once built; shared by every tally of a run.
class LagLayout {
public:
    enum Set { Binned, Peeled, Direct };

    // Options that Check accepted; `peel` (null without peel-off) must
    // outlive it.
    LagLayout(const Model& model, const PeelOff* peel, const LagOptions& options);

    // Empty when the options fit the model; else why not (a whole sentence
    // without the final full stop).
    static std::string Check(const Model& model, const LagOptions& options);
    // The delay range a run uses without --lag-range: from the delay of the
    // sources' farthest point seen head on to twice the largest radius of
    // the model, sources and clouds, in light days (one day wide at least).
    static void DefaultRange(const Model& model, double& from, double& to);

    int Bins() const { return NumBins; }
    int Planes() const { return NumPlanes; }
    int Cells() const { return NumCells; }
    // Cells in the result files' order.
    int Cell(int thetaBin, int phiBin) const { return thetaBin * NumPhi + phiBin; }
    int Sets() const { return Peel ? 3 : 1; }
    double From() const { return T0; }
    double To() const { return T1; }
    double Width() const { return (T1 - T0) / NumBins; }
    double PlaneLow(int plane) const { return Edges[plane].first; }
    double PlaneHigh(int plane) const { return Edges[plane].second; }
    // The band plane of spectral bin `bin`, or -1 when it lies in no band.
    int BandPlane(int bin) const { return BinPlane[bin]; }
    // The centre direction of a cell, radians.
    double Theta(int cell) const { return CellTheta[cell]; }
    double Phi(int cell) const { return CellPhi[cell]; }
    // With peel-off: the cell the contributions of direction j go to, and
    // the direction's unit vector.
    const PeelOff* PeelDirections() const { return Peel; }
    int CellOf(int direction) const { return DirectionCell[direction]; }
    const double* K(int direction) const { return &DirectionK[3 * direction]; }

    // The delay bin of tau (days), or -1 outside [From, To) (NaN too).
    int DelayBin(double tau) const
    {
        const double x = (tau - T0) * InvWidth;
        if (!(x >= 0 && x < NumBins)) return -1;
        return static_cast<int>(x);
    }

    // One set's sums: per cell and plane a row of Bins() delay bins of the
    // four sums I, Q, U, V (one contribution adds to one cache line); then
    // per cell and plane the four sums of the light outside the delay
    // range.
    std::size_t Size() const { return Rows() * 4 * NumBins; }
    std::size_t Row(int cell, int plane) const
    {
        return static_cast<std::size_t>(cell) * NumPlanes + plane;
    }
    std::size_t Offset(int cell, int plane) const { return Row(cell, plane) * 4 * NumBins; }
    std::size_t Rows() const { return static_cast<std::size_t>(NumCells) * NumPlanes; }
    std::size_t OutsideSize() const { return Rows() * 4; }
    std::size_t OutsideOffset(int cell, int plane) const { return Row(cell, plane) * 4; }
    // The sums of one tally: every set's curves and outside sums.
    std::size_t TallySize() const { return Sets() * (Size() + OutsideSize()); }
    // Bytes of one tally: its sums and its record of the rows it has added
    // to (a flag and an index per row of every set).
    std::size_t Bytes() const
    {
        return TallySize() * sizeof(double) + Sets() * Rows() * (1 + sizeof(int));
    }

private:
    const PeelOff* Peel;
    int NumBins, NumPlanes, NumCells, NumPhi;
    double T0, T1, InvWidth;
    std::vector<int> BinPlane;                     // per spectral bin
    std::vector<std::pair<double, double>> Edges;  // per plane
    std::vector<double> CellTheta, CellPhi;        // per cell
    std::vector<int> DirectionCell;                // per peel-off direction
    std::vector<double> DirectionK;                // per peel-off direction, 3 each
};

// The delay sums of a set of packets (a chunk): escaping packets as the
// chunk's Tally locates them, and peel-off contributions as its PeelTally
// hands them on. The sums are its own, or a block of Layout().TallySize()
// doubles that belongs to the caller. Adding allocates nothing. It keeps
// the rows it has added to, so that clearing and merging a chunk cost its
// rows, not the whole sets.
class LagTally : public PeelListener {
public:
    explicit LagTally(const LagLayout& layout, double* block = nullptr);
    LagTally(const LagTally&) = delete;
    LagTally& operator=(const LagTally&) = delete;

    // An escaping packet recorded in cell (thetaBin, phiBin) and spectral
    // bin `bin`, with its Stokes vector in the detector's frame, `tau` its
    // delay in days.
    void Escaped(double tau, int thetaBin, int phiBin, int bin, const Photon& located);
    void Peeled(const Photon& event, bool emission, const PeelContribution* c, int n) override;
    // Who else hears of each event's contributions, after these sums have
    // them; null: nobody.
    void Then(PeelListener* next) { Next = next; }
    void Clear();
    // The sums were written from elsewhere (a tally received whole).
    void TouchAll() { AllRows = true; }

    const LagLayout& Layout() const { return TheLayout; }
    const double* Sums(int set) const { return Block + set * SetSize(); }
    const double* Outside(int set) const { return Sums(set) + TheLayout.Size(); }
    bool AllTouched() const { return AllRows; }
    // The rows (of every set: set * Rows() + row) that may hold sums.
    const std::vector<int>& Touched() const { return TouchedRows; }

private:
    std::size_t SetSize() const { return TheLayout.Size() + TheLayout.OutsideSize(); }
    // To delay bin `bin` of a row, or to its outside sums for bin -1.
    inline void Add(int set, int cell, int plane, int bin, const double* stokes);

    const LagLayout& TheLayout;
    std::vector<double> Own;
    double* Block;
    std::vector<char> RowTouched;  // per row of every set
    std::vector<int> TouchedRows;  // room for every row, reserved once
    bool AllRows = false;
    PeelListener* Next = nullptr;
};

// The transfer functions of a run: the tallies of its chunks added in chunk
// order (so that the sums do not depend on the schedule), with the chunks'
// second moments for the errors by batch means.
class LagSet {
public:
    // `seed` goes into the file.
    LagSet(const LagLayout& layout, uint64_t seed = 0);
    // Adds the tally of a chunk of `packets` packets.
    void Add(const LagTally& chunk, int64_t packets);

    const LagLayout& Layout() const { return TheLayout; }
    int64_t Batches() const { return NumBatches; }
    int64_t Packets() const { return NumPackets; }
    double Sum(int set, std::size_t i) const { return Sums[set][i]; }
    double OutsideSum(int set, std::size_t i) const { return Outside[set][i]; }
    // The standard error of Sum(set, i) from the spread of the chunks' sums
    // about their share of the total, each chunk weighted by its packets as
    // in the error files (BatchCovariance); 0 below two chunks.
    double Error(int set, std::size_t i) const;

    // The whole state, for a checkpoint: per set the sums of S and of
    // S^2 / packets, and the outside sums, one after the other in that
    // order (3 Sets() arrays); and the chunk counts.
    std::vector<const std::vector<double>*> RawArrays() const;
    // Replaces the state; false (and nothing changed) when the arrays are
    // not those of this layout.
    bool Restore(int64_t batches, int64_t packets,
                 const std::vector<const std::vector<double>*>& arrays);
    // Bytes of the sums and moments.
    static std::size_t Bytes(const LagLayout& layout)
    {
        return layout.Sets() * (2 * layout.Size() + layout.OutsideSize()) * sizeof(double);
    }
    // Bytes a save holds at its peak: the FITS file in memory, its copy and
    // the buffer of one unit.
    static std::size_t SaveBytes(const LagLayout& layout)
    {
        return (4 * layout.Sets() + 1) * layout.Size() * sizeof(double);
    }

    // The FITS file for `sampled` packets, as bytes (empty after a failure
    // of the library, whose message then goes to `error`).
    std::string Fits(const Model& model, int64_t sampled, std::string& error) const;
    // Writes it to `path`, complete or not at all; false after a message on
    // standard error.
    bool Save(const std::string& path, const Model& model, int64_t sampled) const;
    // The file's name: the run's OutputFile and "_lags.fits".
    static std::string FileName(const Model& model);

private:
    const LagLayout& TheLayout;
    uint64_t Seed;
    int64_t NumBatches = 0, NumPackets = 0;
    // Per set: sum of S, of S^2 / packets, the outside sums.
    std::vector<std::vector<double>> Sums, Squares, Outside;
};

#endif
