/*
 * Gathers a run's raw Stokes sums into a fixed number of batch groups and stores them as a FITS
 * file. Each chunk's tally is added to the group its index selects, along with its packet and
 * chunk counts. The sums lie in one flat array, set by set and group by group, and adding,
 * restoring and saving all rely on that order. A checkpoint takes the raw sums and counts out and
 * puts them back into an object built with the same sizes.
 */
#include "recording/batches.h"

#include "base/fitsfile.h"
#include "model/model.h"
#include "recording/peeloff.h"
#include "recording/tally.h"

namespace {

// Indexed by set number, so the order must match the sources listed in Add; a run with one set
// uses the first name alone.
const char* const SetNames[3] = {"BINNED", "PEEL", "DIRECT"};

}  // namespace

// Sums is sized through Block(), which reads Cells and Res, so both must stay declared before Sums
// in the class.
BatchGroups::BatchGroups(const Model& model, int groups, int sets, uint64_t seed, int64_t chunk)
    : NumGroups(groups),
      NumSets(sets),
      Cells(model.ScreenNumTheta() * model.ScreenNumPhi()),
      Res(model.res()),
      Seed(seed),
      Chunk(chunk),
      Sums(static_cast<size_t>(sets) * groups * Block()),
      Photons(groups),
      Chunks(groups)
{
}

double BatchGroups::Bytes(const Model& model, int groups, int sets)
{
    // The product is formed in double so that large grids cannot overflow an int. For 3 sets, 10
    // groups, 100 cells and 1000 bins it gives 3 * 10 * 100 * 4 * 1000 * 8 = 96,000,000 bytes.
    const double cells = static_cast<double>(model.ScreenNumTheta()) * model.ScreenNumPhi();
    return static_cast<double>(sets) * groups * cells * 4 * model.res() * sizeof(double);
}

void BatchGroups::Add(int64_t chunk, const Tally& tally, int64_t photons)
{
    // With 8 groups, chunk 19 goes to group 3. The chunk index must not be negative, or the
    // remainder would be no valid index.
    const int g = static_cast<int>(chunk % NumGroups);
    const size_t n = Block();
    // A null entry marks a set this tally has no sums for; the loop below skips it.
    const double* from[3] = {tally.Data(), nullptr, nullptr};
    if (NumSets == 3 && tally.Peel()) {
        from[1] = tally.Peel()->Total();
        from[2] = tally.Peel()->Direct();
    }
    for (int s = 0; s < NumSets; ++s) {
        if (!from[s]) continue;
        // Set 1, group 2 of 8 groups starts at block 1 * 8 + 2 = 10.
        double* into = Sums.data() + (static_cast<size_t>(s) * NumGroups + g) * n;
        for (size_t i = 0; i < n; ++i) into[i] += from[s][i];
    }
    Photons[g] += photons;
    ++Chunks[g];
}

std::vector<double> BatchGroups::RawCounts() const
{
    std::vector<double> counts;
    for (int g = 0; g < NumGroups; ++g) {
        counts.push_back(static_cast<double>(Photons[g]));
        counts.push_back(static_cast<double>(Chunks[g]));
    }
    return counts;
}

bool BatchGroups::Restore(const std::vector<double>& sums, const std::vector<double>& counts)
{
    // Both sizes are tested before anything is assigned, so a refusal leaves the object unchanged.
    if (sums.size() != Sums.size() || counts.size() != 2 * static_cast<size_t>(NumGroups))
        return false;
    Sums = sums;
    for (int g = 0; g < NumGroups; ++g) {
        // The counts come in pairs, packets then chunks, in the order RawCounts writes them.
        Photons[g] = static_cast<int64_t>(counts[2 * g]);
        Chunks[g] = static_cast<int64_t>(counts[2 * g + 1]);
    }
    return true;
}

std::string BatchGroups::FileName(const Model& model)
{
    return std::string(model.OutputFileName()) + "_batches.fits";
}

bool BatchGroups::Save(const std::string& path, int64_t sampled) const
{
    MemoryFits file;
    fitsfile* f = file.File();
    // CFITSIO routines return at once when status is already set, so the calls below need no test
    // after each one.
    int& status = file.Status();
    fits_create_img(f, DOUBLE_IMG, 0, nullptr, &status);
    Key(f, "ORIGIN", std::string("Velmor"), "", status);
    Key(f, "SEED", static_cast<long long>(Seed), "random seed of the run", status);
    Key(f, "CHUNK", static_cast<long long>(Chunk), "photons per chunk", status);
    Key(f, "NBATCH", static_cast<long long>(NumGroups),
        "batch groups: chunk k in group k mod NBATCH", status);
    Key(f, "NSAMPLED", static_cast<long long>(sampled), "photons in the sums", status);
    // No date: the file is a function of the run alone, the same for every
    // thread and rank count and after a resume.
    fits_write_comment(f,
                       "Per group the raw sums of its chunks, as the result files hold the "
                       "totals: axes wavelength bin, Stokes (I, Q, U, V), detector cell (the "
                       "result files' order), group.",
                       &status);
    // FITS lets the first axis vary fastest, so listing the bins first matches the order of Sums
    // and each set is written without rearranging.
    long axes[4] = {Res, 4, Cells, NumGroups};
    const size_t count = static_cast<size_t>(NumGroups) * Block();
    for (int s = 0; s < NumSets && !status; ++s) {
        fits_create_img(f, DOUBLE_IMG, 4, axes, &status);
        Key(f, "EXTNAME", std::string(SetNames[s]), "", status);
        Key(f, "BUNIT", std::string("packet weight"), "raw sums, not normalised", status);
        double* data = const_cast<double*>(Sums.data()) + static_cast<size_t>(s) * count;
        fits_write_img(f, TDOUBLE, 1, static_cast<LONGLONG>(count), data, &status);
    }
    if (!status) {
        char* names[] = {const_cast<char*>("NPHOTONS"), const_cast<char*>("NCHUNKS")};
        char* forms[] = {const_cast<char*>("K"), const_cast<char*>("K")};
        char* units[] = {const_cast<char*>(""), const_cast<char*>("")};
        fits_create_tbl(f, BINARY_TBL, NumGroups, 2, names, forms, units, "BATCHES", &status);
        // Copied because int64_t and CFITSIO's LONGLONG may be different types of the same width,
        // and the column writer takes a pointer to the latter.
        std::vector<LONGLONG> photons(Photons.begin(), Photons.end());
        std::vector<LONGLONG> chunks(Chunks.begin(), Chunks.end());
        fits_write_col(f, TLONGLONG, 1, 1, 1, NumGroups, photons.data(), &status);
        fits_write_col(f, TLONGLONG, 2, 1, 1, NumGroups, chunks.data(), &status);
    }
    return SaveFits(path, "batch file", [&file](std::string& error) { return file.Bytes(error); });
}
