// Element-wise ADD on the quantised path: both inputs lifted to a common
// scale, summed and rescaled to the output, as docs/npu-arithmetic.md states.
#include <algorithm>

#include "Steps.h"

namespace QELM {
namespace Reference {
namespace detail {

namespace {

// x / 2^shift rounded to the nearest integer, halves away from zero.
int64_t roundShift(int64_t x, unsigned int shift)
{
    if (shift == 0)
        return x;
    int64_t const half = int64_t(1) << (shift - 1);
    return x >= 0 ? (x + half) >> shift : -((-x + half) >> shift);
}

class Add : public Step {
public:
    Add(NPU::Op::Eltwise::Rescale const& r, Slot const& a, Slot const& b, Slot const& into)
        : _r(r), _a(a), _b(b), _into(into)
    {
    }

    void run(Buffers& buffers) const override
    {
        std::vector<uint8_t> const& a = buffers[_a.buffer];
        std::vector<uint8_t> const& b = buffers[_b.buffer];
        std::vector<uint8_t>& out = buffers[_into.buffer];
        std::size_t const plane = _into.planeSize();
        for (uint32_t n = 0; n < _into.extents.s0; ++n)
            for (uint32_t c = 0; c < _into.extents.s1; ++c) {
                std::size_t const pa = _a.plane(n, c), pb = _b.plane(n, c), po = _into.plane(n, c);
                for (std::size_t i = 0; i < plane; ++i) {
                    int64_t const sum = lift(a[pa + i], 0) + lift(b[pb + i], 1);
                    int64_t v = roundShift(sum * int64_t(_r.outputSlope), _r.outputSlopeShift) + _r.outputZeroPoint;
                    v = std::min<int64_t>(std::max<int64_t>(v, _r.outputMin), _r.outputMax);
                    out[po + i] = static_cast<uint8_t>(v);
                }
            }
    }

private:
    int64_t lift(uint8_t q, int k) const
    {
        int64_t const x = (int64_t(q) - int64_t(_r.inputZeroPoint[k])) * (int64_t(1) << _r.leftShift);
        return roundShift(x * int64_t(_r.inputSlope[k]), _r.inputSlopeShift[k]);
    }

    NPU::Op::Eltwise::Rescale _r;
    Slot _a, _b, _into;
};

void check(std::string const& who, bool ok, std::string const& problem)
{
    if (!ok)
        refuse(who, problem);
}

} // namespace

std::unique_ptr<Step> makeEltwise(std::string const& who, NPU::Op::Eltwise const& p, Slot const& a, Slot const& b,
                                  Slot const& into)
{
    if (p.eltOp != NPU::Op::Eltwise::ELTOP_ADD)
        refuse(who, "element-wise operation " + std::to_string(p.eltOp) + " is not defined; only add (0) is");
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
    auto same = [](NN::Feature::Shape const& x, NN::Feature::Shape const& y) {
        return x.s0 == y.s0 && x.s1 == y.s1 && x.s2 == y.s2 && x.s3 == y.s3;
    };
    if (!same(a.extents, into.extents) || !same(b.extents, into.extents))
        refuse(who, "input extents " + extentsText(a.extents) + " and " + extentsText(b.extents) +
                        " differ from the output's " + extentsText(into.extents));
    return std::make_unique<Add>(r, a, b, into);
}

} // namespace detail
} // namespace Reference
} // namespace QELM
