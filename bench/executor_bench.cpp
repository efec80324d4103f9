// Time the reference executor alone on graphs compiled once: CPU time per
// image and the rate of multiply-accumulates, for the shared classifiers,
// the body of the shared segmentation model (everything before its first
// bilinear resize, cut off the file here: the whole model is refused for
// RESIZE_BILINEAR and ARG_MAX) and a synthetic wide network. Each run reuses
// one workspace, as a loop over a data set does.
#include <exception>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Compilation.h"
#include "Logging.h"
#include "NPUNetwork.h"
#include "ReferenceExecutor.h"
#include "RunInputs.h"
#include "TfliteFileReader.h"
#include "TfliteImporter.h"
#include "TfliteWriter.h"

namespace {

std::string const kModels = std::string(QELM_SHARED_DIR) + "/models";

struct Compiled {
    QELM::tflite::ImportResult imported;
    QELM::Compilation compilation;
    NPU::Code code;
};

void quiet()
{
    Logging::setThreshold(Logging::kOff);
    Logging::setSink([](Logging::Record const&) {});
}

// Imports from the in-memory buffer and compiles straight away. Any result other than `kSuccess`
// becomes a `std::runtime_error`, which `runExecutor` turns into a skipped benchmark. The object
// is returned on the heap, so its address stays fixed while an executor built from its compilation
// is in use.
std::unique_ptr<Compiled> compileBytes(std::vector<uint8_t> const& model)
{
    auto c = std::make_unique<Compiled>();
    c->imported = QELM::tflite::importBuffer(model.data(), model.size());
    int const result = c->compilation.run(c->code, c->imported.network.get());
    if (result != QELM::Compilation::kSuccess)
        throw std::runtime_error("compilation failed with result " + std::to_string(result));
    return c;
}

// The operators before the first one the frontend refuses, with every tensor
// they leave unread as an output.
std::vector<uint8_t> segmentationBody(std::string const& path)
{
    // `keep` counts the leading operators before the first refused one. For example, if the first
    // RESIZE_BILINEAR sits at index 7, operators 0 to 6 are kept. If neither opcode occurs, every
    // operator is kept and the model is only rewritten.
    constexpr int32_t kResizeBilinear = 23, kArgMax = 56;
    tflw::Model m = tfref::readModelFile(path);
    std::size_t keep = 0;
    while (keep < m.operators.size() && m.operators[keep].opcode != kResizeBilinear &&
           m.operators[keep].opcode != kArgMax)
        ++keep;
    m.operators.resize(keep);
    // Collects every tensor a kept operator consumes. Any kept output missing from this set is
    // read by nothing in the cut model, for instance the tensor a dropped resize would have
    // consumed, so it becomes a model output.
    std::set<int32_t> read;
    for (auto const& op : m.operators)
        read.insert(op.inputs.begin(), op.inputs.end());
    // The old outputs were produced by operators that have now been dropped, so they are replaced
    // rather than extended. The model inputs are left as they were.
    m.outputs.clear();
    for (auto const& op : m.operators)
        for (int32_t t : op.outputs)
            if (!read.count(t))
                m.outputs.push_back(t);
    return tflw::write(m);
}

// A plain stack of 3×3 and 1×1 convolutions at 112×112, quantised per tensor.
std::vector<uint8_t> syntheticWide()
{
    tflw::Model m;
    int32_t x = m.add(tflw::activation("x", {1, 112, 112, 32}, 0.5f, 128));
    m.inputs.push_back(x);
    // Even layers are 3x3 and odd layers 1x1. Only layer 0 reads 32 channels; each later layer
    // reads the 64 its predecessor writes.
    for (int layer = 0; layer < 4; ++layer) {
        bool const spatial = layer % 2 == 0;
        int32_t const k = spatial ? 3 : 1;
        std::string const name = "c" + std::to_string(layer);
        int32_t const w = m.add(tflw::constant(name + "/w", {64, k, k, layer == 0 ? 32 : 64}, tflw::UINT8, 0.01f, 127));
        std::vector<int32_t> biases(64);
        for (std::size_t i = 0; i < biases.size(); ++i)
            biases[i] = int32_t(i) * 17 - 300;
        tflw::Tensor b = tflw::int32Values(name + "/b", {64}, biases);
        b.quantised = true;
        // This equals the input scale 0.5 times the weight scale 0.01. Every layer's output keeps
        // scale 0.5 and feeds the next layer, so the product holds for all four layers.
        b.quant.scale = {0.005f};
        b.quant.zeroPoint = {0};
        int32_t const bi = m.add(b);
        int32_t const y = m.add(tflw::activation(name, {1, 112, 112, 64}, 0.5f, 120));
        tflw::Operator op;
        op.opcode = 3;  // CONV_2D, SAME padding, unit strides
        op.inputs = {x, w, bi};
        op.outputs = {y};
        op.optionsType = 1;
        op.options = {tflw::i8(0, 0), tflw::i32(1, 1), tflw::i32(2, 1)};
        m.operators.push_back(op);
        x = y;
    }
    m.outputs.push_back(x);
    return tflw::write(m);
}

std::vector<uint8_t> fileBytes(std::string const& path)
{
    // The second argument caps the read at 1 << 30 bytes, that is 1 GiB.
    return QELM::qelmc::readFileBytes(path, std::size_t(1) << 30);
}

// Runs `model` on `input` (N,H,W,C bytes; empty: a fixed pattern).
void runExecutor(benchmark::State& state, std::vector<std::string> const& needed,
                 std::vector<uint8_t> (*model)(), std::string const& inputFile)
{
    // Each required file is probed by opening it. A missing one skips the benchmark before
    // anything is compiled.
    for (std::string const& f : needed)
        if (!std::ifstream(f).good()) {
            state.SkipWithError(("shared file " + f + " is not available").c_str());
            return;
        }
    quiet();
    try {
        // Compilation and executor set-up run once, outside the timed loop, so only `executor.run`
        // is measured.
        auto const compiled = compileBytes(model());
        QELM::Reference::Executor const executor(*compiled->compilation.cgObject());
        NN::Feature::Shape const shape = executor.inputShape(0);
        std::vector<uint8_t> nhwc;
        if (inputFile.empty()) {
            nhwc.resize(std::size_t(shape.s0) * shape.s1 * shape.s2 * shape.s3);
            for (std::size_t i = 0; i < nhwc.size(); ++i)
                nhwc[i] = uint8_t(i * 7 + i / 113);
        } else {
            nhwc = fileBytes(inputFile);
        }
        std::vector<QELM::Reference::Tensor> const inputs{{shape, QELM::qelmc::nhwcToNchw(nhwc, shape)}};
        // Created once and passed to every iteration, so the timed runs share one set of buffers.
        auto workspace = executor.makeWorkspace();
        for (auto _ : state) {
            auto const outputs = executor.run(inputs, workspace);
            benchmark::DoNotOptimize(outputs.data());
        }
        // The per-image count in billions, as an iteration-invariant rate: it is multiplied by the
        // iteration count and divided by elapsed time, giving billions of multiply-accumulates per
        // second.
        state.counters["GMAC/s"] = benchmark::Counter(double(executor.multiplyAccumulates()) * 1e-9,
                                                      benchmark::Counter::kIsIterationInvariantRate);
        // A plain value: the multiply-accumulates of one image, in millions.
        state.counters["MMAC"] = double(executor.multiplyAccumulates()) * 1e-6;
    } catch (std::exception const& e) {
        state.SkipWithError(e.what());
    }
}

std::string const kV1 = kModels + "/mobilenet_v1_0.25_128_quant.tflite";
std::string const kV2 = kModels + "/mobilenet_v2_1.0_224_quant.tflite";
std::string const kSegmentation = kModels + "/deeplabv3_mnv2_dm05_pascal_quant.tflite";
std::string const kV1Input = kModels + "/reference/cat_128.nhwc.u8";
std::string const kV2Input = kModels + "/reference/cat_224.nhwc.u8";
std::string const kSegmentationInput = kModels + "/reference/bird_segmentation_513.nhwc.u8";

void BM_MobilenetV1(benchmark::State& state)
{
    runExecutor(state, {kV1, kV1Input}, [] { return fileBytes(kV1); }, kV1Input);
}
void BM_MobilenetV2(benchmark::State& state)
{
    runExecutor(state, {kV2, kV2Input}, [] { return fileBytes(kV2); }, kV2Input);
}
void BM_SegmentationBody(benchmark::State& state)
{
    runExecutor(state, {kSegmentation, kSegmentationInput}, [] { return segmentationBody(kSegmentation); },
                kSegmentationInput);
}
void BM_SyntheticWide(benchmark::State& state) { runExecutor(state, {}, syntheticWide, ""); }

// Each benchmark runs five times. Only the aggregates across the five (mean, median, standard
// deviation) are reported.
BENCHMARK(BM_MobilenetV1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MobilenetV2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SegmentationBody)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SyntheticWide)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
