/*
 * Supplies 3-vector and complex arithmetic, closed-form cubic and quartic roots, and the distances
 * at which a ray meets a torus, cylinder, ring, sphere or cone. The torus test uses the whole
 * chain: it writes the ray as a quartic, SolveFourth reduces that to a cubic, and the square roots
 * of SolveCubic's complex results rebuild the four crossings. The surface tests share one
 * protocol: bound comes in as the caller's current limit and is lowered only for a nearer
 * crossing, so one bound can pass through several tests. The one piece of state is ConeSlope's
 * per-thread cache, used by the sphere and cone tests.
 */
#include "numerics/specmath.h"

#include <cmath>

// ---------------------------------------------------------------- vectors

void Equal(double* dest, const double* src)
{
    for (int i = 0; i < 3; ++i) dest[i] = src[i];
}

void VecSum(double* result, const double* a, const double* b)
{
    for (int i = 0; i < 3; ++i) result[i] = a[i] + b[i];
}

void VecDiff(double* result, const double* a, const double* b)
{
    for (int i = 0; i < 3; ++i) result[i] = a[i] - b[i];
}

double SProd(const double* a, const double* b)
{
    double s = 0;
    for (int i = 0; i < 3; ++i) s += a[i] * b[i];
    return s;
}

void SMult(double* result, double s, const double* v)
{
    for (int i = 0; i < 3; ++i) result[i] = s * v[i];
}

void MatVecMult(const double (*m)[3], const double* v, double* r)
{
    for (int i = 0; i < 3; ++i) {
        // Written before the later rows read v, which is why r and v must be separate arrays.
        r[i] = 0;
        for (int j = 0; j < 3; ++j) r[i] += m[i][j] * v[j];
    }
}

void CartCoord(double* v, double phi, double theta)
{
    v[0] = sin(theta) * cos(phi);
    v[1] = sin(theta) * sin(phi);
    v[2] = cos(theta);
}

void SphericalCoords(const double* v, double& phi, double& theta)
{
    // On the z axis sin(theta) would be 0 in the division below, and rounding past 1 would make
    // acos return NaN. The azimuth is arbitrary there and set to 0.
    if (fabs(v[2]) >= 1) {
        theta = v[2] > 0 ? 0 : pi;
        phi = 0;
        return;
    }
    theta = acos(v[2]);
    double c = v[0] / sin(theta);
    // acos covers only 0 to pi, so the sign of y picks the half circle: (0, -1, 0) has c = 0 and
    // gives 2 pi - pi/2 = 3 pi/2.
    if (fabs(c) <= 1)
        phi = v[1] > 0 ? acos(c) : TwoPi - acos(c);
    else
        phi = c > 0 ? 0 : pi;  // rounding pushed |c| past 1
}

double atang(double y, double x)
{
    if (y == 0 && x == 0) return 0;
    return atan2(y, x);
}

double arsinh(double x) { return log(sqrt(x * x + 1) + x); }

double arcosh(double x)
{
    if (x >= 1) return log(sqrt(x * x - 1) + x);
    return 0;  // also for NaN
}

// ---------------------------------------------------------------- complex

double CAbs(complex z) { return sqrt(CReal(z * CConj(z))); }

// Multiplies by the conjugate of b over |b|^2, which leaves only a real division; b must not be
// zero.
complex operator/(complex a, complex b) { return ((1 / pow(CAbs(b), 2)) * a) * CConj(b); }
complex operator/(double s, complex z) { return (s * U0) / z; }
complex operator/(complex z, double s) { return (1 / s) * z; }

complex CSqrt(complex z)
{
    // Root of the modulus and half the angle. atan2 stays within -pi to pi, so the result has no
    // negative real part; on the negative real axis the sign of a zero imaginary part decides
    // between +i and -i.
    double r = sqrt(CAbs(z));
    double phi = atang(z.im, z.re);
    return C(r * cos(phi * 0.5), r * sin(phi * 0.5));
}

complex CSqrt(double s) { return CSqrt(C(s, 0)); }

// ---------------------------------------------------------------- roots

void SolveCubic(double a, double b, double c, complex& x1, complex& x2, complex& x3)
{
    const double third = 0.3333333333333333;
    const double sqrt3 = 1.7320508075688772;
    // Substituting x = y - a/3 removes the square term and leaves y^3 + 3 p y + 2 q = 0; the sign
    // of D then tells three real roots (D <= 0) from one real root and a conjugate pair.
    double p = b / 3 - a * a / 9;
    double q = (a * a * a / 27 - a * b / 6) + c / 2;
    double D = q * q + p * p * p;
    // r takes the sign of q, so q / r^3 below is positive and one formula serves both signs. For q
    // = 0 it is NaN, but that branch does not read it.
    double r = sqrt(fabs(p)) * (q / fabs(q));

    // What is left is y (y^2 + 3 p) = 0, whose outer pair is imaginary when p > 0.
    if (q == 0) {
        x1 = C(0, 0);
        x2 = CSqrt(-3 * p);
        x3 = -CSqrt(-3 * p);
    } else if (p == 0) {
        // y^3 = -2q: the general formulas would divide by r^3 = 0 here.
        double s = cbrt(-2 * q);
        x1 = C(s, 0);
        x2 = C(-0.5 * s, -0.8660254037844386 * s);
        x3 = C(-0.5 * s, 0.8660254037844386 * s);
    } else if (p < 0 && D <= 0) {
        // Three real roots by the cosine of a third of the angle. For x^3 - 7x + 6, p = -7/3, q =
        // 3 and D = -3.70, giving -3, 1 and 2 in this order.
        double phi = acos(q / (r * r * r)) * third;
        x1 = C(-2 * r * cos(phi), 0);
        x2 = C(2 * r * cos(phi + ThirdPi), 0);
        x3 = C(2 * r * cos(phi - ThirdPi), 0);
    } else if (p < 0) {
        // The ratio is at least 1 here up to rounding; should it land just below, arcosh returns 0
        // and the pair merges into a double root instead of becoming NaN.
        double phi = arcosh(q / (r * r * r)) * third;
        x1 = C(-2 * r * cosh(phi), 0);
        x2 = C(r * cosh(phi), sqrt3 * r * sinh(phi));
        x3 = C(r * cosh(phi), -sqrt3 * r * sinh(phi));
    } else {
        double phi = arsinh(q / (r * r * r)) * third;
        x1 = C(-2 * r * sinh(phi), 0);
        x2 = C(r * sinh(phi), sqrt3 * r * cosh(phi));
        x3 = C(r * sinh(phi), -sqrt3 * r * cosh(phi));
    }
    // Undoes the shift by a/3.
    x1 = x1 - a / 3;
    x2 = x2 - a / 3;
    x3 = x3 - a / 3;
}

void SolveFourth(double a, double b, double c, double d, complex& x1, complex& x2, complex& x3,
                 complex& x4)
{
    // Shifting by a/4 leaves y^4 + p y^2 + q y + r, with no cubic term.
    double p = b - 0.375 * a * a;
    double q = (0.125 * a * a * a - 0.5 * a * b) + c;
    double r = (0.0625 * a * a * b + (d - 0.25 * a * c)) - 0.01171875 * a * a * a * a;

    complex z1, z2, z3;
    // The resolvent's roots multiply to q^2, so the product of their square roots is q or -q.
    SolveCubic(2 * p, p * p - 4 * r, -q * q, z1, z2, z3);
    complex s1 = CSqrt(z1), s2 = CSqrt(z2), s3 = CSqrt(z3);

    // The sums below solve the quartic only if s1 s2 s3 equals +q. Flipping one root reverses the
    // product, so the later tests normally find nothing to do; for q = 0 either sign serves.
    if (CReal((s1 * s2) * s3) * q < 0) s1 = -s1;
    if (CReal((s1 * s2) * s3) * q < 0) s2 = -s2;
    if (CReal((s1 * s2) * s3) * q < 0) s3 = -s3;

    x1 = 0.5 * ((s1 + s2) - s3) - a / 4;
    x2 = 0.5 * ((s1 - s2) + s3) - a / 4;
    x3 = 0.5 * (((-s1) + s2) + s3) - a / 4;
    x4 = 0.5 * (((-s1) - s2) - s3) - a / 4;
}

// ---------------------------------------------------------------- surfaces

double TorusCoinc(const double* p, const double* d, double& bound, double u, double v, double R)
{
    // The surface is (rho - R)^2 / v^2 + z^2 / u^2 = 1: v is the half-axis across the tube in the
    // plane, u the one along z. Isolating the term in rho and squaring gives a quartic in the
    // distance t.
    const double u2 = u * u, v2 = v * v;
    const double dRho2 = d[0] * d[0] + d[1] * d[1];
    const double pdRho = p[0] * d[0] + p[1] * d[1];
    const double pRho2 = p[0] * p[0] + p[1] * p[1];
    const double A = u2 * dRho2 + v2 * d[2] * d[2];
    const double B = u2 * pdRho + v2 * p[2] * d[2];
    const double Cc = u2 * (R * R + p[0] * p[0] + p[1] * p[1]) + v2 * p[2] * p[2] - u2 * v2;
    const double K = 4 * u2 * u2 * R * R;
    const double A2 = A * A;

    // Divided by A^2 to make it monic. With u = v = 1, R = 3 and a ray from the origin along x,
    // this is t^4 - 20 t^2 + 64: crossings at -4, -2, 2 and 4, so bound can drop to 2 and the
    // return value is 4.
    const double a3 = 4 * B / A, a2 = (4 * B * B + 2 * A * Cc - K * dRho2) / A2,
                 a1 = (4 * B * Cc - 2 * K * pdRho) / A2, a0 = (Cc * Cc - K * pRho2) / A2;
    complex t[4];
    SolveFourth(a3, a2, a1, a0, t[0], t[1], t[2], t[3]);
    double farthest = -HUGE_VAL;
    for (const complex& root : t) {
        // Written as a negated comparison so that a NaN root is skipped too.
        if (!(fabs(root.im) < ComplexLimit)) continue;
        // The closed form leaves errors near 1e-8 for rays from near the
        // origin, more than the Gap a packet is moved past a border: the
        // surface just crossed would show up again right ahead. Newton steps
        // that must lower the residual polish the root without moving one
        // that was already exact or sits at a double root.
        double x = root.re;
        for (int step = 0; step < 3; ++step) {
            const double q = (((x + a3) * x + a2) * x + a1) * x + a0;
            const double dq = ((4 * x + 3 * a3) * x + 2 * a2) * x + a1;
            if (dq == 0) break;
            const double xn = x - q / dq;
            const double qn = (((xn + a3) * xn + a2) * xn + a1) * xn + a0;
            if (!(fabs(qn) < fabs(q))) break;
            x = xn;
        }
        // Distance 0 is rejected: a photon on the surface must not find itself.
        if (x > 0 && x < bound) bound = x;
        // Taken whatever its sign and whatever bound is, since it describes the whole line.
        if (x > farthest) farthest = x;
    }
    return farthest;
}

void CylinderCoinc(const double* p, const double* d, double& bound, double Rc, double H)
{
    double candidate = bound;
    if (d[0] != 0 || d[1] != 0) {
        double n = d[0] * d[0] + d[1] * d[1];
        double h = (p[0] * d[0] + p[1] * d[1]) / n;
        double g = (p[0] * p[0] + p[1] * p[1] - Rc * Rc) / n;
        double disc = h * h - g;
        if (disc >= 0) {
            double s = sqrt(disc);
            double t1 = -h - s;
            // The far crossing is tried only if the near one lies behind or beyond the ends of the
            // wall, as for a start inside the cylinder.
            if (t1 >= 0 && fabs(p[2] + d[2] * t1) <= H) {
                candidate = t1;
            } else {
                double t2 = t1 + 2 * s;
                if (t2 >= 0 && fabs(p[2] + d[2] * t2) <= H) candidate = t2;
            }
        }
    } else if (sqrt(p[0] * p[0] + p[1] * p[1]) == Rc && fabs(p[2]) <= H) {
        candidate = 0;  // flying along the wall
    }
    if (bound > candidate) bound = candidate;
}

void RingCoinc(const double* p, const double* d, double& bound, double Rin, double Rout, double Z0)
{
    if (d[2] == 0) return;
    double t = (Z0 - p[2]) / d[2];
    if (t < 0) return;
    double x = p[0] + d[0] * t, y = p[1] + d[1] * t;
    double rho = sqrt(x * x + y * y);
    if (Rin <= rho && rho <= Rout && t < bound) bound = t;
}

void SphereSegCoinc(const double* p, const double* d, const double* m, double& bound, double Rs,
                    double alpha)
{
    double w[3];
    VecDiff(w, p, m);
    // The quadratic t^2 + 2 b t + ... has leading coefficient 1 only because d is a unit vector.
    double b = SProd(w, d);
    double disc = (b * b - SProd(w, w)) + Rs * Rs;
    if (disc < 0) return;

    // Where a crossing lies: inside the opening of the cones about z.
    auto inOpening = [&](double t) {
        // An alpha of pi/2 or more means the full sphere. Otherwise alpha is measured from the z
        // axis, with the cones' apex at the origin even when the centre m is elsewhere; squaring z
        // admits both cones.
        if (!(alpha < HalfPi)) return true;
        double k = ConeSlope(alpha);
        double x[3], step[3];
        SMult(step, t, d);
        VecSum(x, p, step);
        return x[2] * x[2] > k * k * (x[0] * x[0] + x[1] * x[1]);
    };
    double t1 = -b - sqrt(disc);
    double t2 = t1 + 2 * sqrt(disc);
    if (t1 >= 0) {
        // The far crossing cannot be nearer than this one, so neither can lower bound.
        if (!(t1 < bound)) return;
        if (inOpening(t1)) {
            bound = t1;
            return;
        }
        // A ray that comes into the inner sphere beside the cones can
        // leave it into one of them: that far crossing is a border too.
    }
    if (t2 >= 0 && t2 < bound && inOpening(t2)) bound = t2;
}

double ConeSlope(double alpha)
{
    thread_local double lastAlpha = -1, lastSlope = 0;
    if (alpha != lastAlpha) {
        lastSlope = tan(HalfPi - alpha);
        lastAlpha = alpha;
    }
    return lastSlope;
}

void ConeCoinc(const double* p, const double* d, double r1, double r2, double alpha, double& bound)
{
    double candidate = bound;
    double k = ConeSlope(alpha);
    double k2 = k * k;
    // Substitutes the ray into z^2 = k^2 (x^2 + y^2), which holds both halves of the double cone;
    // A is 0 when the ray has the slope of the cone.
    double A = d[2] * d[2] - k2 * (d[0] * d[0] + d[1] * d[1]);
    const double r1sq = r1 * r1, r2sq = r2 * r2;
    if (A != 0) {
        double B = (p[2] * d[2] - k2 * (p[0] * d[0] + p[1] * d[1])) / A;
        double G = (p[2] * p[2] - k2 * (p[0] * p[0] + p[1] * p[1])) / A;
        double disc = B * B - G;
        if (disc >= 0) {
            double s = sqrt(disc);
            double x[3], step[3];
            double t1 = -B - s;
            SMult(step, t1, d);
            VecSum(x, p, step);
            double rr = SProd(x, x);
            // r1 and r2 limit the distance from the apex, not the height. For alpha = 45 degrees,
            // a ray from (1, 0, 0) along z has t1 = -1 and t2 = 1; the latter counts if r1^2 <= 2
            // <= r2^2.
            if (t1 >= 0 && r1sq <= rr && rr <= r2sq) {
                candidate = t1;
            } else {
                double t2 = t1 + 2 * s;
                SMult(step, t2, d);
                VecSum(x, p, step);
                rr = SProd(x, x);
                if (t2 >= 0 && r1sq <= rr && rr <= r2sq) candidate = t2;
            }
        }
    } else {
        // Parallel to a generator: only a start on the surface itself counts.
        double rr = SProd(p, p);
        if (k2 * (p[0] * p[0] + p[1] * p[1]) == p[2] * p[2] && r1sq <= rr && rr <= r2sq)
            candidate = 0;
    }
    if (bound > candidate) bound = candidate;
}
