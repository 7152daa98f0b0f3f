// The smooth phase of a torus of clumps: the density of the clumps' law
// (their centres' distribution) held as cell means on an axisymmetric
// (R, z) grid, so that it joins the transport as any grid does.
#ifndef VELMOR_LAWGRID_H
#define VELMOR_LAWGRID_H

#include <vector>

#include "geometry/clumps.h"
#include "geometry/grid.h"

// The cell edges of the law's grid: R uniform within Inner (where only the
// shell's polar caps lie) and in ratios of 1 + Fineness beyond it; z
// symmetric about the plane (0 an edge), steps of Fineness times the
// latitude scale at Inner close to it, growing as Fineness |z| farther out,
// up to the law's top (Outer, or Outer sin(Angle) for an edged law).
// Fineness 0.02 puts the equatorial depth within some 1e-3 of the law's.
void LawGridEdges(const ClumpLaw& law, double fineness, std::vector<double>& rEdges,
                  std::vector<double>& zEdges);

// The grid of the law's density: each cell the mean of Density over it
// (its RingIntegral over its volume), divided by the law's Integral, so
// that the grid's Mass is 1 within the quadrature's error. Computed on all
// cores.
DensityGrid LawGrid(const ClumpLaw& law, double fineness);

// The fineness that the model's smooth phases are built with.
constexpr double LawGridFineness = 0.02;

#endif
