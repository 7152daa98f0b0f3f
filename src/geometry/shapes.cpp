#include "geometry/shapes.h"

#include <algorithm>
#include <cmath>

#include "base/messages.h"
#include "base/numconst.h"
#include "numerics/specmath.h"

namespace {

// Sizes: the sphere through the rims of the cylinder of radius ParA + ParC
// and half height ParB holds a torus or a cylindrical shell.

double RingSize(const scatterer& c)
{
    return 2 * sqrt(c.ParB * c.ParB + (c.ParA + c.ParC) * (c.ParA + c.ParC));
}
double ConeSize(const scatterer& c) { return 2 * c.ParC; }
double SphereSize(const scatterer& c) { return 2 * (sqrt(SProd(c.Centre, c.Centre)) + c.ParB); }

// The longest chord of a ring of radii ParA -+ ParC in its plane: tangent
// to the hole, or a diameter when there is none.
double RingChord(const scatterer& c)
{
    return c.ParA >= c.ParC ? 4 * sqrt(c.ParA * c.ParC) : 2 * (c.ParA + c.ParC);
}
double TorusPath(const scatterer& c) { return std::max(RingChord(c), 2 * c.ParB); }
double CylinderPath(const scatterer& c)
{
    return sqrt(RingChord(c) * RingChord(c) + 4 * c.ParB * c.ParB);
}
// Along the axis, or across one cone at its outer rim, never through the
// inner hole.
double ConePath(const scatterer& c)
{
    const double across =
        std::min(2 * c.ParC * sin(c.Angle), 2 * sqrt(c.ParC * c.ParC - c.ParB * c.ParB));
    return std::max(c.ParC - c.ParB, across);
}
double SpherePath(const scatterer& c) { return 2 * c.ParB; }

std::string ConeProblem(const scatterer& c)
{
    if (c.ParB < c.ParC) return "";
    return "inner radius " + Num(c.ParB) + " pc is not below its outer radius " + Num(c.ParC)
           + " pc";
}

}  // namespace

const char* ShapeName(const scatterer& cloud)
{
    switch (ShapeCodeOf(cloud)) {
    case TorusShape:
        return "Torus";
    case CylinderShape:
        return "Cylinder";
    case ConeShape:
        return "Double-cone";
    default:
        return "Sphere";
    }
}

double CloudExtent(const scatterer& cloud)
{
    switch (ShapeCodeOf(cloud)) {
    case TorusShape:
    case CylinderShape:
        return RingSize(cloud);
    case ConeShape:
        return ConeSize(cloud);
    default:
        return SphereSize(cloud);
    }
}

double LongestPath(const scatterer& cloud)
{
    switch (ShapeCodeOf(cloud)) {
    case TorusShape:
        return TorusPath(cloud);
    case CylinderShape:
        return CylinderPath(cloud);
    case ConeShape:
        return ConePath(cloud);
    default:
        return SpherePath(cloud);
    }
}

std::string ShapeProblem(const scatterer& cloud)
{
    return ShapeCodeOf(cloud) == ConeShape ? ConeProblem(cloud) : std::string();
}

double CloudVolume(const scatterer& h)
{
    switch (ShapeCodeOf(h)) {
    case TorusShape: {
        if (h.ParA >= h.ParC) return 2 * pi * pi * h.ParA * h.ParB * h.ParC;
        // Without a hole the cross-section's two sides overlap on the axis:
        // the volume of revolution by slices, where the integrand is smooth
        // but for the square root at the ends (Simpson, 2^16 slices).
        const int n = 1 << 16;
        double sum = 0;
        for (int i = 0; i <= n; ++i) {
            const double t = -1 + 2.0 * i / n;
            const double w = h.ParC * sqrt(std::max(0.0, 1 - t * t));
            const double in = std::max(0.0, h.ParA - w), out = h.ParA + w;
            const double area = pi * (out * out - in * in);
            sum += area * (i == 0 || i == n ? 1 : i % 2 ? 4 : 2);
        }
        return sum * (2.0 / n) / 3 * h.ParB;
    }
    case CylinderShape: {
        const double lo = std::max(0.0, h.ParA - h.ParC), hi = h.ParA + h.ParC;
        return 2 * h.ParB * pi * (hi * hi - lo * lo);
    }
    case ConeShape:
        return 4 * pi / 3 * (pow(h.ParC, 3) - pow(h.ParB, 3)) * (1 - cos(h.Angle));
    default:
        return 4 * pi / 3 * pow(h.ParB, 3);
    }
}

double HalfThickness(const scatterer& h)
{
    switch (ShapeCodeOf(h)) {
    case TorusShape:
        return std::min(h.ParB, h.ParC);
    case CylinderShape:
        return std::min(h.ParB, h.ParA >= h.ParC ? h.ParC : h.ParA + h.ParC);
    case ConeShape:
        return std::min(0.5 * (h.ParC - h.ParB), h.ParC * sin(h.Angle));
    default:
        return h.ParB;
    }
}

bool InsideCloud(const scatterer& cloud, const double* Position)
{
    const double x = Position[0], y = Position[1], z = Position[2];
    const double rho = sqrt(x * x + y * y);
    switch (ShapeCodeOf(cloud)) {
    case TorusShape:
        return (z * z) / (cloud.ParB * cloud.ParB)
                   + pow(cloud.ParA - rho, 2) / (cloud.ParC * cloud.ParC)
               <= 1.0;
    case CylinderShape:
        return rho >= cloud.ParA - cloud.ParC && rho <= cloud.ParA + cloud.ParC
               && fabs(z) <= cloud.ParB;
    case ConeShape: {
        const double t = ConeSlope(cloud.Angle);
        const double r2 = SProd(Position, Position);
        return z * z > t * t * (x * x + y * y) && r2 >= cloud.ParB * cloud.ParB
               && r2 <= cloud.ParC * cloud.ParC;
    }
    default: {
        double w[3];
        VecDiff(w, Position, cloud.Centre);
        return SProd(w, w) <= cloud.ParB * cloud.ParB;
    }
    }
}

void BorderAhead(const scatterer& cloud, double& bound, const double* point, const double* dir)
{
    double d = bound;
    switch (ShapeCodeOf(cloud)) {
    case TorusShape:
        TorusCoinc(point, dir, d, cloud.ParB, cloud.ParC, cloud.ParA);
        break;
    case CylinderShape: {
        const double inner = cloud.ParA - cloud.ParC, outer = cloud.ParA + cloud.ParC;
        CylinderCoinc(point, dir, d, inner, cloud.ParB);
        CylinderCoinc(point, dir, d, outer, cloud.ParB);
        RingCoinc(point, dir, d, inner, outer, -cloud.ParB);
        RingCoinc(point, dir, d, inner, outer, cloud.ParB);
        break;
    }
    case ConeShape:
        ConeCoinc(point, dir, cloud.ParB, cloud.ParC, cloud.Angle, d);
        SphereSegCoinc(point, dir, cloud.Centre, d, cloud.ParB, cloud.Angle);
        SphereSegCoinc(point, dir, cloud.Centre, d, cloud.ParC, cloud.Angle);
        break;
    default:
        SphereSegCoinc(point, dir, cloud.Centre, d, cloud.ParB, HalfPi);
        break;
    }
    if (bound > d) bound = d;
}

double InteriorClearance(const scatterer& cloud, const double* p)
{
    const double rho = sqrt(p[0] * p[0] + p[1] * p[1]);
    const double az = fabs(p[2]);
    double clear = 0;
    switch (ShapeCodeOf(cloud)) {
    case TorusShape: {
        // The meridional section is an ellipse E; a point on s E (s < 1) is the
        // centre of a disc of radius (1 - s) min(semi-axes) inside E, since E
        // is convex and holds the disc of that radius about its centre. The
        // map to (rho, z) never lengthens a distance, so the ball is inside too.
        const double s = sqrt(pow(cloud.ParA - rho, 2) / (cloud.ParC * cloud.ParC)
                              + (p[2] * p[2]) / (cloud.ParB * cloud.ParB));
        clear = (1 - s) * std::min(cloud.ParB, cloud.ParC);
        break;
    }
    case CylinderShape: {
        // The border search tests the cylinder of radius |inner| even where
        // inner < 0 (a solid cylinder), so that one counts as a wall too.
        const double inner = cloud.ParA - cloud.ParC, outer = cloud.ParA + cloud.ParC;
        clear = std::min(std::min(cloud.ParB - az, outer - rho), fabs(rho - fabs(inner)));
        break;
    }
    case ConeShape: {
        const double k = ConeSlope(cloud.Angle);
        if (!(k >= 0)) return 0;
        const double r = sqrt(rho * rho + p[2] * p[2]);
        // Distance to the generator in the meridional plane, and to the caps.
        clear =
            std::min((az - k * rho) / sqrt(1 + k * k), std::min(r - cloud.ParB, cloud.ParC - r));
        break;
    }
    default:
        return 0;
    }
    // Keep well clear of what rounding in the intersection routines could
    // make of a border: the skip must never change a decision.
    const double size = std::max(std::max(fabs(cloud.ParA), fabs(cloud.ParB)), fabs(cloud.ParC));
    clear -= 1e-6 * size;
    return clear > 0 ? clear : 0;
}

namespace {

void SetBox(Box& box, double x, double y, double z, double hx, double hy, double hz)
{
    box.Lo[0] = x - hx;
    box.Lo[1] = y - hy;
    box.Lo[2] = z - hz;
    box.Hi[0] = x + hx;
    box.Hi[1] = y + hy;
    box.Hi[2] = z + hz;
}

}  // namespace

bool CloudBox(const scatterer& c, Box& box)
{
    // Absolute values throughout: the tests square the sizes, so a negative
    // one acts as its magnitude.
    const double a = fabs(c.ParA), b = fabs(c.ParB), w = fabs(c.ParC);
    switch (ShapeCodeOf(c)) {
    case TorusShape:     // |z| <= b, |rho - ParA| <= ParC
    case CylinderShape:  // the same for the shell, its walls and its annuli
        SetBox(box, 0, 0, 0, a + w, a + w, b);
        break;
    case ConeShape: {
        // The cone crossings are accepted by their distance from the origin
        // alone (a flight almost along a generator computes them with little
        // accuracy), so the whole ball of the outer radius.
        const double r = std::max(b, w);
        SetBox(box, 0, 0, 0, r, r, r);
        break;
    }
    default:
        SetBox(box, c.Centre[0], c.Centre[1], c.Centre[2], b, b, b);
        break;
    }
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(box.Lo[k]) || !std::isfinite(box.Hi[k])) return false;
    return true;
}

bool SolidCylinder(const scatterer& cloud)
{
    return ShapeCodeOf(cloud) == CylinderShape && cloud.ParA == 0;
}

bool IsConvex(const scatterer& cloud)
{
    return SolidCylinder(cloud) || ShapeCodeOf(cloud) == SphereShape;
}
