/*
 * Makes sky images of the model from peel-off contributions. The layout settles the field of view,
 * the band planes and the sky axes of each direction; a tally projects each event onto them and
 * sums one chunk; the image set merges the chunks and writes values, errors and the light outside
 * the field as FITS. Options should pass the layout's check before a layout is built from them. A
 * tally must be merged with its packet count before it is cleared for the next chunk, and tally
 * and set must share one layout because they are merged index by index.
 */
#include "recording/image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <ostream>

#include "base/fitsfile.h"
#include "base/messages.h"
#include "base/numconst.h"
#include "geometry/shapes.h"
#include "model/model.h"
#include "recording/moments.h"
#include "recording/peeloff.h"
#include "transport/photon.h"

namespace {

constexpr const char* ImageVersion = "1.0";

// Bands beyond this would crowd the header with their edges; nobody needs them.
constexpr int BandsMax = 32;

// The centre of spectral bin i, as WavelengthBin divides the range.
double BinCentre(const Model& model, int i)
{
    // For 10 bins over 1000 to 2000 Angstrom, bin 3 is centred at 1000 + 3.5 * 100 = 1350.
    return model.LambdaMin() + (i + 0.5) * (model.LambdaRange() / model.res());
}

}  // namespace

// ---------------------------------------------------------------- layout

double ImageLayout::FieldOfView(const Model& model, const ImageOptions& options)
{
    // A width given by the user wins; 0 asks for one that follows from the clouds and grids.
    if (options.fov > 0) return options.fov;
    double size = 0;
    for (int i = 0; i < model.GetScattNum(); ++i)
        size = std::max(size, CloudExtent(model.GetCloud(i)));
    // The image is centred on the origin, so a grid needs twice its farthest bound: bounds of -3
    // and 2 along an axis need a width of 6.
    for (const GridCloud& g : model.GetGrids())
        for (int i = 0; i < 6; ++i) size = std::max(size, 2 * std::fabs(g.Grid.Box()[i]));
    // A model without any extent still gets a positive width, since the constructor divides by it.
    return size > 0 ? size : 1;
}

// Returns an empty string when the options can be used, else the reason they cannot. The
// constructor repeats none of these tests and relies on them, above all on each band holding a bin
// centre.
std::string ImageLayout::Check(const Model& model, const ImageOptions& options)
{
    if (options.pixels < 1 || options.pixels > ImagePixelsMax)
        return "the images need 1 to " + std::to_string(ImagePixelsMax) + " pixels a side";
    // The negated comparison refuses NaN as well as negative widths; 0 passes, as it asks for the
    // automatic width.
    if (!(options.fov >= 0) || !std::isfinite(options.fov))
        return "the field of view must be a finite length in pc";
    const std::vector<double>& e = options.bandEdges;
    // Without edges there is only the plane of all wavelengths.
    if (e.empty()) return "";
    if (e.size() < 2) return "image bands need two edges at least";
    // A list of n edges makes n - 1 adjoining bands, hence one edge more than bands.
    if (e.size() > BandsMax + 1)
        return "at most " + std::to_string(BandsMax) + " image bands are possible";
    for (size_t b = 0; b + 1 < e.size(); ++b) {
        // The negated comparison refuses equal edges and NaN too.
        if (!(e[b] < e[b + 1]) || !std::isfinite(e[b + 1])) return "image band edges must increase";
        bool holds = false;
        // A bin belongs to the band that holds its centre. With bins 100 wide from 1000, a band
        // from 1360 to 1440 lies between the centres 1350 and 1450 and is refused, as its plane
        // would stay empty.
        for (int i = 0; i < model.res() && !holds; ++i) {
            const double c = BinCentre(model, i);
            holds = c >= e[b] && c < e[b + 1];
        }
        if (!holds) {
            char buf[160];
            snprintf(buf, sizeof buf, "image band %g-%g A holds the centre of no spectral bin",
                     e[b], e[b + 1]);
            return buf;
        }
    }
    return "";
}

// Plane 0 takes all wavelengths and each band adds one, so the number of planes equals the number
// of edges: 1000, 1500 and 2000 give two bands and three planes. BinPlane starts at -1, the mark
// of a bin in no band. Half and InvPixel are computed from Fov, which must therefore be
// initialised before them.
ImageLayout::ImageLayout(const Model& model, const PeelOff& peel, const ImageOptions& options)
    : ThePeel(peel),
      N(options.pixels),
      NumPlanes(options.bandEdges.empty() ? 1 : static_cast<int>(options.bandEdges.size())),
      NumCells(model.ScreenNumTheta() * model.ScreenNumPhi()),
      Fov(FieldOfView(model, options)),
      Half(Fov / 2),
      InvPixel(N / Fov),
      BinPlane(model.res(), -1)
{
    for (int j = 0; j < peel.NumDirections(); ++j) {
        const PeelDirection& d = peel.Direction(j);
        SkyAxes a;
        // Row 1 is -e_phi, row 2 e_theta. A mirrored direction shows the
        // event mirrored through the plane from the upper direction: the
        // mirror turns the upper frame's row 1 into this one's and its row
        // 2 into minus this one's, so north is +row 2 here.
        const double north = d.Mirror ? 1 : -1;
        for (int c = 0; c < 3; ++c) {
            a.East[c] = d.Row1[c];
            a.North[c] = north * d.Row2[c];
        }
        // Cells are numbered azimuth first within each polar band: with 8 azimuth cells, polar bin
        // 2 and azimuth bin 3 give cell 19. Directions with the same two bins share one image.
        a.Cell = d.ThetaBin * model.ScreenNumPhi() + d.PhiBin;
        Axes.push_back(a);
    }
    // The full range goes in first, so that entry b + 1 belongs to band b, the same numbering as
    // in BinPlane.
    Edges.emplace_back(model.LambdaMin(), model.LambdaMax());
    const std::vector<double>& e = options.bandEdges;
    const double width = model.LambdaRange() / model.res();
    for (size_t b = 0; b + 1 < e.size(); ++b) {
        int first = -1, last = -1;
        for (int i = 0; i < model.res(); ++i) {
            const double c = BinCentre(model, i);
            if (c >= e[b] && c < e[b + 1]) {
                // Bands are half-open and ascending, so a centre on a shared edge falls into the
                // upper band and no bin gets two planes.
                BinPlane[i] = static_cast<int>(b) + 1;
                if (first < 0) first = i;
                last = i;
            }
        }
        // The recorded edges are the outer edges of the bins taken, not the ones asked for. With
        // bins 100 wide from 1000, a band from 1320 to 1580 takes the centres 1350, 1450 and 1550
        // and is recorded as 1300 to 1600.
        Edges.emplace_back(model.LambdaMin() + first * width,
                           model.LambdaMin() + (last + 1) * width);
    }
}

// ---------------------------------------------------------------- tally

ImageTally::ImageTally(const ImageLayout& layout, double* block) : TheLayout(layout)
{
    // A caller's block must hold Size() + OutsideSize() values, pixels first. It is used as it
    // comes; only the tally's own storage is zeroed here.
    if (!block) {
        Own.assign(layout.Size() + layout.OutsideSize(), 0.0);
        block = Own.data();
    }
    PixelSums = block;
    OutsideSums = block + layout.Size();
    // One flag stands for the four Stokes sums of a pixel in one plane and cell. Room for all of
    // them is reserved now, so that listing a pixel in Add does not reallocate.
    PixelTouched.assign(layout.Size() / 4, 0);
    TouchedPixels.reserve(layout.Size() / 4);
}

void ImageTally::Clear()
{
    // The list of touched pixels lets a chunk that reached few of them be cleared cheaply. With
    // AllPixels set the list is not relied on, and the whole array is zeroed.
    if (AllPixels) {
        std::fill(PixelSums, PixelSums + TheLayout.Size(), 0.0);
        std::fill(PixelTouched.begin(), PixelTouched.end(), 0);
    } else {
        for (int i : TouchedPixels) {
            // A listed index counts groups of four sums: 10 stands for the values 40 to 43.
            for (int q = 0; q < 4; ++q) PixelSums[4 * static_cast<size_t>(i) + q] = 0;
            PixelTouched[i] = 0;
        }
    }
    TouchedPixels.clear();
    AllPixels = false;
    std::fill(OutsideSums, OutsideSums + TheLayout.OutsideSize(), 0.0);
}

// All n contributions stem from one event at position p, which is projected anew for each
// direction.
void ImageTally::Add(const double* p, const PeelContribution* contributions, int n)
{
    const ImageLayout& L = TheLayout;
    for (int i = 0; i < n; ++i) {
        const PeelContribution& c = contributions[i];
        const int cell = L.CellOf(c.Direction), pixel = L.PixelOf(c.Direction, p);
        const int band = L.BandPlane(c.Bin);
        // Each contribution is added to the plane of all wavelengths and, if its bin lies in a
        // band, to that band's plane as well. The planes overlap and must not be summed together.
        for (int plane : {0, band}) {
            if (plane < 0) continue;
            double* s;
            // A negative pixel means the event lies outside the field; its light is kept per cell
            // and plane instead of being dropped.
            if (pixel < 0) {
                s = &OutsideSums[L.OutsideOffset(cell, plane)];
            } else {
                const size_t at = L.Offset(cell, plane, pixel);
                // The flag keeps a pixel from being listed twice, which would make ImageSet::Add
                // merge its sums twice.
                if (!PixelTouched[at / 4]) {
                    PixelTouched[at / 4] = 1;
                    TouchedPixels.push_back(static_cast<int>(at / 4));
                }
                s = &PixelSums[at];
            }
            for (int q = 0; q < 4; ++q) s[q] += c.S[q];
        }
    }
}

// The unnamed flag has no influence here: the event's position and the contributions alone decide
// what is added.
void ImageTally::Peeled(const Photon& event, bool, const PeelContribution* c, int n)
{
    double p[3];
    event.GetPosition(p);
    Add(p, c, n);
}

// ---------------------------------------------------------------- run

ImageSet::ImageSet(const ImageLayout& layout, uint64_t seed)
    : TheLayout(layout),
      Seed(seed),
      Sums(layout.Size(), 0.0),
      Squares(layout.Size(), 0.0),
      Outside(layout.OutsideSize(), 0.0)
{
}

// Must be called once per chunk, with the packets that chunk ran. Each squared sum is divided by
// its own packet count, so chunks of different length can be combined: a sum of 6 from 3 packets
// adds 6 to Sums and 36 / 3 = 12 to Squares.
void ImageSet::Add(const ImageTally& chunk, int64_t packets)
{
    if (packets <= 0) return;  // an empty batch is none
    const double w = 1.0 / static_cast<double>(packets);
    const double* s = chunk.Sums();
    // Zeros change no sum: the pixels the chunk never added to are left out,
    // whether it knows them or not.
    auto merge = [&](size_t i) {
        const double x = s[i];
        if (x == 0) return;
        Sums[i] += x;
        Squares[i] += x * x * w;
    };
    // A tally that does not vouch for its list is scanned whole; both ways give the same sums.
    if (chunk.AllTouched()) {
        for (size_t i = 0; i < Sums.size(); ++i) merge(i);
    } else {
        for (int pixel : chunk.Touched())
            for (int q = 0; q < 4; ++q) merge(4 * static_cast<size_t>(pixel) + q);
    }
    // No squares are kept for light outside the field, so it has no error estimate.
    const double* o = chunk.Outside();
    for (size_t i = 0; i < Outside.size(); ++i) Outside[i] += o[i];
    ++NumBatches;
    NumPackets += packets;
}

// The covariance of a sum with itself is its variance, so the root is the standard error of the
// raw sum; Fits scales it like the sum. A variance that rounding leaves slightly negative also
// gives 0.
double ImageSet::Error(size_t i) const
{
    const double v = BatchCovariance(Sums[i], Sums[i], Squares[i], NumPackets, NumBatches);
    return v > 0 ? sqrt(v) : 0;  // also below two chunks (NaN)
}

// ---------------------------------------------------------------- FITS

namespace {

// The axes shared by the images and their errors: offsets on the sky in pc
// (east to the left, as on the sky), the Stokes codes, the planes and the
// directions.
void WriteAxes(fitsfile* f, const ImageLayout& L, int& status)
{
    // FITS counts pixels from 1 with whole numbers at their centres, so the origin falls at 2.5
    // for 4 pixels, between two columns, and at 3 for 5 pixels, on the middle one.
    const double d = L.PixelSize(), centre = 0.5 * (L.Pixels() + 1);
    Key(f, "CTYPE1", std::string("EAST"), "offset on the sky towards east", status);
    Key(f, "CUNIT1", std::string("pc"), "", status);
    Key(f, "CRPIX1", centre, "the origin's column", status);
    Key(f, "CRVAL1", 0.0, "", status);
    Key(f, "CDELT1", -d, "east to the left, as on the sky", status);
    Key(f, "CTYPE2", std::string("NORTH"), "offset towards the projected +z axis", status);
    Key(f, "CUNIT2", std::string("pc"), "", status);
    Key(f, "CRPIX2", centre, "the origin's row", status);
    Key(f, "CRVAL2", 0.0, "", status);
    Key(f, "CDELT2", d, "", status);
    Key(f, "CTYPE3", std::string("STOKES"), "1 to 4: I, Q, U, V", status);
    Key(f, "CRPIX3", 1.0, "", status);
    Key(f, "CRVAL3", 1.0, "", status);
    Key(f, "CDELT3", 1.0, "", status);
    Key(f, "CTYPE4", std::string("BAND"), "plane n: BLOn to BHIn Angstrom, 1: all", status);
    Key(f, "CRPIX4", 1.0, "", status);
    Key(f, "CRVAL4", 1.0, "", status);
    Key(f, "CDELT4", 1.0, "", status);
    Key(f, "CTYPE5", std::string("DIRECTN"), "detector cell n: INCLn, AZIMn", status);
    Key(f, "CRPIX5", 1.0, "", status);
    Key(f, "CRVAL5", 1.0, "", status);
    Key(f, "CDELT5", 1.0, "", status);
}

}  // namespace

// Builds the whole file in memory: the images in the primary unit, their errors in a second one of
// the same shape, then the table of light outside the field.
std::string ImageSet::Fits(const Model& model, int64_t sampled, std::string& error) const
{
    const ImageLayout& L = TheLayout;
    const PeelOff& peel = L.Peel();
    const int n = L.Pixels(), planes = L.Planes(), cells = L.Cells();
    MemoryFits file;
    fitsfile* f = file.File();
    int& status = file.Status();

    // Per emitted packet and steradian towards the cell: the peel-off sums
    // carry the solid angle of their direction, twice over with plane
    // symmetry (the mirror direction adds its own).
    const double cellSr = peel.CellSolidAngle() * (model.GetPlaneSymmetry() ? 2 : 1);
    // A run without packets gets the factor 0 and so images of zeros rather than a division by
    // zero. For 1,000,000 packets and 0.5 sr the factor is 2e-6. The divisor is the caller's
    // count, while Error uses the packets counted in Add.
    const double scale = sampled > 0 ? 1 / (static_cast<double>(sampled) * cellSr) : 0;
    long axes[5] = {n, n, 4, planes, cells};
    const size_t count = L.Size();
    // Both passes share this buffer; each one overwrites every element.
    std::vector<double> data(count);
    for (int hdu = 0; hdu < 2 && !status; ++hdu) {
        fits_create_img(f, DOUBLE_IMG, 5, axes, &status);
        WriteAxes(f, L, status);
        Key(f, "BUNIT", std::string("sr-1"), "per emitted packet, per pixel, band summed", status);
        if (hdu == 1) {
            Key(f, "EXTNAME", std::string("ERRORS"), "standard errors by batch means", status);
            Key(f, "NBATCHES", static_cast<long long>(NumBatches), "chunks the errors rest on",
                status);
        } else {
            Key(f, "POLCCONV", std::string("IAU"), "Q, U, V convention", status);
            fits_write_comment(f,
                               "Q > 0 along north-south; position angle 0.5 atan2(U, Q) from "
                               "north through east; V > 0 when the electric vector turns from "
                               "north through east.",
                               &status);
            Key(f, "ORIGIN", std::string("Velmor"), "", status);
            Key(f, "VERSION", std::string(ImageVersion), "program version", status);
            Key(f, "SEED", static_cast<long long>(Seed), "random seed of the run", status);
            Key(f, "NPACKETS", static_cast<long long>(sampled), "emitted packets summed", status);
            Key(f, "CELLSR", cellSr, "sr: the sums are divided by NPACKETS * CELLSR", status);
            Key(f, "FOV", L.FieldOfView(), "pc: field of view across", status);
            Key(f, "NBATCHES", static_cast<long long>(NumBatches), "chunks the errors rest on",
                status);
            // The date is that of writing, so files saved from the same sums can differ here.
            fits_write_date(f, &status);
            for (int p = 0; p < planes; ++p) {
                // Plane numbers start at 1 to match the BAND axis. They end at 33 for the most
                // bands Check allows, which keeps the names within the eight characters of a FITS
                // keyword.
                char lo[16], hi[16];
                snprintf(lo, sizeof lo, "BLO%d", p + 1);
                snprintf(hi, sizeof hi, "BHI%d", p + 1);
                Key(f, lo, L.PlaneLow(p), "Angstrom: plane's lower edge", status);
                Key(f, hi, L.PlaneHigh(p), "Angstrom: plane's upper edge", status);
            }
            const double degrees = RadianInDegrees;
            for (int j = 0; j < peel.NumDirections(); ++j) {
                const PeelDirection& d = peel.Direction(j);
                // Recorded in the image of its cell's own upper direction.
                if (d.Mirror || d.Azimuth > 0) continue;
                char incl[16], azim[16];
                // Counted from 1, like the pixels of the DIRECTN axis these keywords describe.
                const int cell = L.CellOf(j) + 1;
                snprintf(incl, sizeof incl, "INCL%d", cell);
                snprintf(azim, sizeof azim, "AZIM%d", cell);
                Key(f, incl, d.Theta * degrees, "deg: polar angle from +z", status);
                Key(f, azim, d.Phi * degrees, "deg: azimuth from +x towards +y", status);
            }
        }
        // From the tally's layout (Stokes innermost) to the file's (columns
        // fastest, then rows, Stokes, planes and cells).
        const size_t pixels = static_cast<size_t>(n) * n;
        // The target index nests cell, plane, Stokes and pixel. In a 2 by 2 image, U (q = 2) of
        // pixel 3 in the first cell and plane goes to (0 * 4 + 2) * 4 + 3 = 11.
        for (int c = 0; c < cells; ++c)
            for (int p = 0; p < planes; ++p)
                for (size_t px = 0; px < pixels; ++px) {
                    const size_t from = L.Offset(c, p, static_cast<int>(px));
                    for (int q = 0; q < 4; ++q) {
                        const double v = hdu == 0 ? Sums[from + q] : Error(from + q);
                        // The sign turns the values to the convention named in POLCCONV; errors
                        // are magnitudes and keep theirs.
                        const double sign = hdu == 0 ? IauSign(q) : 1;
                        data[((static_cast<size_t>(c) * planes + p) * 4 + q) * pixels + px] =
                            sign * v * scale;
                    }
                }
        fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(count), data.data(), &status);
    }
    // The light of events outside the field, per cell and plane.
    WriteStokesTable(
        f, "OUTSIDE", cells, planes, "sr-1",
        [&](int c, int p, int q) {
            // Sign and factor are those of the images, so the table can be compared with the pixel
            // sums directly.
            return IauSign(q) * Outside[L.OutsideOffset(c, p) + q] * scale;
        },
        status);
    return file.Bytes(error);
}

std::string ImageSet::FileName(const Model& model)
{
    return std::string(model.OutputFileName()) + "_images.fits";
}

bool ImageSet::Save(const std::string& path, const Model& model, int64_t sampled) const
{
    return SaveFits(path, "image file",
                    [&](std::string& error) { return Fits(model, sampled, error); });
}
