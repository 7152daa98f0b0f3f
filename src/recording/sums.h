// The sums of a run, in one record: the detector grid, with the peel-off
// sets and the images the monitor keeps, and the grid's batch moments.
// Whatever saves, checkpoints, restores or merges a run takes this record.
#ifndef VELMOR_SUMS_H
#define VELMOR_SUMS_H

#include "recording/moments.h"
#include "recording/observe.h"

class Model;

struct RunSums {
    // All 0, for the model's grid and the moments of its used cells.
    explicit RunSums(const Model& model);

    Monitor monitor;
    BatchMoments moments;
};

#endif
