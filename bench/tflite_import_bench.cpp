// Time to import the shared MobileNet .tflite, and to import and compile it,
// with logging off. Reports the median of the repetitions.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "Logging.h"
#include "NPUNetwork.h"
#include "ProcessStateGuard.h"
#include "TfliteImporter.h"

namespace {

std::string const kMobilenet = std::string(QELM_SHARED_DIR) + "/models/mobilenet_v1_0.25_128_quant.tflite";

bool available(benchmark::State& state)
{
    if (std::ifstream(kMobilenet).good())
        return true;
    state.SkipWithError(("shared model not available: " + kMobilenet).c_str());
    return false;
}

// Logging off for one benchmark; the guard puts the sink and threshold back.
class Quiet {
public:
    Quiet()
    {
        Logging::setThreshold(Logging::kOff);
        Logging::setSink([](Logging::Record const&) {});
    }

private:
    ProcessStateGuard _guard;
};

void BM_TfliteImportFile(benchmark::State& state)
{
    if (!available(state))
        return;
    Quiet quiet;
    for (auto _ : state) {
        auto result = QELM::tflite::importFile(kMobilenet);
        benchmark::DoNotOptimize(result.network.get());
    }
}

// Without the file read: the flatbuffer already in memory.
void BM_TfliteImportBuffer(benchmark::State& state)
{
    if (!available(state))
        return;
    Quiet quiet;
    std::ifstream in(kMobilenet, std::ios::binary);
    std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto _ : state) {
        auto result = QELM::tflite::importBuffer(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(result.network.get());
    }
}

void BM_TfliteImportAndCompile(benchmark::State& state)
{
    if (!available(state))
        return;
    Quiet quiet;
    for (auto _ : state) {
        auto result = QELM::tflite::importFile(kMobilenet);
        QELM::Compilation compilation;
        NPU::Code code;
        int const rc = compilation.run(code, result.network.get());
        if (rc != QELM::Compilation::kSuccess) {
            state.SkipWithError(("compilation failed with result " + std::to_string(rc)).c_str());
            break;
        }
        benchmark::DoNotOptimize(code.listing.data());
    }
}

// The frontend alone: import, then every stage up to the graph object that is
// handed to the backend, without the backend's listing (which checksums
// every kernel value).
void BM_TfliteImportAndFrontend(benchmark::State& state)
{
    if (!available(state))
        return;
    Quiet quiet;
    for (auto _ : state) {
        auto result = QELM::tflite::importFile(kMobilenet);
        QELM::CompileOptions const& options = QELM::CompileOptions::GetInstance();
        QELM::Compilation compilation;
        auto graph = compilation.generateGraph(result.network.get(), options.dataPath, options.dataBitWidth);
        if (!graph) {
            state.SkipWithError("a layer could not be translated");
            break;
        }
        benchmark::DoNotOptimize(graph.get());
    }
}

BENCHMARK(BM_TfliteImportFile)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_TfliteImportBuffer)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_TfliteImportAndFrontend)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_TfliteImportAndCompile)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
