// The electron scattering angles come from precomputed bisection trees; they
// must give exactly what the plain bisections of the phase functions give.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/numconst.h"
#include "model/modelconst.h"
#include "transport/photon.h"

namespace {

// The plain bisection on [lo, hi] for the root of an increasing f, stopped
// once the bracket is no wider than the phase-function tolerance.
template <typename F>
double Bisect(double lo, double hi, F f)
{
    do {
        const double mid = (hi + lo) / 2.0;
        if (f(mid) >= 0)
            hi = mid;
        else
            lo = mid;
    } while (hi - lo > PFPrecision * Degree);
    return (hi + lo) / 2.0;
}

// The cumulative distribution of the scattering angle, minus r.
double BisectTheta(double r)
{
    return Bisect(
        0, pi, [r](double mid) { return (pow(sin(mid), 2) - 4.0) * cos(mid) * 0.125 + 0.5 - r; });
}

// The same of the azimuth density (1 - X cos 2 phi) / 2 pi, X for degree of
// polarisation p after scattering by theta.
double BisectPhi(double r, double p, double theta)
{
    const double c2 = pow(cos(theta), 2);
    const double X = (1 - c2) / (c2 + 1) * p;
    const double k = InvTwoPi;
    return Bisect(0, TwoPi,
                  [r, X, k](double mid) { return (mid - sin(mid + mid) * X / 2.0) * k - r; });
}

}  // namespace

// For every r, including the ends 0 and 1 and values right at a comparison's edge.
TEST(ElectronSampling, TreesMatchTheBisectionsBitForBit)
{
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> rs = {0, 1, 0.5, 1e-300, 1 - 1e-16};
    for (int i = 0; i < 20000; ++i) rs.push_back(u(gen));
    for (int j = 0; j <= 2048; ++j) rs.push_back(j / 2048.0);  // lands on node values
    for (double r : rs) {
        ASSERT_EQ(Photon::GetElecScattTheta(r), BisectTheta(r)) << r;
        for (double p : {0.0, 0.3, 1.0})
            for (double theta : {0.01, 1.0, 1.5707963267949, 3.1})
                ASSERT_EQ(Photon::GetElecScattPhi(r, p, theta), BisectPhi(r, p, theta))
                    << r << " " << p << " " << theta;
    }
}
