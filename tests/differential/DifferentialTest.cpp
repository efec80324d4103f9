// Random small TFLite models, compiled and run by the reference executor,
// against the in-test TFLite reference. They must agree within the bound of
// docs/reference-checks.md, computed here from each model and the slopes
// the compiler stored; a tampered constant must break the agreement.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompileOptions.h"
#include "LogCapture.h"
#include "NPUGraph.h"
#include "NPUNetwork.h"
#include "RandomModels.h"
#include "ReferenceExecutor.h"
#include "TfliteImporter.h"
#include "TfliteReference.h"

using namespace tfref;

namespace {

int const kRandomModels = 250;

// Rounding slack of one requantisation, in output steps: the runtime's two
// roundings (at most 1/2 + 1/4 together) and the NPU's one rounding to
// nearest (1/2).
double const kRuntimeRounding = 0.75;
double const kNpuRounding = 0.5;
// The compiler forms the multiplier in float; the runtime in double.
double const kFloatMultiplierError = std::ldexp(1.0, -22);

enum Opcode : int32_t { kAveragePool = 1, kConv = 3, kDepthwise = 4, kMaxPool = 17, kReshape = 22 };

// A compiled model with everything the graph object may still point into.
struct Compiled {
    qelm::tflite::ImportResult imported;
    QELM::Compilation compilation;
};

class Differential : public testing::Test {
protected:
    void SetUp() override { QELM::CompileOptions::GetInstance().reset(); }
    void TearDown() override { QELM::CompileOptions::GetInstance() = _saved; }

    // Null, with a failure naming the model, when it does not compile.
    static std::unique_ptr<Compiled> compile(ModelWithInput const& m)
    {
        LogCapture quiet(Logging::kOff);
        QELM::CompileOptions::GetInstance().reset();
        auto c = std::make_unique<Compiled>();
        std::vector<uint8_t> const bytes = tflw::write(m.model);
        try {
            c->imported = qelm::tflite::importBuffer(bytes.data(), bytes.size());
        } catch (std::exception const& e) {
            ADD_FAILURE() << "import failed: " << e.what() << "\n" << m.description;
            return nullptr;
        }
        NPU::Code code;
        int const rc = c->compilation.run(code, c->imported.network.get());
        if (rc != QELM::Compilation::kSuccess || !c->compilation.cgObject()) {
            ADD_FAILURE() << "compilation returned " << rc << "\n" << m.description;
            return nullptr;
        }
        return c;
    }

private:
    QELM::CompileOptions _saved = QELM::CompileOptions::GetInstance();
};

// ---- running the compiled graph ----

// NHWC (the model's order) to N,C,H,W (the graph's) and back.
QELM::Reference::Tensor toGraphOrder(std::vector<uint8_t> const& nhwc, int h, int w, int c)
{
    QELM::Reference::Tensor t;
    t.shape = NN::Feature::Shape(1, static_cast<uint32_t>(c), static_cast<uint32_t>(h), static_cast<uint32_t>(w));
    t.values.resize(nhwc.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch)
                t.values[static_cast<std::size_t>((ch * h + y) * w + x)] = nhwc[static_cast<std::size_t>((y * w + x) * c + ch)];
    return t;
}

std::vector<uint8_t> toModelOrder(QELM::Reference::Tensor const& t)
{
    int const c = static_cast<int>(t.shape.s1), h = static_cast<int>(t.shape.s2), w = static_cast<int>(t.shape.s3);
    std::vector<uint8_t> out(t.values.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch)
                out[static_cast<std::size_t>((y * w + x) * c + ch)] = t.values[static_cast<std::size_t>((ch * h + y) * w + x)];
    return out;
}

std::vector<uint8_t> execute(NPU::Graph::View const& graph, ModelWithInput const& m)
{
    auto const& s = m.model.tensors[static_cast<std::size_t>(m.model.inputs[0])].shape;
    QELM::Reference::Executor executor(graph);
    std::vector<QELM::Reference::Tensor> const out = executor.run({toGraphOrder(m.input, s[1], s[2], s[3])});
    if (out.size() != 1)
        throw std::runtime_error("the graph has " + std::to_string(out.size()) + " outputs");
    return toModelOrder(out[0]);
}

// ---- the bound ----

struct Slopes {
    std::vector<uint32_t> slope;
    std::vector<unsigned char> shift;
};

std::map<std::string, Slopes> slopesByLayer(NPU::Graph::View const& graph)
{
    std::map<std::string, Slopes> out;
    graph.iter([&](NPU::Graph::Op::Node const& node) {
        auto const* conv = dynamic_cast<NPU::Op::Convolution const*>(&node.param());
        if (conv == nullptr || !conv->slope || !conv->slopeShift)
            return;
        Slopes s;
        for (std::size_t c = 0; c < conv->slope->size(); ++c)
            s.slope.push_back(conv->slope->value(static_cast<unsigned int>(c)));
        s.shift = conv->slopeShift->data();
        out[node.name()] = s;
    });
    return out;
}

// Σ |w − zp_w| over the window of each output channel.
std::vector<double> weightSums(tflw::Model const& model, tflw::Operator const& op)
{
    tflw::Tensor const& w = model.tensors[static_cast<std::size_t>(op.inputs[1])];
    int32_t const zp = static_cast<int32_t>(w.quant.zeroPoint[0]);
    bool const depthwise = op.opcode == kDepthwise;
    std::size_t const channels = static_cast<std::size_t>(depthwise ? w.shape[3] : w.shape[0]);
    std::vector<double> sums(channels, 0.0);
    for (std::size_t k = 0; k < w.data.size(); ++k)
        sums[depthwise ? k % channels : k / (w.data.size() / channels)] += std::abs(int32_t(w.data[k]) - zp);
    return sums;
}

// Largest |accumulator| of each output channel in the reference run.
std::vector<double> accumulatorPeaks(Accumulators const& acc)
{
    std::vector<double> peaks(static_cast<std::size_t>(acc.c), 0.0);
    for (std::size_t i = 0; i < acc.values.size(); ++i) {
        double& p = peaks[i % peaks.size()];
        p = std::max(p, std::fabs(double(acc.values[i])));
    }
    return peaks;
}

// The largest difference, in output steps, the model's output may show
// between the NPU and the runtime; see docs/reference-checks.md.
int chainBound(tflw::Model const& model, Run const& run, std::map<std::string, Slopes> const& slopes,
               std::string& trace)
{
    double e = 0;  // bound at the current tensor; the input is exact
    for (std::size_t k = 0; k < model.operators.size(); ++k) {
        tflw::Operator const& op = model.operators[k];
        std::string const& name = model.tensors[static_cast<std::size_t>(op.outputs[0])].name;
        if (op.opcode == kConv || op.opcode == kDepthwise) {
            auto it = slopes.find(name);
            if (it == slopes.end())
                throw std::runtime_error("no slopes for convolution " + name + " in the compiled graph");
            auto const quant = [&](int32_t t) { return model.tensors[static_cast<std::size_t>(t)].quant; };
            double const mRuntime = [&] {
                FixedMultiplier const f = quantizeMultiplier(convolutionMultiplier(
                    quant(op.inputs[0]).scale[0], quant(op.inputs[1]).scale[0], quant(op.outputs[0]).scale[0]));
                return std::ldexp(double(f.mantissa), f.shift - 31);
            }();
            std::vector<double> const w = weightSums(model, op);
            std::vector<double> const a = accumulatorPeaks(run.accumulators[k]);
            if (it->second.shift.size() != w.size())
                throw std::runtime_error("convolution " + name + " has " + std::to_string(it->second.shift.size()) +
                                         " slope shifts for " + std::to_string(w.size()) + " channels");
            double worst = 0;
            for (std::size_t c = 0; c < w.size(); ++c) {
                // |q/2^s − M| ≤ 2^-(s+1) when q rounds M·2^s, plus the float error of M.
                double const allowance = std::ldexp(1.0, -(it->second.shift[c] + 1)) + mRuntime * kFloatMultiplierError;
                worst = std::max(worst, (mRuntime + allowance) * e * w[c] + allowance * a[c]);
            }
            e = std::floor(worst + kRuntimeRounding + kNpuRounding + 1e-9);
        }
        // Pools (same rounding of the average on both sides), the maximum,
        // the clamps and reshapes do not widen a difference.
        trace += name + " bound " + std::to_string(int(e)) + "\n";
    }
    return static_cast<int>(e);
}

// ---- the comparison ----

struct Outcome {
    int maxDifference = 0;
    int bound = 0;
    std::size_t firstBeyond = 0;  // index of the first value beyond the bound
    std::string trace;
};

Outcome compare(NPU::Graph::View const& graph, ModelWithInput const& m)
{
    Run const run = runModel(m.model, m.input);
    std::vector<uint8_t> const& expected = run.tensors[static_cast<std::size_t>(m.model.outputs[0])].values;
    std::vector<uint8_t> const actual = execute(graph, m);
    if (actual.size() != expected.size())
        throw std::runtime_error("the graph's output has " + std::to_string(actual.size()) + " values, the model's " +
                                 std::to_string(expected.size()));
    Outcome o;
    o.bound = chainBound(m.model, run, slopesByLayer(graph), o.trace);
    o.firstBeyond = expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        int const d = std::abs(int(actual[i]) - int(expected[i]));
        o.maxDifference = std::max(o.maxDifference, d);
        if (d > o.bound && o.firstBeyond == expected.size()) {
            o.firstBeyond = i;
            o.trace += "first beyond: value " + std::to_string(i) + ": NPU " + std::to_string(actual[i]) +
                       ", runtime " + std::to_string(expected[i]) + "\n";
        }
    }
    return o;
}

TEST_F(Differential, RandomModelsAgreeWithTheRuntimeWithinTheDerivedBound)
{
    int compared = 0, exact = 0, worstBound = 0, worstDifference = 0;
    for (uint32_t seed = 1; seed <= kRandomModels; ++seed) {
        ModelWithInput const m = randomModel(seed);
        auto const compiled = compile(m);
        if (!compiled)
            continue;
        try {
            Outcome const o = compare(*compiled->compilation.cgObject(), m);
            ++compared;
            exact += o.maxDifference == 0;
            worstBound = std::max(worstBound, o.bound);
            worstDifference = std::max(worstDifference, o.maxDifference);
            EXPECT_LE(o.maxDifference, o.bound) << "seed " << seed << "\n" << m.description << o.trace;
        } catch (std::exception const& e) {
            ADD_FAILURE() << "seed " << seed << ": " << e.what() << "\n" << m.description;
        }
    }
    EXPECT_EQ(compared, kRandomModels);
    RecordProperty("models", compared);
    RecordProperty("exact", exact);
    RecordProperty("largest_bound", worstBound);
    RecordProperty("largest_difference", worstDifference);
    std::cout << compared << " models, " << exact << " exact, largest difference " << worstDifference
              << ", largest bound " << worstBound << "\n";
}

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

// One 3x3 SAME convolution with large biases: a flipped bias or a moved pad
// changes outputs by far more than the bound.
ModelWithInput tamperTarget()
{
    ChainBuilder b(99, 7, 6, 3);
    Window win;
    win.kernelH = win.kernelW = 3;
    b.convolution(4, win, NONE, 60);
    return b.finish();
}

TEST_F(Differential, TamperedConstantsBreakTheAgreement)
{
    ModelWithInput const m = tamperTarget();
    auto const compiled = compile(m);
    ASSERT_TRUE(compiled);
    NPU::Graph::View const& graph = *compiled->compilation.cgObject();
    {
        Outcome const o = compare(graph, m);
        ASSERT_LE(o.maxDifference, o.bound) << "the untampered graph must agree\n" << m.description << o.trace;
    }
    struct Case {
        char const* what;
        std::function<void(NPU::Op::Convolution&)> tamper;
    } const cases[] = {
        {"bias 1 negated", [](NPU::Op::Convolution& p) { p.bias = std::make_shared<FlippedBias>(p.bias, 1); }},
        {"one more row of padding on top", [](NPU::Op::Convolution& p) { p.padding.setTop(p.padding.top() + 1); }},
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
        TamperedView const tampered(graph, c.tamper);
        try {
            Outcome const o = compare(tampered, m);
            EXPECT_GT(o.maxDifference, o.bound) << c.what << ": not detected";
        } catch (std::exception const& e) {
            // A refusal by the executor also detects it, if it names the layer.
            EXPECT_NE(std::string(e.what()).find("layer0"), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

} // namespace
