// Packets per second on one thread through N clumps: thin electron spheres
// of 0.01 pc (optical depth 0.01 through the centre) at random in a sphere
// of 3 pc around a point source. Few crossings per packet, so the cloud
// search dominates. Each N is timed with the search the model builds (the
// hierarchy from 8 clouds on, the grid of spheres from 32) and, up to 3000,
// with the scan over every cloud.
// usage: velmor_clumps [PACKETS [REPEATS [N...]]]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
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

// Packets per second of one run; `scan`: every cloud tested on every search.
double Rate(const Model& model, long packets, bool scan)
{
    // A copy of the model whose search is the scan, when asked.
    Model copy = model;
    if (scan) {
        std::vector<scatterer> clouds;
        for (int i = 0; i < model.GetScattNum(); ++i) clouds.push_back(model.GetCloud(i));
        const_cast<CloudSearch&>(copy.GetCloudSearch())
            .Build(clouds.data(), model.GetScattNum(), model.GetMaxExp(), model.GetScattNum() + 1);
    }
    Mie none;
    Monitor monitor(copy);
    Photon photon;
    RandomStream stream(12345, 0);
    UseStream use(stream);
    const double t0 = Seconds();
    for (long i = 0; i < packets; ++i) TracePhoton(photon, copy, none, monitor);
    return packets / (Seconds() - t0);
}

}  // namespace

int main(int argc, char** argv)
{
    const long packets = argc > 1 ? atol(argv[1]) : 200000;
    const int repeats = argc > 2 ? atoi(argv[2]) : 5;
    std::vector<int> counts;
    for (int i = 3; i < argc; ++i) counts.push_back(atoi(argv[i]));
    if (counts.empty()) counts = {1, 30, 300, 3000, 30000};
    const double density = 0.01 / (2 * 0.01 * TCS);
    printf("clumps  search (packets/s)  scan (packets/s)  search / search at 30\n");
    double at30 = 0;
    for (int n : counts) {
        char text[256];
        snprintf(text, sizeof text,
                 "PhotonNum %ld\nClumps Sphere 0 0 0 3 %d 0.01 electrons %.10g 0 5\n"
                 "SpectRes 1\nend\n",
                 packets, n, density);
        Model model(Model::Quiet{});
        std::istringstream in(text);
        if (!model.ReadParameters(in)) return 1;
        std::vector<double> tree, scan;
        for (int r = 0; r < repeats; ++r) {
            tree.push_back(Rate(model, packets, false));
            // The scan beyond 3000 clouds would take minutes.
            if (n <= 3000) scan.push_back(Rate(model, packets, true));
        }
        const double t = Median(tree);
        if (n == 30) at30 = t;
        const std::string s = scan.empty() ? "-" : std::to_string(std::lround(Median(scan)));
        printf("%6d  %18.0f  %16s  %s\n", n, t, s.c_str(),
               at30 > 0 ? std::to_string(t / at30).substr(0, 5).c_str() : "-");
        fflush(stdout);
    }
    return 0;
}
