// Clumpy media: many small spheres, placed at random inside a host shape or
// read from a file. Each clump becomes an ordinary Sphere cloud of the
// model, so the transport never knows that it belongs to a group.
#ifndef VELMOR_CLUMPS_H
#define VELMOR_CLUMPS_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "geometry/cloud.h"

// One clump: centre and radius, pc.
struct Clump {
    double Centre[3];
    double Radius;
};

constexpr int TriesPerClump = 100;

// Places `count` clumps of `radius`, centres uniform in the host's volume,
// no two overlapping, from their own stream of `seed` (the same geometry
// for every run). Gives up after a hundred tries per clump, reporting how
// `clumps` holds those placed. False when not all could be placed.
bool PlaceClumps(const scatterer& host, int64_t count, double radius, uint64_t seed,
                 std::vector<Clump>& clumps);

// A law of clump positions about the origin, as tori of clumps are drawn:
// the clumps per volume go as r^-Index between Inner and Outer, times a
// function g of the latitude beta above the equator (g(0) = 1): Gauss
// exp(-beta^2 / Angle^2), Sharp 1 within |beta| <= Angle, Disc
// exp(-Steepness |sin beta|) within |beta| <= Angle (the flared disc
// r^-p e^(-q |cos theta|) of theta from the axis). Each clump's radius is
// Radius, or Radius r / Inner when it Grows.
struct ClumpLaw {
    enum Latitudes { Gauss, Sharp, Disc } Kind;
    double Inner, Outer;  // pc
    double Index;
    double Angle;  // rad
    double Steepness;
    double Radius;  // pc
    bool Grows;

    double Latitude(double beta) const;  // g
    double RadiusAt(double r) const;
    // The clumps an equatorial ray from the origin meets on average, N0,
    // for `count` clumps in all; along a ray at latitude beta, N0 g(beta).
    double RayCount(double count) const;
    // The volume the law fills: the shell between Inner and Outer, within
    // |beta| <= Angle for Sharp and Disc.
    double Volume() const;

    // The law as a density: r^-Index g(beta) at a point within its volume,
    // 0 outside it. A smooth medium that follows the clumps' centres has
    // this shape, times its own scale.
    double Density(const double* p) const;
    // The integral of Density over all space, exact but for the Gauss
    // law's latitude integral (Simpson's rule, some 1e-12).
    double Integral() const;
    // The integral of Density over the ring R0 <= R <= R1, z0 <= z <= z1
    // about the z axis (R, z in pc), by Gauss-Legendre rules on pieces cut
    // where the law's borders cross the ring, so that the jumps of the
    // shell and of a sharp edge count exactly: some 1e-9 of the ring's
    // integral.
    double RingIntegral(double r0, double r1, double z0, double z1) const;

private:
    double LatitudeIntegral() const;  // of cos(beta) g(beta) over [-pi/2, pi/2]
};

// A clump of a law whose ring of (r, latitude) stays full for
// TriesPerClump azimuths is drawn on a new ring, which bends the law: more
// than one clump in RingShare (or ten) that must do so is jamming.
constexpr int RingShare = 100;

// Places `count` clumps drawn from the law, as PlaceClumps does (no two
// overlapping, from the stream of `seed`), each at the (r, latitude) first
// drawn for it, on a new azimuth for each try, so that the centres follow
// the law at any filling. False when the law jams: the clumps placed are
// then those kept before more than one in RingShare left its ring, or
// before count x TriesPerClump tries in all.
bool PlaceLawClumps(const ClumpLaw& law, int64_t count, uint64_t seed, std::vector<Clump>& clumps);

// Reads "x y z radius" rows (pc; '#' starts a comment, blank lines are
// skipped). The refusal's text when the file cannot be read, a row is not
// four finite numbers with a positive radius, or two clumps overlap; empty
// when read.
std::string ReadClumpFile(const std::string& path, std::vector<Clump>& clumps);
// The same from a stream; `name` is the file's name in the messages.
std::string ReadClumps(std::istream& in, const std::string& name, std::vector<Clump>& clumps);

// Two clumps of the list that overlap, as indices i < j: the earliest j that
// overlaps an earlier clump, and the earliest such i (among the first 10^6
// pairs found, for lists of many mutual overlaps); false when none do.
bool FindOverlap(const std::vector<Clump>& clumps, size_t& i, size_t& j);

// The pairs (i, j), i < j, of balls whose insides overlap (closer than the
// sum of their radii; touching is no overlap), for any mix of sizes in
// O(N log N) and on all cores: `total` counts them, `pairs` keeps the least
// `keep` of them in the order of (i, j), or with `laterFirst` of (j, i).
// With `enough` > 0 the search may stop once it has found that many.
struct BallOverlaps {
    std::vector<std::pair<size_t, size_t>> pairs;
    size_t total = 0;
};
BallOverlaps OverlappingBalls(const std::vector<Clump>& balls, size_t keep, bool laterFirst = false,
                              size_t enough = 0);
// The same for the Sphere clouds `spheres` (indices into `clouds`, by
// which the pairs count: the pair (i, j) is of spheres[i] and spheres[j]).
BallOverlaps OverlappingSpheres(const std::vector<scatterer>& clouds,
                                const std::vector<int>& spheres, size_t keep);

// The threads for n items of set-up work: the machine's cores, one per
// 4096 items at the most.
int WorkersFor(size_t n);
// Runs work(begin, end, thread) over blocks of [0, n) on `threads` threads,
// the caller's among them (thread 0 when alone).
void InParallel(size_t n, int threads, const std::function<void(size_t, size_t, int)>& work);

// A digest of the clumps' centres and radii as stored: two lists of the
// same digest are the same geometry.
uint64_t ClumpDigest(const std::vector<Clump>& clumps);

#endif
