// What the images add to a peel-off run: chunks of packets of an electron
// nucleus (a point source, polar cones and a blob, ten polar directions)
// flown and peeled off, without images, with N x N images of the whole
// range, and with two bands more; each chunk cleared and merged as a run
// merges it. Arguments: pixels per side (0: no images), band planes, and
// the peels: 0 every one traced, 1 as a run peels them (the roulette of
// faint peels on the chunk's own stream). The counter `kept` is the peels
// per packet that reach the images: the images' extra cost per kept peel is
// the difference of two rows over it.
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <sstream>

#include "base/random.h"
#include "model/model.h"
#include "optics/mie.h"
#include "recording/image.h"
#include "recording/peeloff.h"
#include "run/chunks.h"
#include "run/transport.h"
#include "transport/photon.h"

namespace {

// Counts the contributions that reach the images.
class Counting : public PeelListener {
public:
    explicit Counting(PeelListener* next) : Next(next) {}
    void Peeled(const Photon& event, bool emission, const PeelContribution* c, int n) override
    {
        Count += n;
        if (Next) Next->Peeled(event, emission, c, n);
    }
    int64_t Count = 0;

private:
    PeelListener* Next;
};

const Model& Nucleus()
{
    static Model model = [] {
        Model m{Model::Quiet{}};
        Mie none;
        std::istringstream in(
            "ContSource 0 0 0 1 0\nLambdaMin 4000\nLambdaMax 8000\nSpectRes 100\n"
            "ThetaViewAng 10\nPhiViewAng 1\nDouble-cone 1 10 30 electrons 1e4 500\n"
            "Sphere 0 3 2 1 electrons 1e5 0\nend\n");
        std::streambuf* old = std::cout.rdbuf(nullptr);
        m.Initialize(none, in);
        std::cout.rdbuf(old);
        return m;
    }();
    return model;
}

void BM_PeelOffChunk(benchmark::State& state)
{
    const Model& model = Nucleus();
    const Mie none;
    const PeelOff peel(model, none);
    ImageOptions options;
    options.pixels = static_cast<int>(state.range(0));
    if (state.range(1) > 0) options.bandEdges = {4000, 6000, 8000};
    std::unique_ptr<ImageLayout> layout;
    std::unique_ptr<ImageTally> image;
    std::unique_ptr<ImageSet> set;
    PeelTally peeled(model, peel);
    if (options.pixels > 0) {
        layout.reset(new ImageLayout(model, peel, options));
        image.reset(new ImageTally(*layout));
        set.reset(new ImageSet(*layout));
    }
    Counting counting(image.get());
    peeled.Listen(&counting);
    const bool roulette = state.range(2) > 0;
    const int packets = 3125;  // the default chunk of a run of 10^6 packets
    Photon photon;
    uint64_t chunk = 0;
    for (auto _ : state) {
        RandomStream stream(1, chunk);
        UseStream use(stream);
        RouletteStream draws(1, PeelStreamOf(chunk++));
        peeled.Gamble(roulette ? &draws : nullptr);
        peeled.Clear();
        if (image) image->Clear();
        for (int i = 0; i < packets; ++i) FlyPhoton(photon, model, none, &peeled);
        if (set) set->Add(*image, packets);
        benchmark::DoNotOptimize(peeled.Total());
    }
    peeled.Gamble(nullptr);
    state.SetItemsProcessed(state.iterations() * packets);
    state.counters["kept"] = static_cast<double>(counting.Count) / (state.iterations() * packets);
}
BENCHMARK(BM_PeelOffChunk)
    ->Args({0, 0, 0})
    ->Args({101, 0, 0})
    ->Args({101, 1, 0})
    ->Args({301, 0, 0})
    ->Args({0, 0, 1})
    ->Args({101, 0, 1})
    ->Args({101, 1, 1})
    ->Args({301, 0, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
