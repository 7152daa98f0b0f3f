// Nothing is allocated per packet: the photon loop of a chunk, from
// emission through every kind of cloud to the tally, with or without
// peel-off, never calls operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "mie.h"
#include "model.h"
#include "observe.h"
#include "peeloff.h"
#include "photon.h"
#include "photonutil.h"
#include "random.h"
#include "tally.h"
#include "transport.h"

namespace {

std::atomic<long> Allocations{0};

}  // namespace

void* operator new(std::size_t size)
{
    ++Allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
