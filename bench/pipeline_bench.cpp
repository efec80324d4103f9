// The graph passes at scale: the quantised path's filter chain (with
// removals, pool splits and scale folding in every block), the quantisation
// set-up, linearisation and the data filler, on an inception-like network.
// The "per_layer" counter is the time per layer; it should stay flat as the
// network grows. The whole pipeline is one benchmark, each stage ("stage/...")
// another, so that a stage whose cost per layer grows shows by name.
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

// The stages in the order the pipeline runs them. Each benchmark below times
// one stage (or all of them) on a graph the earlier stages have prepared.
enum Stage {
    kRemoveUnhandled,
    kRemoveUnnecessary,
    kSplitBigKernelPool,
    kConcatScaleFolding,
    kSetupQuantization,
    kLinearChain,
    kDataFiller,
    kStageCount,
};

struct Pipeline {
    std::shared_ptr<NNNetwork> net;
    std::shared_ptr<NNGraph> graph;
    std::shared_ptr<VectorNodes_t> order;

    void run(int stage)
    {
        switch (stage) {
        case kRemoveUnhandled:
            RemoveUnhandledFilter().run(graph);
            break;
        case kRemoveUnnecessary:
            RemoveUnnecessaryFilter().run(graph);
            break;
        case kSplitBigKernelPool:
            SplitBigKernelPoolFilter().run(graph);
            break;
        case kConcatScaleFolding:
            ConcatScaleFoldingFilter().run(graph);
            break;
        case kSetupQuantization:
            SetupQuantization().run(graph);
            break;
        case kLinearChain:
            order = NNLinearFilterChain().add<SkippedListFilter>().run(graph);
            break;
        case kDataFiller:
            NNGraphNodeFillerChain().add<NNGraphNodeDataFiller>(std::string("NO_FORMAT")).run(order);
            break;
        default:
            break;
        }
    }
};

// Times stages [first, last] of the pipeline; the stages before `first` and
// the graph's construction run untimed.
void timeStages(benchmark::State& state, int first, int last)
{
    int const layers = static_cast<int>(state.range(0));
    ProcessStateGuard guard;
    Logging::setThreshold(Logging::kOff);
    std::size_t linearSize = 0;
    for (auto _ : state) {
        // The filters edit the layers, so every round starts from a fresh
        // network and graph (graph construction is graph_bench's subject).
        state.PauseTiming();
        Pipeline p;
        p.net = inception(layers);
        p.graph = std::make_shared<NNGraph>();
        p.graph->construct(p.net.get());
        for (int stage = 0; stage < first; ++stage)
            p.run(stage);
        state.ResumeTiming();

        for (int stage = first; stage <= last; ++stage)
            p.run(stage);

        state.PauseTiming();
        if (p.order) {
            linearSize = p.order->size();
            benchmark::DoNotOptimize(p.order->data());
        }
        p = Pipeline();
        state.ResumeTiming();
    }
    state.counters["per_layer"] = benchmark::Counter(static_cast<double>(layers),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
    if (linearSize != 0)
        state.counters["nodes"] = static_cast<double>(linearSize);
}

void BM_FiltersAndDataFiller(benchmark::State& state) { timeStages(state, 0, kStageCount - 1); }

// The four graph filters together, as the quantised path's chain runs them.
void BM_FilterChain(benchmark::State& state) { timeStages(state, kRemoveUnhandled, kConcatScaleFolding); }

template <int stage>
void BM_Stage(benchmark::State& state)
{
    timeStages(state, stage, stage);
}

} // namespace

#define PIPELINE_BENCHMARK(fn, name) \
    BENCHMARK(fn)->Name(name)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)

PIPELINE_BENCHMARK(BM_FiltersAndDataFiller, "inception_filters_and_data_filler");
PIPELINE_BENCHMARK(BM_FilterChain, "stage/filter_chain");
PIPELINE_BENCHMARK(BM_Stage<kRemoveUnhandled>, "stage/filter/remove_unhandled");
PIPELINE_BENCHMARK(BM_Stage<kRemoveUnnecessary>, "stage/filter/remove_unnecessary");
PIPELINE_BENCHMARK(BM_Stage<kSplitBigKernelPool>, "stage/filter/split_big_kernel_pool");
PIPELINE_BENCHMARK(BM_Stage<kConcatScaleFolding>, "stage/filter/concat_scale_folding");
PIPELINE_BENCHMARK(BM_Stage<kSetupQuantization>, "stage/setup_quantization");
PIPELINE_BENCHMARK(BM_Stage<kLinearChain>, "stage/linear_chain");
PIPELINE_BENCHMARK(BM_Stage<kDataFiller>, "stage/data_filler");

BENCHMARK_MAIN();
