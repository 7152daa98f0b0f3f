// Clouds that share a volume. Their media add there; the transport walks
// the summed opacity only through clouds found here, so that a model whose
// clouds all keep apart flies every packet on the one-cloud path.
#ifndef VELMOR_OVERLAP_H
#define VELMOR_OVERLAP_H

#include <cstddef>
#include <utility>
#include <vector>

struct scatterer;

// Pairs (i, j), i < j, of clouds whose insides overlap, in order of i and
// then j, at most `most` of them (of the first 100000 found); `total`
// counts every pair. Exact
// for two spheres. The other shapes all turn about the z axis, so two of
// them overlap where their cross-sections in (rho, z) do, and a sphere
// overlaps one of them where the band it sweeps around the axis does; these
// are tested at 256 x 256 (two such shapes) or 48 x 48 (a sphere's band)
// points strictly inside the common extent (fewer, down to 8 x 8, when
// thousands of pairs need the test), which finds every overlap but slivers
// thinner than such a step, and never reports clouds that only touch.
// `overlapping`, when given, comes back with a 1 for every cloud of every
// pair found (not only of the pairs kept).
std::vector<std::pair<int, int>> OverlappingClouds(const std::vector<scatterer>& clouds,
                                                   size_t most, size_t& total,
                                                   std::vector<char>* overlapping = nullptr);

#endif
