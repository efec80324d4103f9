// Random small TFLite models, compiled and run by the reference executor,
// against the in-test TFLite reference. They must agree within the bound of
// docs/reference-checks.md, computed here from each model and the slopes
// the compiler stored; a tampered constant must break the agreement.
#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NPUGraph.h"
#include "NPUNetwork.h"
#include "Agreement.h"
#include "RandomModels.h"
#include "ReferenceExecutor.h"
#include "TfliteImporter.h"
#include "GraphOrder.h"
#include "TfliteReference.h"
#include "TfliteReferenceAdd.h"
#include "TfliteReferenceEdges.h"
#include "nnmodel/LayerAttrs.h"

using namespace tfref;

namespace {

int const kRandomModels = 250;


// A compiled model with everything the graph object may still point into.
struct Compiled {
    QELM::tflite::ImportResult imported;
    QELM::Compilation compilation;
};

class Differential : public testing::Test {
protected:
    // Null, with a failure naming the model, when it does not compile.
    static std::unique_ptr<Compiled> compile(ModelWithInput const& m, uint32_t soc = 0)
    {
        LogCapture quiet(Logging::kOff);
        QELM::CompileOptions::GetInstance().reset();
        auto c = std::make_unique<Compiled>();
        std::vector<uint8_t> const bytes = tflw::write(m.model);
        try {
            c->imported = QELM::tflite::importBuffer(bytes.data(), bytes.size());
        } catch (std::exception const& e) {
            ADD_FAILURE() << "import failed: " << e.what() << "\n" << m.description;
            return nullptr;
        }
        QELM::CompileOptions::GetInstance().socType = soc;  // the importer leaves it alone
        NPU::Code code;
        int const rc = c->compilation.run(code, c->imported.network.get());
        if (rc != QELM::Compilation::kSuccess || !c->compilation.cgObject()) {
            ADD_FAILURE() << "compilation returned " << rc << "\n" << m.description;
            return nullptr;
        }
        return c;
    }

    // The compiler's refusal message, or empty with `out` set when it compiles.
    static std::string compileOrRefusal(ModelWithInput const& m, uint32_t soc, std::unique_ptr<Compiled>& out)
    {
        LogCapture quiet(Logging::kOff);
        QELM::CompileOptions::GetInstance().reset();
        auto c = std::make_unique<Compiled>();
        std::vector<uint8_t> const bytes = tflw::write(m.model);
        c->imported = QELM::tflite::importBuffer(bytes.data(), bytes.size());
        QELM::CompileOptions::GetInstance().socType = soc;
        NPU::Code code;
        try {
            int const rc = c->compilation.run(code, c->imported.network.get());
            if (rc != QELM::Compilation::kSuccess || !c->compilation.cgObject())
                return "compilation returned " + std::to_string(rc);
        } catch (std::runtime_error const& e) {
            return e.what();
        }
        out = std::move(c);
        return {};
    }
};

// What a run of models showed: how many were compared, and the worst cases.
struct Tally {
    int compared = 0, exact = 0, worstDifference = 0, worstBound = 0;
    std::size_t values = 0, tightValues = 0;

    // Compares one compiled model; a value beyond its bound fails naming the seed.
    void compareModel(Compiled const& compiled, ModelWithInput const& m, uint32_t seed)
    {
        try {
            Outcome const o = compare(*compiled.compilation.cgObject(), m);
            ++compared;
            exact += o.maxDifference == 0;
            worstDifference = std::max(worstDifference, o.maxDifference);
            worstBound = std::max(worstBound, o.largestBound);
            values += o.values;
            tightValues += o.tight;
            EXPECT_EQ(o.beyond, 0) << "seed " << seed << "\n" << m.description << o.trace;
        } catch (std::exception const& e) {
            ADD_FAILURE() << "seed " << seed << ": " << e.what() << "\n" << m.description;
        }
    }
};

// SOC 0 and 1 differ in the fused activations and depthwise grouping they use.
class DifferentialOnSoc : public Differential, public testing::WithParamInterface<uint32_t> {};

TEST_P(DifferentialOnSoc, RandomModelsAgreeWithTheRuntimeWithinTheDerivedBound)
{
    Tally t;
    int refused = 0;
    for (uint32_t seed = 1; seed <= kRandomModels; ++seed) {
        ModelWithInput const m = randomModel(seed);
        std::unique_ptr<Compiled> compiled;
        std::string const refusal = compileOrRefusal(m, GetParam(), compiled);
        std::string const clamp = unappliableClamp(m.model, GetParam());
        if (!clamp.empty()) {
            // Refused, naming the layer whose clamp would be lost.
            ++refused;
            EXPECT_NE(refusal.find("\"" + clamp + "\""), std::string::npos)
                << "seed " << seed << ": expected a refusal naming " << clamp << ", got: '" << refusal << "'\n"
                << m.description;
            continue;
        }
        if (!compiled) {
            ADD_FAILURE() << "seed " << seed << ": " << refusal << "\n" << m.description;
            continue;
        }
        t.compareModel(*compiled, m, seed);
    }
    EXPECT_EQ(t.compared + refused, kRandomModels);
    // Both sides of the fused-clamp rule must be exercised.
    EXPECT_GT(refused, 0);
    EXPECT_GT(t.compared, kRandomModels / 3);
    // A bound that grew loose would pass anything: most values stay within a step.
    EXPECT_GT(t.tightValues, t.values * 9 / 10);
    RecordProperty("models", t.compared);
    RecordProperty("exact", t.exact);
    RecordProperty("largest_bound", t.worstBound);
    RecordProperty("largest_difference", t.worstDifference);
    std::cout << "SOC " << GetParam() << ": " << t.compared << " models (" << refused << " refused), " << t.exact
              << " exact, largest difference " << t.worstDifference << ", largest bound " << t.worstBound << "; "
              << t.tightValues << " of " << t.values << " output values bounded by one step or less\n";
}

// Models shaped like a MobileNet v2 (residual ADDs whose inputs and output
// differ in scale and zero point, inverted-residual blocks, an FC head), and
// single ADDs and FCs on an exact input. Through a deep chain the worst-case
// bound grows to several steps; on one layer it must stay a step or less
// almost everywhere, or it would pass anything.
TEST_P(DifferentialOnSoc, ResidualModelsWithFullyConnectedHeadsAgreeWithinTheDerivedBound)
{
    struct Family {
        char const* name;
        std::function<ModelWithInput(uint32_t)> make;
        bool tight;
        int models;
    } const families[] = {
        {"residual", [](uint32_t seed) { return residualModel(seed); }, false, 60},
        {"single add or fc", &shallowResidualModel, true, 60},
        {"int8 per-channel residual", [](uint32_t seed) { return residualModel(seed, true); }, false, 30},
    };
    for (Family const& family : families) {
        SCOPED_TRACE(family.name);
        int const models = family.models;
        Tally t;
        for (uint32_t seed = 1; seed <= uint32_t(models); ++seed) {
            ModelWithInput const m = family.make(seed);
            auto const compiled = compile(m, GetParam());
            if (compiled)
                t.compareModel(*compiled, m, seed);
        }
        EXPECT_EQ(t.compared, models);
        if (family.tight) {
            EXPECT_GT(t.tightValues, t.values * 9 / 10);
        }
        std::cout << "SOC " << GetParam() << ": " << t.compared << " " << family.name << " models, " << t.exact
                  << " exact, largest difference " << t.worstDifference << ", largest bound " << t.worstBound << "; "
                  << t.tightValues << " of " << t.values << " output values bounded by one step or less\n";
    }
}

// int8 models with a weight scale per output channel: each channel gets its
// own slope, and the graph's codes are the model's + 128.
TEST_P(DifferentialOnSoc, Int8PerChannelModelsAgreeWithTheRuntimeWithinTheDerivedBound)
{
    // About half are refused for a fused clamp the NPU cannot apply; 250 leave over 100 compared.
    int const models = kRandomModels;
    Tally t;
    int refused = 0, perChannel = 0;
    std::map<int32_t, int> withEdge;  // compared models with a MEAN, SPLIT or QUANTIZE
    for (uint32_t seed = 1; seed <= uint32_t(models); ++seed) {
        ModelWithInput const m = randomModel(seed, true);
        for (tflw::Tensor const& tensor : m.model.tensors)
            perChannel += tensor.quant.scale.size() > 1;
        std::unique_ptr<Compiled> compiled;
        std::string const refusal = compileOrRefusal(m, GetParam(), compiled);
        std::string const clamp = unappliableClamp(m.model, GetParam());
        if (!clamp.empty()) {
            ++refused;
            EXPECT_NE(refusal.find("\"" + clamp + "\""), std::string::npos)
                << "seed " << seed << ": expected a refusal naming " << clamp << ", got: '" << refusal << "'\n"
                << m.description;
            continue;
        }
        if (!compiled) {
            ADD_FAILURE() << "seed " << seed << ": " << refusal << "\n" << m.description;
            continue;
        }
        for (int32_t opcode : {int32_t(kMean), int32_t(kSplit), int32_t(kQuantize)})
            withEdge[opcode] += std::any_of(m.model.operators.begin(), m.model.operators.end(),
                                            [&](tflw::Operator const& op) { return op.opcode == opcode; });
        t.compareModel(*compiled, m, seed);
    }
    EXPECT_EQ(t.compared + refused, models);
    EXPECT_GT(perChannel, models / 2);
    // The compared chains reach every edge operator the importer maps onto layers.
    for (auto const& [opcode, count] : withEdge)
        EXPECT_GT(count, 5) << "opcode " << opcode;
    EXPECT_GT(t.compared, models / 3);
    EXPECT_GT(t.tightValues, t.values * 9 / 10);
    std::cout << "SOC " << GetParam() << ": " << t.compared << " int8 per-channel models (" << refused
              << " refused), " << t.exact << " exact, largest difference " << t.worstDifference << ", largest bound "
              << t.worstBound << "; " << t.tightValues << " of " << t.values
              << " output values bounded by one step or less; with MEAN " << withEdge[kMean] << ", SPLIT "
              << withEdge[kSplit] << ", QUANTIZE " << withEdge[kQuantize] << "\n";
}

// A hand-written int8 model with per-channel weights through the operators
// that copy, pad or average codes: a 1x1 convolution and a depthwise one
// written straight into the concatenation's quantisation, a 3x3 convolution
// requantised by it, an average pool, a PAD and a last convolution over the
// padded map. One step apart at most: the NPU rounds once where the runtime
// rounds the convolution and then the concatenation.
TEST_P(DifferentialOnSoc, Int8PerChannelPadConcatAndPoolAgreeWithTheRuntime)
{
    std::mt19937 rng(5);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    tflw::Model m;
    auto act = [&](std::string name, std::vector<int32_t> shape, float scale, int64_t zp) {
        return m.add(tflw::activation(std::move(name), std::move(shape), scale, zp, tflw::INT8));
    };
    // Weights in -20..20, one scale per output channel on `axis`.
    auto conv = [&](int32_t in, std::vector<int32_t> wShape, int axis, std::vector<float> scales, int32_t out,
                    int kernel, bool depthwise) {
        tflw::Tensor w = tflw::activation("w" + std::to_string(m.operators.size()), wShape, 1.0f, 0, tflw::INT8);
        std::size_t count = 1;
        for (int32_t d : wShape)
            count *= std::size_t(d);
        for (std::size_t i = 0; i < count; ++i)
            w.data.push_back(static_cast<uint8_t>(int8_t(uniform(-20, 20))));
        float const si = m.tensors[std::size_t(in)].quant.scale[0];
        w.quant = tflw::Quant{scales, std::vector<int64_t>(scales.size(), 0), axis};
        int32_t const wi = m.add(w);
        std::vector<int32_t> bias;
        tflw::Quant bq;
        for (float ws : scales) {
            bias.push_back(uniform(-400, 400));
            bq.scale.push_back(si * ws);
            bq.zeroPoint.push_back(0);
        }
        tflw::Tensor b = tflw::int32Values("b" + std::to_string(m.operators.size()), {int32_t(scales.size())}, bias);
        b.quantised = true;
        b.quant = bq;
        int32_t const bi = m.add(b);
        std::vector<tflw::Field> options = {tflw::i8(0, kernel == 1 ? VALID : SAME), tflw::i32(1, 1),
                                            tflw::i32(2, 1)};
        if (depthwise)
            options.push_back(tflw::i32(3, 1));
        m.operators.push_back(tflw::Operator{depthwise ? kDepthwise : kConv, "", {in, wi, bi}, {out},
                                             uint8_t(depthwise ? 2 : 1), options});
    };
    int32_t const x = act("x", {1, 5, 5, 3}, 0.05f, -10);
    m.inputs = {x};
    int32_t const a = act("a", {1, 5, 5, 4}, 0.08f, 3);
    conv(x, {4, 1, 1, 3}, 0, {0.004f, 0.011f, 0.02f, 0.007f}, a, 1, false);
    int32_t const d = act("d", {1, 5, 5, 3}, 0.08f, 3);
    conv(x, {1, 3, 3, 3}, 3, {0.01f, 0.03f, 0.006f}, d, 3, true);
    int32_t const c = act("c", {1, 5, 5, 2}, 0.12f, -20);
    conv(x, {2, 3, 3, 3}, 0, {0.009f, 0.0025f}, c, 3, false);
    int32_t const cat = act("cat", {1, 5, 5, 9}, 0.08f, 3);
    m.operators.push_back(tflw::Operator{kConcatenation, "", {a, d, c}, {cat}, 10, {tflw::i32(0, 3)}});
    int32_t const pool = act("pool", {1, 5, 5, 9}, 0.08f, 3);
    m.operators.push_back(tflw::Operator{kAveragePool, "", {cat}, {pool}, 5,
                                         {tflw::i8(0, SAME), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i32(3, 2),
                                          tflw::i32(4, 2)}});
    int32_t const paddings = m.add(tflw::int32Values("paddings", {4, 2}, {0, 0, 1, 1, 0, 2, 0, 0}));
    int32_t const padded = act("padded", {1, 7, 7, 9}, 0.08f, 3);
    m.operators.push_back(tflw::Operator{kPad, "", {pool, paddings}, {padded}, 0, {}});
    int32_t const y = act("y", {1, 5, 5, 5}, 0.025f, 0);
    conv(padded, {5, 3, 3, 9}, 0, {0.003f, 0.008f, 0.0015f, 0.012f, 0.005f}, y, 3, false);
    m.operators.back().options[0] = tflw::i8(0, VALID);
    m.outputs = {y};

    ModelWithInput model{m, {}, "int8 per-channel convolutions, concatenation, average pool, PAD"};
    for (int i = 0; i < 5 * 5 * 3; ++i)
        model.input.push_back(static_cast<uint8_t>(int8_t(uniform(-128, 127))));
    auto const compiled = compile(model, GetParam());
    ASSERT_TRUE(compiled);
    Outcome const o = compare(*compiled->compilation.cgObject(), model);
    EXPECT_EQ(o.beyond, 0) << o.trace;
    // A bound that grew loose would pass anything.
    EXPECT_LE(o.largestBound, 12) << o.trace;
    // The output spans a good part of the int8 range, so clamping hides nothing.
    tfref::Run const run = runModel(model.model, model.input);
    Tensor const& expected = run.tensors[std::size_t(y)];
    int spread = 0;
    for (std::size_t i = 0; i < expected.values.size(); ++i)
        spread = std::max(spread, std::abs(expected.value(i)));
    EXPECT_GT(spread, 40);
    std::cout << "SOC " << GetParam() << ": pad/concat/pool model, largest difference " << o.maxDifference
              << ", largest bound " << o.largestBound << ", " << o.tight << " of " << o.values
              << " values bounded by one step or less\n";
}

INSTANTIATE_TEST_SUITE_P(Soc, DifferentialOnSoc, testing::Values(0u, 1u));

// ---- tampering ----

// A convolution node whose parameters are a tampered copy.
class TamperedConvolution : public NPU::Graph::Op::ConvolutionNode {
public:
    TamperedConvolution(std::shared_ptr<NPU::Graph::Op::Node> base, NPU::Op::Convolution param)
        : _base(std::move(base)), _param(std::move(param)) {}
    NPU::Graph::Op::ID const& id() const override { return _base->id(); }
    std::string const& name() const override { return _base->name(); }
    NPU::Op::Convolution const& param() const override { return _param; }
    NPU::Graph::Data::ID const& from() const override { return _base->from(); }
    NPU::Graph::Data::ID const& into() const override { return _base->into(); }

private:
    std::shared_ptr<NPU::Graph::Op::Node> _base;
    NPU::Op::Convolution _param;
};

// The compiled graph as the backend sees it, with the parameters of every
// convolution passed through `tamper`.
class TamperedView : public NPU::Graph::View {
public:
    TamperedView(NPU::Graph::View const& base, std::function<void(NPU::Op::Convolution&)> tamper)
        : _base(base), _tamper(std::move(tamper)) {}

    NPU::Graph::Data::ID const& getInputID(unsigned int i) const override { return _base.getInputID(i); }
    NPU::Graph::Data::ID const& getOutputID(unsigned int i) const override { return _base.getOutputID(i); }
    unsigned int numInput() const override { return _base.numInput(); }
    unsigned int numOutput() const override { return _base.numOutput(); }
    NPU::Graph::Data::ID getDataID(NPU::Graph::Data::FeatureID const& fid) const override { return _base.getDataID(fid); }
    unsigned int getDataCount() const override { return _base.getDataCount(); }
    NPU::Graph::Data::Node const& getDataNode(NPU::Graph::Data::ID const& id) const override
    {
        return _base.getDataNode(id);
    }
    void iter(data_fn_t const& fn) const override { _base.iter(fn); }
    unsigned int getOpCount() const override { return _base.getOpCount(); }
    std::vector<std::shared_ptr<NPU::Graph::Op::Node>> getOpNode(NPU::Graph::Op::ID const& id) const override
    {
        std::vector<std::shared_ptr<NPU::Graph::Op::Node>> nodes = _base.getOpNode(id);
        for (auto& n : nodes)
            n = tampered(n);
        return nodes;
    }
    void iter(op_fn_t const& fn) const override
    {
        _base.iter([&](NPU::Graph::Op::Node const& node) {
            for (auto const& n : getOpNode(node.id()))
                fn(*n);
        });
    }

private:
    std::shared_ptr<NPU::Graph::Op::Node> tampered(std::shared_ptr<NPU::Graph::Op::Node> const& n) const
    {
        auto const* conv = dynamic_cast<NPU::Op::Convolution const*>(&n->param());
        if (conv == nullptr)
            return n;
        NPU::Op::Convolution copy = *conv;
        _tamper(copy);
        return std::make_shared<TamperedConvolution>(n, copy);
    }

    NPU::Graph::View const& _base;
    std::function<void(NPU::Op::Convolution&)> _tamper;
};

// Biases with one value's sign flipped.
class FlippedBias : public NN::Bias::View<unsigned long> {
public:
    FlippedBias(std::shared_ptr<NN::Bias::View<unsigned long>> base, unsigned int index)
        : _base(std::move(base)), _index(index) {}
    unsigned long value(unsigned int i) const override
    {
        unsigned long const v = _base->value(i);
        return i == _index ? static_cast<unsigned long>(-static_cast<int64_t>(v)) : v;
    }
    std::size_t size() const override { return _base->size(); }

private:
    std::shared_ptr<NN::Bias::View<unsigned long>> _base;
    unsigned int _index;
};

// One 3x3 SAME convolution (pads 1 on every side): a flipped bias, a moved
// pad, a slope one larger or a slope shift one smaller puts some output
// beyond its bound.
ModelWithInput tamperTarget()
{
    ChainBuilder b(99, 7, 6, 3);
    Window win;
    win.kernelH = win.kernelW = 3;
    b.convolution(4, win, NONE, 60);
    return b.finish();
}

// Per-channel slopes: a channel given its neighbour's slope and shift, or one
// channel's slope off by one part in a hundred, puts some output beyond its bound.
TEST_F(Differential, WrongPerChannelSlopeBreaksTheAgreement)
{
    ChainBuilder b(99, 7, 6, 3, true);
    Window win;
    win.kernelH = win.kernelW = 3;
    b.convolution(4, win, NONE, 60);
    ModelWithInput const m = b.finish();
    auto const compiled = compile(m);
    ASSERT_TRUE(compiled);
    NPU::Graph::View const& graph = *compiled->compilation.cgObject();
    std::vector<unsigned int> slopes;
    std::vector<unsigned char> shifts;
    graph.iter([&](NPU::Graph::Op::Node const& node) {
        if (auto const* conv = dynamic_cast<NPU::Op::Convolution const*>(&node.param())) {
            for (unsigned int c = 0; c < conv->slope->size(); ++c)
                slopes.push_back(conv->slope->value(c));
            shifts = conv->slopeShift->data();
        }
    });
    ASSERT_EQ(slopes.size(), 4u);
    // The channels' multipliers differ, so one channel's slope is wrong for another.
    ASSERT_NE(std::ldexp(double(slopes[0]), -int(shifts[0])), std::ldexp(double(slopes[1]), -int(shifts[1])));
    {
        Outcome const o = compare(graph, m);
        ASSERT_EQ(o.beyond, 0) << "the untampered graph must agree\n" << m.description << o.trace;
    }
    struct Slopes : NN::Slope::View<unsigned int> {
        std::vector<unsigned int> v;
        unsigned int value(unsigned int i) const override { return v.at(i); }
        std::size_t size() const override { return v.size(); }
    };
    struct Shifts : NPUShiftData {
        std::vector<unsigned char> v;
        std::vector<unsigned char> const& data() const override { return v; }
    };
    struct Case {
        char const* what;
        std::vector<unsigned int> slope;
        std::vector<unsigned char> shift;
    };
    std::vector<unsigned int> neighbour = slopes, onePercent = slopes;
    std::vector<unsigned char> neighbourShift = shifts;
    neighbour[1] = slopes[0];
    neighbourShift[1] = shifts[0];
    onePercent[2] = slopes[2] + slopes[2] / 100;
    Case const cases[] = {{"channel 1 with channel 0's slope and shift", neighbour, neighbourShift},
                          {"channel 2's slope 1 % larger", onePercent, shifts}};
    for (Case const& c : cases) {
        TamperedView const tampered(graph, [&](NPU::Op::Convolution& p) {
            auto s = std::make_shared<Slopes>();
            s->v = c.slope;
            p.slope = s;
            auto h = std::make_shared<Shifts>();
            h->v = c.shift;
            p.slopeShift = h;
        });
        Outcome const o = compare(tampered, m);
        EXPECT_GT(o.beyond, 0) << c.what << ": not detected";
    }
}

// The copying and requantising convolutions an int8 SPLIT, MEAN or QUANTIZE
// becomes: their slope 3 % too large puts some output beyond its bound.
TEST_F(Differential, WrongSlopeOfAnEdgeOperatorBreaksTheAgreement)
{
    struct Case {
        char const* what;
        std::function<void(ChainBuilder&)> build;
    } const cases[] = {
        {"SPLIT", [](ChainBuilder& b) { b.split(2, 1); }},
        {"MEAN into another quantisation", [](ChainBuilder& b) { b.mean(false, true); }},
        {"mid-graph QUANTIZE", [](ChainBuilder& b) { b.quantize(); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ChainBuilder b(77, 5, 5, 16, true);
        b.inputQuantisation(0.05f, -100);  // codes far from the zero point, so a slope error shows
        c.build(b);
        ModelWithInput const m = b.finish();
        auto const compiled = compile(m);
        ASSERT_TRUE(compiled);
        NPU::Graph::View const& graph = *compiled->compilation.cgObject();
        Outcome const o = compare(graph, m);
        ASSERT_EQ(o.beyond, 0) << "the untampered graph must agree\n" << m.description << o.trace;
        int tamperedLayers = 0;
        TamperedView const tampered(graph, [&](NPU::Op::Convolution& p) {
            struct Slopes : NN::Slope::View<unsigned int> {
                std::vector<unsigned int> v;
                unsigned int value(unsigned int i) const override { return v.at(i); }
                std::size_t size() const override { return v.size(); }
            };
            auto s = std::make_shared<Slopes>();
            for (unsigned int i = 0; i < p.slope->size(); ++i)
                s->v.push_back(p.slope->value(i) + p.slope->value(i) * 3 / 100);
            p.slope = s;
            ++tamperedLayers;
        });
        Outcome const t = compare(tampered, m);
        EXPECT_GT(tamperedLayers, 0);
        EXPECT_GT(t.beyond, 0) << "not detected\n" << m.description << t.trace;
    }
}

// A 1x1 int8 convolution whose channel 1 has a multiplier far below what a
// slope shift of 47 carries. With every weight at the zero point the channel
// is the constant zp_out + round(bias·m) and folds into its bias; with any
// other weight it cannot be compiled, and the refusal names the channel.
ModelWithInput tinyChannelModel(bool constantChannel)
{
    tflw::Model m;
    int32_t const in = m.add(tflw::activation("input", {1, 4, 4, 3}, 0.05f, -7, tflw::INT8));
    tflw::Tensor w = tflw::activation("w", {3, 1, 1, 3}, 1.0f, 0, tflw::INT8);
    std::vector<int8_t> const weights = {12, -40, 7, 0, 0, constantChannel ? int8_t(0) : int8_t(1), -90, 33, 5};
    w.data.assign(weights.begin(), weights.end());
    w.quant = tflw::Quant{{0.02f, 1e-12f, 0.03f}, {0, 0, 0}, 0};
    int32_t const wi = m.add(w);
    tflw::Tensor b = tflw::int32Values("b", {3}, {100, 2000000000, -50});
    b.quantised = true;
    b.quant = tflw::Quant{{0.05f * 0.02f, 0.05f * 1e-12f, 0.05f * 0.03f}, {0, 0, 0}, 0};
    int32_t const bi = m.add(b);
    int32_t const out = m.add(tflw::activation("conv", {1, 4, 4, 3}, 0.1f, -5, tflw::INT8));
    m.operators.push_back(tflw::Operator{kConv, "", {in, wi, bi}, {out}, 1,
                                         {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i8(3, NONE)}});
    m.inputs = {in};
    m.outputs = {out};
    ModelWithInput r{m, {}, "int8 1x1 convolution with a vanishing channel multiplier"};
    for (int i = 0; i < 4 * 4 * 3; ++i)
        r.input.push_back(static_cast<uint8_t>(int8_t((i * 37) % 256 - 128)));
    return r;
}

TEST_F(Differential, ConstantChannelTooSmallForASlopeFoldsIntoItsBias)
{
    ModelWithInput const m = tinyChannelModel(true);
    tfref::Run const run = runModel(m.model, m.input);
    Tensor const& expected = run.tensors[static_cast<std::size_t>(m.model.outputs[0])];
    auto const compiled = compile(m);
    ASSERT_TRUE(compiled);
    std::vector<uint8_t> const got = execute(*compiled->compilation.cgObject(), m);
    ASSERT_EQ(got.size(), expected.values.size());
    for (std::size_t i = 1; i < got.size(); i += 3) {
        // bias·m = 2e9 · 1e-12 · 0.05 / 0.1 = 0.001: the channel is zp_out everywhere.
        EXPECT_EQ(expected.value(i), -5) << i;
        EXPECT_EQ(int(int8_t(got[i])), expected.value(i)) << i;
    }
    Outcome const o = compare(*compiled->compilation.cgObject(), m);
    EXPECT_EQ(o.beyond, 0) << o.trace;
}

TEST_F(Differential, NonConstantChannelTooSmallForASlopeIsRefused)
{
    // The importer's validation sees every layer's slopes, so the refusal comes with the import.
    std::vector<uint8_t> const bytes = tflw::write(tinyChannelModel(false).model);
    std::string refusal;
    try {
        LogCapture quiet(Logging::kOff);
        QELM::tflite::importBuffer(bytes.data(), bytes.size());
    } catch (std::runtime_error const& e) {
        refusal = e.what();
    }
    EXPECT_NE(refusal.find("conv"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("channel 1: requantisation multiplier"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("not constant"), std::string::npos) << refusal;
}

TEST_F(Differential, TamperedConstantsBreakTheAgreement)
{
    ModelWithInput const m = tamperTarget();
    auto const compiled = compile(m);
    ASSERT_TRUE(compiled);
    NPU::Graph::View const& graph = *compiled->compilation.cgObject();
    {
        Outcome const o = compare(graph, m);
        ASSERT_EQ(o.beyond, 0) << "the untampered graph must agree\n" << m.description << o.trace;
    }
    struct Case {
        char const* what;
        std::function<void(NPU::Op::Convolution&)> tamper;
    } const cases[] = {
        {"bias 1 negated", [](NPU::Op::Convolution& p) { p.bias = std::make_shared<FlippedBias>(p.bias, 1); }},
        {"a row of padding moved from the bottom to the top",
         [](NPU::Op::Convolution& p) {
             p.padding.setTop(p.padding.top() + 1);
             p.padding.setBottom(p.padding.bottom() - 1);
         }},
        {"every slope one larger",
         [](NPU::Op::Convolution& p) {
             struct Larger : NN::Slope::View<unsigned int> {
                 std::shared_ptr<NN::Slope::View<unsigned int>> base;
                 unsigned int value(unsigned int i) const override { return base->value(i) + 1; }
                 std::size_t size() const override { return base->size(); }
             };
             auto s = std::make_shared<Larger>();
             s->base = p.slope;
             p.slope = s;
         }},
        {"slope shift one less",
         [](NPU::Op::Convolution& p) {
             struct Shifted : NPUShiftData {
                 std::vector<unsigned char> v;
                 std::vector<unsigned char> const& data() const override { return v; }
             };
             auto s = std::make_shared<Shifted>();
             for (unsigned char x : p.slopeShift->data())
                 s->v.push_back(static_cast<unsigned char>(x - 1));
             p.slopeShift = s;
         }},
    };
    for (Case const& c : cases) {
        // Each tampered graph is still one the executor runs: only the values tell.
        TamperedView const tampered(graph, c.tamper);
        Outcome const o = compare(tampered, m);
        EXPECT_GT(o.beyond, 0) << c.what << ": not detected";
    }
}

// SAME windows smaller than their stride need no padding (TFLite's pad is
// 0); the graph must pad by 0 too and compute what the runtime computes.
TEST_F(Differential, SameWindowsBelowTheirStrideAgreeWithTheRuntime)
{
    struct Case {
        char const* what;
        int h, w, c;
        std::function<void(ChainBuilder&)> layer;
    } const cases[] = {
        {"1x1 convolution, stride 2, 4x4 input", 4, 4, 3,
         [](ChainBuilder& b) {
             Window win;
             win.strideH = win.strideW = 2;
             b.convolution(4, win, NONE, 60);
         }},
        {"1x1 convolution, stride 3, 3x3 input", 3, 3, 2,
         [](ChainBuilder& b) {
             Window win;
             win.strideH = win.strideW = 3;
             b.convolution(2, win, NONE, 60);
         }},
        {"1x1 max pool, stride 3, 3x3 input", 3, 3, 2,
         [](ChainBuilder& b) {
             Window win;
             win.strideH = win.strideW = 3;
             b.pool(false, win, NONE);
         }},
        {"2x2 max pool, stride 3, 5x5 input", 5, 5, 1,
         [](ChainBuilder& b) {
             Window win;
             win.kernelH = win.kernelW = 2;
             win.strideH = win.strideW = 3;
             b.pool(false, win, NONE);
         }},
    };
    for (Case const& c : cases) {
        ChainBuilder b(7, c.h, c.w, c.c);
        c.layer(b);
        ModelWithInput const m = b.finish();
        auto const compiled = compile(m);
        ASSERT_TRUE(compiled) << c.what;
        Outcome const o = compare(*compiled->compilation.cgObject(), m);
        EXPECT_EQ(o.beyond, 0) << c.what << "\n" << m.description << o.trace;
        for (auto const& layer : compiled->imported.network->layers()) {
            std::vector<int> pads;
            if (auto const* conv = dynamic_cast<QELM::ConvAttr const*>(layer->getAttr().get()))
                pads = conv->pads;
            else if (auto const* pool = dynamic_cast<QELM::PoolAttr const*>(layer->getAttr().get()))
                pads = pool->pads;
            EXPECT_TRUE(pads.empty() || pads == std::vector<int>({0, 0, 0, 0})) << c.what << ": layer "
                                                                                << layer->getName();
        }
    }
}

} // namespace

namespace {

// An ADD of a 1x1 convolution back onto the input (two quantisations): a
// rescale off by one zero-point step, by a slope 1 % larger, or with the two
// inputs' multipliers exchanged puts some output beyond its bound.
TEST_F(Differential, TamperedAddRescaleBreaksTheAgreement)
{
    ChainBuilder b(7, 6, 5, 3);
    ChainBuilder::Mark const block = b.mark();
    b.convolution(3, Window{}, NONE, 60);
    b.addResidual(block, NONE);
    ModelWithInput const m = b.finish();
    auto const compiled = compile(m);
    ASSERT_TRUE(compiled);
    NPU::Graph::View const& graph = *compiled->compilation.cgObject();
    std::shared_ptr<NPU::Op::Eltwise::Rescale> rescale;
    graph.iter([&](NPU::Graph::Op::Node const& node) {
        if (auto const* elt = dynamic_cast<NPU::Op::Eltwise const*>(&node.param()))
            rescale = elt->rescale;
    });
    ASSERT_NE(rescale, nullptr);
    NPU::Op::Eltwise::Rescale const original = *rescale;
    {
        Outcome const o = compare(graph, m);
        ASSERT_EQ(o.beyond, 0) << "the untampered graph must agree\n" << m.description << o.trace;
        EXPECT_GT(o.tight, o.values * 9 / 10);
    }
    struct Case {
        char const* what;
        std::function<void(NPU::Op::Eltwise::Rescale&)> tamper;
    } const cases[] = {
        {"first input zero point one larger", [](auto& r) { ++r.inputZeroPoint[0]; }},
        {"second input zero point one larger", [](auto& r) { ++r.inputZeroPoint[1]; }},
        {"output slope 1 % larger", [](auto& r) { r.outputSlope += r.outputSlope / 100; }},
        {"input multipliers exchanged",
         [](auto& r) {
             std::swap(r.inputSlope[0], r.inputSlope[1]);
             std::swap(r.inputSlopeShift[0], r.inputSlopeShift[1]);
         }},
    };
    for (Case const& c : cases) {
        *rescale = original;
        c.tamper(*rescale);
        Outcome const o = compare(graph, m);
        EXPECT_GT(o.beyond, 0) << c.what << ": not detected";
    }
    *rescale = original;
}

// ---- activations and pools, one operator each ----

// Input [1, h, w, c] of the given quantisation.
tflw::Model singleInput(std::vector<int32_t> shape, float scale, int32_t zp)
{
    tflw::Model m;
    m.inputs = {m.add(tflw::activation("input", std::move(shape), scale, zp))};
    return m;
}

// A 1x1 CONV_2D with one weight byte 10 (scale 0.1, zero point 0) and bias 0
// on an input of scale 0.1: the real output is the real input.
ModelWithInput convWithClamp(int32_t inZp, float outScale, int32_t outZp, int8_t act, std::vector<uint8_t> input)
{
    int32_t const n = static_cast<int32_t>(input.size());
    tflw::Model m = singleInput({1, 1, n, 1}, 0.1f, inZp);
    tflw::Tensor w = tflw::activation("w", {1, 1, 1, 1}, 0.1f, 0);
    w.data = {10};
    int32_t const wi = m.add(w);
    tflw::Tensor b = tflw::int32Values("b", {1}, {0});
    b.quant.scale = {0.01f};
    b.quant.zeroPoint = {0};
    b.quantised = true;
    int32_t const bi = m.add(b);
    int32_t const out = m.add(tflw::activation("conv", {1, 1, n, 1}, outScale, outZp));
    m.operators.push_back(tflw::Operator{kConv, "", {m.inputs[0], wi, bi}, {out}, 1,
                                         {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1), tflw::i8(3, act),
                                          tflw::i32(4, 1), tflw::i32(5, 1)}});
    m.outputs = {out};
    return ModelWithInput{m, std::move(input), ""};
}

// One pooling operator; the output keeps the input's quantisation.
ModelWithInput poolWithClamp(int32_t opcode, std::vector<int32_t> shape, Window win, float scale, int32_t zp,
                             int8_t act, std::vector<uint8_t> input)
{
    tflw::Model m = singleInput(shape, scale, zp);
    Axis const ay = axis(shape[1], win.kernelH, win.strideH, 1, win.padding);
    Axis const ax = axis(shape[2], win.kernelW, win.strideW, 1, win.padding);
    int32_t const out = m.add(tflw::activation("pool", {1, ay.out, ax.out, shape[3]}, scale, zp));
    m.operators.push_back(tflw::Operator{opcode, "", {m.inputs[0]}, {out}, 5,
                                         {tflw::i8(0, win.padding), tflw::i32(1, win.strideW),
                                          tflw::i32(2, win.strideH), tflw::i32(3, win.kernelW),
                                          tflw::i32(4, win.kernelH), tflw::i8(5, act)}});
    m.outputs = {out};
    return ModelWithInput{m, std::move(input), ""};
}

// A standalone RELU or RELU6 operator between two quantisations.
ModelWithInput standaloneActivation(int32_t opcode, float inScale, int32_t inZp, float outScale, int32_t outZp,
                                    std::vector<uint8_t> input)
{
    int32_t const n = static_cast<int32_t>(input.size());
    tflw::Model m = singleInput({1, 1, n, 1}, inScale, inZp);
    int32_t const out = m.add(tflw::activation("relu", {1, 1, n, 1}, outScale, outZp));
    m.operators.push_back(tflw::Operator{opcode, "", {m.inputs[0]}, {out}, 0, {}});
    m.outputs = {out};
    return ModelWithInput{m, std::move(input), ""};
}

Window window(int k, Padding padding, int stride = 1)
{
    Window w;
    w.kernelH = w.kernelW = k;
    w.strideH = w.strideW = stride;
    w.padding = padding;
    return w;
}

struct ClampCase {
    char const* what;
    std::function<ModelWithInput()> model;
    uint32_t soc;
    char const* refusedLayer;  // null: compiles and agrees with the runtime
};

std::vector<uint8_t> ramp(int n, int step)
{
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<uint8_t>((i * step) % 256));
    return v;
}


ClampCase const kClampCases[] = {
    {"fused RELU6 on a [0, 6.3] output range", [] { return convWithClamp(0, 0.1f, 0, RELU6, {100, 30, 0}); }, 0, "conv"},
    {"fused RELU6 on a [0, 6.3] output range", [] { return convWithClamp(0, 0.1f, 0, RELU6, {100, 30, 0}); }, 1, "conv"},
    {"fused RELU6 on a [0, 6] output range", [] { return convWithClamp(0, 6.0f / 255, 0, RELU6, ramp(16, 17)); }, 0, nullptr},
    {"fused RELU6 on a [0, 6] output range", [] { return convWithClamp(0, 6.0f / 255, 0, RELU6, ramp(16, 17)); }, 1, nullptr},
    {"fused RELU6 on an output of zero point 10", [] { return convWithClamp(0, 6.0f / 245, 10, RELU6, ramp(16, 17)); }, 1, "conv"},
    {"fused RELU, output zero point 100", [] { return convWithClamp(128, 0.1f, 100, RELU, ramp(16, 17)); }, 0, "conv"},
    {"fused RELU, output zero point 100", [] { return convWithClamp(128, 0.1f, 100, RELU, ramp(16, 17)); }, 1, nullptr},
    {"fused RELU, output zero point 0", [] { return convWithClamp(128, 0.1f, 0, RELU, ramp(16, 17)); }, 0, nullptr},
    {"MAX_POOL_2D with a fused RELU, zero point 100",
     [] { return poolWithClamp(kMaxPool, {1, 1, 1, 1}, window(1, VALID), 0.1f, 100, RELU, {50}); }, 1, "pool"},
    {"AVERAGE_POOL_2D with a fused RELU6, zero point 0 and scale 0.1",
     [] { return poolWithClamp(kAveragePool, {1, 2, 2, 1}, window(2, VALID), 0.1f, 0, RELU6, {70, 80, 90, 100}); }, 0, "pool"},
    {"MAX_POOL_2D with a fused RELU, zero point 0",
     [] { return poolWithClamp(kMaxPool, {1, 3, 3, 2}, window(2, SAME), 0.1f, 0, RELU, ramp(18, 29)); }, 0, nullptr},
    {"AVERAGE_POOL_2D 2x2 SAME over {100, 200}",
     [] { return poolWithClamp(kAveragePool, {1, 1, 2, 1}, window(2, SAME), 0.1f, 0, NONE, {100, 200}); }, 0, nullptr},
    {"AVERAGE_POOL_2D 3x3 SAME, zero point 7",
     [] { return poolWithClamp(kAveragePool, {1, 4, 5, 2}, window(3, SAME), 0.1f, 7, NONE, ramp(40, 37)); }, 1, nullptr},
    {"AVERAGE_POOL_2D 3x3 stride 2 SAME with a fused RELU6 over [0, 6]",
     [] { return poolWithClamp(kAveragePool, {1, 5, 4, 3}, window(3, SAME, 2), 6.0f / 255, 0, RELU6, ramp(60, 53)); }, 0, nullptr},
    {"RELU from zero point 100 to zero point 20 at half the scale",
     [] { return standaloneActivation(kRelu, 0.1f, 100, 0.05f, 20, ramp(32, 8)); }, 0, nullptr},
    {"RELU from zero point 100 to zero point 20 at half the scale",
     [] { return standaloneActivation(kRelu, 0.1f, 100, 0.05f, 20, ramp(32, 8)); }, 1, nullptr},
    {"RELU6 from zero point 128 onto [0, 6]",
     [] { return standaloneActivation(kRelu6, 0.05f, 128, 6.0f / 255, 0, ramp(32, 8)); }, 0, nullptr},
    {"RELU6 onto [0, 12.75]",
     [] { return standaloneActivation(kRelu6, 0.05f, 128, 0.05f, 0, ramp(32, 8)); }, 1, "relu"},
};

void PrintTo(ClampCase const& c, std::ostream* os) { *os << c.what << " on SOC " << c.soc; }

class ClampAndPool : public Differential, public testing::WithParamInterface<ClampCase> {};

TEST_P(ClampAndPool, CompilesToTheRuntimesValuesOrIsRefusedNamingTheLayer)
{
    ClampCase const& c = GetParam();
    ModelWithInput const m = c.model();
    std::unique_ptr<Compiled> compiled;
    std::string const refusal = compileOrRefusal(m, c.soc, compiled);
    if (c.refusedLayer != nullptr) {
        EXPECT_FALSE(compiled) << c.what << " (SOC " << c.soc << ") compiled";
        EXPECT_NE(refusal.find(std::string("\"") + c.refusedLayer + "\""), std::string::npos) << refusal;
        return;
    }
    ASSERT_TRUE(compiled) << c.what << " (SOC " << c.soc << "): " << refusal;
    Outcome const o = compare(*compiled->compilation.cgObject(), m);
    EXPECT_EQ(o.beyond, 0) << c.what << " (SOC " << c.soc << ")\n" << o.trace;
    // Pools and the rescales chosen here leave nothing to round: the values are the runtime's.
    if (m.model.operators[0].opcode != kConv) {
        EXPECT_EQ(o.maxDifference, 0) << c.what << " (SOC " << c.soc << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClampAndPool, testing::ValuesIn(kClampCases));

} // namespace

namespace {

int32_t const kPadOpcode = 34;

// input [1, h, w, 2] (scale 0.1, zero point 7) -> 3x3 VALID CONV_2D, 3 filters.
ModelWithInput validConv(int h, int w, std::vector<uint8_t> input)
{
    tflw::Model m = singleInput({1, h, w, 2}, 0.1f, 7);
    tflw::Tensor weights = tflw::constant("conv/weights", {3, 3, 3, 2}, tflw::UINT8, 0.05f, 128);
    // Both signs about the zero point, so that the outputs spread over the byte.
    for (std::size_t i = 0; i < weights.data.size(); ++i)
        weights.data[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
    int32_t const wi = m.add(weights);
    tflw::Tensor b = tflw::int32Values("conv/bias", {3}, {40, -25, 0});
    b.quant.scale = {0.1f * 0.05f};
    b.quant.zeroPoint = {0};
    b.quantised = true;
    int32_t const bi = m.add(b);
    int32_t const out = m.add(tflw::activation("conv", {1, h - 2, w - 2, 3}, 4.0f, 128));
    m.operators.push_back(tflw::Operator{kConv, "", {m.inputs[0], wi, bi}, {out}, 1,
                                         {tflw::i8(0, VALID), tflw::i32(1, 1), tflw::i32(2, 1)}});
    m.outputs = {out};
    return ModelWithInput{m, std::move(input), ""};
}

// A PAD (top 1, bottom 2, left 0, right 1) in front of the convolution: the
// NPU pads with a padding pool that must fill in the zero point, so the
// result is the convolution of the input padded by hand with 7.
TEST_F(Differential, PadBeforeAConvolutionPadsWithTheZeroPoint)
{
    int const h = 4, w = 5, top = 1, bottom = 2, left = 0, right = 1;
    std::vector<uint8_t> const input = ramp(h * w * 2, 37);
    std::vector<uint8_t> padded;
    for (int y = -top; y < h + bottom; ++y)
        for (int x = -left; x < w + right; ++x)
            for (int c = 0; c < 2; ++c)
                padded.push_back(y < 0 || y >= h || x < 0 || x >= w ? 7 : input[(std::size_t(y) * w + x) * 2 + c]);

    ModelWithInput byHand = validConv(h + top + bottom, w + left + right, padded);
    auto const plain = compile(byHand, 1);
    ASSERT_TRUE(plain);
    EXPECT_EQ(compare(*plain->compilation.cgObject(), byHand).beyond, 0);

    ModelWithInput withPad = validConv(h + top + bottom, w + left + right, input);
    tflw::Model& m = withPad.model;
    int32_t const raw = m.add(tflw::activation("raw", {1, h, w, 2}, 0.1f, 7));
    int32_t const amounts = m.add(tflw::int32Values("paddings", {4, 2}, {0, 0, top, bottom, left, right, 0, 0}));
    m.operators.insert(m.operators.begin(), tflw::Operator{kPadOpcode, "", {raw, amounts}, {m.inputs[0]}, 0, {}});
    m.inputs = {raw};
    auto const compiled = compile(withPad, 1);
    ASSERT_TRUE(compiled);

    NPU::Op::Pooling const* pad = nullptr;
    compiled->compilation.cgObject()->iter([&](NPU::Graph::Op::Node const& op) {
        if (auto const* p = dynamic_cast<NPU::Graph::Op::PoolingNode const*>(&op))
            pad = &p->param();
    });
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->poolType, 4u);
    EXPECT_EQ(pad->zeroPoint, 7u);
    EXPECT_EQ(std::vector<uint32_t>({pad->paddingShape.top(), pad->paddingShape.bottom(), pad->paddingShape.left(),
                                     pad->paddingShape.right()}),
              std::vector<uint32_t>({1, 2, 0, 1}));
    std::vector<uint8_t> const expected = execute(*plain->compilation.cgObject(), byHand);
    EXPECT_GT(std::set<uint8_t>(expected.begin(), expected.end()).size(), 10u) << "too few distinct outputs to tell";
    EXPECT_EQ(execute(*compiled->compilation.cgObject(), withPad), expected);
}

} // namespace

// The compiler pools an 8x8 window as 2x2 then 4x4, rounding twice: with
// half the 2x2 blocks summing to 2 (each averaging 0.5, rounded up to 1) the
// NPU gives 8/16 rounded up, 1, where the runtime gives 16/64 rounded, 0.
// The bound must allow that step and no more.
TEST_F(Differential, EightByEightAverageIsWithinAStepOfTheRuntime)
{
    ModelWithInput m;
    int32_t const x = m.model.add(tflw::activation("x", {1, 8, 8, 1}, 0.5f, 0));
    int32_t const y = m.model.add(tflw::activation("y", {1, 1, 1, 1}, 0.5f, 0));
    m.model.operators.push_back(tflw::Operator{kAveragePool, "", {x}, {y}, 5,
                                               {tflw::i8(0, VALID), tflw::i32(1, 8), tflw::i32(2, 8), tflw::i32(3, 8),
                                                tflw::i32(4, 8), tflw::i8(5, NONE)}});
    m.model.inputs = {x};
    m.model.outputs = {y};
    m.input.assign(64, 0);
    for (int block = 0; block < 16; block += 2)  // every other 2x2 block holds two ones
        m.input[std::size_t((block / 4) * 16 + (block % 4) * 2)] = m.input[std::size_t((block / 4) * 16 + (block % 4) * 2 + 1)] = 1;
    auto const c = compile(m, 0);
    ASSERT_TRUE(c);
    Outcome const o = compare(*c->compilation.cgObject(), m);
    EXPECT_EQ(o.maxDifference, 1) << "the two roundings must show here";
    EXPECT_EQ(o.largestBound, 1);
    EXPECT_EQ(o.beyond, 0) << o.trace;
}
