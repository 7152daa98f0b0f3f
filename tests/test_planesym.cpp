#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "model/model.h"
#include "numerics/specmath.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/observe.h"
#include "transport/photon.h"

// A photon escaping downwards must be recorded exactly as its mirror image
// escaping upwards: the same Q, and U and V reversed by the reflection, so
// that the hemispheres of a symmetric model add up instead of cancelling.
TEST(DetectorPlaneSymmetry, LowerPhotonCountsAsItsMirrorImage)
{
    const Model model =
        photonutil::BuildModel("PlaneSym yes ThetaViewAng 4 PhiViewAng 8 SpectRes 2");
    const double pos[3] = {0, 0, 0};
    for (double tilt : {0.3, 1.0, 1.4}) {
        SCOPED_TRACE(tilt);
        // Upper photon: a rotated frame, so that U and V are not trivially 0.
        Photon up;
        const double id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        up.SetPhotonData(pos, id, 1, 0.2, 0.5, 0.3, 1, 5000);
        up.TurnDirection(2, 0.7);
        up.TurnDirection(1, -tilt);
        up.TurnDirection(0, 0.4);
        ASSERT_GT(up.GetDirect3(), 0);

        // Its mirror image through z = 0, made right-handed by reversing row 2,
        // which reverses U and V.
        double f[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                f[r][c] = up.GetFrame()[r][c] * (c == 2 ? -1 : 1) * (r == 2 ? -1 : 1);
        Photon down;
        down.SetPhotonData(pos, f, 1, up.GetQ(), -up.GetU(), -up.GetV(), 1, 5000);

        Monitor a(model), b(model);
        a.RegisterPhoton(up, model);
        b.RegisterPhoton(down, model);
        int cells = 0;
        for (int t = 0; t < 4; ++t)
            for (int p = 0; p < 8; ++p)
                for (int q = 0; q < 4; ++q) {
                    EXPECT_NEAR(a.Cell(t, p).Sum(q, 0), b.Cell(t, p).Sum(q, 0), 1e-12)
                        << "cell " << t << " " << p << " quantity " << q;
                    if (a.Cell(t, p).Sum(0, 0) != 0) ++cells;
                }
        EXPECT_EQ(cells, 4);  // one cell, counted once per quantity
    }
}
