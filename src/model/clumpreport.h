// What the input confirmation, --check and the run log say about the
// groups of clumps of a model.
#ifndef VELMOR_CLUMPREPORT_H
#define VELMOR_CLUMPREPORT_H

#include <ostream>
#include <vector>

#include "model/model.h"

// What the input confirmation and --check say about a group of clumps.
struct ClumpReport {
    int Line;                  // of input.par
    int Count;                 // clumps
    double FillingFactor;      // of the host's or the law's volume; -1 for a clump file
    double RayCount;           // ClumpTorus: clumps along an equatorial ray (N0); else -1
    double CentreDepth[2][2];  // through a clump's centre: [LambdaMin, LambdaMax][least, most]
    double EquatorDepth[2];    // mean along the host's equator, at LambdaMin and LambdaMax
    // Two-phase lines: the clumps' own medium over all of the line's, the
    // smooth medium within the clumps counted as smooth; -1 for one phase.
    double MassInClumps;
    double SmoothEquatorDepth[2];  // of the smooth medium along the same rays
    // A two-phase torus: the smooth phase's mass (cm^-3 pc^3), its density
    // at the inner radius on the equator (cm^-3), the equatorial depth of
    // its law itself (the grid's error is the difference from
    // SmoothEquatorDepth) and the cells of its grid; -1 and none for the
    // other lines.
    double SmoothMass = -1;
    double SmoothDensity = -1;
    double LawEquatorDepth[2] = {0, 0};
    int SmoothCells[2] = {0, 0};  // R, z
};
std::vector<ClumpReport> ReportClumps(const Model& model, const std::vector<CloudDepth>& depths);
// As sentences of the input confirmation.
void PrintClumps(const Model& model, const std::vector<ClumpReport>& reports, std::ostream& out);
// As "Key = value" lines of --check.
void ListClumps(const std::vector<ClumpReport>& reports, std::ostream& out);

#endif
