// Model and detector capacities. These are hard limits of the data model;
// the input reader refuses anything beyond them. The number of clouds has
// no limit but memory.
#ifndef VELMOR_MODELCONST_H
#define VELMOR_MODELCONST_H

constexpr int ResMax = 200;               // wavelength bins per detector screen
constexpr int ScreenNumPhiMax = 80;       // azimuth bins
constexpr int ScreenNumThetaMax = 40;     // polar bins
constexpr int NoCloud = -1;               // a packet's cloud index when it is in none
constexpr double PFPrecision = 1.0;       // degrees: stop width of the phase-function bisections
constexpr double LinePrecision = 1.0;     // Angstrom: stop width of the line-profile bisection
constexpr double TCS = 2.0531501692e-06;  // Thomson cross-section (cm^2) times cm per parsec

#endif
