// The graph passes at scale: the quantised path's filter chain (with
// removals, pool splits and scale folding in every block), the quantisation
// set-up, linearisation and the data filler, on an inception-like network.
// The "per_layer" counter is the time per layer; it should stay flat as the
// network grows.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Logging.h"
#include "NNGraph.h"
#include "NNGraphFilter.h"
#include "NNGraphNodeDataFiller.h"
#include "NetworkBuilder.h"
#include "ProcessStateGuard.h"

using namespace QELM;

namespace {

using test_support::NetworkBuilder;

// A 16-channel 8x8 convolution whose output scale is folded by the concat.
void conv(NetworkBuilder& b, std::string const& name, std::string const& in)
{
    b.conv(name, {in}, {1, 16, 8, 8}, {0.5f});
}

void maxPool(NetworkBuilder& b, std::string const& name, std::string const& in, test_support::Shape kernel,
             test_support::Shape out)
{
    auto layer = b.pool(name, {in}, out, kernel, {1, 1, 1, 1}, "MaxPool");
    NetworkBuilder::quantise(*layer, 0.125f, 0, 0.125f, 0);
}

// Blocks of 10 layers: four 16-channel branches into a concat (a 1x1
// convolution; a convolution pair with a same-shape Reshape; a convolution
// pair around a Dropout; a 2x2 max pooling), plus an 8x8 pooling leaf on the
// concat. Every block thus removes two layers, splits one pooling, folds the
// concat scale into three convolutions and adds one scale convolution.
std::shared_ptr<NNNetwork> inception(int layers)
{
    NetworkBuilder b;
    b.input("in", {1, 64, 8, 8});
    std::string last = "in";
    int count = 1;
    for (int block = 0; count + 10 <= layers; ++block) {
        std::string const p = "b" + std::to_string(block) + "_";
        conv(b, p + "1x1", last);
        conv(b, p + "3a", last);
        conv(b, p + "3b", p + "3a");
        b.reshape(p + "r", {p + "3b"}, {1, 16, 8, 8});
        conv(b, p + "5a", last);
        b.add(p + "drop", "Dropout", {p + "5a"}, {1, 16, 8, 8});
        conv(b, p + "5b", p + "drop");
        maxPool(b, p + "pa", p + "3a", {1, 1, 1, 1}, {1, 16, 8, 8});
        b.concat(p + "cat", {p + "1x1", p + "r", p + "5b", p + "pa"}, {1, 64, 8, 8}, {0.25f});
        maxPool(b, p + "gp", p + "cat", {1, 1, 8, 8}, {1, 64, 1, 1});
        last = p + "cat";
        count += 10;
    }
    for (; count < layers; ++count) {
        std::string const name = "t" + std::to_string(count);
        b.add(name, "ReLU", {last}, {1, 64, 8, 8});
        last = name;
    }
    return b.sharedNetwork();
}

void BM_FiltersAndDataFiller(benchmark::State& state)
{
    int const layers = static_cast<int>(state.range(0));
    ProcessStateGuard guard;
    Logging::setThreshold(Logging::kOff);
    std::size_t linearSize = 0;
    for (auto _ : state) {
        // The filters edit the layers, so every round starts from a fresh
        // network and graph (graph construction is graph_bench's subject).
        state.PauseTiming();
        auto net = inception(layers);
        auto graph = std::make_shared<NNGraph>();
        graph->construct(net.get());
        state.ResumeTiming();

        NNGraphFilterChain()
            .add<RemoveUnhandledFilter>()
            .add<RemoveUnnecessaryFilter>()
            .add<SplitBigKernelPoolFilter>()
            .add<ConcatScaleFoldingFilter>()
            .run(graph);
        SetupQuantization().run(graph);
        auto order = NNLinearFilterChain().add<SkippedListFilter>().run(graph);
        NNGraphNodeFillerChain().add<NNGraphNodeDataFiller>(std::string("NO_FORMAT")).run(order);
        linearSize = order->size();
        benchmark::DoNotOptimize(order->data());

        state.PauseTiming();
        graph.reset();
        net.reset();
        state.ResumeTiming();
    }
    state.counters["per_layer"] = benchmark::Counter(static_cast<double>(layers),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
    state.counters["nodes"] = static_cast<double>(linearSize);
}

} // namespace

BENCHMARK(BM_FiltersAndDataFiller)
    ->Name("inception_filters_and_data_filler")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
