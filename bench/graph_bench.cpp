// Graph model scaling: building a graph (links, levels, columns), its
// execution order and its table, for a long chain and for inception-like
// blocks (four branches meeting in a concat). The "per_layer" counter is the
// time per layer; it should stay flat as the network grows.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "NNGraph.h"
#include "NNGraphTable.h"
#include "NetworkBuilder.h"

using namespace QELM;

namespace {

using test_support::NetworkBuilder;

std::shared_ptr<NNNetwork> chain(int layers)
{
    NetworkBuilder b;
    b.add("l0", "Input", {});
    for (int i = 1; i < layers; ++i)
        b.add("l" + std::to_string(i), "ReLU", {"l" + std::to_string(i - 1)});
    return b.sharedNetwork();
}

// Blocks of 8 layers: branches of 1, 2, 2 and 2 layers into a concat.
std::shared_ptr<NNNetwork> inception(int layers)
{
    NetworkBuilder b;
    b.add("in", "Input", {});
    std::string last = "in";
    int count = 1;
    for (int block = 0; count + 8 <= layers; ++block) {
        std::string const p = "b" + std::to_string(block) + "_";
        b.add(p + "1x1", "ReLU", {last});
        b.add(p + "3a", "ReLU", {last});
        b.add(p + "3b", "ReLU", {p + "3a"});
        b.add(p + "5a", "ReLU", {last});
        b.add(p + "5b", "ReLU", {p + "5a"});
        b.add(p + "pa", "ReLU", {last});
        b.add(p + "pb", "ReLU", {p + "pa"});
        b.add(p + "cat", "Concat", {p + "1x1", p + "3b", p + "5b", p + "pb"});
        last = p + "cat";
        count += 8;
    }
    for (; count < layers; ++count) {
        b.add("t" + std::to_string(count), "ReLU", {last});
        last = "t" + std::to_string(count);
    }
    return b.sharedNetwork();
}

template <std::shared_ptr<NNNetwork> (*Make)(int)>
void BM_GraphPipeline(benchmark::State& state)
{
    int const layers = static_cast<int>(state.range(0));
    auto net = Make(layers);
    for (auto _ : state) {
        NNGraph graph;
        graph.construct(net.get());
        auto order = graph.linearize();
        auto table = graph.createGraphTable();
        benchmark::DoNotOptimize(order->data());
        benchmark::DoNotOptimize(table.get());
    }
    state.counters["per_layer"] = benchmark::Counter(static_cast<double>(layers),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_GraphPipeline<chain>)->Name("chain")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphPipeline<inception>)
    ->Name("inception")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
