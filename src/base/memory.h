// Sizes of memory: the machine's and that of the sums a run allocates.
#ifndef VELMOR_MEMORY_H
#define VELMOR_MEMORY_H

// The bytes of a detector grid (or of one chunk's tally) of `thetaBins` x
// `phiBins` directions of `res` wavelength bins: four doubles per bin.
double GridBytes(double thetaBins, double phiBins, double res);

// The machine's physical memory in bytes; 0 when it cannot be told.
double PhysicalMemory();

#endif
