// Maps of the peel-off light: every peel-off contribution is also added to
// the pixel where its event lies on the observer's sky, one N x N image of
// I, Q, U and V per detector cell and wavelength plane.
//
// The sky of a direction is the plane through the origin perpendicular to
// it, with the detector's own frame as axes: north is the projection of the
// model's +z axis (minus the frame's row 2, the direction of increasing
// polar angle), east is the frame's row 1 (the direction of decreasing
// azimuth). Column 0 lies at the east edge and row 0 at the south edge, so
// that the picture drawn with row 0 at the bottom is the sky as the observer
// sees it: north up, east to the left. With plane symmetry the mirror image
// below the plane is recorded as the detector records it, the event mirrored
// through the plane and seen from the cell's upper direction.
//
// The field of view is centred on the origin. An event outside it still
// counts in the direction's "outside" sums, so that the pixels and those
// sums add up to the peel-off spectrum.
#ifndef VELMOR_IMAGE_H
#define VELMOR_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/savefile.h"
#include "recording/peeloff.h"

class Model;
class Photon;

// The largest pixel count per side that is accepted.
constexpr int ImagePixelsMax = 4096;

// Where everything lies: the sky axes of every peel-off direction, the
// pixels, the wavelength planes (plane 0 the run's whole range, plane b the
// band between edges b - 1 and b) and the layout of the sums. Read-only once
// built; shared by every tally of a run.
class ImageLayout {
public:
    // Options that Check accepted. The peel-off directions must outlive it.
    ImageLayout(const Model& model, const PeelOff& peel, const ImageOptions& options);

    // Empty when the options fit the model; else why not (a whole sentence
    // without the final full stop). A band holds the spectral bins whose
    // centres lie in it, and must hold one at least.
    static std::string Check(const Model& model, const ImageOptions& options);
    // The field of view the options give: --fov, or the diameter of the
    // smallest origin-centred sphere that holds every cloud, or 1 pc for a
    // model without clouds.
    static double FieldOfView(const Model& model, const ImageOptions& options);

    const PeelOff& Peel() const { return ThePeel; }
    int Pixels() const { return N; }
    int Planes() const { return NumPlanes; }
    int Cells() const { return NumCells; }
    double FieldOfView() const { return Fov; }
    double PixelSize() const { return Fov / N; }
    // The edges of plane b > 0 as its spectral bins cover them.
    double PlaneLow(int plane) const { return Edges[plane].first; }
    double PlaneHigh(int plane) const { return Edges[plane].second; }
    // The band plane of spectral bin `bin`, or -1 when it lies in no band.
    int BandPlane(int bin) const { return BinPlane[bin]; }
    // The detector cell the contributions of peel-off direction j go to.
    int CellOf(int direction) const { return Axes[direction].Cell; }

    // Where position p lies on the sky of peel-off direction j, in pc.
    void SkyOffsets(int direction, const double* p, double& east, double& north) const
    {
        const SkyAxes& a = Axes[direction];
        east = p[0] * a.East[0] + p[1] * a.East[1] + p[2] * a.East[2];
        north = p[0] * a.North[0] + p[1] * a.North[1] + p[2] * a.North[2];
    }
    // The pixel (row * N + column) of position p seen from direction j, or
    // -1 outside the field.
    int PixelOf(int direction, const double* p) const
    {
        double east, north;
        SkyOffsets(direction, p, east, north);
        // Columns count from the east edge, rows from the south edge.
        const double x = (Half - east) * InvPixel, y = (north + Half) * InvPixel;
        if (!(x >= 0 && x < N && y >= 0 && y < N)) return -1;
        return static_cast<int>(y) * N + static_cast<int>(x);
    }

    // The sums of one tally: per cell, plane, pixel the four Stokes sums.
    std::size_t Size() const { return static_cast<std::size_t>(NumCells) * NumPlanes * N * N * 4; }
    std::size_t Offset(int cell, int plane, int pixel) const
    {
        return ((static_cast<std::size_t>(cell) * NumPlanes + plane) * N * N + pixel) * 4;
    }
    // Of the outside sums: per cell and plane the four Stokes sums.
    std::size_t OutsideSize() const { return static_cast<std::size_t>(NumCells) * NumPlanes * 4; }
    std::size_t OutsideOffset(int cell, int plane) const
    {
        return (static_cast<std::size_t>(cell) * NumPlanes + plane) * 4;
    }
    // Bytes of one tally: its sums and its record of the pixels it has
    // added to (a flag and an index per pixel).
    std::size_t Bytes() const
    {
        return (Size() + OutsideSize()) * sizeof(double) + Size() / 4 * (1 + sizeof(int));
    }

private:
    struct SkyAxes {
        double East[3], North[3];
        int Cell;
    };
    const PeelOff& ThePeel;
    int N, NumPlanes, NumCells;
    double Fov, Half, InvPixel;
    std::vector<SkyAxes> Axes;                     // per peel-off direction
    std::vector<int> BinPlane;                     // per spectral bin
    std::vector<std::pair<double, double>> Edges;  // per plane
};

// The image sums of a set of packets (a chunk): every contribution added
// where its event lies, as a PeelTally hands them on. The sums are its own,
// or a block of Layout().Size() + Layout().OutsideSize() doubles that
// belongs to the caller (a chunk's Tally). Adding allocates nothing. It
// keeps the pixels it has added to, so that clearing and merging a chunk
// cost its pixels, not the whole images (most pixels of a chunk stay
// empty).
class ImageTally : public PeelListener {
public:
    explicit ImageTally(const ImageLayout& layout, double* block = nullptr);
    ImageTally(const ImageTally&) = delete;
    ImageTally& operator=(const ImageTally&) = delete;

    // The n contributions of one event at position p.
    void Add(const double* p, const PeelContribution* contributions, int n);
    void Peeled(const Photon& event, bool emission, const PeelContribution* c, int n) override;
    void Clear();
    // The sums were written from elsewhere (a tally received whole): every
    // pixel may hold some, until the next Clear.
    void TouchAll() { AllPixels = true; }

    const ImageLayout& Layout() const { return TheLayout; }
    // In the layout's order: Size() pixel sums, then OutsideSize() sums.
    const double* Sums() const { return PixelSums; }
    const double* Outside() const { return OutsideSums; }
    // The pixels (Offset / 4: of every cell and plane) that may hold sums
    // other than 0, or every pixel after TouchAll.
    bool AllTouched() const { return AllPixels; }
    const std::vector<int>& Touched() const { return TouchedPixels; }

private:
    const ImageLayout& TheLayout;
    std::vector<double> Own;
    double* PixelSums;
    double* OutsideSums;
    std::vector<char> PixelTouched;  // per pixel of every cell and plane
    std::vector<int> TouchedPixels;  // room for every pixel, reserved once
    bool AllPixels = false;
};

// The images of a run: the tallies of its chunks added in chunk order (so
// that the sums do not depend on the schedule), and the chunks' second
// moments for the errors by batch means, as the spectra's (BatchCovariance).
class ImageSet {
public:
    // `seed` goes into the file.
    ImageSet(const ImageLayout& layout, uint64_t seed = 0);
    // Adds the tally of a chunk of `packets` packets.
    void Add(const ImageTally& chunk, int64_t packets);

    const ImageLayout& Layout() const { return TheLayout; }
    int64_t Batches() const { return NumBatches; }
    int64_t Packets() const { return NumPackets; }
    // The sum at index i of the tally layout (pixels) and of the outside sums.
    double Sum(std::size_t i) const { return Sums[i]; }
    double OutsideSum(std::size_t i) const { return Outside[i]; }
    // The standard error of Sum(i) from the spread of the chunks' sums about
    // their share (packets / all packets) of the total, each chunk weighted
    // by its packets as in the error files; 0 below two chunks.
    double Error(std::size_t i) const;
    // The whole state, for a checkpoint: the sums of S and of S^2 / packets
    // over the tally layout, the outside sums, and the chunk counts.
    const std::vector<double>& RawSums() const { return Sums; }
    const std::vector<double>& RawSquares() const { return Squares; }
    const std::vector<double>& RawOutside() const { return Outside; }
    // Replaces the state; false (and nothing changed) when the sizes differ
    // from this layout's.
    bool Restore(int64_t batches, int64_t packets, const std::vector<double>& sums,
                 const std::vector<double>& squares, const std::vector<double>& outside)
    {
        if (sums.size() != Sums.size() || squares.size() != Squares.size()
            || outside.size() != Outside.size())
            return false;
        NumBatches = batches;
        NumPackets = packets;
        Sums = sums;
        Squares = squares;
        Outside = outside;
        return true;
    }
    // Bytes of the sums and moments.
    static std::size_t Bytes(const ImageLayout& layout)
    {
        return (2 * layout.Size() + layout.OutsideSize()) * sizeof(double);
    }

    // The FITS file of the images for `sampled` packets, as bytes (empty
    // after a failure of the library, whose message then goes to `error`).
    std::string Fits(const Model& model, int64_t sampled, std::string& error) const;
    // Writes the FITS file to `path` as SaveFile does: complete or not at
    // all. False after a message on standard error.
    bool Save(const std::string& path, const Model& model, int64_t sampled) const;
    // The file's name: the run's OutputFile and "_images.fits".
    static std::string FileName(const Model& model);

private:
    const ImageLayout& TheLayout;
    uint64_t Seed;
    int64_t NumBatches = 0, NumPackets = 0;
    std::vector<double> Sums, Squares;  // sum of S, of S^2 / packets
    std::vector<double> Outside;
};

// The Stokes vector of the result files (frame rows 1 and 2) in the IAU
// convention the FITS file uses: Q, U, V -> -Q, U, -V.
inline double IauSign(int quantity) { return quantity == 1 || quantity == 3 ? -1 : 1; }

#endif
