// SPLIT, MEAN and QUANTIZE/DEQUANTIZE, which the importer maps onto layers
// the NPU already has (copying and requantising convolutions, a global
// average pool) or leaves to the host: compiled, run by the reference
// executor and compared with the in-test TFLite kernels within the bounds of
// docs/reference-checks.md.
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "GraphOrder.h"
#include "LogCapture.h"
#include "NNGraphCgObject.h"
#include "NPUGraph.h"
#include "ReferenceExecutor.h"
#include "SharedData.h"
#include "TfliteFileReader.h"
#include "TfliteImporter.h"
#include "TfliteReference.h"
#include "TfliteReferenceEdges.h"

using namespace tfref;
using testing::HasSubstr;

namespace {

// These values go into the options-type field of each operator, next to that operator's option
// list; QUANTIZE and DEQUANTIZE pass 0 with an empty list.
enum OptionsType : uint8_t { kPoolOptions = 5, kReducerOptions = 27, kSplitOptions = 35 };

// The generator is seeded, so a given seed always yields the same bytes and a failing case can be
// rerun exactly. Each byte is drawn over the full 0..255 range, so the inputs reach both clamp
// ends of uint8.
std::vector<uint8_t> randomBytes(std::size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(byte(rng));
    return v;
}

// Product of the dimensions: {1, 3, 5, 6} gives 90, and an empty shape gives 1.
std::size_t countOf(std::vector<int32_t> const& shape)
{
    std::size_t n = 1;
    for (int32_t d : shape)
        n *= static_cast<std::size_t>(d);
    return n;
}

// The compiled graph of a written model, kept with what owns it.
struct Compiled {
    // The network that compilation.run is given by raw pointer; it lives in the same struct so it
    // outlives the compilation and code built from it.
    QELM::tflite::ImportResult imported;
    QELM::Compilation compilation;
    NPU::Code code;
    // Dereferences cgObject without a check; compile() throws before returning when cgObject is
    // null.
    QELM::NNGraphCgObject const& graph() const { return *compilation.cgObject(); }
};

std::unique_ptr<Compiled> compile(tflw::Model const& model, uint32_t soc)
{
    // Silences logging for the whole scope, compilation included.
    LogCapture quiet(Logging::kOff);
    // The options object is a shared singleton, so it is reset before each compile to keep one
    // test's settings out of the next.
    QELM::CompileOptions::GetInstance().reset();
    // The model is serialised to bytes and imported from memory, so each test exercises the
    // importer on the same path as a file.
    std::vector<uint8_t> const bytes = tflw::write(model);
    auto c = std::make_unique<Compiled>();
    c->imported = QELM::tflite::importBuffer(bytes.data(), bytes.size());
    QELM::CompileOptions::GetInstance().socType = soc;
    int const rc = c->compilation.run(c->code, c->imported.network.get());
    // A failed compilation throws with its return code, which ends the test with that code in the
    // message.
    if (rc != QELM::Compilation::kSuccess || !c->compilation.cgObject())
        throw std::runtime_error("compilation returned " + std::to_string(rc));
    return c;
}

// Runs the graph on NHWC inputs given by the names of the tensors the NPU
// starts at; returns its outputs, NHWC, by layer name.
std::map<std::string, std::vector<uint8_t>> execute(Compiled const& c, tflw::Model const& model,
                                                    std::map<std::string, std::vector<uint8_t>> const& inputs)
{
    QELM::Reference::Executor executor(c.graph());
    std::vector<QELM::Reference::Tensor> in;
    // Inputs are passed in the graph's own input order, looked up by tensor name, so the map may
    // hold extra entries but must hold every graph input.
    for (std::string const& name : c.graph().inputNames()) {
        auto const t = std::find_if(model.tensors.begin(), model.tensors.end(),
                                    [&](tflw::Tensor const& x) { return x.name == name; });
        if (t == model.tensors.end() || !inputs.count(name))
            throw std::runtime_error("no input values for " + name);
        // Shape indices 1..3 are read as H, W and C, so each graph input must be a 4-D NHWC
        // tensor.
        in.push_back(toGraphOrder(inputs.at(name), t->shape[1], t->shape[2], t->shape[3]));
    }
    std::vector<QELM::Reference::Tensor> const out = executor.run(in);
    std::map<std::string, std::vector<uint8_t>> byName;
    for (std::size_t k = 0; k < out.size(); ++k)
        byName[c.graph().outputNames().at(k)] = toModelOrder(out[k]);
    return byName;
}

// Slope and slope shift of every convolution in the graph, by layer name.
std::map<std::string, std::pair<uint32_t, unsigned>> slopesOf(NPU::Graph::View const& graph)
{
    std::map<std::string, std::pair<uint32_t, unsigned>> out;
    // Only nodes whose parameter is a Convolution with both a slope and a slope shift are
    // recorded.
    graph.iter([&](NPU::Graph::Op::Node const& node) {
        auto const* conv = dynamic_cast<NPU::Op::Convolution const*>(&node.param());
        if (conv != nullptr && conv->slope && conv->slopeShift)
            for (std::size_t c = 0; c < conv->slope->size(); ++c)
                out[node.name()] = {conv->slope->value(static_cast<unsigned>(c)), conv->slopeShift->data()[c]};
    });
    return out;
}

// ---- model pieces ----

int32_t addInput(tflw::Model& m, std::string const& name, std::vector<int32_t> shape, float scale, int64_t zp,
                 int8_t type = tflw::UINT8)
{
    // Registers the tensor and also lists it as a model input; the index it returns is what
    // operators refer to.
    int32_t const t = m.add(tflw::activation(name, std::move(shape), scale, zp, type));
    m.inputs.push_back(t);
    return t;
}

std::vector<int32_t> split(tflw::Model& m, int32_t in, int parts, int8_t type)
{
    // Held by value, so it stays usable while m.add appends tensors.
    tflw::Tensor const src = m.tensors[static_cast<std::size_t>(in)];
    // A scalar axis of 3, the channel axis of NHWC.
    int32_t const axis = m.add(tflw::int32Values("split_axis", {}, {3}));
    std::vector<int32_t> outs;
    for (int k = 0; k < parts; ++k) {
        std::vector<int32_t> s = src.shape;
        // Integer division: six channels in three parts gives two each; a channel count not
        // divisible by parts would leave channels uncovered.
        s[3] /= parts;
        outs.push_back(m.add(tflw::activation(src.name + "_part" + std::to_string(k), s, src.quant.scale[0],
                                              src.quant.zeroPoint[0], type)));
    }
    // SPLIT takes the axis before the data; the single option is the number of parts.
    m.operators.push_back(tflw::Operator{kSplit, "", {axis, in}, outs, kSplitOptions, {tflw::i32(0, parts)}});
    return outs;
}

int32_t quantize(tflw::Model& m, int32_t in, std::string const& name, float scale, int64_t zp, int8_t type)
{
    std::vector<int32_t> const shape = m.tensors[static_cast<std::size_t>(in)].shape;
    // Same shape as the input; only the quantisation and element type change.
    int32_t const out = m.add(tflw::activation(name, shape, scale, zp, type));
    m.operators.push_back(tflw::Operator{kQuantize, "", {in}, {out}, 0, {}});
    return out;
}

int32_t maxPool2x2(tflw::Model& m, int32_t in, std::string const& name)
{
    tflw::Tensor const src = m.tensors[static_cast<std::size_t>(in)];
    std::vector<int32_t> s = src.shape;
    // Rounds up, as SAME padding with stride 2 does: 5 becomes 3 and 4 becomes 2.
    s[1] = (s[1] + 1) / 2;
    s[2] = (s[2] + 1) / 2;
    // The output keeps the input's scale and zero point, since taking a maximum does not rescale
    // values.
    int32_t const out = m.add(tflw::activation(name, s, src.quant.scale[0], src.quant.zeroPoint[0], src.type));
    // The four 2s give the 2x2 window and stride; no fused activation.
    m.operators.push_back(tflw::Operator{kMaxPool, "", {in}, {out}, kPoolOptions,
                                         {tflw::i8(0, SAME), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2),
                                          tflw::i32(4, 2), tflw::i8(5, NONE)}});
    return out;
}

// ---- SPLIT ----

// Three parts of a six-channel input, one of them read by nothing: each used
// part is an exact copy (slope / 2^shift = 1) of its channels.
TEST(EdgeSplit, EachUsedPartCopiesItsChannelsExactly)
{
    tflw::Model m;
    int32_t const x = addInput(m, "x", {1, 3, 5, 6}, 0.1f, 117);
    std::vector<int32_t> const parts = split(m, x, 3, tflw::UINT8);
    // Part 1 is left out of the outputs, so nothing reads it.
    m.outputs = {parts[0], parts[2]};
    std::vector<uint8_t> const input = randomBytes(countOf({1, 3, 5, 6}), 3);
    tfref::Run const ref = runModel(m, input);
    for (uint32_t soc : {0u, 1u}) {
        SCOPED_TRACE("SOC" + std::to_string(soc));
        auto const c = compile(m, soc);
        auto const out = execute(*c, m, {{"x", input}});
        ASSERT_EQ(out.size(), 2u) << "the part nothing reads must not become an output";
        for (int32_t p : m.outputs) {
            std::string const& name = m.tensors[static_cast<std::size_t>(p)].name;
            ASSERT_TRUE(out.count(name)) << name;
            // Exact equality is required: a copy has no rounding step to allow for.
            EXPECT_EQ(out.at(name), ref.tensors[static_cast<std::size_t>(p)].values) << name;
        }
        auto const slopes = slopesOf(c->graph());
        for (int32_t p : m.outputs) {
            // at() throws if a used part compiled to no convolution with a slope, which also fails
            // the test.
            auto const& s = slopes.at(m.tensors[static_cast<std::size_t>(p)].name);
            // The effective multiplier slope·2^-shift must be exactly 1; for example, slope 64
            // with shift 6.
            EXPECT_EQ(std::ldexp(double(s.first), -int(s.second)), 1.0);
        }
    }
    // The reference's own parts, by hand: part 1 of position 0 is input channels 2 and 3.
    EXPECT_EQ(ref.tensors[static_cast<std::size_t>(parts[1])].values[0], input[2]);
    EXPECT_EQ(ref.tensors[static_cast<std::size_t>(parts[1])].values[1], input[3]);
}

// The converter's wrapper around an int8 inside (uint8 zp 127 <-> int8 zp -1,
// same scale) is an identity, and so is a QUANTIZE between equal uint8
// quantisations: the split parts read the uint8 input itself.
class EdgeWrapper : public testing::TestWithParam<int8_t> {};

TEST_P(EdgeWrapper, IdentityQuantizeAroundASplitDisappears)
{
    int8_t const inner = GetParam();
    // Worked example for int8: uint8 code 200 is (200 − 127)·s = 73s, and int8 code 73 + (−1) = 72
    // = 200 − 128; the uint8 case reuses zero point 127, so its QUANTIZE changes nothing.
    int64_t const innerZp = inner == tflw::INT8 ? -1 : 127;
    tflw::Model m;
    int32_t const x = addInput(m, "x", {1, 4, 4, 4}, 0.0078125f, 127);
    int32_t const q = quantize(m, x, "x_inner", 0.0078125f, innerZp, inner);
    // The parts carry the inner type, so the split itself runs on int8 in one instantiation.
    std::vector<int32_t> const parts = split(m, q, 2, inner);
    for (int k = 0; k < 2; ++k)
        m.outputs.push_back(quantize(m, parts[k], "y" + std::to_string(k), 0.0078125f, 127, tflw::UINT8));
    std::vector<uint8_t> const input = randomBytes(countOf({1, 4, 4, 4}), 5);
    tfref::Run const ref = runModel(m, input);
    auto const c = compile(m, 0);
    auto const out = execute(*c, m, {{"x", input}});
    ASSERT_EQ(out.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        // The identity QUANTIZE leaves no layer: the output is the part's.
        std::string const part = m.tensors[static_cast<std::size_t>(parts[k])].name;
        ASSERT_TRUE(out.count(part)) << part;
        // Output keys are part names, while expected values come from the y tensors; the two sides
        // must agree only because the final QUANTIZE is an identity.
        EXPECT_EQ(out.at(part), ref.tensors[static_cast<std::size_t>(m.outputs[k])].values);
    }
    // Only x remains as a graph input: the inner QUANTIZE added neither a graph input nor a host
    // step in front of the split.
    EXPECT_EQ(c->graph().inputNames(), std::vector<std::string>{"x"});
}

// The name generator adds an int8 or uint8 suffix to each instantiation.
INSTANTIATE_TEST_SUITE_P(InnerType, EdgeWrapper, testing::Values(int8_t(tflw::UINT8), int8_t(tflw::INT8)),
                         [](testing::TestParamInfo<int8_t> const& i) { return i.param == tflw::INT8 ? "int8" : "uint8"; });

TEST(EdgeSplit, SharedSplitConcatReturnsTheChannelsOfItsInputs)
{
    std::string const path = std::string(QELM_SHARED_DIR) + "/models/split_concat.tflite";
    QELM_NEED_SHARED(path);
    tflw::Model const m = readModelFile(path);
    std::vector<std::vector<uint8_t>> inputs;
    std::map<std::string, std::vector<uint8_t>> byName;
    for (std::size_t k = 0; k < m.inputs.size(); ++k) {
        tflw::Tensor const& t = m.tensors[static_cast<std::size_t>(m.inputs[k])];
        // Each input gets its own seed, 11 + k, so inputs differ but stay reproducible.
        inputs.push_back(randomBytes(countOf(t.shape), 11 + uint32_t(k)));
        byName[t.name] = inputs.back();
    }
    tfref::Run const ref = runModel(m, inputs);
    LogCapture quiet(Logging::kOff);
    QELM::CompileOptions::GetInstance().reset();
    auto c = std::make_unique<Compiled>();
    // Imported straight from the file rather than through compile(), and the SoC type is left as
    // reset.
    c->imported = QELM::tflite::importFile(path);
    ASSERT_EQ(c->compilation.run(c->code, c->imported.network.get()), QELM::Compilation::kSuccess);
    auto const out = execute(*c, m, byName);
    EXPECT_EQ(out.size(), m.outputs.size());
    for (int32_t o : m.outputs) {
        std::string const& name = m.tensors[static_cast<std::size_t>(o)].name;
        ASSERT_TRUE(out.count(name)) << name;
        std::vector<uint8_t> const& expected = ref.tensors[static_cast<std::size_t>(o)].values;
        // A non-empty expectation keeps the comparison below from passing on two empty vectors.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(out.at(name), expected) << name;
    }
    // By hand: the split's fifth channel is the first of the third input.
    ASSERT_TRUE(out.count("concat/split4"));
    std::vector<uint8_t> firstOfThird;
    // Every second byte of the third input is its first channel, which assumes that input has two
    // channels.
    for (std::size_t p = 0; p < inputs[2].size(); p += 2)
        firstOfThird.push_back(inputs[2][p]);
    EXPECT_EQ(out.at("concat/split4"), firstOfThird);
}

// ---- MEAN ----

struct MeanCase {
    char const* what;
    std::vector<int32_t> shape;
    float outScale;
    int64_t outZp;
    bool keepDims;
};
// Lets gtest print a case by its description rather than by its raw bytes.
void PrintTo(MeanCase const& c, std::ostream* os) { *os << c.what; }

class EdgeMean : public testing::TestWithParam<MeanCase> {};

// The NPU's value lies between the ends of the pool then the requantising
// copy, over every pooled value the input bounds allow and every multiplier
// within the slope's allowance (docs/reference-checks.md).
int meanBound(Tensor const& in, int32_t zpIn, float sIn, int32_t zpOut, float sOut, bool requantised,
              unsigned slopeShift, int c, uint8_t runtime)
{
    // n is the number of pooled positions; at p the channel's value sits at flat index p·C + c,
    // since there is one batch in NHWC order.
    int64_t const n = int64_t(in.h) * in.w;
    int64_t sum = 0;
    for (int p = 0; p < in.h * in.w; ++p)
        sum += in.values[static_cast<std::size_t>(p) * in.c + c];
    // Rounds half up: a sum of 10 over 4 positions gives (10 + 2) / 4 = 3.
    int64_t const pooled = (sum + n / 2) / n;  // exact inputs: E = 0
    // An 8x8 window is pooled as 2x2 then 4x4, rounding twice: a step either way.
    int64_t const slack = in.h == 8 && in.w == 8 ? 1 : 0;
    double lo = double(pooled - slack), hi = double(pooled + slack);
    if (requantised) {
        // eps covers half a step of the slope's resolution, 2^-(shift+1), plus a relative float
        // error of 2^-22 scaled by the multiplier.
        double const m = double(sIn) / double(sOut);
        double const eps = std::ldexp(1.0, -int(slopeShift + 1)) + m * std::ldexp(1.0, -22);
        auto const end = [&](int64_t p, double sign) {
            double const d = double(p - zpIn);
            return d * m + sign * std::fabs(d) * eps + zpOut;
        };
        // The ends are taken over both pooled extremes and both error signs, so lo and hi enclose
        // every value the pool and the copy can produce.
        lo = std::min(end(pooled - slack, -1), end(pooled + slack, -1));
        hi = std::max(end(pooled - slack, 1), end(pooled + slack, 1));
    }
    // ceil(lo − 0.5) and floor(hi + 0.5) are the smallest and largest integers any rounding of
    // that range can yield, clamped to uint8. Example: lo 99.7, hi 100.2 gives ends 100 and 100,
    // so a runtime value of 100 has bound 0.
    double const loEnd = std::clamp(std::ceil(lo - 0.5), 0.0, 255.0), hiEnd = std::clamp(std::floor(hi + 0.5), 0.0, 255.0);
    // The bound is the runtime value's farther distance to either end.
    return static_cast<int>(std::max(hiEnd - runtime, runtime - loEnd));
}

TEST_P(EdgeMean, AgreesWithTheRuntimeWithinTheBound)
{
    MeanCase const& mc = GetParam();
    tflw::Model m;
    float const sIn = 0.05f;
    int32_t const zpIn = 131;
    int32_t const x = addInput(m, "x", mc.shape, sIn, zpIn);
    // Axes 1 and 2 are H and W, so the mean is over the whole spatial window of each channel.
    int32_t const axes = m.add(tflw::int32Values("axes", {2}, {1, 2}));
    std::vector<int32_t> const outShape = mc.keepDims ? std::vector<int32_t>{1, 1, 1, mc.shape[3]}
                                                      : std::vector<int32_t>{1, mc.shape[3]};
    int32_t const y = m.add(tflw::activation("mean", outShape, mc.outScale, mc.outZp));
    m.operators.push_back(tflw::Operator{kMean, "", {x, axes}, {y}, kReducerOptions, {tflw::i8(0, mc.keepDims)}});
    m.outputs = {y};
    // A new scale or zero point needs a convolution after the pool to requantise; otherwise the
    // pool result is the output.
    bool const requantised = mc.outScale != sIn || mc.outZp != zpIn;

    std::vector<uint8_t> const input = randomBytes(countOf(mc.shape), 21);
    tfref::Run const ref = runModel(m, input);
    std::vector<uint8_t> const& expected = ref.tensors[static_cast<std::size_t>(y)].values;
    ASSERT_EQ(expected.size(), std::size_t(mc.shape[3]));
    // The reference's input tensor holds the input bytes and its shape, which meanBound reads.
    Tensor const& in = ref.tensors[static_cast<std::size_t>(x)];
    for (uint32_t soc : {0u, 1u}) {
        SCOPED_TRACE("SOC" + std::to_string(soc));
        auto const c = compile(m, soc);
        auto const out = execute(*c, m, {{"x", input}});
        ASSERT_EQ(out.size(), 1u);
        std::vector<uint8_t> const& got = out.begin()->second;
        ASSERT_EQ(got.size(), expected.size());
        // Stays 0 when there is no requantising copy; meanBound then ignores it.
        unsigned shift = 0;
        if (requantised) {
            auto const slopes = slopesOf(c->graph());
            ASSERT_EQ(slopes.size(), 1u) << "one requantising convolution after the pool";
            shift = slopes.begin()->second.second;
        }
        for (int ch = 0; ch < mc.shape[3]; ++ch) {
            int const bound = meanBound(in, zpIn, sIn, int32_t(mc.outZp), mc.outScale, requantised, shift, ch,
                                        expected[std::size_t(ch)]);
            // A bound above 2 would let clearly wrong values pass, so the bound itself is checked
            // first.
            EXPECT_LE(bound, 2) << "channel " << ch << ": the bound says nothing";
            EXPECT_LE(std::abs(int(got[std::size_t(ch)]) - int(expected[std::size_t(ch)])), bound)
                << "channel " << ch << ": NPU " << int(got[std::size_t(ch)]) << ", runtime "
                << int(expected[std::size_t(ch)]);
        }
    }
}

// Four cases keep the input quantisation, the other four requantise, and the two 8x8 cases take
// the extra rounding slack in meanBound.
MeanCase const kMeanCases[] = {
    {"same quantisation, keep_dims", {1, 5, 3, 4}, 0.05f, 131, true},
    {"same quantisation, [1,C] output", {1, 4, 4, 3}, 0.05f, 131, false},
    {"another scale and zero point, keep_dims", {1, 5, 3, 4}, 0.02f, 90, true},
    {"another scale and zero point, [1,C] output", {1, 7, 7, 6}, 0.13f, 128, false},
    {"a 15x15 window", {1, 15, 15, 3}, 0.05f, 131, true},
    {"a 33x33 window, requantised", {1, 33, 33, 2}, 0.07f, 125, false},
    {"an 8x8 window, which the compiler splits into 2x2 and 4x4", {1, 8, 8, 16}, 0.05f, 131, true},
    {"an 8x8 window, split, requantised", {1, 8, 8, 16}, 0.04f, 140, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, EdgeMean, testing::ValuesIn(kMeanCases),
                         [](testing::TestParamInfo<MeanCase> const& i) { return "case" + std::to_string(i.index); });

// ---- QUANTIZE and DEQUANTIZE ----

// A QUANTIZE between two uint8 quantisations is a requantising copy: the NPU
// rounds (q − zp_in)·M once, as the runtime does, within the slope's allowance.
TEST(EdgeQuantize, MidQuantizeRequantisesWithinTheBound)
{
    struct Q {
        float scale;
        int64_t zp;
    };
    // One target is coarser than the input (multiplier 1/6) and one finer (multiplier 2.5).
    for (Q const to : {Q{0.3f, 100}, Q{0.02f, 140}}) {
        SCOPED_TRACE("to scale " + std::to_string(to.scale));
        tflw::Model m;
        float const sIn = 0.05f;
        int32_t const zpIn = 120;
        int32_t const x = addInput(m, "x", {1, 4, 3, 5}, sIn, zpIn);
        int32_t const y = quantize(m, x, "y", to.scale, to.zp, tflw::UINT8);
        m.outputs = {y};
        std::vector<uint8_t> const input = randomBytes(countOf({1, 4, 3, 5}), 31);
        std::vector<uint8_t> const expected = runModel(m, input).tensors[static_cast<std::size_t>(y)].values;
        auto const c = compile(m, 1);
        auto const out = execute(*c, m, {{"x", input}});
        ASSERT_EQ(out.size(), 1u);
        std::vector<uint8_t> const& got = out.at("y");
        auto const slopes = slopesOf(c->graph());
        // at() requires a slope-bearing convolution named y, that is, the QUANTIZE became a
        // requantising convolution.
        unsigned const shift = slopes.at("y").second;
        double const mult = double(sIn) / double(to.scale);
        double const eps = std::ldexp(1.0, -int(shift + 1)) + mult * std::ldexp(1.0, -22);
        for (std::size_t i = 0; i < got.size(); ++i) {
            double const d = double(int(input[i]) - zpIn);
            // Example: input 200 gives d = 80; toward scale 0.3 that is 80/6 + 100 ≈ 113.3, so the
            // value rounds to 113; toward scale 0.02 it is 80·2.5 + 140 = 340, clamped to 255.
            double const lo = std::clamp(std::ceil(d * mult - std::fabs(d) * eps + to.zp - 0.5), 0.0, 255.0);
            double const hi = std::clamp(std::floor(d * mult + std::fabs(d) * eps + to.zp + 0.5), 0.0, 255.0);
            int const bound = int(std::max(hi - expected[i], expected[i] - lo));
            // One step is the most the slope's allowance may cost; more would make the check
            // meaningless.
            EXPECT_LE(bound, 1);
            EXPECT_LE(std::abs(int(got[i]) - int(expected[i])), bound) << "value " << i;
        }
    }
}

// Float in and float out: the host quantises the input and dequantises the
// output, the NPU graph runs between the quantised tensors.
TEST(EdgeQuantize, FloatEdgesAreLeftToTheHost)
{
    tflw::Model m;
    int32_t const x = m.add(tflw::floatActivation("x", {1, 5, 4, 3}));
    m.inputs = {x};
    int32_t const q = quantize(m, x, "x_q", 0.05f, 120, tflw::UINT8);
    int32_t const p = maxPool2x2(m, q, "pooled");
    // Shape {1,3,2,3} is the pool's rounded-up halving of 5x4.
    int32_t const y = m.add(tflw::floatActivation("y", {1, 3, 2, 3}));
    m.operators.push_back(tflw::Operator{kDequantize, "", {p}, {y}, 0, {}});
    m.outputs = {y};

    std::vector<float> xs(countOf({1, 5, 4, 3}));
    std::mt19937 rng(41);
    // Values in [−7, 7) map to codes from −20 to 260 through round(x / 0.05) + 120, so both uint8
    // clamp ends are reached.
    std::uniform_real_distribution<float> real(-7.0f, 7.0f);
    for (float& v : xs)
        v = real(rng);
    tfref::Run const ref = runModel(m, floatBytes(xs));

    auto const c = compile(m, 0);
    // The host steps are listed input first, then output, each naming the graph tensor and the
    // formula.
    EXPECT_THAT(c->imported.hostConversions,
                testing::ElementsAre(HasSubstr("input \"x_q\" from float \"x\": q = round(x / 0.05) + 120"),
                                     HasSubstr("output \"y\" to float from \"pooled\": x = 0.05 * (q - 120)")));
    EXPECT_EQ(c->graph().inputNames(), std::vector<std::string>{"x_q"});
    // The host's quantisation of the input, then the graph.
    std::vector<uint8_t> const codes = ref.tensors[static_cast<std::size_t>(q)].values;
    auto const out = execute(*c, m, {{"x_q", codes}});
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out.count("pooled"));
    // Exact equality holds because max pooling only selects existing codes.
    EXPECT_EQ(out.at("pooled"), ref.tensors[static_cast<std::size_t>(p)].values);
    // The runtime's float output is the host's dequantisation of the graph's output.
    std::vector<float> const floats = floatsOf(ref.tensors[static_cast<std::size_t>(y)].values);
    ASSERT_EQ(floats.size(), out.at("pooled").size());
    for (std::size_t i = 0; i < floats.size(); ++i)
        EXPECT_FLOAT_EQ(floats[i], 0.05f * float(int(out.at("pooled")[i]) - 120));
}

} // namespace
