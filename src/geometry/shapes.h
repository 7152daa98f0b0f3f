// What each shape is, in one place: the inside test, its name, size,
// longest path, volume, thinnest dimension and what it needs to mean
// something. Pure functions of the cloud record.
#ifndef VELMOR_SHAPES_H
#define VELMOR_SHAPES_H

#include <string>

#include "geometry/cloud.h"

// Inside or on the border. The transport's point-in-cloud test.
bool InsideCloud(const scatterer& cloud, const double* position);
// The name of the shape's keyword in input.par.
const char* ShapeName(const scatterer& cloud);
// The diameter of an origin-centred sphere that holds the cloud, pc.
double CloudExtent(const scatterer& cloud);
// The longest straight path inside the cloud, pc.
double LongestPath(const scatterer& cloud);
// The volume, pc^3.
double CloudVolume(const scatterer& cloud);
// Half the thinnest dimension, pc: a sphere of a larger radius fits
// inside the cloud nowhere.
double HalfThickness(const scatterer& cloud);
// What the shape needs beyond the limits of its values (empty when nothing).
std::string ShapeProblem(const scatterer& cloud);

#endif
