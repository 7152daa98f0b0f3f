/*
 * Measures the density grids of a model, their size, mean densities and optical depths along the
 * axes and the equator, and writes the figures as sentences or as "Key = value" lines. ReportGrids
 * traces the rays and makes one report per grid, in the model's order; PrintGrids and ListGrids
 * only format them. Index 0 of a depth stands for LambdaMin and 1 for LambdaMax.
 */
#include "model/gridreport.h"

#include <cmath>
#include <cstdio>

#include "base/messages.h"
#include "base/numconst.h"
#include "model/modelconst.h"

std::vector<GridReport> ReportGrids(const Model& model, const std::function<DustAt(double)>& dust)
{
    std::vector<GridReport> reports;
    // Stays 0 for a model without dust, in which case the dust function is not called.
    double cext[2] = {0, 0};
    if (model.HasDust()) {
        cext[0] = dust(model.LambdaMin()).Cext;
        cext[1] = dust(model.LambdaMax()).Cext;
    }
    for (const GridCloud& g : model.GetGrids()) {
        const DensityGrid& grid = g.Grid;
        GridReport r;
        // A cylindrical mesh is described by its R and z cells alone, so its cell count on axis 1
        // is left out of the text.
        const bool cyl = grid.Mesh() == DensityGrid::CylindricalMesh;
        r.Cells = cyl ? std::to_string(grid.CellsAlong(0)) + " x "
                            + std::to_string(grid.CellsAlong(2)) + " (R, z)"
                      : std::to_string(grid.CellsAlong(0)) + " x "
                            + std::to_string(grid.CellsAlong(1)) + " x "
                            + std::to_string(grid.CellsAlong(2)) + " (x, y, z)";
        for (int i = 0; i < 6; ++i) r.Box[i] = grid.Box()[i];
        r.Bytes = grid.Bytes();
        r.MeanDensity[0] = g.Scale * grid.MeanDensity(false);
        r.MeanDensity[1] = grid.HasSecond() ? g.Scale * grid.MeanDensity(true) : 0;
        // Beyond the box on both sides of the origin, whatever its size.
        double reach = 0;
        for (int i = 0; i < 6; ++i) reach = std::fmax(reach, std::fabs(r.Box[i]));
        // The factor and the added 1 put both ends of a ray outside the box: limits within 5 pc
        // give 11, so an axis ray runs from -11 to 11.
        reach = 2 * reach + 1;
        for (int e = 0; e < 2; ++e) {
            double k[2];
            // k receives the coefficients of the grid's two media at this wavelength. Paths are in
            // parsecs, hence the factor CmPerParsec on the extinction.
            GridCoefficients(g, TCS, cext[e] * CmPerParsec, k);
            for (int a = 0; a < 3; ++a) {
                double p[3] = {0, 0, 0}, d[3] = {0, 0, 0};
                // The other two coordinates stay 0, so the ray follows the axis through the
                // origin, not through the middle of the box.
                p[a] = -reach;
                d[a] = 1;
                r.AxisDepth[e][a] = grid.OpticalDepth(p, d, 2 * reach, k);
            }
            const int rays = 36;
            double sum = 0;
            for (int j = 0; j < rays; ++j) {
                const double phi = TwoPi * (j + 0.5) / rays;
                const double o[3] = {0, 0, 0}, u[3] = {std::cos(phi), std::sin(phi), 0};
                // Starting at the origin, reach is long enough even for a corner: limits of 5 in x
                // and y put it at 7.07, below 11.
                sum += grid.OpticalDepth(o, u, reach, k);
            }
            r.EquatorDepth[e] = sum / rays;
        }
        reports.push_back(r);
    }
    return reports;
}

void PrintGrids(const Model& model, const std::vector<GridReport>& reports, std::ostream& out)
{
    char line[768];
    for (size_t i = 0; i < reports.size(); ++i) {
        const GridReport& r = reports[i];
        // Reports and grids are paired by index, so the reports must come from this same model,
        // unsorted and complete.
        const GridCloud& g = model.GetGrids()[i];
        std::string second;
        if (g.Grid.HasSecond()) {
            // The second medium is the other one of the pair: electrons in a dust grid, dust in an
            // electron grid.
            snprintf(line, sizeof line, " and %.4g cm^-3 of %s", r.MeanDensity[1],
                     g.Dust ? "electrons" : "dust");
            second = line;
        }
        snprintf(line, sizeof line,
                 "Grid '%s': %s cells in x %g..%g, y %g..%g, z %g..%g pc (%.3g MB); mass-weighted "
                 "mean density %.4g cm^-3 of %s%s; optical depth along the x, y, z axes %.4g, "
                 "%.4g, %.4g at %g Angstrom and %.4g, %.4g, %.4g at %g Angstrom; from the centre "
                 "along the equator %.4g and %.4g\n",
                 Printable(g.File).c_str(), r.Cells.c_str(), r.Box[0], r.Box[1], r.Box[2], r.Box[3],
                 r.Box[4], r.Box[5], r.Bytes / 1e6, r.MeanDensity[0], g.Dust ? "dust" : "electrons",
                 second.c_str(), r.AxisDepth[0][0], r.AxisDepth[0][1], r.AxisDepth[0][2],
                 model.LambdaMin(), r.AxisDepth[1][0], r.AxisDepth[1][1], r.AxisDepth[1][2],
                 model.LambdaMax(), r.EquatorDepth[0], r.EquatorDepth[1]);
        out << line;
    }
}

void ListGrids(const std::vector<GridReport>& reports, std::ostream& out)
{
    char line[1024];
    for (size_t i = 0; i < reports.size(); ++i) {
        const GridReport& r = reports[i];
        const int n = static_cast<int>(i + 1);
        // With %.17g the box limits can be read back to exactly the same doubles. MeanDensity2 is
        // listed for grids without a second medium too, as 0.
        snprintf(line, sizeof line,
                 "Grid%d.Cells = %s\nGrid%d.Box = %.17g %.17g %.17g %.17g %.17g %.17g pc\n"
                 "Grid%d.Bytes = %.0f\nGrid%d.MeanDensity = %.6g cm^-3\n"
                 "Grid%d.MeanDensity2 = %.6g cm^-3\n"
                 "Grid%d.AxisDepthAtLambdaMin = %.4g %.4g %.4g\n"
                 "Grid%d.AxisDepthAtLambdaMax = %.4g %.4g %.4g\n"
                 "Grid%d.EquatorDepthAtLambdaMin = %.4g\nGrid%d.EquatorDepthAtLambdaMax = %.4g\n",
                 n, r.Cells.c_str(), n, r.Box[0], r.Box[1], r.Box[2], r.Box[3], r.Box[4], r.Box[5],
                 n, r.Bytes, n, r.MeanDensity[0], n, r.MeanDensity[1], n, r.AxisDepth[0][0],
                 r.AxisDepth[0][1], r.AxisDepth[0][2], n, r.AxisDepth[1][0], r.AxisDepth[1][1],
                 r.AxisDepth[1][2], n, r.EquatorDepth[0], n, r.EquatorDepth[1]);
        out << line;
    }
}
