// Nothing is allocated per packet: the photon loop of a chunk, from
// emission through every kind of cloud to the tally, with or without
// peel-off, never calls operator new. And the memory check of a run counts
// what the run's sums take.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "base/random.h"
#include "gridfile.h"
#include "heapcount.h"
#include "model/model.h"
#include "optics/mie.h"
#include "photonutil.h"
#include "recording/image.h"
#include "recording/moments.h"
#include "recording/observe.h"
#include "recording/peeloff.h"
#include "recording/tally.h"
#include "run/transport.h"
#include "testutil.h"
#include "transport/photon.h"

namespace {

std::atomic<long> Allocations{0};
std::atomic<long long> LiveBytes{0};  // as malloc rounds the blocks up

}  // namespace

long long LiveHeapBytes() { return LiveBytes; }

void* operator new(std::size_t size)
{
    ++Allocations;
    if (void* p = std::malloc(size ? size : 1)) {
        LiveBytes += static_cast<long long>(malloc_usable_size(p));
        return p;
    }
    throw std::bad_alloc();
}

// Not inlined: the compiler would take the free of a block from operator new for a
// mismatch.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    LiveBytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

TEST(PhotonLoop, AllocatesNothingPerPacket)
{
    const Model model = photonutil::ParametersOf(
        "PhotonNum 20000\nContSource 0.5 0.2 0.1 0 300\n"
        "BLSource 0.01 0.005 0.005 6563 300 20 200\nNLSource 10 100 30 5007 40 20 100\n"
        "Torus 3 1 1.5 dust 2e-7 300\nCylinder 8 2 1 electrons 5e4 200\n"
        "Double-cone 1 10 30 electrons 1e5 500\nSphere 0 0 5 1 dust 1e-7 0\n"
        "PlaneSym yes\nThetaViewAng 6\nPhiViewAng 4\nSpectRes 20\nend\n");
    Mie mie;
    const double comp[3] = {0.125, 0.25, 0.625};
    mie.ComputeDustModel(0.005, 0.25, 2, 4, comp, -3.5);
    Tally tally(model);
    Monitor monitor(model);
    const PeelOff peel(model, mie);
    Tally peeled(model, &peel);
    Photon photon;
    RandomStream stream(3, 0);
    UseStream use(stream);
    TracePhoton(photon, model, mie, tally);  // first use builds the sampling tables
    long scatterings = 0;
    const long before = Allocations.load();
    for (int i = 0; i < 20000; ++i) {
        TracePhoton(photon, model, mie, tally);
        TracePhoton(photon, model, mie, monitor);
        if (FlyPhoton(photon, model, mie, peeled.Peel())) peeled.RegisterPhoton(photon, model);
        scatterings += photon.GetScattNum();
    }
    const long during = Allocations.load() - before;
    ::operator delete(::operator new(8));  // the count itself works
    EXPECT_EQ(Allocations.load() - before, during + 1);
    EXPECT_EQ(during, 0);
    EXPECT_GT(scatterings, 1000) << "the packets met the clouds";
}

// The same through density grids of both meshes, with velocity images,
// among a cloud: the walks keep to fixed-size locals.
TEST(PhotonLoop, AllocatesNothingPerPacketThroughGrids)
{
    testutil::TempDir dir;
    const double box[6] = {-2, 2, -2, 2, -1, 1};
    std::vector<double> rho(10 * 10 * 6);
    for (size_t i = 0; i < rho.size(); ++i) rho[i] = i % 7 ? 3e5 : 0;
    gridfile::Grid cube = gridfile::Cartesian(10, 10, 6, box, rho);
    const std::vector<double> v(rho.size(), 100.0);
    cube.images = {{"VX", v}, {"VY", v}, {"VZ", v}};
    const double ring[4] = {0.5, 3, -1, 1};
    ASSERT_TRUE(gridfile::Write(dir.File("cube.fits"), cube));
    ASSERT_TRUE(gridfile::Write(dir.File("ring.fits"),
                                gridfile::Cylindrical(5, 4, ring, std::vector<double>(20, 2e5))));
    const Model model = photonutil::ParametersOf(
        "ContSource 0.5 0.2 0.1 0 300\nSphere 0.5 0 0 0.8 electrons 1e5 0\nGrid "
        + dir.File("cube.fits") + " electrons 1 0\nGrid " + dir.File("ring.fits")
        + " electrons 1 200\nThetaViewAng 6\nPhiViewAng 4\nSpectRes 20\nend\n");
    Mie none;
    const PeelOff peel(model, none);
    Tally peeled(model, &peel);
    Photon photon;
    RandomStream stream(3, 0);
    UseStream use(stream);
    if (FlyPhoton(photon, model, none, peeled.Peel())) peeled.RegisterPhoton(photon, model);
    long scatterings = 0;
    const long before = Allocations.load();
    for (int i = 0; i < 5000; ++i) {
        if (FlyPhoton(photon, model, none, peeled.Peel())) peeled.RegisterPhoton(photon, model);
        scatterings += photon.GetScattNum();
    }
    EXPECT_EQ(Allocations.load() - before, 0);
    EXPECT_GT(scatterings, 1000) << "the packets met the grids";
}

// The bytes the memory check counts are those the run's sums hold: the grid
// and its moments, each chunk tally with its peel-off blocks and image sums,
// the peel-off sets and the images. What it leaves out (the objects
// themselves, the images' per-cell axes) stays within 2 %.
TEST(RunMemory, CountsWhatTheRunsSumsHold)
{
    const Model model = photonutil::BuildModel(
        "ContSource 0 0 0 1 0\nSphere 0 0 0 1 electrons 1e5 0\nPlaneSym no\n"
        "ThetaViewAng 6\nPhiViewAng 4\nSpectRes 50");
    const Mie noDust;
    struct Case {
        const char* why;
        bool peel;
        int pixels;
        int tallies;
    } cases[] = {
        {"binned only, one tally", false, 0, 1},
        {"peel-off, three tallies", true, 0, 3},
        {"peel-off and images of 20 x 20 pixels, three tallies", true, 20, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const long long before = LiveBytes.load();
        std::unique_ptr<PeelOff> peel(c.peel ? new PeelOff(model, noDust) : nullptr);
        std::unique_ptr<ImageLayout> images;
        if (c.pixels) {
            ImageOptions options;
            options.pixels = c.pixels;
            images.reset(new ImageLayout(model, *peel, options));
        }
        Monitor monitor(model);
        BatchMoments moments(model.ScreenNumTheta() * model.ScreenNumPhi(), model.res());
        if (peel) monitor.KeepPeelOff(model);
        if (images) monitor.KeepImages(*images, 1);
        std::vector<std::unique_ptr<Tally>> tallies;
        for (int i = 0; i < c.tallies; ++i)
            tallies.emplace_back(new Tally(model, peel.get(), images.get()));
        const double held = static_cast<double>(LiveBytes.load() - before);
        const RunMemory counted(model, peel.get(), images.get(), c.tallies);
        const double live = counted.Total() - counted.ImageSave;  // the save's come and go
        EXPECT_NEAR(held, live, 0.02 * live);
        EXPECT_EQ(counted.Tallies, c.tallies);
    }
}

// The refusal against a machine of a given size: the whole run may take all
// of it, the images half.
TEST(RunMemory, RefusedBeyondTheMachinesMemory)
{
    const Model model = photonutil::BuildModel(
        "ContSource 0 0 0 1 0\nPlaneSym no\nThetaViewAng 6\nPhiViewAng 4\nSpectRes 50");
    const Mie noDust;
    const PeelOff peel(model, noDust);
    ImageOptions options;
    options.pixels = 20;
    const ImageLayout layout(model, peel, options);
    const RunMemory binned(model, nullptr, nullptr, 6);
    const RunMemory imaged(model, &peel, &layout, 6);
    const double images = 6 * imaged.ImagePerTally + imaged.ImageSums;
    ASSERT_GT(images, imaged.Total() / 2) << "the images' half decides first below";
    struct Case {
        const char* why;
        const RunMemory& run;
        double memory;
        const char* refusal;  // part of it; empty: none
    } cases[] = {
        {"memory not known", binned, 0, ""},
        {"all of the memory", binned, binned.Total(), ""},
        {"a byte short", binned, binned.Total() - 1, "6 chunk tallies of 38.4 kB"},
        {"images in half of it", imaged, 2 * images, ""},
        {"images beyond half of it", imaged, 2 * images - 1, "the images need"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string refusal = c.run.Refusal(c.memory);
        if (!*c.refusal)
            EXPECT_EQ(refusal, "");
        else
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}
