// Clouds that share a volume. The transport puts a packet in one cloud at a
// time (the first of the input that holds it), so where two clouds overlap
// it follows only one of them: the input is warned about.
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
std::vector<std::pair<int, int>> OverlappingClouds(const std::vector<scatterer>& clouds,
                                                   size_t most, size_t& total);

#endif
