/*
 * Gathers, for each cell and bin, the totals of the chunk sums and of their products, and turns
 * them into standard errors and covariances when asked. AddBatch accumulates and Restore replaces
 * the state whole. Covariance hands the stored numbers to BatchCovariance, the two error methods
 * build on Covariance, and SaveErrorFiles writes what they return. Nothing is normalised in
 * storage, so queries may come between merges, but errors stay NaN until two chunks are in.
 */
#include "recording/moments.h"

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>

#include "base/savefile.h"
#include "model/model.h"
#include "recording/resultfile.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// The two quantities (0..3 for I, Q, U, V) of each pair.
const int PairA[PairCount] = {0, 1, 2, 3, 0, 0, 0, 1};
// Both tables are indexed by MomentPair and must keep its order: PairQU is 7 and picks 1 and 2, so
// Q times U.
const int PairB[PairCount] = {0, 1, 2, 3, 1, 2, 3, 2};

}  // namespace

// A cell takes 12 blocks of res values, four totals and then eight products. With res 100, PairII
// of cell 1, bin 5 lies at (1 * 12 + 4) * 100 + 5 = 1605.
BatchMoments::BatchMoments(int cells, int res)
    : NumCells(cells),
      NumRes(res),
      Values(static_cast<size_t>(cells) * Slots * res, 0.0),
      Counts(static_cast<size_t>(cells) * res, 0)
{
}

void BatchMoments::AddBatch(const double* sums, int64_t photons)
{
    // A chunk without packets would divide by zero below and count as a batch.
    if (photons <= 0) return;
    const double w = 1.0 / static_cast<double>(photons);
    const int res = NumRes;
    for (int c = 0; c < NumCells; ++c) {
        // The input advances 4 blocks per cell, the store 12, so each needs its own offset.
        const double* s = sums + static_cast<size_t>(c) * 4 * res;
        double* m = Values.data() + Index(c, 0, 0);
        int64_t* k = Counts.data() + static_cast<size_t>(c) * res;
        for (int b = 0; b < res; ++b) {
            const double x[4] = {s[b], s[res + b], s[2 * res + b], s[3 * res + b]};
            // Most bins of most chunks are empty; adding zeros would change nothing.
            if (x[0] == 0 && x[1] == 0 && x[2] == 0 && x[3] == 0) continue;
            for (int q = 0; q < 4; ++q) m[q * res + b] += x[q];
            for (int p = 0; p < PairCount; ++p)
                m[(4 + p) * res + b] += x[PairA[p]] * x[PairB[p]] * w;
            // Counts chunks, not packets: however many packets hit the bin, one chunk adds 1.
            if (x[0] != 0) ++k[b];
        }
    }
    // Counted even if every bin was empty, since a zero sum is a valid sample of the spread.
    ++NumBatches;
    NumPhotons += photons;
}

double BatchMoments::Covariance(int cell, int bin, MomentPair pair) const
{
    return BatchCovariance(Sum(cell, PairA[pair], bin), Sum(cell, PairB[pair], bin),
                           Values[Index(cell, 4 + pair, bin)], NumPhotons, NumBatches);
}

double BatchMoments::ErrorOfI(int cell, int bin) const
{
    const double v = Covariance(cell, bin, PairII);
    return v > 0 ? sqrt(v) : v;  // rounding may leave a tiny negative for a zero spread
}

double BatchMoments::ErrorOfFraction(int cell, int bin, int quantity) const
{
    static const MomentPair own[4] = {PairII, PairQQ, PairUU, PairVV};
    static const MomentPair withI[4] = {PairII, PairIQ, PairIU, PairIV};
    const double i = Sum(cell, 0, bin);
    // NaN must be returned here: the test v > 0 at the end is false for NaN and would turn an
    // unknown error into 0.
    if (NumBatches < 2 || i == 0) return NaN;
    const double r = Sum(cell, quantity, bin) / i;
    // With I = 10, Q = 5 and (co)variances QQ 2, IQ 1, II 4, r is 0.5 and v = (2 - 1 + 1) / 100 =
    // 0.02, an error of about 0.14.
    const double v =
        (Covariance(cell, bin, own[quantity]) - 2 * r * Covariance(cell, bin, withI[quantity])
         + r * r * Covariance(cell, bin, PairII))
        / (i * i);
    return v > 0 ? sqrt(v) : 0.0;
}

bool BatchMoments::Restore(const std::vector<double>& values, const std::vector<int64_t>& counts,
                           int64_t batches, int64_t photons)
{
    // Both sizes are compared before the first assignment, so a refusal leaves the state whole.
    if (values.size() != Values.size() || counts.size() != Counts.size()) return false;
    Values = values;
    Counts = counts;
    NumBatches = batches;
    NumPhotons = photons;
    return true;
}

bool SaveErrorFiles(const BatchMoments& moments, const std::string& prefix, long sampled,
                    const Model& model)
{
    struct Kind {
        const char* suffix;
        const char* extension;
        std::function<double(int, int)> value;
    };
    const BatchMoments& m = moments;
    // The inner function copies q, because the parameter is gone by the time a file is written.
    auto fraction = [&m](int q) {
        return [&m, q](int c, int b) { return m.ErrorOfFraction(c, b, q); };
    };
    auto covariance = [&m](MomentPair p) {
        return [&m, p](int c, int b) { return m.Covariance(c, b, p); };
    };
    // The writers below refer to these entries by reference, so the array must live until
    // SaveResultFiles has run them.
    const Kind kinds[] = {
        {"I", ".err", [&m](int c, int b) { return m.ErrorOfI(c, b); }},
        {"Q", ".err", fraction(1)},
        {"U", ".err", fraction(2)},
        {"V", ".err", fraction(3)},
        {"IQ", ".cov", covariance(PairIQ)},
        {"IU", ".cov", covariance(PairIU)},
        {"IV", ".cov", covariance(PairIV)},
        {"QU", ".cov", covariance(PairQU)},
        {"K", ".err", nullptr},  // counts, written as integers
    };
    const int phiBins = model.ScreenNumPhi();
    std::vector<ResultFile> files;
    for (const Kind& kind : kinds)
        files.push_back({prefix + kind.suffix, kind.extension,
                         [&m, &kind, phiBins](std::ostream& out, int t, int p) {
                             const int cell = t * phiBins + p;
                             for (int b = 0; b < m.Res(); ++b) {
                                 // An empty std::function tests false, which marks the K file.
                                 if (!kind.value) {
                                     out << m.BatchesWithPhotons(cell, b) << ' ';
                                     continue;
                                 }
                                 const double v = kind.value(cell, b);
                                 // One spelling for "not known", whatever the sign bit.
                                 if (std::isnan(v))
                                     out << "nan ";
                                 else
                                     out << v << ' ';
                             }
                         }});
    return SaveResultFiles(files, "error file", sampled, model);
}
