// Packets per second on one thread through N clumps: thin electron spheres
// of 0.01 pc (optical depth 0.01 through the centre) at random in a sphere
// of 3 pc around a point source. Few crossings per packet, so the cloud
// search dominates. Each N is timed with the search the model builds (the
// hierarchy from 8 clouds on, the grid of spheres from 32) and, up to 3000,
// with the scan over every cloud.
// usage: velmor_clumps [PACKETS [REPEATS [N...]]]
//    or: velmor_clumps --setup [REPEATS [N...]]: the set-up of N clumps on
//        all cores (placement, overlap check, searches: the whole reading
//        of input.par) and the peak memory of the process.
//    or: velmor_clumps --whole PACKETS [N...]: one whole run per N, the
//        reading of input.par and PACKETS packets on one thread, without
//        the writing of result files (a few kB per file with clumps).
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/random.h"
#include "geometry/clumps.h"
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

// Medians of the set-up of N clumps in the sphere of the rate benchmark:
// the placement, the overlap test of the placed clumps alone, and the whole
// reading of input.par (placement, searches, overlap test of all clouds);
// and the overlap test once more with one clump 100 times the others'
// radius added far away, which a grid of one cell size made quadratic.
int Setup(int argc, char** argv)
{
    const int repeats = argc > 2 ? atoi(argv[2]) : 3;
    std::vector<long> counts;
    for (int i = 3; i < argc; ++i) counts.push_back(atol(argv[i]));
    if (counts.empty()) counts = {30000, 300000, 1000000};
    const double density = 0.01 / (2 * 0.01 * TCS);
    printf(
        "clumps  place (s)  overlaps (s)  with a large one (s)  whole input (s)  peak memory "
        "(MB)\n");
    for (long n : counts) {
        scatterer host{3, false, {0, 0, 0}, 0, 3, 0, 0, 0, 0};
        std::vector<double> place, overlap, large, whole;
        for (int r = 0; r < repeats; ++r) {
            std::vector<Clump> clumps;
            double t0 = Seconds();
            if (!PlaceClumps(host, n, 0.01, 5, clumps)) return 1;
            place.push_back(Seconds() - t0);
            t0 = Seconds();
            const BallOverlaps o = OverlappingBalls(clumps, 3);
            overlap.push_back(Seconds() - t0);
            if (o.total) return 1;
            clumps.push_back(Clump{{10, 0, 0}, 1});
            t0 = Seconds();
            if (OverlappingBalls(clumps, 3).total) return 1;
            large.push_back(Seconds() - t0);
            clumps = std::vector<Clump>();
            char text[256];
            snprintf(text, sizeof text,
                     "PhotonNum 0\nClumps Sphere 0 0 0 3 %ld 0.01 electrons %.10g 0 5\n"
                     "SpectRes 1\nend\n",
                     n, density);
            t0 = Seconds();
            {
                Model model(Model::Quiet{});
                std::istringstream in(text);
                if (!model.ReadParameters(in)) return 1;
            }
            whole.push_back(Seconds() - t0);
        }
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        printf("%7ld  %9.3f  %12.3f  %20.3f  %15.3f  %16.0f\n", n, Median(place), Median(overlap),
               Median(large), Median(whole), u.ru_maxrss / 1024.0);
        fflush(stdout);
    }
    return 0;
}

// Whole runs: the set-up (on all cores, as velmor does it) and the packets
// on one thread, timed together.
int Whole(int argc, char** argv)
{
    const long packets = argc > 2 ? atol(argv[2]) : 10000000;
    std::vector<long> counts;
    for (int i = 3; i < argc; ++i) counts.push_back(atol(argv[i]));
    if (counts.empty()) counts = {30, 1000000};
    const double density = 0.01 / (2 * 0.01 * TCS);
    printf("clumps  set-up (s)  packets (s)  whole (s)  whole (packets/s)\n");
    for (long n : counts) {
        char text[256];
        snprintf(text, sizeof text,
                 "PhotonNum %ld\nClumps Sphere 0 0 0 3 %ld 0.01 electrons %.10g 0 5\n"
                 "SpectRes 1\nend\n",
                 packets, n, density);
        const double t0 = Seconds();
        Model model(Model::Quiet{});
        std::istringstream in(text);
        if (!model.ReadParameters(in)) return 1;
        const double t1 = Seconds();
        Mie none;
        Monitor monitor(model);
        Photon photon;
        RandomStream stream(12345, 0);
        UseStream use(stream);
        for (long i = 0; i < packets; ++i) TracePhoton(photon, model, none, monitor);
        const double t2 = Seconds();
        printf("%7ld  %10.2f  %11.2f  %9.2f  %17.0f\n", n, t1 - t0, t2 - t1, t2 - t0,
               packets / (t2 - t0));
        fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--setup") == 0) return Setup(argc, argv);
    if (argc > 1 && strcmp(argv[1], "--whole") == 0) return Whole(argc, argv);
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
