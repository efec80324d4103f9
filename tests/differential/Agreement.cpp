#include "Agreement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "GraphOrder.h"
#include "ReferenceExecutor.h"
#include "TfliteReference.h"
#include "TfliteReferenceAdd.h"
#include "TfliteReferenceEdges.h"

namespace tfref {

namespace {
// The compiler forms the multiplier in float; the runtime in double.
double const kFloatMultiplierError = std::ldexp(1.0, -22);

} // namespace

// ---- running the compiled graph ----

namespace {

// Where the NPU graph starts and ends: a float input's QUANTIZE and a float
// output's DEQUANTIZE are the host's, so the graph reads and writes their
// quantised sides.
int32_t graphInput(tflw::Model const& m)
{
    int32_t const in = m.inputs[0];
    if (m.tensors[static_cast<std::size_t>(in)].type != tflw::FLOAT32)
        return in;
    for (tflw::Operator const& op : m.operators)
        if (op.opcode == kQuantize && op.inputs.at(0) == in)
            return op.outputs.at(0);
    throw std::runtime_error("the float input is not quantised by a QUANTIZE");
}

int32_t graphOutput(tflw::Model const& m)
{
    int32_t const out = m.outputs[0];
    for (tflw::Operator const& op : m.operators)
        if (op.opcode == kDequantize && op.outputs.at(0) == out)
            return op.inputs.at(0);
    return out;
}

} // namespace

// An int8 model's graph runs on codes + 128; the host moves them there and back.
std::vector<uint8_t> execute(NPU::Graph::View const& graph, ModelWithInput const& m)
{
    int32_t const in = graphInput(m.model), out = graphOutput(m.model);
    tflw::Tensor const& inTensor = m.model.tensors[static_cast<std::size_t>(in)];
    auto const& s = inTensor.shape;
    // A float input: the host's quantisation, which the reference computes.
    std::vector<uint8_t> input =
        in == m.model.inputs[0] ? m.input : runModel(m.model, m.input, in).tensors[static_cast<std::size_t>(in)].values;
    if (inTensor.type == tflw::INT8)
        for (uint8_t& v : input)
            v = static_cast<uint8_t>(int(int8_t(v)) + 128);
    QELM::Reference::Executor executor(graph);
    std::vector<QELM::Reference::Tensor> const result = executor.run({toGraphOrder(input, s[1], s[2], s[3])});
    if (result.size() != 1)
        throw std::runtime_error("the graph has " + std::to_string(result.size()) + " outputs");
    std::vector<uint8_t> codes = toModelOrder(result[0]);
    if (m.model.tensors[static_cast<std::size_t>(out)].type == tflw::INT8)
        for (uint8_t& v : codes)
            v = static_cast<uint8_t>(int8_t(int(v) - 128));
    return codes;
}

namespace {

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

std::map<std::string, NPU::Op::Eltwise::Rescale> rescalesByLayer(NPU::Graph::View const& graph)
{
    std::map<std::string, NPU::Op::Eltwise::Rescale> out;
    graph.iter([&](NPU::Graph::Op::Node const& node) {
        auto const* elt = dynamic_cast<NPU::Op::Eltwise const*>(&node.param());
        if (elt != nullptr && elt->rescale)
            out[node.name()] = *elt->rescale;
    });
    return out;
}

// Per value of a tensor, the largest difference in steps the NPU's value
// may show against the runtime's; see docs/reference-checks.md.
using Bounds = std::vector<int>;

double roundHalfAway(double x) { return std::round(x); }

int32_t weightValue(tflw::Tensor const& w, std::size_t k)
{
    return w.type == tflw::INT8 ? int32_t(int8_t(w.data[k])) : int32_t(w.data[k]);
}

// Each output channel's multiplier as the runtime holds it (31-bit mantissa).
std::vector<double> heldMultipliers(tflw::Model const& model, tflw::Operator const& op, int channels)
{
    std::vector<double> m;
    for (double x : outputMultipliers(model, op)) {
        FixedMultiplier const f = quantizeMultiplier(x);
        m.push_back(std::ldexp(double(f.mantissa), f.shift - 31));
    }
    if (m.size() == 1)
        m.assign(static_cast<std::size_t>(channels), m[0]);
    if (m.size() != static_cast<std::size_t>(channels))
        throw std::runtime_error(std::to_string(m.size()) + " multipliers for " + std::to_string(channels) +
                                 " channels");
    return m;
}

// How far the NPU's slope/2^shift may lie from the runtime's held multiplier
// m: |q/2^s − M| ≤ 2^-(s+1) when q rounds M·2^s, plus the float error of M.
// A channel folded into its bias (slope 1, shift 0, constant weights: no
// spread) carries round(bias·M) exactly instead, the runtime's value once
// M is below 2^-32 and the mantissa vanishes.
double slopeAllowance(double m, Slopes const& slopes, std::size_t channel, double spread)
{
    if (slopes.slope.at(channel) == 1 && slopes.shift.at(channel) == 0 && spread == 0 && m < std::ldexp(1.0, -32))
        return 0;
    return std::ldexp(1.0, -(slopes.shift.at(channel) + 1)) + m * kFloatMultiplierError;
}

// A convolution: the difference of the NPU's real result from the runtime's
// exact one is at most δ = (M + ε)·Σ|w − zp_w|·e_in + ε·|acc|, with ε the
// slope's rounding allowance; the NPU's value lies between the rounded,
// clamped ends of [M·acc + zp − δ, M·acc + zp + δ].
Bounds convolutionBounds(tflw::Model const& model, tflw::Operator const& op, Run const& run, Accumulators const& acc,
                         Slopes const& slopes, Bounds const& in)
{
    auto const tensor = [&](int32_t t) -> tflw::Tensor const& { return model.tensors[static_cast<std::size_t>(t)]; };
    tflw::Tensor const& w = tensor(op.inputs[1]);
    Tensor const& x = run.tensors[static_cast<std::size_t>(op.inputs[0])];
    Tensor const& y = run.tensors[static_cast<std::size_t>(op.outputs[0])];
    float const sOut = tensor(op.outputs[0]).quant.scale[0];
    int32_t const zpOut = static_cast<int32_t>(tensor(op.outputs[0]).quant.zeroPoint[0]);
    int32_t const zpW = static_cast<int32_t>(w.quant.zeroPoint[0]);
    std::vector<double> const held = heldMultipliers(model, op, acc.c);
    Range const range = activationRange(fusedActivationOf(op), sOut, zpOut, y.int8);
    bool const depthwise = op.opcode == kDepthwise;
    int const multiplier = depthwise ? acc.c / x.c : 1;
    Window const win = windowOf(model, op);
    Axis const ay = axis(x.h, win.kernelH, win.strideH, win.dilationH, win.padding);
    Axis const ax = axis(x.w, win.kernelW, win.strideW, win.dilationW, win.padding);
    if (slopes.shift.size() != static_cast<std::size_t>(acc.c))
        throw std::runtime_error("the compiled convolution has " + std::to_string(slopes.shift.size()) +
                                 " slope shifts for " + std::to_string(acc.c) + " channels");

    Bounds out(acc.values.size());
    for (int oy = 0; oy < acc.h; ++oy)
        for (int ox = 0; ox < acc.w; ++ox)
            for (int o = 0; o < acc.c; ++o) {
                double spread = 0;  // Σ |w − zp_w|·e_in over the window
                for (int ky = 0; ky < win.kernelH; ++ky)
                    for (int kx = 0; kx < win.kernelW; ++kx) {
                        int const iy = oy * win.strideH - ay.padBefore + ky * win.dilationH;
                        int const ix = ox * win.strideW - ax.padBefore + kx * win.dilationW;
                        if (iy < 0 || iy >= x.h || ix < 0 || ix >= x.w)
                            continue;
                        for (int i = depthwise ? o / multiplier : 0; i < (depthwise ? o / multiplier + 1 : x.c); ++i) {
                            std::size_t const k = depthwise
                                ? (static_cast<std::size_t>(ky) * win.kernelW + kx) * acc.c + o
                                : ((static_cast<std::size_t>(o) * win.kernelH + ky) * win.kernelW + kx) * x.c + i;
                            spread += std::abs(weightValue(w, k) - zpW) *
                                      in[(static_cast<std::size_t>(iy) * x.w + ix) * x.c + i];
                        }
                    }
                std::size_t const idx = (static_cast<std::size_t>(oy) * acc.w + ox) * acc.c + o;
                double const m = held[std::size_t(o)];
                double const eps = slopeAllowance(m, slopes, std::size_t(o), spread);
                double const a = acc.values[idx];
                double const delta = (m + eps) * spread + eps * std::fabs(a) + 1e-9;
                double const exact = a * m + zpOut;
                auto const clamped = [&](double v) { return std::clamp<double>(v, range.lo, range.hi); };
                double const lo = clamped(roundHalfAway(exact - delta)), hi = clamped(roundHalfAway(exact + delta));
                out[idx] = static_cast<int>(std::max(hi - y.value(idx), y.value(idx) - lo));
            }
    return out;
}

// A fully connected layer is a convolution whose window is the whole input:
// the same δ over Σ|w − zp_w|·e_in across every input value.
Bounds fullyConnectedBounds(tflw::Model const& model, tflw::Operator const& op, Run const& run,
                            Accumulators const& acc, Slopes const& slopes, Bounds const& in)
{
    auto const tensor = [&](int32_t t) -> tflw::Tensor const& { return model.tensors[static_cast<std::size_t>(t)]; };
    tflw::Tensor const& w = tensor(op.inputs[1]);
    Tensor const& y = run.tensors[static_cast<std::size_t>(op.outputs[0])];
    float const sOut = tensor(op.outputs[0]).quant.scale[0];
    int32_t const zpOut = static_cast<int32_t>(tensor(op.outputs[0]).quant.zeroPoint[0]);
    int32_t const zpW = static_cast<int32_t>(w.quant.zeroPoint[0]);
    std::vector<double> const held = heldMultipliers(model, op, acc.c);
    Range const range = activationRange(fusedActivationOf(op), sOut, zpOut, y.int8);
    std::size_t const inputs = in.size();
    if (slopes.shift.size() != static_cast<std::size_t>(acc.c))
        throw std::runtime_error("the compiled fully connected layer has " + std::to_string(slopes.shift.size()) +
                                 " slope shifts for " + std::to_string(acc.c) + " outputs");
    Bounds out(acc.values.size());
    for (int o = 0; o < acc.c; ++o) {
        double spread = 0;
        for (std::size_t i = 0; i < inputs; ++i)
            spread += std::abs(weightValue(w, std::size_t(o) * inputs + i) - zpW) * in[i];
        double const m = held[std::size_t(o)];
        double const eps = slopeAllowance(m, slopes, std::size_t(o), spread);
        double const a = acc.values[std::size_t(o)];
        double const delta = (m + eps) * spread + eps * std::fabs(a) + 1e-9;
        double const exact = a * m + zpOut;
        auto const clamped = [&](double v) { return std::clamp<double>(v, range.lo, range.hi); };
        double const lo = clamped(roundHalfAway(exact - delta)), hi = clamped(roundHalfAway(exact + delta));
        out[std::size_t(o)] = static_cast<int>(std::max(hi - y.value(std::size_t(o)), y.value(std::size_t(o)) - lo));
    }
    return out;
}

// An ADD: each input's lifted value d·2^20·M_i differs between the sides by
// its own bound, scaled, plus the slope allowance on |d| and a step and a half
// of rounding; the sums' difference ΔA then goes through the output
// multiplier as a convolution's accumulator difference does.
Bounds addBounds(tflw::Model const& model, tflw::Operator const& op, Run const& run,
                 NPU::Op::Eltwise::Rescale const& rescale, Bounds const& inA, Bounds const& inB)
{
    auto const tensor = [&](int32_t t) -> tflw::Tensor const& { return model.tensors[static_cast<std::size_t>(t)]; };
    tflw::Tensor const& ta = tensor(op.inputs[0]);
    tflw::Tensor const& tb = tensor(op.inputs[1]);
    tflw::Tensor const& to = tensor(op.outputs[0]);
    AddMultipliers const am = addMultipliers(ta.quant.scale[0], tb.quant.scale[0], to.quant.scale[0]);
    int32_t const zpA = static_cast<int32_t>(ta.quant.zeroPoint[0]), zpB = static_cast<int32_t>(tb.quant.zeroPoint[0]);
    int32_t const zpOut = static_cast<int32_t>(to.quant.zeroPoint[0]);
    Range const range = activationRange(fusedActivationOf(op), to.quant.scale[0], zpOut, to.type == tflw::INT8);
    auto const held = [](FixedMultiplier f) { return std::ldexp(double(f.mantissa), f.shift - 31); };
    // The runtime's 31-bit mantissa and the NPU's slope both round the same double.
    auto const allowance = [](double m, uint32_t shift) { return std::ldexp(1.0, -int(shift + 1)) + m * std::ldexp(1.0, -30); };
    double const m1 = held(am.fixed1), m2 = held(am.fixed2), mo = held(am.fixedOut);
    double const e1 = allowance(m1, rescale.inputSlopeShift[0]), e2 = allowance(m2, rescale.inputSlopeShift[1]);
    double const eo = allowance(mo, rescale.outputSlopeShift);
    double const lift = std::ldexp(1.0, AddMultipliers::kLeftShift);
    Tensor const& a = run.tensors[static_cast<std::size_t>(op.inputs[0])];
    Tensor const& b = run.tensors[static_cast<std::size_t>(op.inputs[1])];
    Tensor const& y = run.tensors[static_cast<std::size_t>(op.outputs[0])];
    Bounds out(y.values.size());
    for (std::size_t i = 0; i < y.values.size(); ++i) {
        int32_t const da = a.value(i) - zpA, db = b.value(i) - zpB;
        double const sum =
            double(liftAddInput(a.value(i), zpA, am.fixed1)) + double(liftAddInput(b.value(i), zpB, am.fixed2));
        double const sumDelta = lift * ((m1 + e1) * inA[i] + e1 * std::abs(da)) +
                                lift * ((m2 + e2) * inB[i] + e2 * std::abs(db)) + 3.0;
        double const delta = (mo + eo) * sumDelta + eo * std::fabs(sum) + 1e-9;
        double const exact = sum * mo + zpOut;
        auto const clamped = [&](double v) { return std::clamp<double>(v, range.lo, range.hi); };
        double const lo = clamped(roundHalfAway(exact - delta)), hi = clamped(roundHalfAway(exact + delta));
        out[i] = static_cast<int>(std::max(hi - y.value(i), y.value(i) - lo));
    }
    return out;
}

// Both sides average with the same rounding, (sum + n/2) / n, so the bound
// follows the sum's, widened by a step where the compiler pools an 8x8 window
// as 2x2 then 4x4 (two roundings); a maximum moves by at most the largest
// input bound.
Bounds poolBounds(tflw::Model const& model, tflw::Operator const& op, Run const& run, Bounds const& in)
{
    Tensor const& x = run.tensors[static_cast<std::size_t>(op.inputs[0])];
    Window const win = windowOf(model, op);
    Axis const ay = axis(x.h, win.kernelH, win.strideH, 1, win.padding);
    Axis const ax = axis(x.w, win.kernelW, win.strideW, 1, win.padding);
    int const twoStages = win.kernelH == 8 && win.kernelW == 8 ? 1 : 0;
    Bounds out;
    for (int oy = 0; oy < ay.out; ++oy)
        for (int ox = 0; ox < ax.out; ++ox)
            for (int c = 0; c < x.c; ++c) {
                int64_t sum = 0, sumBound = 0, count = 0;
                int largest = 0;
                for (int iy = std::max(oy * win.strideH - ay.padBefore, 0);
                     iy < std::min(oy * win.strideH - ay.padBefore + win.kernelH, x.h); ++iy)
                    for (int ix = std::max(ox * win.strideW - ax.padBefore, 0);
                         ix < std::min(ox * win.strideW - ax.padBefore + win.kernelW, x.w); ++ix) {
                        int const e = in[(static_cast<std::size_t>(iy) * x.w + ix) * x.c + c];
                        sum += x.at(iy, ix, c);
                        sumBound += e;
                        largest = std::max(largest, e);
                        ++count;
                    }
                if (op.opcode == kMaxPool) {
                    out.push_back(largest);
                    continue;
                }
                // The NPU averages codes that are never negative (int8 models run
                // on codes + 128), rounding ties upwards; the runtime rounds an
                // int8 mean's ties away from zero, so a negative tie is a step apart.
                int64_t const lowest = x.int8 ? -128 : 0;
                auto const average = [&](int64_t s) {
                    int64_t const shifted = std::max<int64_t>(s - lowest * count, 0);
                    return (shifted + count / 2) / count + lowest;
                };
                // Before the clamp, which moves neither side further apart.
                int64_t const ref = sum >= 0 ? (sum + count / 2) / count : (sum - count / 2) / count;
                out.push_back(static_cast<int>(std::max(average(sum + sumBound) - ref, ref - average(sum - sumBound))) +
                              twoStages);
            }
    return out;
}

// PAD: the added positions hold the zero point on both sides, exactly.
Bounds padBounds(tflw::Model const& model, tflw::Operator const& op, Run const& run, Bounds const& in)
{
    Tensor const& x = run.tensors[static_cast<std::size_t>(op.inputs[0])];
    Tensor const& y = run.tensors[static_cast<std::size_t>(op.outputs[0])];
    tflw::Tensor const& p = model.tensors[static_cast<std::size_t>(op.inputs[1])];
    std::vector<int32_t> pads(p.data.size() / sizeof(int32_t));
    std::memcpy(pads.data(), p.data.data(), pads.size() * sizeof(int32_t));
    Bounds out(y.values.size(), 0);
    for (int iy = 0; iy < x.h; ++iy)
        for (int ix = 0; ix < x.w; ++ix)
            for (int c = 0; c < x.c; ++c)
                out[(static_cast<std::size_t>(iy + pads.at(2)) * y.w + ix + pads.at(4)) * y.c + c + pads.at(6)] =
                    in[(static_cast<std::size_t>(iy) * x.w + ix) * x.c + c];
    return out;
}

// CONCATENATION along channels: an input in the output's quantisation keeps
// its bound; another is requantised by r = s_in / s_out, where the NPU may
// round once (writing the output's quantisation directly) and the runtime
// twice: |NPU − runtime| ≤ r·(e + ½) + 1, and a 15-bit slope adds well under
// a fiftieth of a step over the byte range.
Bounds concatBounds(tflw::Model const& model, tflw::Operator const& op, Run const& run,
                    std::vector<Bounds const*> const& in)
{
    auto const tensor = [&](int32_t t) -> tflw::Tensor const& { return model.tensors[static_cast<std::size_t>(t)]; };
    Tensor const& y = run.tensors[static_cast<std::size_t>(op.outputs[0])];
    tflw::Tensor const& to = tensor(op.outputs[0]);
    Bounds out(y.values.size(), 0);
    int first = 0;
    for (std::size_t k = 0; k < op.inputs.size(); ++k) {
        Tensor const& x = run.tensors[static_cast<std::size_t>(op.inputs[k])];
        tflw::Tensor const& ti = tensor(op.inputs[k]);
        bool const copy = ti.quant.scale[0] == to.quant.scale[0] && ti.quant.zeroPoint[0] == to.quant.zeroPoint[0];
        double const r = double(ti.quant.scale[0]) / double(to.quant.scale[0]);
        for (std::size_t p = 0; p < std::size_t(y.h) * y.w; ++p)
            for (int c = 0; c < x.c; ++c) {
                int const e = (*in[k])[p * std::size_t(x.c) + std::size_t(c)];
                out[p * std::size_t(y.c) + std::size_t(first + c)] =
                    copy ? e : static_cast<int>(std::floor(r * (e + 0.5) + 1.02));
            }
        first += x.c;
    }
    return out;
}

// SPLIT: each part copies its channels (slope/2^shift = 1), keeping their bounds.
void splitBounds(tflw::Operator const& op, Run const& run, Bounds const& in, std::map<int32_t, Bounds>& bounds)
{
    Tensor const& x = run.tensors[static_cast<std::size_t>(op.inputs.at(1))];
    int const part = x.c / static_cast<int>(op.outputs.size());
    std::size_t const positions = std::size_t(x.h) * std::size_t(x.w);
    for (std::size_t k = 0; k < op.outputs.size(); ++k) {
        Bounds e;
        for (std::size_t p = 0; p < positions; ++p)
            for (int c = 0; c < part; ++c)
                e.push_back(in[p * std::size_t(x.c) + k * std::size_t(part) + std::size_t(c)]);
        bounds[op.outputs[k]] = std::move(e);
    }
}

bool sameCodes(tflw::Tensor const& a, tflw::Tensor const& b)
{
    // The importer's test: int8 codes sit 128 above on the NPU.
    auto const unsignedZp = [](tflw::Tensor const& t) {
        return t.quant.zeroPoint[0] + (t.type == tflw::INT8 ? 128 : 0);
    };
    return a.quant.scale[0] == b.quant.scale[0] && unsignedZp(a) == unsignedZp(b);
}

// The rounded, clamped ends of [v − δ, v + δ], by their larger distance from the runtime's value.
int endsBound(double exact, double delta, Range const& range, int32_t runtime)
{
    auto const clamped = [&](double v) { return std::clamp<double>(v, range.lo, range.hi); };
    double const lo = clamped(roundHalfAway(exact - delta)), hi = clamped(roundHalfAway(exact + delta));
    return static_cast<int>(std::max(hi - runtime, runtime - lo));
}

// QUANTIZE between two quantisations: a depthwise 1x1 convolution with one
// weight of 1, so its accumulator is d = q − zp_in and Σ|w|·e = e.
Bounds quantizeBounds(tflw::Model const& model, tflw::Operator const& op, Run const& run, Slopes const* slopes,
                      Bounds const& in)
{
    tflw::Tensor const& ti = model.tensors[static_cast<std::size_t>(op.inputs[0])];
    tflw::Tensor const& to = model.tensors[static_cast<std::size_t>(op.outputs[0])];
    if (slopes == nullptr)
        return in;
    Tensor const& x = run.tensors[static_cast<std::size_t>(op.inputs[0])];
    Tensor const& y = run.tensors[static_cast<std::size_t>(op.outputs[0])];
    FixedMultiplier const f = quantizeMultiplier(double(ti.quant.scale[0]) / double(to.quant.scale[0]));
    double const m = std::ldexp(double(f.mantissa), f.shift - 31);
    int32_t const zpIn = static_cast<int32_t>(ti.quant.zeroPoint[0]), zpOut = static_cast<int32_t>(to.quant.zeroPoint[0]);
    Range const range = typeRange(to.type == tflw::INT8);
    Bounds out(y.values.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        double const d = x.value(i) - zpIn;
        double const eps = slopeAllowance(m, *slopes, i % std::size_t(x.c), 1);
        out[i] = endsBound(d * m + zpOut, (m + eps) * in[i] + eps * std::fabs(d) + 1e-9, range, y.value(i));
    }
    return out;
}

// MEAN over height and width: the NPU pools, p = f(S) on codes that are
// never negative (int8 ones + 128, ties upwards), then requantises p − zp_in
// where the quantisation changes; the runtime takes the exact mean rounded
// once. With E = Σ e over the window p lies in [f(S − E), f(S + E)], widened
// by a step where an 8x8 window is pooled in two rounding stages.
Bounds meanBounds(tflw::Model const& model, tflw::Operator const& op, Run const& run, Slopes const* slopes,
                  Bounds const& in)
{
    tflw::Tensor const& ti = model.tensors[static_cast<std::size_t>(op.inputs[0])];
    tflw::Tensor const& to = model.tensors[static_cast<std::size_t>(op.outputs[0])];
    Tensor const& x = run.tensors[static_cast<std::size_t>(op.inputs[0])];
    Tensor const& y = run.tensors[static_cast<std::size_t>(op.outputs[0])];
    int32_t const zpIn = static_cast<int32_t>(ti.quant.zeroPoint[0]), zpOut = static_cast<int32_t>(to.quant.zeroPoint[0]);
    double const m = double(ti.quant.scale[0]) / double(to.quant.scale[0]);
    Range const range = typeRange(to.type == tflw::INT8);
    int64_t const n = int64_t(x.h) * x.w, lowest = x.int8 ? -128 : 0;
    int64_t const slack = x.h == 8 && x.w == 8 ? 1 : 0;
    auto const pooled = [&](int64_t s) { return (std::max<int64_t>(s - lowest * n, 0) + n / 2) / n + lowest; };
    Bounds out(static_cast<std::size_t>(x.c));
    for (int c = 0; c < x.c; ++c) {
        int64_t sum = 0, spread = 0;
        for (int64_t p = 0; p < n; ++p) {
            sum += x.value(static_cast<std::size_t>(p) * x.c + c);
            spread += in[static_cast<std::size_t>(p) * x.c + c];
        }
        double const pLo = double(pooled(sum - spread) - slack), pHi = double(pooled(sum + spread) + slack);
        double lo = pLo, hi = pHi;
        if (slopes != nullptr) {
            double const eps = slopeAllowance(m, *slopes, std::size_t(c), 1);
            auto const end = [&](double p, double sign) { return (p - zpIn) * m + sign * std::fabs(p - zpIn) * eps + zpOut; };
            // Either rule for ties.
            lo = std::ceil(std::min(end(pLo, -1), end(pHi, -1)) - 0.5);
            hi = std::floor(std::max(end(pLo, 1), end(pHi, 1)) + 0.5);
        }
        int32_t const runtime = y.value(static_cast<std::size_t>(c));
        lo = std::clamp<double>(lo, range.lo, range.hi);
        hi = std::clamp<double>(hi, range.lo, range.hi);
        out[static_cast<std::size_t>(c)] = static_cast<int>(std::max(hi - runtime, runtime - lo));
    }
    return out;
}

// The bounds of the model's output values, and the largest bound of each
// layer in `trace`. Bounds are kept per tensor, since an ADD reads two.
Bounds outputBounds(tflw::Model const& model, Run const& run, std::map<std::string, Slopes> const& slopes,
                    std::map<std::string, NPU::Op::Eltwise::Rescale> const& rescales, std::string& trace)
{
    std::map<int32_t, Bounds> bounds;
    int32_t const input = model.inputs[0];
    bounds[input] = Bounds(run.tensors[static_cast<std::size_t>(input)].values.size(), 0);  // the input is exact (a float one: bytes, never read)
    auto const boundsOf = [&](int32_t t) -> Bounds const& {
        auto it = bounds.find(t);
        if (it == bounds.end())
            throw std::runtime_error("tensor " + std::to_string(t) + " is read before it has a bound");
        return it->second;
    };
    for (std::size_t k = 0; k < model.operators.size(); ++k) {
        tflw::Operator const& op = model.operators[k];
        std::string const& name = model.tensors[static_cast<std::size_t>(op.outputs[0])].name;
        auto const slopesOf = [&]() -> Slopes const& {
            auto it = slopes.find(name);
            if (it == slopes.end())
                throw std::runtime_error("no slopes for layer " + name + " in the compiled graph");
            return it->second;
        };
        if (op.opcode == kSplit) {
            splitBounds(op, run, boundsOf(op.inputs.at(1)), bounds);
            for (int32_t part : op.outputs)
                trace += model.tensors[static_cast<std::size_t>(part)].name + ": largest bound " +
                         std::to_string(*std::max_element(bounds[part].begin(), bounds[part].end())) + "\n";
            continue;
        }
        if (op.opcode == kQuantize && model.tensors[static_cast<std::size_t>(op.inputs[0])].type == tflw::FLOAT32) {
            // The host quantises the input as the runtime does: exact.
            bounds[op.outputs[0]] = Bounds(run.tensors[static_cast<std::size_t>(op.outputs[0])].values.size(), 0);
            continue;
        }
        Bounds const& in = boundsOf(op.inputs[0]);
        Bounds e = in;  // a reshape keeps the values and their order; so does the host's DEQUANTIZE
        if (op.opcode == kQuantize) {
            bool const identity = sameCodes(model.tensors[static_cast<std::size_t>(op.inputs[0])],
                                            model.tensors[static_cast<std::size_t>(op.outputs[0])]);
            e = quantizeBounds(model, op, run, identity ? nullptr : &slopesOf(), in);
        } else if (op.opcode == kMean) {
            bool const keepDims = option(op, 0, 0) != 0;
            bool const same = model.tensors[static_cast<std::size_t>(op.inputs[0])].quant.scale[0] ==
                                  model.tensors[static_cast<std::size_t>(op.outputs[0])].quant.scale[0] &&
                              model.tensors[static_cast<std::size_t>(op.inputs[0])].quant.zeroPoint[0] ==
                                  model.tensors[static_cast<std::size_t>(op.outputs[0])].quant.zeroPoint[0];
            Slopes const* requantise = nullptr;
            if (!same) {
                std::string const layer = keepDims ? name : name + "/mean_requantise";
                auto it = slopes.find(layer);
                if (it == slopes.end())
                    throw std::runtime_error("no slopes for layer " + layer + " in the compiled graph");
                requantise = &it->second;
            }
            e = meanBounds(model, op, run, requantise, in);
        } else if (op.opcode == kConv || op.opcode == kDepthwise) {
            e = convolutionBounds(model, op, run, run.accumulators[k], slopesOf(), in);
        } else if (op.opcode == kFullyConnected) {
            e = fullyConnectedBounds(model, op, run, run.accumulators[k], slopesOf(), in);
        } else if (op.opcode == kAveragePool || op.opcode == kMaxPool) {
            e = poolBounds(model, op, run, in);
        } else if (op.opcode == kPad) {
            e = padBounds(model, op, run, in);
        } else if (op.opcode == kConcatenation) {
            std::vector<Bounds const*> inputs;
            for (int32_t t : op.inputs)
                inputs.push_back(&boundsOf(t));
            e = concatBounds(model, op, run, inputs);
        } else if (op.opcode == kAdd) {
            auto it = rescales.find(name);
            if (it == rescales.end())
                throw std::runtime_error("no rescale for add " + name + " in the compiled graph");
            e = addBounds(model, op, run, it->second, in, boundsOf(op.inputs[1]));
        }
        trace += name + ": largest bound " + std::to_string(*std::max_element(e.begin(), e.end())) + "\n";
        bounds[op.outputs[0]] = std::move(e);
    }
    return boundsOf(graphOutput(model));
}

} // namespace

// ---- the comparison ----


Outcome compare(NPU::Graph::View const& graph, ModelWithInput const& m)
{
    Run const run = runModel(m.model, m.input);
    Tensor const& expectedTensor = run.tensors[static_cast<std::size_t>(graphOutput(m.model))];
    std::vector<uint8_t> const& expected = expectedTensor.values;
    std::vector<uint8_t> const actualBytes = execute(graph, m);
    // Both sides in the model's own codes: int8 models compare as int8.
    auto const code = [&](uint8_t v) { return expectedTensor.int8 ? int(int8_t(v)) : int(v); };
    std::vector<int> actual, expectedCodes;
    for (uint8_t v : actualBytes)
        actual.push_back(code(v));
    for (uint8_t v : expected)
        expectedCodes.push_back(code(v));
    if (actual.size() != expected.size())
        throw std::runtime_error("the graph's output has " + std::to_string(actual.size()) + " values, the model's " +
                                 std::to_string(expected.size()));
    Outcome o;
    Bounds const bound = outputBounds(m.model, run, slopesByLayer(graph), rescalesByLayer(graph), o.trace);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        int const d = std::abs(actual[i] - expectedCodes[i]);
        o.maxDifference = std::max(o.maxDifference, d);
        o.largestBound = std::max(o.largestBound, bound[i]);
        ++o.values;
        o.tight += bound[i] <= 1;
        if (d > bound[i] && o.beyond++ == 0)
            o.trace += "first beyond: value " + std::to_string(i) + ": NPU " + std::to_string(actual[i]) +
                       ", runtime " + std::to_string(expectedCodes[i]) + ", bound " + std::to_string(bound[i]) + "\n";
    }
    return o;
}

std::string unappliableClamp(tflw::Model const& model, uint32_t soc)
{
    for (tflw::Operator const& op : model.operators) {
        int8_t const act = fusedActivationOf(op);
        if (act == NONE)
            continue;
        tflw::Tensor const& out = model.tensors[static_cast<std::size_t>(op.outputs[0])];
        bool const int8 = out.type == tflw::INT8;
        Range const r = activationRange(act, out.quant.scale[0], static_cast<int32_t>(out.quant.zeroPoint[0]), int8);
        bool const convolution = op.opcode == kConv || op.opcode == kDepthwise;
        if (act == RELU && convolution && soc != 0)
            continue;
        if (r.lo != typeRange(int8).lo || r.hi != typeRange(int8).hi)
            return out.name;
    }
    return {};
}

} // namespace tfref
