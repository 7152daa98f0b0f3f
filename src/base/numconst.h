// Numerical and physical constants shared by every source file.
#ifndef VELMOR_NUMCONST_H
#define VELMOR_NUMCONST_H

// Two doubles, real part first. A plain record: created with C(), copied by value.
struct complex {
    double re;
    double im;
};

// The circle constant to 13 decimals. Every angle constant derives from this
// value, not from the library's more precise one: reference results depend on it.
constexpr double pi = 3.1415926535898;
constexpr double vc = 299792.0;          // speed of light, km/s
constexpr complex U0 = {1.0, 0.0};       // the complex unit of mixed operations
constexpr double ComplexLimit = 0.0001;  // |Im| below this counts as a real root

// Derived angle constants, all from pi above.
constexpr double TwoPi = 6.2831853071796;
constexpr double HalfPi = 1.5707963267949;
constexpr double Degree = pi / 180;  // 0.017453292519943334
constexpr double InvTwoPi = 0.15915494309189498;
constexpr double ThreeHalvesPi = pi + HalfPi;  // 4.7123889803847
constexpr double ThirdPi = pi / 3;             // 1.0471975511966
constexpr double RadianInDegrees = 180 / pi;   // 57.295779513082195

constexpr double vc2 = vc * vc;  // 89875243264

constexpr double CmPerParsec = 3.08633e18;

// The values the results were made with, to the bit.
static_assert(ThreeHalvesPi == 4.7123889803847, "3 pi / 2 as the results were made");
static_assert(ThirdPi == 1.0471975511966, "pi / 3 as the results were made");
static_assert(RadianInDegrees == 57.295779513082195, "180 / pi as the results were made");
static_assert(vc2 == 89875243264.0, "vc squared as the results were made");

#endif
