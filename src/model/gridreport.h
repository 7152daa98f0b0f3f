// What the input confirmation, --check and the run log say about the
// density grids of a model.
#ifndef VELMOR_GRIDREPORT_H
#define VELMOR_GRIDREPORT_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "model/model.h"

struct GridReport {
    std::string Cells;       // "64 x 64 x 64 (x, y, z)" or "128 x 256 (R, z)"
    double Box[6];           // pc: x, y, z ranges (R from -RMAX to RMAX)
    double Bytes;            // held in memory
    double MeanDensity[2];   // mass-weighted, cm^-3, of the primary image and of DENSITY2
    double AxisDepth[2][3];  // through the whole grid along the x, y, z axes [LambdaMin, LambdaMax]
    double EquatorDepth[2];  // from the origin outwards in z = 0, mean over azimuth
};
std::vector<GridReport> ReportGrids(const Model& model, const std::function<DustAt(double)>& dust);
// As sentences of the input confirmation.
void PrintGrids(const Model& model, const std::vector<GridReport>& reports, std::ostream& out);
// As "Key = value" lines of --check and the run log.
void ListGrids(const std::vector<GridReport>& reports, std::ostream& out);

#endif
