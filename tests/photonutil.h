// Shared helpers of the transport tests: models from text, frames and packets.
#ifndef VELMOR_PHOTONUTIL_H
#define VELMOR_PHOTONUTIL_H

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "optics/mie.h"
#include "testutil.h"
#include "transport/photon.h"

namespace photonutil {

// A model from input text, built in-process; its two confirmation lines are swallowed.
inline Model BuildModel(const std::string& input)
{
    Model model(Model::Quiet{});
    Mie mie;
    std::istringstream in(input + "\nend\n");
    testutil::CaptureStdout sink;
    const bool ok = model.Initialize(mie, in);
    EXPECT_TRUE(ok) << sink.str();
    return model;
}

// Dust tables read from the text of a dust model file made by a test.
inline Mie DustFromText(const std::string& text)
{
    Mie mie;
    std::istringstream in(text);
    std::ostringstream msg;
    double rmin, rmax, comp[3], alpha;
    int rnum, lnum;
    EXPECT_TRUE(mie.ReadDustModel(in, "made.dst", msg, rmin, rmax, rnum, lnum, comp, alpha))
        << msg.str();
    return mie;
}

// The parameters of an input text without dust tables (nothing is computed
// or written for dust clouds): for tests that bring their own tables.
inline Model ParametersOf(const std::string& input)
{
    Model model(Model::Quiet{});
    std::istringstream in(input);
    EXPECT_TRUE(model.ReadParameters(in)) << input;
    return model;
}

inline double Dot(const double* a, const double* b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

inline void Cross(const double* a, const double* b, double* c)
{
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}

inline void Normalise(double* v)
{
    const double l = sqrt(Dot(v, v));
    for (int i = 0; i < 3; ++i) v[i] /= l;
}

// A right-handed frame whose row 0 is the unit vector d; `hint` fixes row 1.
inline void FrameAlong(const double* d, const double* hint, double (*f)[3])
{
    const double h = Dot(hint, d);
    for (int i = 0; i < 3; ++i) {
        f[0][i] = d[i];
        f[1][i] = hint[i] - h * d[i];
    }
    Normalise(f[1]);
    Cross(f[0], f[1], f[2]);
}

// A packet reset on `model` and then given this state, in cloud `flag`.
inline Photon Packet(const Model& model, const double* position, const double (*frame)[3], double q,
                     double u, double v, double lambda, int flag = NoCloud)
{
    Photon p;
    p.Reset(model);
    p.SetPhotonData(position, frame, 1, q, u, v, 1, lambda);
    p.SetScattFlag(flag);
    return p;
}

inline double ChiSquare(const std::vector<long>& counts, const std::vector<double>& probs, long n)
{
    double chi2 = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        const double e = probs[i] * n;
        chi2 += (counts[i] - e) * (counts[i] - e) / e;
    }
    return chi2;
}

}  // namespace photonutil

#endif
