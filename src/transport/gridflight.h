// Media given on grids in the flights and the peel-off: a model with a
// Grid line flies every packet through the summed opacity of its grids
// and of its clouds, stretch by stretch between the clouds' borders, each
// grid walked cell by cell within the stretch.
#ifndef VELMOR_GRIDFLIGHT_H
#define VELMOR_GRIDFLIGHT_H

#include "model/model.h"
#include "transport/media.h"

// A packet whose interaction is with a grid's medium carries a flag below
// NoCloud: grid g, its primary image (0) or DENSITY2 (1).
inline int GridFlag(int grid, int image) { return -2 - 2 * grid - image; }
inline bool IsGridFlag(int flag) { return flag <= -2; }
inline int GridOfFlag(int flag) { return (-2 - flag) / 2; }
inline int ImageOfFlag(int flag) { return (-2 - flag) % 2; }

// Whether the medium that interacts is dust: a cloud's, or a grid image's.
bool MediumIsDust(const Model& model, int flag);
// The velocity of a grid's matter at p from its velocity images (km/s);
// false where it stands still. (A grid without them flows out radially
// at its outflow speed, as a cloud does.)
bool GridCellVelocity(const GridCloud& g, const double* p, double* u);

// The opacity coefficients of grid g at these cross-sections (k of the walks).
void GridOpacities(const Model& model, int g, const MediaCross& cross, double* k);
// The optical depth of every grid from p along dir out of them all.
double GridsDepth(const Model& model, const MediaCross& cross, const double* p, const double* dir);
// How far along dir from p a grid still lies (0 when none does).
double GridsReach(const Model& model, const double* p, const double* dir);

// A flight from p along dir through every cloud and grid, until the
// optical depth tau is used up (true: `end` is the interaction point and
// `flag` the medium that interacts, drawn by its share of the opacity
// there) or the path has left them all (false: `end` is beyond them).
// `flown` receives the path's length. Allocates nothing.
bool FlyThroughMedia(const Model& model, const MediaCross& cross, const double* p,
                     const double* dir, double tau, double* end, double& flown, int& flag);
// Whether a cloud holds p or one lies ahead along dir, or a grid does.
bool MediaAhead(const Model& model, const double* p, const double* dir);

#endif
