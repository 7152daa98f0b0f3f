// Dust constants and the dielectric-function tables of the three grain species.
#ifndef VELMOR_DUSTCONST_H
#define VELMOR_DUSTCONST_H

constexpr int NANG = 91;        // Mie angles from 0 to 90 degrees; 2 NANG - 1 = 181 over 0..180
constexpr int DMax = 3000;      // downward-recurrence capacity; series index capped at DMax - 1
constexpr int DataMax = 71;     // rows per refractive-index table
constexpr int SubNum = 3;       // dust species
constexpr int ThetaAcc = 1800;  // entries of the angle-sampling table
constexpr double SizeParam = 62831.853071796;  // 2 pi 10^4: micrometres over Angstrom
constexpr double DustLambdaMin = 1000;         // wavelength range of the dust tables, Angstrom
constexpr double DustLambdaMax = 10000;

// Rows of (wavelength in Angstrom, value), wavelengths strictly ascending over
// the used rows; the unused trailing rows are (0, 0) and must never be read.
extern const double GraphParRe[DataMax][2];
extern const double GraphParIm[DataMax][2];
extern const double GraphOrtRe[DataMax][2];
extern const double GraphOrtIm[DataMax][2];
extern const double SilicateRe[DataMax][2];
extern const double SilicateIm[DataMax][2];

// Used rows of each table: the e1 and e2 tables of graphite lie on grids of
// their own; silicate uses one row count for both.
constexpr int GraphReRows = 71;
constexpr int GraphImRows = 56;
constexpr int SilicateRows = 29;

#endif
