// Packets per second on one thread through a clumpy torus of 20000 clumps
// around a point source, with all its mass in the clumps (one phase) and
// with a share of it in a smooth medium that fills the torus (two phases,
// where every flight in the torus walks the summed opacity of the smooth
// medium and the clumps). The same electrons in every model: 0.5 optical
// depths through a clump's centre for one phase, the torus's mean column
// the same in each.
// usage: velmor_twophase [PACKETS [REPEATS [MASS_IN_CLUMPS...]]]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/random.h"
#include "model/model.h"
#include "model/modelconst.h"
#include "optics/mie.h"
#include "recording/observe.h"
#include "run/transport.h"
#include "timing.h"
#include "transport/photon.h"

namespace {

using benchtiming::Median;
using benchtiming::Seconds;

double Rate(const Model& model, long packets)
{
    Mie none;
    Monitor monitor(model);
    Photon photon;
    RandomStream stream(12345, 0);
    UseStream use(stream);
    const double t0 = Seconds();
    for (long i = 0; i < packets; ++i) TracePhoton(photon, model, none, monitor);
    return packets / (Seconds() - t0);
}

}  // namespace

int main(int argc, char** argv)
{
    const long packets = argc > 1 ? atol(argv[1]) : 100000;
    const int repeats = argc > 2 ? atoi(argv[2]) : 5;
    std::vector<double> shares;
    for (int i = 3; i < argc; ++i) shares.push_back(atof(argv[i]));
    if (shares.empty()) shares = {1, 0.9, 0.5, 0.1};
    const int count = 20000;
    const double radius = 0.01;
    const double clumpy = 0.5 / (2 * radius * TCS);
    // The clumps fill this much of the torus 1 0.3 0.2 (volume 2 pi^2 R a b).
    const double filling = count * 4 * M_PI / 3 * pow(radius, 3) / (2 * M_PI * M_PI * 0.3 * 0.2);
    printf("mass in clumps  packets/s  against one phase\n");
    double one = 0;
    for (double f : shares) {
        char text[256];
        snprintf(text, sizeof text,
                 "PhotonNum %ld\nContSource 0 0 0 1 0\nSpectRes 1\n"
                 "Two-phase Torus 1 0.3 0.2 %d %g electrons %.10g %.10g 0 3\nend\n",
                 packets, count, radius, f * clumpy, (1 - f) * clumpy * filling);
        Model model(Model::Quiet{});
        std::istringstream in(text);
        if (!model.ReadParameters(in)) return 1;
        std::vector<double> rates;
        for (int r = 0; r < repeats; ++r) rates.push_back(Rate(model, packets));
        const double rate = Median(rates);
        if (f == 1) one = rate;
        printf("%14.2f  %9.0f  %s\n", f, rate,
               one > 0 ? std::to_string(rate / one).substr(0, 5).c_str() : "-");
        fflush(stdout);
    }
    return 0;
}
