// Vectors, complex numbers, polynomial roots and ray-surface intersections.
// Pure functions: no state, no allocation. The arithmetic follows fixed
// formulas bit for bit, because root acceptance and sign choices downstream
// depend on the last bits (signed zeros included).
#ifndef VELMOR_SPECMATH_H
#define VELMOR_SPECMATH_H

#include "base/numconst.h"

// --- three-component vectors (x, y, z); results may alias operands unless noted
void Equal(double* dest, const double* src);
void VecSum(double* result, const double* a, const double* b);
void VecDiff(double* result, const double* a, const double* b);
double SProd(const double* a, const double* b);
void SMult(double* result, double s, const double* v);
// r = M v; r must not alias v.
void MatVecMult(const double (*m)[3], const double* v, double* r);
// Azimuth first, polar angle second.
void CartCoord(double* v, double phi, double theta);
// Unit vector to (phi, theta). A direction with y = 0 and x > 0 gives phi = 2 pi.
void SphericalCoords(const double* v, double& phi, double& theta);
double atang(double y, double x);  // atan2, but exactly 0 at the origin
double arsinh(double x);
double arcosh(double x);  // 0 below 1

// --- complex numbers
inline complex C(double re, double im) { return complex{re, im}; }
inline double CReal(complex z) { return z.re; }
inline double CImag(complex z) { return z.im; }
// The simple operations are inline: the Mie series calls them millions of
// times per dust table. Mixed operations go through s * U0 on purpose: the
// double then contributes s * 0 to the imaginary part, whose sign the
// quartic solver can see.
inline complex operator*(complex a, complex b)
{
    return C(a.re * b.re - a.im * b.im, a.im * b.re + a.re * b.im);
}
inline complex operator*(double s, complex z) { return C(z.re * s, z.im * s); }
inline complex operator*(complex z, double s) { return s * z; }
inline complex operator+(complex a, complex b) { return C(a.re + b.re, a.im + b.im); }
inline complex operator+(double s, complex z) { return (s * U0) + z; }
inline complex operator+(complex z, double s) { return z + (s * U0); }
inline complex operator-(complex z) { return (-1.0) * z; }
inline complex operator-(complex a, complex b) { return a + (-b); }
inline complex operator-(double s, complex z) { return s + (-z); }
inline complex operator-(complex z, double s) { return z + (-s); }
inline complex CConj(complex z) { return C(z.re, -z.im); }
double CAbs(complex z);
complex CSqrt(complex z);
complex CSqrt(double s);
complex operator/(complex a, complex b);
complex operator/(double s, complex z);
complex operator/(complex z, double s);

// --- monic polynomials: x^3 + a x^2 + b x + c and x^4 + a x^3 + b x^2 + c x + d
void SolveCubic(double a, double b, double c, complex& x1, complex& x2, complex& x3);
void SolveFourth(double a, double b, double c, double d, complex& x1, complex& x2, complex& x3,
                 complex& x4);

// --- ray-surface intersections from point p along unit direction d.
// Each lowers bound to the nearest qualifying crossing ahead; never raises it.
// TorusCoinc also returns the farthest crossing of the ray's line, ahead or
// behind (-HUGE_VAL: none), which tells later searches along the same line
// whether the ray can meet the torus again.
double TorusCoinc(const double* p, const double* d, double& bound, double u, double v, double R);
void CylinderCoinc(const double* p, const double* d, double& bound, double Rc, double H);
void RingCoinc(const double* p, const double* d, double& bound, double Rin, double Rout, double Z0);
void SphereSegCoinc(const double* p, const double* d, const double* m, double& bound, double Rs,
                    double alpha);
void ConeCoinc(const double* p, const double* d, double r1, double r2, double alpha, double& bound);
// tan(pi/2 - alpha), the slope of a cone's generator, as that expression
// gives it: kept for the last angle asked on each thread, since a model has
// one or two cone angles and its tests ask for them at every step.
double ConeSlope(double alpha);

#endif
