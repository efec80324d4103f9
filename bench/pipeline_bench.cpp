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
#include "nnmodel/LayerAttrs.h"
#include "nnmodel/NNNetwork.h"

using namespace QELM;

namespace {

using Names = std::vector<std::string>;
using Shape = std::vector<int>;

class NetBuilder {
public:
    explicit NetBuilder(NNNetwork& net) : _net(net) {}

    void add(std::string const& name, std::string const& type, Names inputs, Shape out,
             std::shared_ptr<LayerAttr> attr = std::make_shared<BasicAttr>())
    {
        std::shared_ptr<NNLayer> layer;
        if (type == "Convolution")
            layer = std::make_shared<NNConvLayer>(name, type, inputs, Names{name}, attr);
        else if (type == "Pooling")
            layer = std::make_shared<NNPoolLayer>(name, type, inputs, Names{name}, attr);
        else
            layer = std::make_shared<NNLayer>(name, type, inputs, Names{name}, attr);
        for (auto const& in : inputs)
            layer->getShapeMap()[in] = _shapes.at(in);
        layer->getShapeMap()[name] = out;
        _shapes[name] = out;
        _net.addLayer(layer);
    }

    void conv(std::string const& name, std::string const& in, int channels, float scale)
    {
        auto attr = std::make_shared<ConvAttr>();
        attr->outputChannels = channels;
        attr->outputScales = {scale};
        add(name, "Convolution", {in}, {1, channels, 8, 8}, attr);
    }

    void pool(std::string const& name, std::string const& in, Shape kernel, Shape out)
    {
        auto attr = std::make_shared<PoolAttr>();
        attr->kernel = kernel;
        attr->padType = "VALID";
        attr->poolType = "MaxPool";
        attr->inputScales = {0.125f};
        attr->outputScales = {0.125f};
        attr->outputZeroPoints = {0};
        add(name, "Pooling", {in}, out, attr);
    }

private:
    NNNetwork& _net;
    std::map<std::string, Shape> _shapes;
};

// Blocks of 10 layers: four 16-channel branches into a concat (a 1x1
// convolution; a convolution pair with a same-shape Reshape; a convolution
// pair around a Dropout; a 2x2 max pooling), plus an 8x8 pooling leaf on the
// concat. Every block thus removes two layers, splits one pooling, folds the
// concat scale into three convolutions and adds one scale convolution.
std::unique_ptr<NNNetwork> inception(int layers)
{
    auto net = std::make_unique<NNNetwork>();
    NetBuilder b(*net);
    b.add("in", "Input", {}, {1, 64, 8, 8});
    std::string last = "in";
    int count = 1;
    for (int block = 0; count + 10 <= layers; ++block) {
        std::string const p = "b" + std::to_string(block) + "_";
        b.conv(p + "1x1", last, 16, 0.5f);
        b.conv(p + "3a", last, 16, 0.5f);
        b.conv(p + "3b", p + "3a", 16, 0.5f);
        b.add(p + "r", "Reshape", {p + "3b"}, {1, 16, 8, 8}, std::make_shared<ReshapeAttr>());
        b.conv(p + "5a", last, 16, 0.5f);
        b.add(p + "drop", "Dropout", {p + "5a"}, {1, 16, 8, 8});
        b.conv(p + "5b", p + "drop", 16, 0.5f);
        b.pool(p + "pa", p + "3a", {1, 1, 1, 1}, {1, 16, 8, 8});
        auto cat = std::make_shared<ConcatAttr>();
        cat->output.scales = {0.25f};
        b.add(p + "cat", "Concat", {p + "1x1", p + "r", p + "5b", p + "pa"}, {1, 64, 8, 8}, cat);
        b.pool(p + "gp", p + "cat", {1, 1, 8, 8}, {1, 64, 1, 1});
        last = p + "cat";
        count += 10;
    }
    for (; count < layers; ++count) {
        std::string const name = "t" + std::to_string(count);
        b.add(name, "ReLU", {last}, {1, 64, 8, 8});
        last = name;
    }
    return net;
}

void BM_FiltersAndDataFiller(benchmark::State& state)
{
    int const layers = static_cast<int>(state.range(0));
    Logging::Level const saved = Logging::threshold();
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
    Logging::setThreshold(saved);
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
