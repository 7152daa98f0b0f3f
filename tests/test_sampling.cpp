#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "photon.h"

// The sampling trees must give exactly what the bisections give, for every
// r, including the ends 0 and 1 and values right at a comparison's edge.
TEST(ElectronSampling, TreesMatchTheBisectionsBitForBit)
{
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> rs = {0, 1, 0.5, 1e-300, 1 - 1e-16};
    for (int i = 0; i < 20000; ++i) rs.push_back(u(gen));
    for (int j = 0; j <= 2048; ++j) rs.push_back(j / 2048.0);  // lands on node values
    for (double r : rs) {
        ASSERT_EQ(Photon::GetElecScattTheta(r), Photon::BisectElecScattTheta(r)) << r;
        for (double p : {0.0, 0.3, 1.0})
            for (double theta : {0.01, 1.0, 1.5707963267949, 3.1}) {
                ASSERT_EQ(Photon::GetElecScattPhi(r, p, theta), Photon::BisectElecScattPhi(r, p, theta))
                    << r << " " << p << " " << theta;
            }
    }
}
