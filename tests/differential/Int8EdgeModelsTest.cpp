// int8 per-channel models through MEAN, SPLIT and QUANTIZE/DEQUANTIZE: the
// converter's uint8 wrapper, float edges left to the host and a change of
// quantisation mid-graph, around convolutions with a weight scale per output
// channel. Compiled on SOC 0 and 1 and compared with the in-test reference
// (graph output − 128 against its int8 output) within the carried bound.
#include <functional>
#include <memory>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "Agreement.h"
#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "RandomModels.h"
#include "TfliteImporter.h"
#include "TfliteReferenceEdges.h"

using namespace tfref;

namespace {

Window window(int k, Padding padding = SAME)
{
    Window w;
    w.kernelH = w.kernelW = k;
    w.padding = padding;
    return w;
}

// The host's float input: values whose quantisation gives the chain's int8
// codes, a third of a step off so that the host's rounding is exercised.
ModelWithInput withFloatEdges(ModelWithInput m)
{
    tflw::Model& model = m.model;
    int32_t const codes = model.inputs.at(0);
    tflw::Tensor const q = model.tensors[static_cast<std::size_t>(codes)];
    int32_t const x = model.add(tflw::floatActivation("x_float", q.shape));
    model.inputs = {x};
    model.operators.insert(model.operators.begin(), tflw::Operator{kQuantize, "", {x}, {codes}, 0, {}});
    std::vector<float> floats;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> off(-0.33f, 0.33f);
    for (uint8_t v : m.input)
        floats.push_back(q.quant.scale[0] * (float(int8_t(v)) - float(q.quant.zeroPoint[0]) + off(rng)));
    m.input = floatBytes(floats);

    int32_t const last = model.outputs.at(0);
    int32_t const y = model.add(tflw::floatActivation("y_float", model.tensors[static_cast<std::size_t>(last)].shape));
    model.operators.push_back(tflw::Operator{kDequantize, "", {last}, {y}, 0, {}});
    model.outputs = {y};
    m.description = "float input quantised by the host\n" + m.description + "DEQUANTIZE to float by the host\n";
    return m;
}

struct EdgeCase {
    char const* what;
    std::function<ModelWithInput()> make;
    // A layer after the edge operator multiplies its step by Σ|w|·M.
    int largestBound = 3;
};
void PrintTo(EdgeCase const& c, std::ostream* os) { *os << c.what; }

ModelWithInput meanCase(bool keepDims, bool requantise, int h, int w)
{
    ChainBuilder b(11 + h + 3 * keepDims + requantise, h, w, 3, true);
    b.convolution(8, window(3), NONE, 120);
    b.mean(keepDims, requantise);
    if (keepDims)
        b.convolution(5, window(1), NONE, 90);
    return b.finish();
}

EdgeCase const kCases[] = {
    {"MEAN in the same quantisation, keep_dims, then a convolution", [] { return meanCase(true, false, 6, 5); }},
    {"MEAN into another quantisation, keep_dims, then a convolution", [] { return meanCase(true, true, 7, 7); }, 8},
    {"MEAN in the same quantisation to [1,C]", [] { return meanCase(false, false, 5, 9); }},
    {"MEAN into another quantisation to [1,C]", [] { return meanCase(false, true, 9, 6); }},
    {"MEAN of an 8x8 map into another quantisation, then a convolution", [] { return meanCase(true, true, 8, 8); },
     16},
    {"SPLIT along channels, a middle part continues",
     [] {
         ChainBuilder b(21, 6, 6, 4, true);
         b.convolution(9, window(3), NONE, 120);
         b.split(3, 1);
         b.depthwise(window(3), NONE, 100);
         b.convolution(4, window(1), NONE, 90);
         return b.finish();
     }},
    {"the converter's uint8 wrapper (zp 127 <-> -1, same scale) at input and output",
     [] {
         ChainBuilder b(31, 7, 6, 3, false);
         b.inputQuantisation(0.0078125f, 127);
         b.quantize(0.0078125f, -1, true);
         b.convolution(6, window(3), NONE, 120);
         b.depthwise(window(3, VALID), NONE, 100);
         float const s = b.scale() * 1.25f;
         b.quantize(s, -1, true);  // mid-graph into the wrapper's inside
         b.quantize(s, 127, false);
         return b.finish();
     }},
    {"a mid-graph QUANTIZE between per-channel convolutions",
     [] {
         ChainBuilder b(41, 8, 7, 4, true);
         b.depthwise(window(3), NONE, 120);
         b.quantize();
         b.convolution(6, window(3), NONE, 100);
         return b.finish();
     }},
    {"a float input QUANTIZE and output DEQUANTIZE left to the host",
     [] {
         ChainBuilder b(51, 6, 6, 3, true);
         b.convolution(6, window(3), NONE, 120);
         b.mean(true, true);
         return withFloatEdges(b.finish());
     }},
};

class Int8EdgeModels : public testing::TestWithParam<EdgeCase> {};

TEST_P(Int8EdgeModels, CompileAndAgreeWithTheRuntimeWithinTheBound)
{
    ModelWithInput const m = GetParam().make();
    std::vector<uint8_t> const bytes = tflw::write(m.model);
    {
        // The codes the graph writes (a float output's are the DEQUANTIZE's input) must
        // spread, or a saturated output would agree whatever the slopes.
        int32_t last = m.model.outputs[0];
        if (m.model.operators.back().opcode == kDequantize)
            last = m.model.operators.back().inputs[0];
        tfref::Run const run = runModel(m.model, m.input);
        std::vector<uint8_t> const& codes = run.tensors[static_cast<std::size_t>(last)].values;
        std::set<uint8_t> const distinct(codes.begin(), codes.end());
        EXPECT_GE(distinct.size(), std::min<std::size_t>(codes.size() / 2, 12)) << m.description;
    }
    for (uint32_t soc : {0u, 1u}) {
        SCOPED_TRACE("SOC" + std::to_string(soc) + "\n" + m.description);
        LogCapture quiet(Logging::kOff);
        QELM::CompileOptions::GetInstance().reset();
        QELM::tflite::ImportResult imported = QELM::tflite::importBuffer(bytes.data(), bytes.size());
        QELM::CompileOptions::GetInstance().socType = soc;
        QELM::Compilation compilation;
        NPU::Code code;
        // Each float edge is one conversion the host applies, the NPU graph none.
        std::size_t floatEdges = 0;
        for (int32_t t : {m.model.inputs[0], m.model.outputs[0]})
            floatEdges += m.model.tensors[static_cast<std::size_t>(t)].type == tflw::FLOAT32;
        EXPECT_EQ(imported.hostConversions.size(), floatEdges);
        ASSERT_EQ(compilation.run(code, imported.network.get()), QELM::Compilation::kSuccess);
        ASSERT_NE(compilation.cgObject(), nullptr);
        Outcome const o = compare(*compilation.cgObject(), m);
        EXPECT_EQ(o.beyond, 0) << o.trace;
        // A looser bound would let a wrong slope through.
        EXPECT_LE(o.largestBound, GetParam().largestBound) << o.trace;
        EXPECT_GT(o.values, 0u);
        std::cout << "SOC " << soc << ", " << GetParam().what << ": largest difference " << o.maxDifference
                  << ", largest bound " << o.largestBound << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Int8EdgeModels, testing::ValuesIn(kCases),
                         [](testing::TestParamInfo<EdgeCase> const& i) { return "case" + std::to_string(i.index); });

} // namespace
