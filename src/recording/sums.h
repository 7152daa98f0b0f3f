// The sums of a run, in one record: the detector grid, with the peel-off
// sets and the images the monitor keeps, the grid's batch moments and, when
// asked for, the sums by batch group.
// Whatever saves, checkpoints, restores or merges a run takes this record.
#ifndef VELMOR_SUMS_H
#define VELMOR_SUMS_H

#include <memory>

#include "recording/batches.h"
#include "recording/moments.h"
#include "recording/observe.h"

class Model;

struct RunSums {
    // All 0, for the model's grid and the moments of its used cells.
    explicit RunSums(const Model& model);

    Monitor monitor;
    BatchMoments moments;
    // With --batches: the sums of every set by batch group.
    std::unique_ptr<BatchGroups> batches;
};

#endif
