// Pooling on codes of one quantisation (the pooling does not requantise):
// max over the in-image positions of the window; average over the whole
// window with padding reading the zero point (type 2), or over the in-image
// positions only (type 3); type 4 pads with the zero point. Quantised codes
// are uint8; fixed-point codes are int8 with zero point 0, and an average
// rounds halves up as the quantised one does on codes offset by 128.
#include <algorithm>

#include "Steps.h"

namespace QELM {
namespace Reference {
namespace detail {

namespace {

// Pool-type numbers as the frontend passes them (pooling method + 1).
enum PoolKind : uint32_t { kMax = 1, kAverage = 2, kTfAverage = 3, kPad = 4 };

class Pooling : public Step {
public:
    Slot from, into;
    uint32_t kind = kMax;
    uint32_t kh = 1, kw = 1, sh = 1, sw = 1, top = 0, left = 0;
    int32_t zero = 0;
    bool fixedPoint = false;

    void run(Buffers& buffers, Scratch&) const override
    {
        uint8_t const* src = buffers[from.buffer];
        uint8_t* dst = buffers[into.buffer];
        uint32_t const inH = from.extents.s2, inW = from.extents.s3;
        uint32_t const outH = into.extents.s2, outW = into.extents.s3;
        for (uint32_t n = 0; n < from.extents.s0; ++n)
            for (uint32_t c = 0; c < from.extents.s1; ++c) {
                uint8_t const* in = src + from.plane(n, c);
                uint8_t* out = dst + into.plane(n, c);
                for (uint32_t oy = 0; oy < outH; ++oy)
                    for (uint32_t ox = 0; ox < outW; ++ox) {
                        int64_t const y0 = int64_t(oy) * sh - top, x0 = int64_t(ox) * sw - left;
                        int32_t best = 0;
                        uint32_t inside = 0;
                        int64_t sum = 0;  // of the in-image positions
                        // Only the window's part inside the image is walked:
                        // a window may be far larger than the image.
                        int64_t const yBegin = std::max<int64_t>(0, -y0), yEnd = std::min<int64_t>(kh, inH - y0);
                        int64_t const xBegin = std::max<int64_t>(0, -x0), xEnd = std::min<int64_t>(kw, inW - x0);
                        for (int64_t ky = yBegin; ky < yEnd; ++ky)
                            for (int64_t kx = xBegin; kx < xEnd; ++kx) {
                                uint8_t const code = in[std::size_t(y0 + ky) * inW + std::size_t(x0 + kx)];
                                int32_t const v = fixedPoint ? int32_t(static_cast<int8_t>(code)) : int32_t(code);
                                best = inside == 0 ? v : std::max(best, v);
                                ++inside;
                                sum += v;
                            }
                        // A negative int8 result is stored as its two's complement byte.
                        out[std::size_t(oy) * outW + ox] = static_cast<uint8_t>(result(best, inside, sum));
                    }
            }
    }

private:
    int32_t result(int32_t best, uint32_t inside, int64_t sum) const
    {
        switch (kind) {
        case kMax: return best;
        case kAverage: return average(sum + (int64_t(kh) * kw - inside) * zero, int64_t(kh) * kw);
        case kTfAverage: return average(sum, inside);
        default: return inside == 1 ? best : zero;  // kPad: a 1x1 window
        }
    }
    // Mean rounded to nearest, halves up: ⌊(sum + ⌊count/2⌋) / count⌋ with
    // the division rounding down also for negative sums.
    static int32_t average(int64_t sum, int64_t count)
    {
        int64_t const n = sum + count / 2;
        int64_t q = n / count;
        if (n % count != 0 && n < 0)
            --q;
        return static_cast<int32_t>(q);
    }
};

} // namespace

std::unique_ptr<Step> makePooling(std::string const& who, Arithmetic arithmetic, NPU::Op::Pooling const& p,
                                  Slot const& from, Slot const& into)
{
    auto pool = std::make_unique<Pooling>();
    pool->fixedPoint = arithmetic == Arithmetic::FixedPoint8;
    pool->from = from;
    pool->into = into;
    pool->kind = p.poolType;
    if (p.poolType < kMax || p.poolType > kPad)
        refuse(who, "pool type " + std::to_string(p.poolType) + " is not defined");
    pool->kh = p.kernelShape.height;
    pool->kw = p.kernelShape.width;
    pool->sh = p.verticalStride;
    pool->sw = p.horizontalStride;
    pool->top = p.paddingShape.top();
    pool->left = p.paddingShape.left();
    if (pool->fixedPoint && p.zeroPoint != 0)
        refuse(who, "zero point " + std::to_string(p.zeroPoint) +
                        " on the fixed-point path; padding reads 0 there, the zero point must be 0");
    if (p.zeroPoint > 255)
        refuse(who, "zero point " + std::to_string(p.zeroPoint) + " lies outside the uint8 range");
    pool->zero = static_cast<int32_t>(p.zeroPoint);
    if (pool->kh == 0 || pool->kw == 0 || pool->sh == 0 || pool->sw == 0)
        refuse(who, "empty window or zero stride");
    if (p.poolType == kPad && (pool->kh != 1 || pool->kw != 1 || pool->sh != 1 || pool->sw != 1))
        refuse(who, "a padding pool needs a 1x1 window and unit strides");
    if (from.extents.s0 != into.extents.s0 || from.extents.s1 != into.extents.s1)
        refuse(who, "input extents " + extentsText(from.extents) + " and output extents " +
                        extentsText(into.extents) + " differ in images or channels");

    // Every window of a max or average pool must reach into the image, so a
    // pad is smaller than the window; a padding pool may pad by any amount.
    auto outExtent = [&](uint32_t in, uint32_t before, uint32_t after, uint32_t k, uint32_t s, char const* axis) {
        int64_t const span = int64_t(in) + before + after;
        bool const fits = p.poolType == kPad ? before <= 0xFFFF && after <= 0xFFFF : before < k && after < k;
        if (!fits || span < k)
            refuse(who, std::string(axis) + " padding " + std::to_string(before) + "/" + std::to_string(after) +
                            " does not fit window " + std::to_string(k) + " and input extent " + std::to_string(in));
        return (span - k) / s + 1;
    };
    int64_t const outH = outExtent(from.extents.s2, p.paddingShape.top(), p.paddingShape.bottom(), pool->kh,
                                   pool->sh, "vertical");
    int64_t const outW = outExtent(from.extents.s3, p.paddingShape.left(), p.paddingShape.right(), pool->kw,
                                   pool->sw, "horizontal");
    if (outH != into.extents.s2 || outW != into.extents.s3)
        refuse(who, "window, strides and padding give " + std::to_string(outH) + "x" + std::to_string(outW) +
                        " output positions, the output has extents " + extentsText(into.extents));
    return pool;
}

} // namespace detail
} // namespace Reference
} // namespace QELM
