// Every fused-activation code a TFLite file can carry, on every operator that
// carries one, on both paths and every SoC: the compiled graph either gives
// the activated values worked out here from the model's own numbers, or the
// model is refused with a message naming the layer. Nothing may compile with
// its activation dropped.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "GraphOrder.h"
#include "LogCapture.h"
#include "NPUGraph.h"
#include "NPUNetwork.h"
#include "OperatorTable.h"
#include "ReferenceExecutor.h"
#include "TfliteImporter.h"
#include "SyntheticModels.h"

namespace {

enum Code : int8_t { kNone = 0, kRelu = 1, kReluN1To1 = 2, kRelu6 = 3, kTanh = 4, kSignBit = 5 };
char const* const kCodeNames[] = {"NONE", "RELU", "RELU_N1_TO_1", "RELU6", "TANH", "SIGN_BIT"};

enum class Kind { Conv, Depthwise, FullyConnected, MaxPool, AvgPool, Add };
char const* kindName(Kind k)
{
    switch (k) {
    case Kind::Conv: return "CONV_2D";
    case Kind::Depthwise: return "DEPTHWISE_CONV_2D";
    case Kind::FullyConnected: return "FULLY_CONNECTED";
    case Kind::MaxPool: return "MAX_POOL_2D";
    case Kind::AvgPool: return "AVERAGE_POOL_2D";
    case Kind::Add: return "ADD";
    }
    return "?";
}

// The operator's output tensor, and so its layer's name.
char const* const kLayer = "fused_out";

// Quantised: every tensor has scale 0.5 (outputs of weighted layers 0.25,
// weights 0.5), zero point 128, so the multiplier is exactly 1 and every
// value below is an integer of the model's own arithmetic. Fixed-point: a
// float file without a data path carries every tensor at 2^-8, weights too,
// and biases at 2^-16.
struct Case {
    int8_t code;
    Kind kind;
    bool quantised;
    uint32_t soc;
};

void PrintTo(Case const& c, std::ostream* os)
{
    *os << kindName(c.kind) << " " << kCodeNames[c.code] << (c.quantised ? " quantised" : " fixed-point") << " SOC"
        << c.soc;
}

// What the NPU can apply exactly, as the operator table's capability query
// says; everything else must be refused. Every output here has zero point
// 128 (an int8 range on the fixed-point path), so no clamp is its range.
bool compiles(Case const& c)
{
    using QELM::importcore::OperatorKind;
    OperatorKind const kinds[] = {OperatorKind::Convolution, OperatorKind::DepthwiseConvolution,
                                  OperatorKind::FullyConnected, OperatorKind::MaxPool, OperatorKind::AveragePool,
                                  OperatorKind::Add};
    QELM::importcore::OperatorInstance op;
    op.kind = kinds[static_cast<int>(c.kind)];
    op.path = c.quantised ? QELM::importcore::Path::Quantised : QELM::importcore::Path::FixedPoint;
    op.fusedActivation = c.code;
    op.outputRangeIsClamp = false;
    op.soc = c.soc;
    return QELM::importcore::capability(op).placement != QELM::importcore::Placement::Refused;
}

tflw::Tensor floatValues(std::string name, std::vector<int32_t> shape, std::vector<float> const& values)
{
    tflw::Tensor t = tflw::floatActivation(std::move(name), std::move(shape));
    t.data.resize(values.size() * 4);
    std::memcpy(t.data.data(), values.data(), t.data.size());
    return t;
}

tflw::Tensor feature(bool quantised, std::string name, std::vector<int32_t> shape, float scale = 0.5f)
{
    return quantised ? tflw::activation(std::move(name), std::move(shape), scale, 128)
                     : tflw::floatActivation(std::move(name), std::move(shape));
}

// Small signed weights: quantised as 128 + k, fixed-point as k * 8 / 256.
int weightStep(std::size_t i) { return static_cast<int>((i * 5 + 3) % 7) - 3; }

struct Built {
    tflw::Model model;
    std::vector<int32_t> inShape, outShape;  // N,H,W,C
    std::vector<int> weights;                // O, I (per group) in the file's order, as integer steps
    std::vector<int> bias;                   // per output channel, in output units
};

Built build(Case const& c)
{
    Built b;
    tflw::Model& m = b.model;
    bool const q = c.quantised;
    auto weightsTensor = [&](std::vector<int32_t> shape) {
        std::size_t n = 1;
        for (int32_t d : shape)
            n *= static_cast<std::size_t>(d);
        for (std::size_t i = 0; i < n; ++i)
            b.weights.push_back(weightStep(i));
        if (q) {
            tflw::Tensor t = tflw::constant("weights", shape, tflw::UINT8, 0.5f, 128);
            for (std::size_t i = 0; i < n; ++i)
                t.data[i] = static_cast<uint8_t>(128 + b.weights[i]);
            return m.add(t);
        }
        std::vector<float> f;
        for (int k : b.weights)
            f.push_back(static_cast<float>(k * 8) / 256.f);
        return m.add(floatValues("weights", shape, f));
    };
    auto biasTensor = [&](int channels) {
        for (int o = 0; o < channels; ++o)
            b.bias.push_back(o % 2 ? -3 : 2);
        if (q) {
            tflw::Tensor t = tflw::int32Values("bias", {channels}, b.bias);
            t.quant.scale = {0.25f};
            t.quant.zeroPoint = {0};
            t.quantised = true;
            return m.add(t);
        }
        std::vector<float> f;
        for (int v : b.bias)
            f.push_back(static_cast<float>(v) / 256.f);
        return m.add(floatValues("bias", {channels}, f));
    };

    int32_t out = -1;
    switch (c.kind) {
    case Kind::Conv: {
        b.inShape = {1, 2, 2, 2};
        b.outShape = {1, 2, 2, 3};
        int32_t const in = m.add(feature(q, "input", b.inShape));
        int32_t const w = weightsTensor({3, 1, 1, 2});
        int32_t const bi = biasTensor(3);
        out = m.add(feature(q, kLayer, b.outShape, 0.25f));
        m.operators.push_back(tflw::Operator{tflw::CONV_2D, "", {in, w, bi}, {out}, tflw::Conv2DOptions,
                                             {tflw::i8(0, 1), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i8(3, c.code)}});
        m.inputs = {in};
        break;
    }
    case Kind::Depthwise: {
        b.inShape = b.outShape = {1, 2, 2, 2};
        int32_t const in = m.add(feature(q, "input", b.inShape));
        int32_t const w = weightsTensor({1, 1, 1, 2});
        int32_t const bi = biasTensor(2);
        out = m.add(feature(q, kLayer, b.outShape, 0.25f));
        m.operators.push_back(tflw::Operator{
            tflw::DEPTHWISE_CONV_2D, "", {in, w, bi}, {out}, tflw::DepthwiseConv2DOptions,
            {tflw::i8(0, 1), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i32(3, 1), tflw::i8(4, c.code)}});
        m.inputs = {in};
        break;
    }
    case Kind::FullyConnected: {
        b.inShape = {1, 1, 1, 4};
        b.outShape = {1, 1, 1, 3};
        int32_t const in = m.add(feature(q, "input", {1, 4}));
        int32_t const w = weightsTensor({3, 4});
        int32_t const bi = biasTensor(3);
        out = m.add(feature(q, kLayer, {1, 3}, 0.25f));
        m.operators.push_back(tflw::Operator{tflw::FULLY_CONNECTED, "", {in, w, bi}, {out},
                                             tflw::FullyConnectedOptions, {tflw::i8(0, c.code)}});
        m.inputs = {in};
        break;
    }
    case Kind::MaxPool:
    case Kind::AvgPool: {
        b.inShape = {1, 2, 4, 2};
        b.outShape = {1, 1, 2, 2};
        int32_t const in = m.add(feature(q, "input", b.inShape));
        out = m.add(feature(q, kLayer, b.outShape));
        m.operators.push_back(tflw::Operator{
            c.kind == Kind::MaxPool ? tflw::MAX_POOL_2D : tflw::AVERAGE_POOL_2D, "", {in}, {out}, tflw::Pool2DOptions,
            {tflw::i8(0, 1), tflw::i32(1, 2), tflw::i32(2, 2), tflw::i32(3, 2), tflw::i32(4, 2), tflw::i8(5, c.code)}});
        m.inputs = {in};
        break;
    }
    case Kind::Add: {
        b.inShape = b.outShape = {1, 2, 2, 2};
        int32_t const x = m.add(feature(q, "a", b.inShape));
        int32_t const y = m.add(feature(q, "b", b.inShape));
        out = m.add(feature(q, kLayer, b.outShape));
        m.operators.push_back(tflw::Operator{tflw::ADD, "", {x, y}, {out}, tflw::AddOptions, {tflw::i8(0, c.code)}});
        m.inputs = {x, y};
        break;
    }
    }
    m.outputs = {out};
    return b;
}

// Input bytes (N,H,W,C) of input k: uint8 codes about 128, or int8 codes of
// both signs; wide enough that the outputs take both signs.
std::vector<uint8_t> inputBytes(Built const& b, bool quantised, std::size_t k)
{
    std::size_t n = 1;
    for (int32_t d : b.inShape)
        n *= static_cast<std::size_t>(d);
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        int const step = static_cast<int>((i * 7 + 3 + k * 5) % 17) - 8;
        v[i] = static_cast<uint8_t>(quantised ? 128 + 3 * step : 12 * step);
    }
    return v;
}

int value(uint8_t byte, bool quantised) { return quantised ? int(byte) - 128 : int(int8_t(byte)); }

// x / 2^s to nearest, halves away from zero.
int64_t roundShift(int64_t x, int s)
{
    int64_t const half = int64_t(1) << (s - 1);
    return x >= 0 ? (x + half) >> s : -((-x + half) >> s);
}

// The output worked out from the model: the operator in exact integers
// about the zero point (quantised) or at 2^-8 (fixed-point), then the
// activation the file asks for on the real values, then the type's range.
std::vector<uint8_t> expected(Case const& c, Built const& b, std::vector<std::vector<uint8_t>> const& in)
{
    bool const q = c.quantised;
    int const W = b.inShape[2], C = b.inShape[3];
    int const OH = b.outShape[1], OW = b.outShape[2], OC = b.outShape[3];
    auto x = [&](std::size_t k, int y, int xx, int ch) {
        return value(in[k][static_cast<std::size_t>((y * W + xx) * C + ch)], q);
    };
    // Weighted sums: quantised, acc = bias + sum(dx * dw) with output code
    // 128 + acc (multiplier 1); fixed-point, w = 8k at 2^-8 and
    // bias*256 at 2^-16, shifted down by 8.
    auto weighted = [&](int o, std::vector<std::pair<int, int>> const& terms) {
        int64_t acc = 0;
        for (auto const& [xv, k] : terms)
            acc += int64_t(xv) * (q ? k : 8 * k);
        return q ? acc + b.bias[static_cast<std::size_t>(o)]
                 : roundShift(acc + int64_t(b.bias[static_cast<std::size_t>(o)]) * 256, 8);
    };
    std::vector<int64_t> v(static_cast<std::size_t>(OH * OW * OC));
    for (int y = 0; y < OH; ++y)
        for (int xx = 0; xx < OW; ++xx)
            for (int o = 0; o < OC; ++o) {
                int64_t r = 0;
                std::vector<std::pair<int, int>> terms;
                switch (c.kind) {
                case Kind::Conv:
                case Kind::FullyConnected:  // over a 1x1 input of C values
                    for (int i = 0; i < C; ++i)
                        terms.push_back({x(0, y, xx, i), b.weights[static_cast<std::size_t>(o * C + i)]});
                    r = weighted(o, terms);
                    break;
                case Kind::Depthwise:
                    r = weighted(o, {{x(0, y, xx, o), b.weights[static_cast<std::size_t>(o)]}});
                    break;
                case Kind::MaxPool:
                case Kind::AvgPool: {
                    int64_t sum = 0, top = -1000;
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) {
                            int const s = x(0, 2 * y + dy, 2 * xx + dx, o);
                            sum += s;
                            top = std::max<int64_t>(top, s);
                        }
                    // Averages round halves up, on codes about the zero point too.
                    int64_t const floorDiv = (sum + 2) >= 0 ? (sum + 2) / 4 : -((-(sum + 2) + 3) / 4);
                    r = c.kind == Kind::MaxPool ? top : floorDiv;
                    break;
                }
                case Kind::Add:
                    r = int64_t(x(0, y, xx, o)) + x(1, y, xx, o);
                    break;
                }
                v[static_cast<std::size_t>((y * OW + xx) * OC + o)] = r;
            }

    // One unit of the output is 0.25 or 0.5 (quantised) or 2^-8 (fixed-point).
    bool const weightedKind = c.kind == Kind::Conv || c.kind == Kind::Depthwise || c.kind == Kind::FullyConnected;
    int64_t const six = q ? (weightedKind ? 24 : 12) : 6 * 256;
    std::vector<uint8_t> out;
    for (int64_t r : v) {
        if (c.code == kRelu)
            r = std::max<int64_t>(r, 0);
        else if (c.code == kRelu6)
            r = std::min<int64_t>(std::max<int64_t>(r, 0), six);
        out.push_back(q ? static_cast<uint8_t>(std::clamp<int64_t>(r + 128, 0, 255))
                        : static_cast<uint8_t>(int8_t(std::clamp<int64_t>(r, -128, 127))));
    }
    return out;
}

struct Compiled {
    QELM::tflite::ImportResult imported;
    QELM::Compilation compilation;
};

// The compiled model, or null with the importer's or compiler's refusal.
std::unique_ptr<Compiled> compile(tflw::Model const& model, uint32_t soc, std::string& refusal)
{
    LogCapture quiet(Logging::kOff);
    QELM::CompileOptions::GetInstance().reset();
    auto c = std::make_unique<Compiled>();
    std::vector<uint8_t> const bytes = tflw::write(model);
    try {
        c->imported = QELM::tflite::importBuffer(bytes.data(), bytes.size());
        QELM::CompileOptions::GetInstance().socType = soc;
        NPU::Code code;
        int const rc = c->compilation.run(code, c->imported.network.get());
        if (rc != QELM::Compilation::kSuccess || !c->compilation.cgObject()) {
            refusal = "compilation returned " + std::to_string(rc);
            return nullptr;
        }
    } catch (std::exception const& e) {
        refusal = e.what();
        return nullptr;
    }
    return c;
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (int8_t code = kNone; code <= kSignBit; ++code)
        for (Kind kind : {Kind::Conv, Kind::Depthwise, Kind::FullyConnected, Kind::MaxPool, Kind::AvgPool, Kind::Add})
            for (bool quantised : {true, false})
                for (uint32_t soc = 0; soc <= 3; ++soc)
                    cases.push_back(Case{code, kind, quantised, soc});
    return cases;
}

class FusedActivationTable : public testing::TestWithParam<Case> {};

TEST_P(FusedActivationTable, AppliedExactlyOrRefusedNamingTheLayer)
{
    Case const c = GetParam();
    Built const b = build(c);
    std::string refusal;
    auto const compiled = compile(b.model, c.soc, refusal);
    if (!compiles(c)) {
        ASSERT_FALSE(compiled) << "compiled; the NPU cannot apply it exactly";
        EXPECT_NE(refusal.find(kLayer), std::string::npos) << "the refusal does not name the layer: " << refusal;
        return;
    }
    ASSERT_TRUE(compiled) << refusal;

    std::vector<std::vector<uint8_t>> inputs;
    std::vector<QELM::Reference::Tensor> graphInputs;
    for (std::size_t k = 0; k < b.model.inputs.size(); ++k) {
        inputs.push_back(inputBytes(b, c.quantised, k));
        graphInputs.push_back(tfref::toGraphOrder(inputs.back(), b.inShape[1], b.inShape[2], b.inShape[3]));
    }
    QELM::Reference::Executor executor(*compiled->compilation.cgObject(),
                                       c.quantised ? QELM::Reference::Arithmetic::Quantised
                                                   : QELM::Reference::Arithmetic::FixedPoint8);
    std::vector<QELM::Reference::Tensor> const out = executor.run(graphInputs);
    ASSERT_EQ(out.size(), 1u);
    std::vector<uint8_t> const want = expected(c, b, inputs);
    EXPECT_EQ(tfref::toModelOrder(out[0]), want);

    // The fixture must show a dropped activation: some value differs without it.
    if (c.code != kNone) {
        Case plain = c;
        plain.code = kNone;
        EXPECT_NE(expected(plain, b, inputs), want) << "the inputs leave the activation nothing to do";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCodeOperatorPathAndSoc, FusedActivationTable, testing::ValuesIn(allCases()),
                         [](testing::TestParamInfo<Case> const& info) {
                             Case const& c = info.param;
                             std::string name = std::string(kindName(c.kind)) + "_" + kCodeNames[c.code] +
                                                (c.quantised ? "_quantised" : "_fixed_point") + "_soc" +
                                                std::to_string(c.soc);
                             return name;
                         });

} // namespace
