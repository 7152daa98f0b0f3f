// Clumpy media: many small spheres, placed at random inside a host shape or
// read from a file. Each clump becomes an ordinary Sphere cloud of the
// model, so the transport never knows that it belongs to a group.
#ifndef VELMOR_CLUMPS_H
#define VELMOR_CLUMPS_H

#include <cstdint>
#include <ostream>
#include <string>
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

// Reads "x y z radius" rows (pc; '#' starts a comment, blank lines are
// skipped). The refusal's text when the file cannot be read, a row is not
// four finite numbers with a positive radius, or two clumps overlap; empty
// when read.
std::string ReadClumpFile(const std::string& path, std::vector<Clump>& clumps);
// The same from a stream; `name` is the file's name in the messages.
std::string ReadClumps(std::istream& in, const std::string& name, std::vector<Clump>& clumps);

// Two clumps of the list that overlap (the first pair found, as indices with
// i < j), or false when none do.
bool FindOverlap(const std::vector<Clump>& clumps, size_t& i, size_t& j);

#endif
