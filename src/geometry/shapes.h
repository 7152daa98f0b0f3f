// What each shape is, in one place: the inside test, the border ahead, the
// clearance from the border, its box, name, size, longest path, volume,
// thinnest dimension, convexity and what it needs to mean something. Pure
// functions of the cloud record.
#ifndef VELMOR_SHAPES_H
#define VELMOR_SHAPES_H

#include <string>

#include "geometry/cloud.h"

// An axis-aligned box: Lo[a] <= x[a] <= Hi[a].
struct Box {
    double Lo[3], Hi[3];
};

// Inside or on the border. The transport's point-in-cloud test.
bool InsideCloud(const scatterer& cloud, const double* position);
// Lowers bound to the distance along dir from point to the nearest crossing
// of the cloud's border, where one lies nearer than bound.
void BorderAhead(const scatterer& cloud, double& bound, const double* point, const double* dir);
// A lower bound on the distance from a point inside a torus, shell or double
// cone to the cloud's surface (0 where none is known, and for spheres): a
// flight shorter than it cannot have left the cloud.
double InteriorClearance(const scatterer& cloud, const double* p);
// A box holding every point that InsideCloud can accept and every crossing
// that BorderAhead can report for the cloud, up to rounding (the search
// pads it). False when the cloud's sizes are not finite.
bool CloudBox(const scatterer& cloud, Box& box);
// A cylinder without a hole: its inner wall is its outer wall. (With 0 <
// ParA < ParC the inner wall lies inside the cloud, where flights stop and
// go on.)
bool SolidCylinder(const scatterer& cloud);
// A straight path that has left the cloud never comes back into it: a
// sphere or a solid cylinder.
bool IsConvex(const scatterer& cloud);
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
