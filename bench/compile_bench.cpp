// Compiles a synthetic inception-like network end to end through
// Compilation::run with logging off, at 1,000, 10,000 and 100,000 layers. The
// "s_per_layer" counter shows whether the cost per layer stays flat as the
// network grows; "peak_rss_MiB" is the process's peak resident memory so far.
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "Compilation.h"
#include "Logging.h"
#include "NPUNetwork.h"
#include "NetJsonImporter.h"
#include "NetworkFile.h"
#include "ProcessStateGuard.h"

namespace {

using nlohmann::json;
using test_support::convolutionLayer;
using test_support::quant;

// A 1x1 or 3x3 convolution with deterministic uint8 weights and a fused ReLU;
// one scale everywhere, so concatenations need no rescaling.
json conv(std::string const& name, std::string const& input, int cin, int cout, int k)
{
    json weights = json::array();
    for (int i = 0; i < cout * cin * k * k; ++i)
        weights.push_back((i * 37 + cin * 11 + k) % 256);
    json bias = json::array();
    for (int i = 0; i < cout; ++i)
        bias.push_back(i * 3 - 5);
    json layer = convolutionLayer(name, input, "SAME", {cout, cin, k, k}, weights,
                                  {{"input", quant(0.05, 0)},
                                   {"weight", quant(0.02, 128)},
                                   {"bias", quant(0.001, 0)},
                                   {"output", quant(0.05, 0)}});
    layer["opName"] = "Conv2D";
    layer["strides"] = {1, 1, 1, 1};
    layer["weights"]["dtype"] = "uint8";
    layer["bias"] = {{"dtype", "int32"}, {"data", bias}};
    layer["fusedActivation"] = 1;
    return layer;
}

// Input, then blocks of four branches (1x1; 1x1 then 3x3; 3x3 max pooling
// then 1x1; 1x1) joined by a concatenation: seven layers per block.
std::string inceptionLike(int layers)
{
    constexpr int kBranch = 4;
    constexpr int kWidth = 4 * kBranch;
    json list = json::array();
    list.push_back(test_support::inputLayer("input", {1, 8, 8, kWidth}, quant(0.05, 0)));
    std::string x = "input";
    for (int b = 0; static_cast<int>(list.size()) + 7 <= layers; ++b) {
        std::string const p = "b" + std::to_string(b) + "_";
        list.push_back(conv(p + "1x1", x, kWidth, kBranch, 1));
        list.push_back(conv(p + "3x3_reduce", x, kWidth, kBranch, 1));
        list.push_back(conv(p + "3x3", p + "3x3_reduce", kBranch, kBranch, 3));
        list.push_back({{"name", p + "pool"},
                        {"type", "Pooling"},
                        {"inputs", {x}},
                        {"outputs", {p + "pool"}},
                        {"poolType", "MaxPool"},
                        {"padType", "SAME"},
                        {"kernel", {1, 3, 3, 1}},
                        {"strides", {1, 1, 1, 1}},
                        {"quant", {{"input", quant(0.05, 0)}, {"output", quant(0.05, 0)}}}});
        list.push_back(conv(p + "pool_proj", p + "pool", kWidth, kBranch, 1));
        list.push_back(conv(p + "extra", x, kWidth, kBranch, 1));
        list.push_back({{"name", p + "concat"},
                        {"type", "Concat"},
                        {"inputs", {p + "1x1", p + "3x3", p + "pool_proj", p + "extra"}},
                        {"outputs", {p + "concat"}},
                        {"axis", 1},
                        {"quant", {{"input", quant(0.05, 0)}, {"output", quant(0.05, 0)}}}});
        x = p + "concat";
    }
    json options = test_support::quantisedOptions();
    options["quantMode"] = 3;
    options["bitWidth"] = 8;
    options["kernelLayout"] = 0;
    return test_support::networkDocument(options, list).dump();
}

double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_CompileInceptionLike(benchmark::State& state)
{
    ProcessStateGuard guard;
    Logging::setThreshold(Logging::kOff);
    Logging::setSink([](Logging::Record const&) {});
    int const layers = static_cast<int>(state.range(0));
    std::string const text = inceptionLike(layers);
    std::size_t layerCount = 0;
    for (auto _ : state) {
        // The import is the loader's work, not the compiler's. Every round
        // starts from the options and knobs the first one found.
        state.PauseTiming();
        std::optional<ProcessStateGuard> round(std::in_place);
        auto network = QELM::netjson::importText(text, "inception-like", ".");
        layerCount = network->layers().size();
        auto compilation = std::make_unique<QELM::Compilation>();
        NPU::Code code;
        state.ResumeTiming();

        int const result = compilation->run(code, network.get());

        state.PauseTiming();
        if (result != 0) {
            state.SkipWithError(("run returned " + std::to_string(result)).c_str());
            break;
        }
        benchmark::DoNotOptimize(code.listing.data());
        // Tear-down is not what is measured either.
        compilation.reset();
        network.reset();
        code = NPU::Code();
        round.reset();
        state.ResumeTiming();
    }
    state.counters["layers"] = static_cast<double>(layerCount);
    state.counters["s_per_layer"] =
        benchmark::Counter(static_cast<double>(layerCount), benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
    state.counters["peak_rss_MiB"] = peakRssMiB();
}

BENCHMARK(BM_CompileInceptionLike)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
