/*
 * Sorts the light that reaches the detector by arrival delay into transfer functions per detector
 * cell, wavelength plane and Stokes component, and writes them as a FITS file. A layout, built
 * from options that its check accepted, fixes the delay range, planes and cell directions and is
 * referred to by every tally and set. A tally collects the contributions of one chunk, from
 * escaping packets and from peel-off events, and notes which rows it touched. The run's set then
 * adds the tallies, keeping second moments per chunk from which the errors follow. Light outside
 * the delay range goes into separate sums, so that it is not lost from the totals.
 */
#include "recording/lags.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include "base/fitsfile.h"
#include "base/messages.h"
#include "base/savefile.h"
#include "geometry/shapes.h"
#include "model/model.h"
#include "recording/image.h"
#include "recording/moments.h"
#include "transport/photon.h"

namespace {

constexpr const char* LagVersion = "1.0";

// Band edges beyond this many planes go into the BANDS table only: a
// wavelength-delay map of every spectral bin would crowd the header.
constexpr int PlaneKeysMax = 33;

// Bands are made of whole spectral bins, and this centre decides which band a bin belongs to;
// Check and the constructor must both use it, or a band that was accepted could turn out empty.
// With 4000 to 5000 A in 100 bins, bin 0 has its centre at 4005 A.
double BinCentre(const Model& model, int i)
{
    return model.LambdaMin() + (i + 0.5) * (model.LambdaRange() / model.res());
}

// The farthest point from the origin of a ring of radius `radius`, half
// height `halfHeight` and half width `halfWidth`.
double RingReach(double radius, double halfHeight, double halfWidth)
{
    // The farthest point lies on the outer rim at the top or bottom: radius 3, half width 1 and
    // half height 3 give sqrt(16 + 9) = 5.
    return sqrt((radius + halfWidth) * (radius + halfWidth) + halfHeight * halfHeight);
}

}  // namespace

// ---------------------------------------------------------------- layout

void LagLayout::DefaultRange(const Model& model, double& from, double& to)
{
    const contregion& c = model.GetCTR();
    const lineregion& b = model.GetBLR();
    const lineregion& n = model.GetNLR();
    // Two distances from the origin are gathered: `source`, the farthest point that emits, and
    // `reach`, the farthest point that emits or scatters. The tolerance on the continuum's share
    // keeps a rounding remainder of the line shares from counting as a source.
    double source = 0;
    // A source that emits nothing sets no delay; the continuum takes the
    // share the lines leave.
    if (1 - b.Share - n.Share > 1e-12 && c.Radius > 0)
        source = RingReach(c.Radius, c.HalfHeight, c.HalfWidth);
    if (b.Share > 0) source = std::max(source, RingReach(b.Geom1, b.Geom2, b.Geom3));
    if (n.Share > 0) source = std::max(source, n.Geom2);
    double reach = source;
    // The extent is a diameter about the origin, hence the half.
    for (int i = 0; i < model.GetScattNum(); ++i)
        reach = std::max(reach, CloudExtent(model.GetCloud(i)) / 2);
    for (const GridCloud& g : model.GetGrids()) {
        // The box's farthest corner; an (R, z) mesh reaches no farther than
        // its rim at the farther lid (its box is the square around the rim).
        const double* b = g.Grid.Box();
        double r2 = 0;
        // For a mesh other than Cartesian the x axis is skipped, so that y stands for the rim's
        // radius. A box of +-3, +-3, +-4 reaches sqrt(9 + 16) = 5 then, but sqrt(9 + 9 + 16) =
        // 5.83 as a Cartesian mesh.
        for (int a = g.Grid.Mesh() == DensityGrid::CartesianMesh ? 0 : 1; a < 3; ++a) {
            const double far = std::max(std::fabs(b[2 * a]), std::fabs(b[2 * a + 1]));
            r2 += far * far;
        }
        reach = std::max(reach, std::sqrt(r2));
    }
    // Light emitted on the near side at distance `source` arrives that much earlier than light
    // from the origin. Light from the origin scattered once at the far side travels `reach` out
    // and `reach` back. With 0.01 pc and 0.1 pc the range is about -11.9 to 238 days; longer
    // paths, as after several scatterings, can fall outside it.
    from = -source * DaysPerParsec;
    to = 2 * reach * DaysPerParsec;
    // A model with no extent would give an empty range and an infinite InvWidth; at least one day
    // is kept. The negated test also catches NaN.
    if (!(to - from >= 1)) to = from + 1;
}

// Returns an empty string for usable options, else the reason. The constructor does not repeat
// these tests, so this has to be called first.
std::string LagLayout::Check(const Model& model, const LagOptions& options)
{
    if (options.bins < 1 || options.bins > LagBinsMax)
        return "the transfer functions need 1 to " + std::to_string(LagBinsMax) + " delay bins";
    // A range that was not given is not tested, since DefaultRange replaces it. A NaN at either
    // end fails the comparison and is refused.
    if (options.rangeGiven
        && !(options.from < options.to && std::isfinite(options.from) && std::isfinite(options.to)))
        return "the delay range needs a finite start below its end";
    const std::vector<double>& e = options.bandEdges;
    // With everyBin set the band edges are ignored, so they are not tested either. Without any
    // edges there is only the plane of the whole range.
    if (options.everyBin || e.empty()) return "";
    if (e.size() < 2) return "delay bands need two edges at least";
    for (size_t k = 0; k + 1 < e.size(); ++k) {
        if (!(e[k] < e[k + 1]) || !std::isfinite(e[k + 1])) return "delay band edges must increase";
        bool holds = false;
        for (int i = 0; i < model.res() && !holds; ++i) {
            const double c = BinCentre(model, i);
            // The band is half open: a centre exactly on a shared edge belongs to the upper band
            // alone, so no bin falls into two bands. With bins 10 A wide from 1000 A, the band
            // 1000-1020 holds the centres 1005 and 1015, while 1006-1014 holds none and is
            // refused.
            holds = c >= e[k] && c < e[k + 1];
        }
        if (!holds) {
            char buf[160];
            snprintf(buf, sizeof buf, "delay band %g-%g A holds the centre of no spectral bin",
                     e[k], e[k + 1]);
            return buf;
        }
    }
    return "";
}

// Plane 0 is the whole wavelength range. E band edges make E - 1 bands and so E planes in all,
// which is why the number of edges is used as it stands. Spectral bins in no band keep -1 in
// BinPlane.
LagLayout::LagLayout(const Model& model, const PeelOff* peel, const LagOptions& options)
    : Peel(peel),
      NumBins(options.bins),
      NumPlanes(options.everyBin            ? model.res() + 1
                : options.bandEdges.empty() ? 1
                                            : static_cast<int>(options.bandEdges.size())),
      NumCells(model.ScreenNumTheta() * model.ScreenNumPhi()),
      NumPhi(model.ScreenNumPhi()),
      BinPlane(model.res(), -1)
{
    if (options.rangeGiven) {
        T0 = options.from;
        T1 = options.to;
    } else {
        DefaultRange(model, T0, T1);
    }
    // Delay bins per day: 50 bins over -10 to 90 days give 0.5, a bin width of 2 days.
    InvWidth = NumBins / (T1 - T0);
    const double width = model.LambdaRange() / model.res();
    // One pair of edges must be appended per plane, in plane order, because planes index this
    // list.
    Edges.emplace_back(model.LambdaMin(), model.LambdaMax());
    if (options.everyBin) {
        for (int i = 0; i < model.res(); ++i) {
            BinPlane[i] = i + 1;
            Edges.emplace_back(model.LambdaMin() + i * width, model.LambdaMin() + (i + 1) * width);
        }
    } else {
        const std::vector<double>& e = options.bandEdges;
        for (size_t b = 0; b + 1 < e.size(); ++b) {
            // The first and last bin whose centre lies in the band. Check made sure there is one;
            // with none, `first` would stay -1 and the edges below would be meaningless.
            int first = -1, last = -1;
            for (int i = 0; i < model.res(); ++i) {
                const double c = BinCentre(model, i);
                if (c >= e[b] && c < e[b + 1]) {
                    BinPlane[i] = static_cast<int>(b) + 1;
                    if (first < 0) first = i;
                    last = i;
                }
            }
            // The edges stored are those of the bins, not the ones asked for. With bins 10 A wide
            // from 1000 A, a band 1004-1026 takes bins 0 to 2 and is recorded as 1000-1030.
            Edges.emplace_back(model.LambdaMin() + first * width,
                               model.LambdaMin() + (last + 1) * width);
        }
    }
    // The cells' centre directions, as the peel-off places them.
    const int nTheta = model.ScreenNumTheta(), nPhi = model.ScreenNumPhi();
    const bool sym = model.GetPlaneSymmetry();
    for (int t = 0; t < nTheta; ++t) {
        // Equal steps in the cosine give cells of equal solid angle. Two polar rows lie at cosines
        // 0.5 and -0.5, or at 0.75 and 0.25 with plane symmetry, where only the upper hemisphere
        // has cells.
        const double cosTheta = sym ? 1 - (t + 0.5) / nTheta : 1 - 2 * (t + 0.5) / nTheta;
        for (int p = 0; p < nPhi; ++p) {
            CellTheta.push_back(acos(cosTheta));
            CellPhi.push_back((p + 0.5) * TwoPi / nPhi);
        }
    }
    // Without a peel-off no directions are stored. The cell number is polar row times nPhi plus
    // azimuth column, the order in which the loop above stored the centres. DirectionK holds three
    // consecutive numbers per direction.
    if (peel)
        for (int j = 0; j < peel->NumDirections(); ++j) {
            const PeelDirection& d = peel->Direction(j);
            DirectionCell.push_back(d.ThetaBin * nPhi + d.PhiBin);
            DirectionK.insert(DirectionK.end(), d.K, d.K + 3);
        }
}

// ---------------------------------------------------------------- tally

LagTally::LagTally(const LagLayout& layout, double* block) : TheLayout(layout), Block(block)
{
    // Without a block from the caller the tally owns zeroed sums. A caller's block is used as it
    // is and not zeroed here.
    if (!Block) {
        Own.assign(layout.TallySize(), 0.0);
        Block = Own.data();
    }
    RowTouched.assign(layout.Sets() * layout.Rows(), 0);
    // A row enters the list only once, when its flag is first set, so this room is enough and Add
    // never has to allocate.
    TouchedRows.reserve(RowTouched.size());
}

// Zeroes only the rows that were added to, unless all of them may hold something. Flags and list
// must be reset together: a flag left set would keep Add from listing the row again, and
// LagSet::Add would then miss its light.
void LagTally::Clear()
{
    const LagLayout& L = TheLayout;
    if (AllRows) {
        std::fill(Block, Block + L.TallySize(), 0.0);
        std::fill(RowTouched.begin(), RowTouched.end(), 0);
    } else {
        const size_t row = 4 * static_cast<size_t>(L.Bins());
        for (int r : TouchedRows) {
            // Row numbers run through all sets: with 5 rows per set, row 7 is row 2 of set 1.
            // Within a set's stretch of the block the delay bins of all rows come first, then four
            // outside sums per row, so each row has two places to clear.
            const size_t set = r / L.Rows(), within = r % L.Rows();
            double* s = Block + set * SetSize();
            std::fill(s + within * row, s + (within + 1) * row, 0.0);
            std::fill(s + L.Size() + within * 4, s + L.Size() + (within + 1) * 4, 0.0);
            RowTouched[r] = 0;
        }
    }
    TouchedRows.clear();
    AllRows = false;
}

// Adds one Stokes vector to a row, that is, one cell and plane of a set. A negative delay bin
// means outside the range and selects the row's outside sums; `bin` must otherwise be below
// Bins().
void LagTally::Add(int set, int cell, int plane, int bin, const double* stokes)
{
    // Copied first: the compiler cannot know that the sums do not overlap
    // the contribution, and would reload it after every add.
    const double s[4] = {stokes[0], stokes[1], stokes[2], stokes[3]};
    const LagLayout& L = TheLayout;
    const size_t row = L.Row(cell, plane), r = set * L.Rows() + row;
    if (!RowTouched[r]) {
        RowTouched[r] = 1;
        TouchedRows.push_back(static_cast<int>(r));
    }
    // The four Stokes sums of a bin lie side by side. With 50 bins, row 2 and delay bin 3 start at
    // 4 * (2 * 50 + 3) = 412 within the set; the outside sums of row 2 start at Size() + 8.
    double* c =
        Block + set * SetSize() + (bin < 0 ? L.Size() + 4 * row : 4 * (row * L.Bins() + bin));
    for (int q = 0; q < 4; ++q) c[q] += s[q];
}

// Records a packet in the binned set. The delay comes ready in `tau`, whereas Peeled works it out
// from the event. The light counts in plane 0 and, if its spectral bin lies in a band, a second
// time in that band's plane, so planes must not be summed together.
void LagTally::Escaped(double tau, int thetaBin, int phiBin, int bin, const Photon& located)
{
    const LagLayout& L = TheLayout;
    // The products AddWeighted adds, so that the delays sum to the spectra.
    const double w = located.GetW();
    const double s[4] = {w * located.GetI(), w * located.GetQ(), w * located.GetU(),
                         w * located.GetV()};
    const int c = L.Cell(thetaBin, phiBin), delay = L.DelayBin(tau);
    Add(LagLayout::Binned, c, 0, delay, s);
    const int band = L.BandPlane(bin);
    if (band > 0) Add(LagLayout::Binned, c, band, delay, s);
}

// Records one event's contributions to the peel-off directions. Each direction sees the same
// position and path length under its own delay, so the bin is found anew for each contribution.
void LagTally::Peeled(const Photon& event, bool emission, const PeelContribution* c, int n)
{
    const LagLayout& L = TheLayout;
    double r[3];
    event.GetPosition(r);
    const double path = event.GetPathLength();
    for (int i = 0; i < n; ++i) {
        const int j = c[i].Direction, cell = L.CellOf(j), band = L.BandPlane(c[i].Bin);
        const int delay = L.DelayBin(LagDays(r, path, L.K(j)));
        Add(LagLayout::Peeled, cell, 0, delay, c[i].S);
        if (band > 0) Add(LagLayout::Peeled, cell, band, delay, c[i].S);
        // Emission events go into the direct set in addition to the peel-off set, so the direct
        // light is a part of the latter, and the difference of the two is the light of the other
        // events.
        if (!emission) continue;
        Add(LagLayout::Direct, cell, 0, delay, c[i].S);
        if (band > 0) Add(LagLayout::Direct, cell, band, delay, c[i].S);
    }
    // Listeners form a chain: without this call the next one would receive nothing. It gets the
    // contributions unchanged.
    if (Next) Next->Peeled(event, emission, c, n);
}

// ---------------------------------------------------------------- run

LagSet::LagSet(const LagLayout& layout, uint64_t seed)
    : TheLayout(layout),
      Seed(seed),
      Sums(layout.Sets(), std::vector<double>(layout.Size(), 0.0)),
      Squares(Sums),
      Outside(layout.Sets(), std::vector<double>(layout.OutsideSize(), 0.0))
{
}

// Merges one chunk as one batch. The chunk must have been built on the same layout, as row numbers
// are used for both without a check.
void LagSet::Add(const LagTally& chunk, int64_t packets)
{
    if (packets <= 0) return;  // an empty batch is none
    const LagLayout& L = TheLayout;
    // The second moment is the sum of S^2 / packets: a chunk of 100 packets with a sum of 5 adds 5
    // to the sum and 0.25 to the square.
    const double w = 1.0 / static_cast<double>(packets);
    const size_t row = 4 * static_cast<size_t>(L.Bins());
    // Zeros change no sum: rows the chunk never added to are left out.
    auto merge = [&](size_t set, size_t within) {
        const double* s = chunk.Sums(static_cast<int>(set)) + within * row;
        double* sum = Sums[set].data() + within * row;
        double* square = Squares[set].data() + within * row;
        for (size_t i = 0; i < row; ++i) {
            const double x = s[i];
            if (x == 0) continue;
            sum[i] += x;
            square[i] += x * x * w;
        }
        // The outside sums are added without second moments, so there is no error estimate for
        // them.
        const double* o = chunk.Outside(static_cast<int>(set)) + within * 4;
        for (int q = 0; q < 4; ++q) Outside[set][within * 4 + q] += o[q];
    };
    if (chunk.AllTouched()) {
        for (size_t set = 0; set < Sums.size(); ++set)
            for (size_t r = 0; r < L.Rows(); ++r) merge(set, r);
    } else {
        // The touched list holds each row once, so no row is merged twice. It is not complete when
        // AllTouched is true, hence the full loop above.
        for (int r : chunk.Touched()) merge(r / L.Rows(), r % L.Rows());
    }
    ++NumBatches;
    NumPackets += packets;
}

// The same sum is passed twice, which makes the covariance a variance. A result that is not
// positive, for instance through rounding, gives 0 instead of the root of a negative number.
double LagSet::Error(int set, size_t i) const
{
    const double s = Sums[set][i];
    const double v = BatchCovariance(s, s, Squares[set][i], NumPackets, NumBatches);
    return v > 0 ? sqrt(v) : 0;  // also below two chunks (NaN)
}

// Three arrays per set, in the order sums, squares, outside, which Restore expects. The pointers
// lead to this object's own vectors and are valid only while it lives.
std::vector<const std::vector<double>*> LagSet::RawArrays() const
{
    std::vector<const std::vector<double>*> a;
    for (size_t s = 0; s < Sums.size(); ++s) {
        a.push_back(&Sums[s]);
        a.push_back(&Squares[s]);
        a.push_back(&Outside[s]);
    }
    return a;
}

// Takes the arrays in the order of RawArrays. Every size is checked before the first assignment,
// so a refusal leaves the state as it was. Array 5, for example, is 3 * 1 + 2, the outside sums of
// set 1.
bool LagSet::Restore(int64_t batches, int64_t packets,
                     const std::vector<const std::vector<double>*>& arrays)
{
    if (arrays.size() != 3 * Sums.size()) return false;
    for (size_t s = 0; s < Sums.size(); ++s)
        for (int k = 0; k < 3; ++k) {
            const std::vector<double>* a = arrays[3 * s + k];
            if (!a || a->size() != (k == 2 ? TheLayout.OutsideSize() : TheLayout.Size()))
                return false;
        }
    for (size_t s = 0; s < Sums.size(); ++s) {
        Sums[s] = *arrays[3 * s];
        Squares[s] = *arrays[3 * s + 1];
        Outside[s] = *arrays[3 * s + 2];
    }
    NumBatches = batches;
    NumPackets = packets;
    return true;
}

// ---------------------------------------------------------------- FITS

namespace {

// Indexed by set number, as is the list below; both must follow the numbering of the sets in
// LagLayout, or light would be filed under the wrong name.
const char* const SetNames[] = {"LAGS", "LAGS_PEEL", "LAGS_DIRECT"};
const char* const OutsideNames[] = {"OUTSIDE", "OUTSIDE_PEEL", "OUTSIDE_DIRECT"};

}  // namespace

// Builds the file in memory: a primary header, sums and errors per set, the band edges, and the
// outside sums. The cfitsio calls do nothing once `status` is nonzero, so the first failure is
// carried through to the end, where Bytes reports it.
std::string LagSet::Fits(const Model& model, int64_t sampled, std::string& error) const
{
    const LagLayout& L = TheLayout;
    const int bins = L.Bins(), planes = L.Planes(), cells = L.Cells();
    MemoryFits file;
    fitsfile* f = file.File();
    int& status = file.Status();

    // Per emitted packet and steradian towards the cell, as the images: the
    // binned cells gather both hemispheres with plane symmetry, and the
    // peel-off sums carry their direction's solid angle twice over then.
    const bool sym = model.GetPlaneSymmetry();
    // Both cases come to 4 pi / cells. For 8 cells with symmetry, 2 pi / 8 is doubled to 1.571 sr;
    // without it, 4 pi / 8 is the same.
    const double cellSr = (sym ? TwoPi : 2 * TwoPi) / cells * (sym ? 2 : 1);
    // No packets give a scale of 0, and so images of zeros instead of a division by zero.
    const double scale = sampled > 0 ? 1 / (static_cast<double>(sampled) * cellSr) : 0;

    // The general keys in the primary header, which holds no data.
    fits_create_img(f, DOUBLE_IMG, 0, nullptr, &status);
    auto general = [&] {
        Key(f, "ORIGIN", std::string("Velmor"), "", status);
        Key(f, "VERSION", std::string(LagVersion), "program version", status);
        Key(f, "SEED", static_cast<long long>(Seed), "random seed of the run", status);
        Key(f, "NPACKETS", static_cast<long long>(sampled), "emitted packets summed", status);
        Key(f, "NBATCHES", static_cast<long long>(NumBatches), "chunks the errors rest on", status);
        Key(f, "CELLSR", cellSr, "sr: the sums are divided by NPACKETS * CELLSR", status);
        Key(f, "DAYSPC", DaysPerParsec, "days of light travel per pc", status);
        Key(f, "LAGFROM", L.From(), "d: the delay range's start", status);
        Key(f, "LAGTO", L.To(), "d: the delay range's end", status);
        Key(f, "POLCCONV", std::string("IAU"), "Q, U, V convention", status);
    };
    general();
    fits_write_comment(f,
                       "Delay 0: light emitted at the origin and seen directly. Q > 0 along "
                       "the projected +z axis (north); position angle 0.5 atan2(U, Q) from north "
                       "through east.",
                       &status);

    // FITS names the fastest axis first, so delay comes before plane, Stokes and cell. The index
    // into `data` below must match this order.
    long axes[4] = {bins, planes, 4, cells};
    const size_t count = L.Size();
    std::vector<double> data(count);
    for (int set = 0; set < L.Sets() && !status; ++set)
        for (int hdu = 0; hdu < 2 && !status; ++hdu) {
            fits_create_img(f, DOUBLE_IMG, 4, axes, &status);
            const std::string name = std::string(SetNames[set]) + (hdu ? "_ERR" : "");
            Key(f, "EXTNAME", name,
                hdu ? "standard errors by batch means" : "light by delay, band, Stokes, direction",
                status);
            Key(f, "BUNIT", std::string("sr-1"), "per emitted packet, delay bin and band summed",
                status);
            Key(f, "CTYPE1", std::string("DELAY"), "after the direct light of the centre", status);
            Key(f, "CUNIT1", std::string("d"), "", status);
            Key(f, "CRPIX1", 1.0, "", status);
            // The reference pixel is the centre of the first bin: a start of -10 d and a width of
            // 2 d give -9 d.
            Key(f, "CRVAL1", L.From() + 0.5 * L.Width(), "d: the first bin's centre", status);
            Key(f, "CDELT1", L.Width(), "d", status);
            Key(f, "CTYPE2", std::string("BAND"), "plane n: row n of BANDS, 1: all", status);
            Key(f, "CRPIX2", 1.0, "", status);
            Key(f, "CRVAL2", 1.0, "", status);
            Key(f, "CDELT2", 1.0, "", status);
            Key(f, "CTYPE3", std::string("STOKES"), "1 to 4: I, Q, U, V", status);
            Key(f, "CRPIX3", 1.0, "", status);
            Key(f, "CRVAL3", 1.0, "", status);
            Key(f, "CDELT3", 1.0, "", status);
            Key(f, "CTYPE4", std::string("DIRECTN"), "detector cell n: INCLn, AZIMn", status);
            Key(f, "CRPIX4", 1.0, "", status);
            Key(f, "CRVAL4", 1.0, "", status);
            Key(f, "CDELT4", 1.0, "", status);
            general();
            if (planes <= PlaneKeysMax)
                for (int p = 0; p < planes; ++p) {
                    char lo[16], hi[16];
                    snprintf(lo, sizeof lo, "BLO%d", p + 1);
                    snprintf(hi, sizeof hi, "BHI%d", p + 1);
                    Key(f, lo, L.PlaneLow(p), "Angstrom: plane's lower edge", status);
                    Key(f, hi, L.PlaneHigh(p), "Angstrom: plane's upper edge", status);
                }
            for (int c = 0; c < cells; ++c) {
                char incl[16], azim[16];
                snprintf(incl, sizeof incl, "INCL%d", c + 1);
                snprintf(azim, sizeof azim, "AZIM%d", c + 1);
                Key(f, incl, L.Theta(c) * RadianInDegrees, "deg: polar angle from +z", status);
                Key(f, azim, L.Phi(c) * RadianInDegrees, "deg: azimuth from +x towards +y", status);
            }
            // From the tally's rows (cell, plane: delay bins of I, Q, U, V)
            // to the file's order (delays fastest, then planes, Stokes and
            // cells).
            for (int c = 0; c < cells; ++c)
                for (int p = 0; p < planes; ++p) {
                    const size_t from = L.Offset(c, p);
                    for (int q = 0; q < 4; ++q)
                        for (int b = 0; b < bins; ++b) {
                            const size_t i = from + 4 * static_cast<size_t>(b) + q;
                            // The sign change to the IAU convention applies to the sums only; a
                            // standard error has no sign.
                            const double v = hdu == 0 ? IauSign(q) * Sums[set][i] : Error(set, i);
                            // Example with 50 bins and 2 planes: cell 0, plane 1, U (q = 2), delay
                            // bin 3 is read at `from` + 14 and written to ((0 * 4 + 2) * 2 + 1) *
                            // 50 + 3 = 253.
                            data[((static_cast<size_t>(c) * 4 + q) * planes + p) * bins + b] =
                                v * scale;
                        }
                }
            fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(count), data.data(), &status);
        }
    // Every plane's edges, however many.
    if (!status) {
        char* names[] = {const_cast<char*>("LOW"), const_cast<char*>("HIGH")};
        char form[] = "1D";
        char* forms[] = {form, form};
        char unit[] = "Angstrom";
        char* units[] = {unit, unit};
        // Row p + 1 belongs to plane p, since FITS rows count from 1; row 1 is therefore the whole
        // range.
        fits_create_tbl(f, BINARY_TBL, planes, 2, names, forms, units, "BANDS", &status);
        std::vector<double> lo(planes), hi(planes);
        for (int p = 0; p < planes; ++p) {
            lo[p] = L.PlaneLow(p);
            hi[p] = L.PlaneHigh(p);
        }
        fits_write_col(f, TDOUBLE, 1, 1, 1, planes, lo.data(), &status);
        fits_write_col(f, TDOUBLE, 2, 1, 1, planes, hi.data(), &status);
    }
    // The light outside the delay range, per set, cell and plane.
    for (int set = 0; set < L.Sets(); ++set)
        WriteStokesTable(
            f, OutsideNames[set], cells, planes, "sr-1",
            [&](int c, int p, int q) {
                // Sign and scale are those of the images, so an image summed over its delays plus
                // this value gives all the light of that cell and plane.
                return IauSign(q) * Outside[set][L.OutsideOffset(c, p) + q] * scale;
            },
            status);
    return file.Bytes(error);
}

std::string LagSet::FileName(const Model& model)
{
    return std::string(model.OutputFileName()) + "_lags.fits";
}

// The bytes are made by the callback that SaveFits is handed, which passes a failure's message
// back through `error`.
bool LagSet::Save(const std::string& path, const Model& model, int64_t sampled) const
{
    return SaveFits(path, "transfer-function file",
                    [&](std::string& error) { return Fits(model, sampled, error); });
}
