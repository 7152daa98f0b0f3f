// Batch means over chunks: the error of every detector sum, measured from
// the spread of the chunk tallies that make it up.
//
// Chunks draw from disjoint random streams, so their tallies are
// independent. A chunk of n packets has sums S_k with mean n mu and variance
// n sigma^2 in each cell and bin; with N = sum n_k packets in K chunks,
//   Var(S) = N sigma^2 = N / (K - 1) * (sum_k S_k^2 / n_k - S^2 / N),
// which stays unbiased when the chunks differ in size (the last one), and
// likewise for the covariance of two quantities of the same bin. The
// moments are gathered in the order the chunks are merged, so they do not
// depend on which thread or rank ran a chunk.
//
// Works on any set of tallies laid out as a Tally is: `cells` cells of four
// blocks of `res` sums, I, Q, U, V.
#ifndef VELMOR_MOMENTS_H
#define VELMOR_MOMENTS_H

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

class Model;

// The batch-means covariance of two totals a and b over `batches` chunks of
// `photons` packets in all, from m = sum_k a_k b_k / n_k (the formula above):
// the one estimator of every error of the spectra and of the images. NaN
// with fewer than two chunks.
inline double BatchCovariance(double a, double b, double m, int64_t photons, int64_t batches)
{
    if (batches < 2) return std::numeric_limits<double>::quiet_NaN();
    const double n = static_cast<double>(photons);
    return n / static_cast<double>(batches - 1) * (m - a * b / n);
}

// The products whose chunk sums are kept, in storage order.
enum MomentPair { PairII, PairQQ, PairUU, PairVV, PairIQ, PairIU, PairIV, PairQU, PairCount };

class BatchMoments {
public:
    BatchMoments(int cells, int res);

    // Merges one chunk of `photons` packets (none: nothing happens). `sums`
    // holds its tally in the layout above.
    void AddBatch(const double* sums, int64_t photons);

    int Cells() const { return NumCells; }
    int Res() const { return NumRes; }
    int64_t Batches() const { return NumBatches; }
    int64_t Photons() const { return NumPhotons; }

    // The total of quantity 0..3 (I, Q, U, V) over the merged chunks.
    double Sum(int cell, int quantity, int bin) const { return Values[Index(cell, quantity, bin)]; }
    // The number of merged chunks that put any I into this bin: below about
    // 20 the error estimates of the bin are themselves uncertain.
    int64_t BatchesWithPhotons(int cell, int bin) const
    {
        return Counts[static_cast<size_t>(cell) * NumRes + bin];
    }

    // The estimated covariance of the two sums of `pair`; NaN with fewer
    // than two chunks.
    double Covariance(int cell, int bin, MomentPair pair) const;
    // The standard error of the I sum.
    double ErrorOfI(int cell, int bin) const;
    // The standard error of the fraction Q/I, U/I or V/I (quantity 1..3) by
    // the delta method, with the covariance of numerator and I; NaN where
    // the I sum is 0.
    double ErrorOfFraction(int cell, int bin, int quantity) const;

    // The whole state, for a checkpoint: totals and moments per cell in
    // blocks of res (I, Q, U, V, then the pairs in MomentPair order), and
    // the counts of BatchesWithPhotons.
    const std::vector<double>& RawValues() const { return Values; }
    const std::vector<int64_t>& RawCounts() const { return Counts; }
    // Replaces the state; false (and nothing changed) when the sizes differ
    // from this grid's.
    bool Restore(const std::vector<double>& values, const std::vector<int64_t>& counts,
                 int64_t batches, int64_t photons);

    static constexpr int Slots = 4 + PairCount;

private:
    size_t Index(int cell, int slot, int bin) const
    {
        return (static_cast<size_t>(cell) * Slots + slot) * NumRes + bin;
    }

    int NumCells, NumRes;
    int64_t NumBatches = 0, NumPhotons = 0;
    std::vector<double> Values;
    std::vector<int64_t> Counts;
};

// The error files of one tally set beside its result files, in their layout
// (identification line, echo, separator, data block), named `prefix` plus:
//   I.err          standard error of the I sum
//   Q.err U.err V.err  standard errors of Q/I, U/I, V/I
//   IQ.cov IU.cov IV.cov QU.cov  covariances of the sums, for propagation
//   K.err          chunks that put photons into the bin
// The cells are the grid's polar x azimuth cells in the result files' order.
// False (and one message per failed file on standard error) if any could
// not be written.
bool SaveErrorFiles(const BatchMoments& moments, const std::string& prefix, long sampled,
                    const Model& model);

#endif
