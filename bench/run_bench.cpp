// Time to run the shared MobileNet on the cat picture on the host: import,
// compile and execute as `qelmc --run` does, and the execution alone on a
// graph compiled once. Logging is off.
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Compilation.h"
#include "Logging.h"
#include "NPUNetwork.h"
#include "ReferenceExecutor.h"
#include "RunInputs.h"
#include "TfliteImporter.h"

namespace {

std::string const kModels = std::string(QELM_SHARED_DIR) + "/models";
std::string const kMobilenet = kModels + "/mobilenet_v1_0.25_128_quant.tflite";
std::string const kCat = kModels + "/cat.bmp";

// Both files are probed by opening them. On a miss the benchmark is marked skipped, and the caller
// returns before its loop.
bool available(benchmark::State& state)
{
    if (std::ifstream(kMobilenet).good() && std::ifstream(kCat).good())
        return true;
    state.SkipWithError(("shared model or image not available under " + kModels).c_str());
    return false;
}

void quiet()
{
    Logging::setThreshold(Logging::kOff);
    Logging::setSink([](Logging::Record const&) {});
}

// The model imported and compiled; the compilation keeps the graph.
struct Compiled {
    QELM::tflite::ImportResult imported;
    QELM::Compilation compilation;
    NPU::Code code;
    // Stays -1 until `compilation.run` stores its result.
    int result = -1;
};

// Unlike a throwing helper, this leaves the result check to the caller. Import errors that throw
// still propagate.
std::unique_ptr<Compiled> compileMobilenet()
{
    auto c = std::make_unique<Compiled>();
    c->imported = QELM::tflite::importFile(kMobilenet);
    c->result = c->compilation.run(c->code, c->imported.network.get());
    return c;
}

// The cat picture as the executor's one input, N,C,H,W.
std::vector<QELM::Reference::Tensor> catInput(QELM::Reference::Executor const& executor)
{
    NN::Feature::Shape const shape = executor.inputShape(0);
    // The picture is read at the size the executor's input shape asks for, then reordered from
    // NHWC to the executor's NCHW.
    std::vector<uint8_t> const nhwc = QELM::qelmc::readBmpTensor(kCat, shape.s3, shape.s2);
    return {{shape, QELM::qelmc::nhwcToNchw(nhwc, shape)}};
}

void BM_RunCompileAndExecute(benchmark::State& state)
{
    if (!available(state))
        return;
    quiet();
    // Everything in the body is timed each round: file import, compilation, executor construction,
    // picture loading and execution. Any failure marks the skip and breaks out, so no further
    // rounds run.
    for (auto _ : state) {
        try {
            auto const compiled = compileMobilenet();
            if (compiled->result != QELM::Compilation::kSuccess) {
                state.SkipWithError(("compilation failed with result " + std::to_string(compiled->result)).c_str());
                break;
            }
            QELM::Reference::Executor const executor(*compiled->compilation.cgObject());
            auto const outputs = executor.run(catInput(executor));
            benchmark::DoNotOptimize(outputs.data());
        } catch (std::exception const& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

void BM_RunExecuteOnly(benchmark::State& state)
{
    if (!available(state))
        return;
    quiet();
    try {
        // Compiled once before the loop. The picture is also decoded once, so the loop times only
        // `run`.
        auto const compiled = compileMobilenet();
        if (compiled->result != QELM::Compilation::kSuccess) {
            state.SkipWithError(("compilation failed with result " + std::to_string(compiled->result)).c_str());
            return;
        }
        QELM::Reference::Executor const executor(*compiled->compilation.cgObject());
        auto const inputs = catInput(executor);
        for (auto _ : state) {
            // The one-argument `run` is used here, with no workspace passed between rounds.
            auto const outputs = executor.run(inputs);
            benchmark::DoNotOptimize(outputs.data());
        }
    } catch (std::exception const& e) {
        state.SkipWithError(e.what());
    }
}

// Five repetitions each, reported only as aggregates across them.
BENCHMARK(BM_RunCompileAndExecute)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunExecuteOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
