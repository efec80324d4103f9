// Element-wise ADD. Quantised: both inputs lifted to a common scale, summed
// and rescaled to the output. Fixed point: per channel, both inputs brought
// to the finest of the three fractional lengths, summed and shifted to the
// output's. docs/npu-arithmetic.md states both.
#include <algorithm>

#include "Steps.h"

namespace QELM {
namespace Reference {
namespace detail {

namespace {

// Quantised ADD. How each 8-bit code of an input is lifted depends only on the rescale, so the
// lifting is tabulated once here. run then does two table look-ups and one requantise per value.
class Add : public Step {
public:
    // makeEltwise has already bounded every rescale field before this constructor runs, so the
    // table products stay within int64.
    Add(NPU::Op::Eltwise::Rescale const& r, Slot const& a, Slot const& b, Slot const& into)
        : _r(r), _a(a), _b(b), _into(into)
    {
        // A lifted input depends on its code alone.
        for (int k = 0; k < 2; ++k)
            for (int q = 0; q < 256; ++q) {
                // Code minus its zero point, scaled by 2^leftShift. For code 130, zero point 128
                // and leftShift 3 this gives 16, which is then multiplied by the input slope and
                // passed to roundingShift with the input's slope shift.
                int64_t const x = (int64_t(q) - int64_t(r.inputZeroPoint[k])) * (int64_t(1) << r.leftShift);
                _lifted[k][q] = roundingShift(x * int64_t(r.inputSlope[k]), r.inputSlopeShift[k]);
            }
    }

    void run(Buffers& buffers, Scratch&) const override
    {
        uint8_t const* a = buffers[_a.buffer];
        uint8_t const* b = buffers[_b.buffer];
        uint8_t* out = buffers[_into.buffer];
        std::size_t const plane = _into.planeSize();
        // Output parameters are widened once to int64, so the inner loop passes them to requantise
        // without converting each time.
        int64_t const slope = _r.outputSlope, zero = _r.outputZeroPoint, low = _r.outputMin, high = _r.outputMax;
        unsigned const shift = _r.outputSlopeShift;
        // Planes are addressed through Slot::plane, so an input or output that is a channel window
        // of a larger base is read or written at its own offset. All three slots have equal
        // extents, as checked in makeEltwise.
        for (uint32_t n = 0; n < _into.extents.s0; ++n)
            for (uint32_t c = 0; c < _into.extents.s1; ++c) {
                uint8_t const* pa = a + _a.plane(n, c);
                uint8_t const* pb = b + _b.plane(n, c);
                uint8_t* po = out + _into.plane(n, c);
                for (std::size_t i = 0; i < plane; ++i)
                    po[i] = requantise(_lifted[0][pa[i]] + _lifted[1][pb[i]], slope, shift, zero, low, high);
            }
    }

private:
    NPU::Op::Eltwise::Rescale _r;
    Slot _a, _b, _into;
    int64_t _lifted[2][256];
};

// |x| ≤ 2^7 lifted by at most 2^48 keeps the sum of two below 2^56, and the
// shift's half below 2^47.
constexpr int kMaxLengthStep = 48;

// Fixed-point ADD on signed 8-bit codes. Per channel, each input is multiplied by 2^lift to reach
// the finest fractional length and the two are summed. The sum goes through roundingShift by shift
// to reach the output's length and is then saturated to -128..127.
class FixedPointAdd : public Step {
public:
    // Per channel: how far each input is lifted and how far the sum is shifted.
    struct Channel {
        // Example: fractional lengths 3, 5 and 4 for input 0, input 1 and the output give finest
        // 5, lift0 2, lift1 0 and shift 1.
        unsigned lift0 = 0, lift1 = 0, shift = 0;
    };

    FixedPointAdd(std::vector<Channel> channels, Slot const& a, Slot const& b, Slot const& into)
        : _channels(std::move(channels)), _a(a), _b(b), _into(into)
    {
    }

    void run(Buffers& buffers, Scratch&) const override
    {
        uint8_t const* a = buffers[_a.buffer];
        uint8_t const* b = buffers[_b.buffer];
        uint8_t* out = buffers[_into.buffer];
        std::size_t const plane = _into.planeSize();
        for (uint32_t n = 0; n < _into.extents.s0; ++n)
            for (uint32_t c = 0; c < _into.extents.s1; ++c) {
                // The vector is indexed by channel only, so it must hold one entry per output
                // channel; makeFixedPointAdd checks the three length lists against that count.
                Channel const& ch = _channels[c];
                int64_t const m0 = int64_t(1) << ch.lift0, m1 = int64_t(1) << ch.lift1;
                std::size_t const pa = _a.plane(n, c), pb = _b.plane(n, c), po = _into.plane(n, c);
                for (std::size_t i = 0; i < plane; ++i) {
                    // Bytes are reinterpreted as int8, so code 200 is taken as -56.
                    int64_t const sum = int64_t(static_cast<int8_t>(a[pa + i])) * m0 +
                                        int64_t(static_cast<int8_t>(b[pb + i])) * m1;
                    int64_t const v = roundingShift(sum, ch.shift);
                    // The saturated result is stored back as its two's-complement byte.
                    out[po + i] = static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(v, -128), 127));
                }
            }
    }

private:
    std::vector<Channel> _channels;
    Slot _a, _b, _into;
};

// Builds the per-channel lifts and shift from the three fractional-length lists of multipleInput.
// A rescale is refused because this path never reads one.
std::unique_ptr<Step> makeFixedPointAdd(std::string const& who, NPU::Op::Eltwise const& p, Slot const& a,
                                        Slot const& b, Slot const& into)
{
    if (p.rescale)
        refuse(who, "a rescale (zero points and multipliers) has no meaning on the fixed-point path");
    if (!p.multipleInput)
        refuse(who, "an add without its fractional lengths (multiple-input data) is not defined on the fixed-point "
                    "path");
    NPUMultipleInputData& m = *p.multipleInput;
    uint32_t const C = into.extents.s1;
    std::vector<unsigned char> const* lengths[3] = {&m.getFractionalLengthData(0), &m.getFractionalLengthData(1),
                                                    &m.getOutputFractionalLength()};
    char const* const names[3] = {"input 0", "input 1", "output"};
    for (int k = 0; k < 3; ++k)
        if (lengths[k]->size() != C)
            refuse(who, std::to_string(lengths[k]->size()) + " " + names[k] + " fractional lengths for " +
                            std::to_string(C) + " channels");
    std::vector<FixedPointAdd::Channel> channels(C);
    for (uint32_t c = 0; c < C; ++c) {
        // Fractional lengths are signed bytes.
        int const f0 = static_cast<signed char>((*lengths[0])[c]);
        int const f1 = static_cast<signed char>((*lengths[1])[c]);
        int const fy = static_cast<signed char>((*lengths[2])[c]);
        int const finest = std::max({f0, f1, fy});
        // A spread above kMaxLengthStep is refused, so no lift or shift exceeds 48 and the sum
        // stays inside the bound stated above.
        if (finest - std::min({f0, f1, fy}) > kMaxLengthStep)
            refuse(who, "fractional lengths " + std::to_string(f0) + ", " + std::to_string(f1) + " and " +
                            std::to_string(fy) + " of channel " + std::to_string(c) + " lie more than " +
                            std::to_string(kMaxLengthStep) + " apart");
        // All three differences are non-negative because finest is the largest of the three
        // lengths.
        channels[c].lift0 = static_cast<unsigned>(finest - f0);
        channels[c].lift1 = static_cast<unsigned>(finest - f1);
        channels[c].shift = static_cast<unsigned>(finest - fy);
    }
    return std::make_unique<FixedPointAdd>(std::move(channels), a, b, into);
}

// Refuses with the given problem text when ok is false.
void check(std::string const& who, bool ok, std::string const& problem)
{
    if (!ok)
        refuse(who, problem);
}

} // namespace

// Checks the operation kind and the extents, then dispatches on arithmetic. On the quantised path
// it bounds every rescale field before an Add is built.
std::unique_ptr<Step> makeEltwise(std::string const& who, Arithmetic arithmetic, NPU::Op::Eltwise const& p,
                                  Slot const& a, Slot const& b, Slot const& into)
{
    if (p.eltOp != NPU::Op::Eltwise::ELTOP_ADD)
        refuse(who, "element-wise operation " + std::to_string(p.eltOp) + " is not defined; only add (0) is");
    // Only s0..s3 are compared; any other field of the shape, such as layout, is ignored.
    auto same = [](NN::Feature::Shape const& x, NN::Feature::Shape const& y) {
        return x.s0 == y.s0 && x.s1 == y.s1 && x.s2 == y.s2 && x.s3 == y.s3;
    };
    if (!same(a.extents, into.extents) || !same(b.extents, into.extents))
        refuse(who, "input extents " + extentsText(a.extents) + " and " + extentsText(b.extents) +
                        " differ from the output's " + extentsText(into.extents));
    if (arithmetic == Arithmetic::FixedPoint8)
        return makeFixedPointAdd(who, p, a, b, into);
    if (!p.rescale)
        refuse(who, "an add without its rescale (zero points and multipliers of the inputs and the output) is not "
                    "defined");
    NPU::Op::Eltwise::Rescale const& r = *p.rescale;
    // These bounds keep every product inside int64.
    check(who, r.leftShift <= 20, "left shift " + std::to_string(r.leftShift) + " above 20");
    for (int k = 0; k < 2; ++k) {
        check(who, r.inputZeroPoint[k] <= 255,
              "input " + std::to_string(k) + " zero point " + std::to_string(r.inputZeroPoint[k]) + " outside 0..255");
        check(who, r.inputSlope[k] <= 65535 && r.inputSlopeShift[k] <= 47,
              "input " + std::to_string(k) + " slope " + std::to_string(r.inputSlope[k]) + " / shift " +
                  std::to_string(r.inputSlopeShift[k]) + " above 65535 / 47");
    }
    check(who, r.outputSlope <= 65535 && r.outputSlopeShift <= 47,
          "output slope " + std::to_string(r.outputSlope) + " / shift " + std::to_string(r.outputSlopeShift) +
              " above 65535 / 47");
    check(who, r.outputZeroPoint <= 255 && r.outputMin <= r.outputMax && r.outputMax <= 255,
          "output zero point " + std::to_string(r.outputZeroPoint) + " or range " + std::to_string(r.outputMin) +
              ".." + std::to_string(r.outputMax) + " outside 0..255");
    return std::make_unique<Add>(r, a, b, into);
}

} // namespace detail
} // namespace Reference
} // namespace QELM
