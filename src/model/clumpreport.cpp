/*
 * Computes how much matter and optical depth the groups of clumps in a model hold, and writes the
 * results as sentences or as "Key = value" lines. ReportClumps makes one report per group from the
 * model and the depths of the single clouds, which must be indexed as the model's clouds are;
 * PrintClumps and ListClumps only format these reports. In arrays over wavelength, index 0 is
 * LambdaMin and 1 is LambdaMax. A value of -1 marks a figure that does not apply, and the writers
 * leave it out.
 */
#include "model/clumpreport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/numconst.h"
#include "geometry/shapes.h"

namespace {

// The length of the ray from o along the unit vector u inside the sphere.
double Chord(const double* o, const double* u, const double* centre, double radius)
{
    double w[3];
    for (int a = 0; a < 3; ++a) w[a] = centre[a] - o[a];
    // b is the distance along the ray to the point nearest the centre. This holds only because u
    // has length 1.
    const double b = w[0] * u[0] + w[1] * u[1] + w[2] * u[2];
    // The radius squared minus the squared distance at which the ray passes the centre; 0 or less
    // means a miss or a mere touch.
    const double q = b * b - (w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) + radius * radius;
    if (q <= 0) return 0;
    const double s = sqrt(q);
    // The ray enters at b - s and leaves at b + s, and only the part ahead of o counts. A sphere
    // of radius 2 centred 5 ahead gives 7 - 3 = 4; centred 1 ahead, with o inside, it gives 3 - 0
    // = 3; centred 5 behind it gives 0.
    return std::max(0.0, b + s - std::max(0.0, b - s));
}

// The length of a radial ray in the mid-plane from o (the host's centre)
// inside the host: the same along every azimuth of these shapes.
double EquatorChord(const scatterer& host, const double* o)
{
    switch (ShapeCodeOf(host)) {
    case TorusShape:
    case CylinderShape:
        // The ring reaches from ParA - ParC to ParA + ParC; the inner edge is held at 0 when the
        // hole is closed. ParA 3 with ParC 1 gives 2, and ParA 1 with ParC 2 gives 3.
        return host.ParA + host.ParC - std::max(0.0, host.ParA - host.ParC);
    case ConeShape:
        // The mid-plane lies 90 degrees from the axis, so a narrower cone does not reach it and
        // contributes nothing.
        return host.Angle >= HalfPi ? host.ParC - host.ParB : 0;
    case SphereShape:
        break;
    }
    (void)o;
    // From the centre of a sphere the way out is its radius in any direction.
    return host.ParB;
}

// The smooth phase of a two-phase torus: its mass and density scale, and
// its equatorial depth along the grid's cells (what the transport meets)
// and along the law itself, from the opacity per density of its clumps.
void SmoothPhase(const Model& model, const ClumpGroup& g, const std::vector<CloudDepth>& depths,
                 ClumpReport& r)
{
    // Valid only for a group with SmoothGrid of 0 or more, which the caller tests.
    const GridCloud& smooth = model.GetGrids()[g.SmoothGrid];
    const ClumpLaw& law = g.Law;
    double inClumps = 0, kappa[2] = {0, 0};
    for (int i = g.First; i < g.First + g.Count; ++i) {
        const scatterer& c = model.GetCloud(i);
        inClumps += c.Density * 4 * pi / 3 * pow(c.ParB, 3);
        // Depth divided by path and density is the opacity per unit density, the same for clumps
        // of one material, so the first usable clump settles it. A depth of 2 over a path of 0.1
        // at density 1000 gives 0.02. The tests on density and path also keep zeros out of the
        // division.
        if (kappa[0] == 0 && c.Density > 0 && depths[i].Path > 0) {
            kappa[0] = depths[i].AtLambdaMin / (depths[i].Path * c.Density);
            kappa[1] = depths[i].AtLambdaMax / (depths[i].Path * c.Density);
        }
    }
    // The grid holds relative densities, which Scale turns into physical ones.
    r.SmoothMass = smooth.Scale * smooth.Grid.Mass(false);
    // The test avoids 0 / 0 when neither phase holds matter. Masses of 3 in clumps and 1 in the
    // smooth phase give 0.75.
    r.MassInClumps = inClumps + r.SmoothMass > 0 ? inClumps / (inClumps + r.SmoothMass) : 0;
    // The factor in front of R^-Index in the law; at the inner radius it gives the density
    // reported next.
    const double perIntegral = smooth.Scale / law.Integral();
    r.SmoothDensity = perIntegral * pow(law.Inner, -law.Index);
    // The integral of R^-Index from Inner to Outer is (Outer^a - Inner^a) / a with a = 1 - Index.
    // At Index 1 that becomes 0 / 0 and the logarithm is its limit. Index 0 from 1 to 3 gives 2.
    const double a = 1 - law.Index;
    const double ray =
        fabs(a) < 1e-12 ? log(law.Outer / law.Inner) : (pow(law.Outer, a) - pow(law.Inner, a)) / a;
    const int rays = 36;
    for (int e = 0; e < 2; ++e) {
        r.LawEquatorDepth[e] = kappa[e] * perIntegral * ray;
        // The second coefficient is 0, so only the first medium of the grid adds depth.
        const double k[2] = {kappa[e] * smooth.Scale, 0};
        double sum = 0;
        for (int j = 0; j < rays; ++j) {
            // The half step puts the azimuths at 5, 15, ... 355 degrees, off the x and y axes.
            const double phi = TwoPi * (j + 0.5) / rays;
            const double o[3] = {0, 0, 0}, u[3] = {cos(phi), sin(phi), 0};
            // Twice the law's outer radius carries the ray past the end of the law.
            sum += smooth.Grid.OpticalDepth(o, u, 2 * law.Outer, k);
        }
        r.SmoothEquatorDepth[e] = sum / rays;
    }
    // Axis 0 is R and axis 2 is z; the azimuth is not reported.
    r.SmoothCells[0] = smooth.Grid.CellsAlong(0);
    r.SmoothCells[1] = smooth.Grid.CellsAlong(2);
}

}  // namespace

std::vector<ClumpReport> ReportClumps(const Model& model, const std::vector<CloudDepth>& depths)
{
    std::vector<ClumpReport> reports;
    for (const ClumpGroup& g : model.GetClumpGroups()) {
        ClumpReport r;
        r.Line = g.Line;
        r.Count = g.Count;
        double volume = 0;
        for (int e = 0; e < 2; ++e) {
            // Starting values for the running least and most: any finite depth replaces the
            // infinity.
            r.CentreDepth[e][0] = INFINITY;
            r.CentreDepth[e][1] = 0;
        }
        for (int i = g.First; i < g.First + g.Count; ++i) {
            const CloudDepth& d = depths[i];
            const double tau[2] = {d.AtLambdaMin, d.AtLambdaMax};
            for (int e = 0; e < 2; ++e) {
                r.CentreDepth[e][0] = std::min(r.CentreDepth[e][0], tau[e]);
                r.CentreDepth[e][1] = std::max(r.CentreDepth[e][1], tau[e]);
            }
            // Whole spheres are added up, so overlaps between clumps count more than once in the
            // filling factor.
            volume += 4 * pi / 3 * pow(model.GetCloud(i).ParB, 3);
        }
        // A hosted group is measured against its host, otherwise against the volume of its law;
        // with neither there is no volume to compare and -1 is stored.
        r.FillingFactor = g.Hosted          ? volume / CloudVolume(g.Host)
                          : g.LawVolume > 0 ? volume / g.LawVolume
                                            : -1;
        r.RayCount = g.RayCount;
        // Radial rays in the host's mid-plane from its centre (the origin
        // for all hosts but a sphere, and for a clump file), at evenly
        // spread azimuths; only clumps that reach the plane take part.
        double o[3] = {0, 0, 0};
        if (g.Hosted && ShapeCodeOf(g.Host) == SphereShape)
            for (int a = 0; a < 3; ++a) o[a] = g.Host.Centre[a];
        std::vector<int> near;
        for (int i = g.First; i < g.First + g.Count; ++i) {
            const scatterer& c = model.GetCloud(i);
            // The rays stay at the height of o, so a clump whose centre is a radius or more away
            // from that plane cannot be crossed. Sorting these out first spares the ray loop most
            // needless chords when few clumps reach the plane.
            if (fabs(c.Centre[2] - o[2]) < c.ParB) near.push_back(i);
        }
        const int rays = 720;
        double sum[2] = {0, 0};
        for (int k = 0; k < rays; ++k) {
            // Rays lie half a degree apart, starting at 0.25 degrees.
            const double phi = TwoPi * (k + 0.5) / rays;
            const double u[3] = {cos(phi), sin(phi), 0};
            for (int i : near) {
                const scatterer& c = model.GetCloud(i);
                const double chord = Chord(o, u, c.Centre, c.ParB);
                if (chord <= 0) continue;
                // AtLambdaMin belongs to the length Path, so the depth along another chord scales
                // with its length: a depth of 4 over a path of 1 adds 2 for a chord of 0.5.
                sum[0] += chord * depths[i].AtLambdaMin / depths[i].Path;
                sum[1] += chord * depths[i].AtLambdaMax / depths[i].Path;
            }
        }
        // Divides by the number of rays cast, including those that met no clump.
        for (int e = 0; e < 2; ++e) r.EquatorDepth[e] = sum[e] / rays;
        // The values for a single phase; the two blocks below overwrite them where a smooth medium
        // exists.
        r.MassInClumps = -1;
        r.SmoothEquatorDepth[0] = r.SmoothEquatorDepth[1] = 0;
        if (g.Smooth >= 0) {
            // The clumps and the host hold the same material, so their
            // densities times volumes weigh as their masses do.
            const scatterer& host = model.GetCloud(g.Smooth);
            double inClumps = 0;
            for (int i = g.First; i < g.First + g.Count; ++i)
                inClumps += model.GetCloud(i).Density * 4 * pi / 3 * pow(model.GetCloud(i).ParB, 3);
            // The host's whole volume is taken; the space filled by clumps is not cut out.
            const double smooth = host.Density * CloudVolume(host);
            r.MassInClumps = inClumps + smooth > 0 ? inClumps / (inClumps + smooth) : 0;
            const CloudDepth& d = depths[g.Smooth];
            const double across = EquatorChord(host, o);
            r.SmoothEquatorDepth[0] = across * d.AtLambdaMin / d.Path;
            r.SmoothEquatorDepth[1] = across * d.AtLambdaMax / d.Path;
        }
        // Must follow the resets above, because it fills MassInClumps and SmoothEquatorDepth
        // itself, and precede push_back, which stores a copy.
        if (g.SmoothGrid >= 0) SmoothPhase(model, g, depths, r);
        reports.push_back(r);
    }
    return reports;
}

void PrintClumps(const Model& model, const std::vector<ClumpReport>& reports, std::ostream& out)
{
    char line[768];
    for (const ClumpReport& r : reports) {
        // Decided at LambdaMin alone and used for both wavelengths, so the two depths of a
        // sentence have the same form.
        const bool spread = r.CentreDepth[0][0] != r.CentreDepth[0][1];
        auto depth = [&](int e) {
            char buf[96];
            if (spread)
                snprintf(buf, sizeof buf, "%.3g to %.3g", r.CentreDepth[e][0], r.CentreDepth[e][1]);
            else
                snprintf(buf, sizeof buf, "%.3g", r.CentreDepth[e][0]);
            return std::string(buf);
        };
        std::string filling;
        // line serves as scratch space here; its text has to be moved into filling before the next
        // snprintf overwrites it.
        if (r.RayCount >= 0) {
            snprintf(line, sizeof line, ", %.4g along an equatorial ray", r.RayCount);
            filling = line;
        }
        if (r.FillingFactor >= 0) {
            snprintf(line, sizeof line, ", volume filling factor %.4g", r.FillingFactor);
            filling += line;
        }
        snprintf(line, sizeof line,
                 "Clumps of input.par line %d: %d clumps%s; optical depth through a clump's centre "
                 "%s at "
                 "%g Angstrom and %s at %g Angstrom; mean optical depth along the equator %.4g "
                 "and %.4g\n",
                 r.Line, r.Count, filling.c_str(), depth(0).c_str(), model.LambdaMin(),
                 depth(1).c_str(), model.LambdaMax(), r.EquatorDepth[0], r.EquatorDepth[1]);
        out << line;
        // Tested before MassInClumps, because a two-phase torus sets both and would otherwise get
        // the shorter sentence.
        if (r.SmoothMass >= 0) {
            snprintf(line, sizeof line,
                     "Two phases of input.par line %d: mass fraction in clumps %.4g; the smooth "
                     "phase of the law holds %.4g cm^-3 pc^3 on %d x %d (R, z) cells, %.4g cm^-3 "
                     "at the inner radius on the equator; mean optical depth along the equator "
                     "of the smooth phase %.4g and %.4g (its law's own %.4g and %.4g), of both "
                     "phases %.4g and %.4g\n",
                     r.Line, r.MassInClumps, r.SmoothMass, r.SmoothCells[0], r.SmoothCells[1],
                     r.SmoothDensity, r.SmoothEquatorDepth[0], r.SmoothEquatorDepth[1],
                     r.LawEquatorDepth[0], r.LawEquatorDepth[1],
                     r.EquatorDepth[0] + r.SmoothEquatorDepth[0],
                     r.EquatorDepth[1] + r.SmoothEquatorDepth[1]);
            out << line;
        } else if (r.MassInClumps >= 0) {
            snprintf(line, sizeof line,
                     "Two phases of input.par line %d: mass fraction in clumps %.4g; optical depth "
                     "of the smooth medium along the equator %.4g and %.4g\n",
                     r.Line, r.MassInClumps, r.SmoothEquatorDepth[0], r.SmoothEquatorDepth[1]);
            out << line;
        }
    }
}

void ListClumps(const std::vector<ClumpReport>& reports, std::ostream& out)
{
    char line[640];
    for (size_t i = 0; i < reports.size(); ++i) {
        const ClumpReport& r = reports[i];
        // Keys are numbered from 1 in the order of the reports.
        const int n = static_cast<int>(i + 1);
        snprintf(line, sizeof line, "Clumps%d.Line = %d\nClumps%d.Count = %d\n", n, r.Line, n,
                 r.Count);
        out << line;
        if (r.FillingFactor >= 0) {
            snprintf(line, sizeof line, "Clumps%d.FillingFactor = %.4g\n", n, r.FillingFactor);
            out << line;
        }
        if (r.RayCount >= 0) {
            snprintf(line, sizeof line, "Clumps%d.N0 = %.6g\n", n, r.RayCount);
            out << line;
        }
        snprintf(
            line, sizeof line,
            "Clumps%d.CentreDepthAtLambdaMin = %.4g %.4g\n"
            "Clumps%d.CentreDepthAtLambdaMax = %.4g %.4g\n"
            "Clumps%d.EquatorDepthAtLambdaMin = %.4g\nClumps%d.EquatorDepthAtLambdaMax = %.4g\n",
            n, r.CentreDepth[0][0], r.CentreDepth[0][1], n, r.CentreDepth[1][0],
            r.CentreDepth[1][1], n, r.EquatorDepth[0], n, r.EquatorDepth[1]);
        out << line;
        // Unlike in PrintClumps, this block and the next are independent, so a two-phase torus
        // lists the keys of both.
        if (r.MassInClumps >= 0) {
            snprintf(line, sizeof line,
                     "Clumps%d.MassInClumps = %.4g\nClumps%d.SmoothEquatorDepthAtLambdaMin = %.4g\n"
                     "Clumps%d.SmoothEquatorDepthAtLambdaMax = %.4g\n",
                     n, r.MassInClumps, n, r.SmoothEquatorDepth[0], n, r.SmoothEquatorDepth[1]);
            out << line;
        }
        if (r.SmoothMass >= 0) {
            snprintf(line, sizeof line,
                     "Clumps%d.SmoothMass = %.6g cm^-3 pc^3\nClumps%d.SmoothDensity = %.6g cm^-3\n"
                     "Clumps%d.SmoothCells = %d x %d (R, z)\n"
                     "Clumps%d.LawEquatorDepthAtLambdaMin = %.4g\n"
                     "Clumps%d.LawEquatorDepthAtLambdaMax = %.4g\n"
                     "Clumps%d.TotalEquatorDepthAtLambdaMin = %.4g\n"
                     "Clumps%d.TotalEquatorDepthAtLambdaMax = %.4g\n",
                     n, r.SmoothMass, n, r.SmoothDensity, n, r.SmoothCells[0], r.SmoothCells[1], n,
                     r.LawEquatorDepth[0], n, r.LawEquatorDepth[1], n,
                     r.EquatorDepth[0] + r.SmoothEquatorDepth[0], n,
                     r.EquatorDepth[1] + r.SmoothEquatorDepth[1]);
            out << line;
        }
    }
}
