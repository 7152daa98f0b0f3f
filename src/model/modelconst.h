// Constants of the model. The number of clouds and the size of the detector
// grid have no limit but memory.
#ifndef VELMOR_MODELCONST_H
#define VELMOR_MODELCONST_H

constexpr int NoCloud = -1;               // a packet's cloud index when it is in none
constexpr double PFPrecision = 1.0;       // degrees: stop width of the phase-function bisections
constexpr double LinePrecision = 1.0;     // Angstrom: stop width of the line-profile bisection
constexpr double TCS = 2.0531501692e-06;  // Thomson cross-section (cm^2) times cm per parsec

#endif
