// Output shapes of convolution and pooling layers for SAME, VALID and
// EXPLICIT padding. Shapes are in the stored order (N,H,W,C when the shape
// layout flag is set, N,C,H,W otherwise); divisions truncate toward zero.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "CompileOptions.h"
#include "Logging.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {

// `h` and `w` index height and width in the stored shape order.
struct SpatialAxes {
    bool nhwc;
    std::size_t h;
    std::size_t w;
};

// Reads the layout flag on each call, so every shape computation follows the current option.
SpatialAxes spatialAxes()
{
    bool const nhwc = CompileOptions::GetInstance().shapeLayout != 0;
    return nhwc ? SpatialAxes{true, 1, 2} : SpatialAxes{false, 2, 3};
}

// Comma-separated values without brackets, for the log lines.
std::string formatShape(std::vector<int> const& shape)
{
    std::ostringstream os;
    for (std::size_t i = 0; i < shape.size(); ++i)
        os << (i ? ", " : "") << shape[i];
    return os.str();
}

// Writes one line to the named logging point's stream 0.
void log(char const* point, std::string const& text)
{
    Logging::NamedPoint np(point);
    np.stream(0) << text << std::endl;
}

// Throws when there is no input or the first input does not have 4 entries. Any further input
// shapes are ignored.
std::vector<int> const& firstInputShape(std::string const& kind, std::string const& layer,
                                        std::vector<std::vector<int>> const& inputShapes)
{
    if (inputShapes.empty() || inputShapes[0].size() != 4)
        throw std::runtime_error(kind + " layer '" + layer + "' needs a 4-entry input shape");
    return inputShapes[0];
}

// Malformed parameters would divide by zero or read past the vectors.
void checkWindow(std::string const& kind, std::string const& layer, std::vector<int> const& strides,
                 std::size_t extentCount, std::vector<int> const& extents)
{
    // Strides need 4 entries and the window needs `extentCount` (2 for a convolution kernel, 4 for
    // a pooling window). Only the strides are checked for sign, because they are the divisors.
    if (strides.size() != 4 || extents.size() != extentCount)
        throw std::runtime_error(kind + " layer '" + layer + "' has malformed strides or window");
    for (int s : strides) {
        if (s <= 0)
            throw std::runtime_error(kind + " layer '" + layer + "' has a stride that is not positive");
    }
}

// Window arithmetic on extents, strides, dilations and pads as any loader
// hands them over (a reshape may have made an extent of 2^31 - 1): in 64
// bits, every step checked, and each result must fit an int again.
class CheckedExtents {
public:
    // Keeps a reference to the layer name, so the object must not outlive that string. Callers
    // pass the layer's own `_name`.
    CheckedExtents(char const* kind, std::string const& layer) : _kind(kind), _layer(layer) {}

    int64_t add(int64_t a, int64_t b) const
    {
        int64_t r = 0;
        if (__builtin_add_overflow(a, b, &r))
            fail();
        return r;
    }
    int64_t sub(int64_t a, int64_t b) const
    {
        int64_t r = 0;
        if (__builtin_sub_overflow(a, b, &r))
            fail();
        return r;
    }
    int64_t mul(int64_t a, int64_t b) const
    {
        int64_t r = 0;
        if (__builtin_mul_overflow(a, b, &r))
            fail();
        return r;
    }
    // Each computed extent or pad is stored as an int, so a 64-bit result outside the int range
    // throws instead of wrapping.
    int narrow(int64_t v) const
    {
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            fail();
        return static_cast<int>(v);
    }

private:
    [[noreturn]] void fail() const
    {
        throw std::runtime_error(std::string(_kind) + " layer '" + _layer +
                                 "': its input extents, window, strides, dilations and pads give output extents "
                                 "or pads outside the range of an int");
    }

    char const* _kind;
    std::string const& _layer;
};

// Every input blob gets the first input's shape and every output blob gets `out`, overwriting
// earlier entries. An empty `out` is stored as it is.
void storeShapes(std::map<std::string, std::vector<int>>& shapeMap, std::vector<std::string> const& inputs,
                 std::vector<std::string> const& outputs, std::vector<int> const& in, std::vector<int> const& out)
{
    for (auto const& name : inputs)
        shapeMap[name] = in;
    for (auto const& name : outputs)
        shapeMap[name] = out;
}

} // namespace

void NNConvLayer::computeOutputShape(std::vector<std::vector<int>> const& inputShapes)
{
    constexpr char const* kPoint = "NNConvLayer";
    auto* attr = dynamic_cast<ConvAttr*>(_attr.get());
    if (!attr)
        throw std::runtime_error("Convolution layer '" + _name + "' has no convolution parameters");
    std::vector<int> const in = firstInputShape("Convolution", _name, inputShapes);
    SpatialAxes const ax = spatialAxes();

    std::vector<int> out;
    std::string const& padType = attr->padType;
    // Any other pad type only logs, leaving `out` empty; the empty shape is still stored below.
    if (padType == "VALID" || padType == "EXPLICIT" || padType == "SAME") {
        checkWindow("Convolution", _name, attr->strides, 2, attr->kernelSize);
        if (attr->dilations.size() != 4)
            throw std::runtime_error("Convolution layer '" + _name + "' has malformed dilations");
        std::vector<int> const& s = attr->strides;
        std::vector<int> const& d = attr->dilations;
        std::vector<int> const& k = attr->kernelSize;
        CheckedExtents const x("Convolution", _name);
        // Dilated kernel extent minus one: for example, dilation 2 and kernel 3 give 4.
        int64_t const eh = x.mul(d[ax.h], x.sub(k[0], 1));
        int64_t const ew = x.mul(d[ax.w], x.sub(k[1], 1));
        int outH = 0;
        int outW = 0;
        if (padType == "SAME") {
            // SAME rounds up `in / stride`: for example, in 7 and stride 2 give (7 + 2 - 1) / 2 =
            // 4.
            outH = x.narrow(x.sub(x.add(in[ax.h], s[ax.h]), 1) / s[ax.h]);
            outW = x.narrow(x.sub(x.add(in[ax.w], s[ax.w]), 1) / s[ax.w]);
            // A window smaller than its stride may need no padding at all:
            // the total is then 0, never negative.
            int const totalH =
                x.narrow(std::max<int64_t>(0, x.sub(x.add(x.add(eh, 1), x.mul(s[ax.h], outH - int64_t(1))), in[ax.h])));
            // With in 7, stride 2, kernel 3 and dilation 1: total = 3 + 2 * 3 - 7 = 2, giving top
            // 1 and bottom 1. An odd total puts the extra pad at the bottom (or right).
            int const top = totalH / 2;
            int const totalW =
                x.narrow(std::max<int64_t>(0, x.sub(x.add(x.add(ew, 1), x.mul(s[ax.w], outW - int64_t(1))), in[ax.w])));
            int const left = totalW / 2;
            // SAME overwrites the layer's pads with the computed ones, so later readers of `pads`
            // see these values.
            attr->pads = {top, totalH - top, left, totalW - left};
        } else {
            // Explicit pads widen the input the window slides over.
            int64_t padH = 0, padW = 0;
            // VALID pads by 0 and leaves `attr->pads` as it was.
            if (padType == "EXPLICIT") {
                if (attr->pads.size() != 4)
                    throw std::runtime_error("Convolution layer '" + _name + "' has malformed pads");
                padH = int64_t(attr->pads[0]) + attr->pads[1];
                padW = int64_t(attr->pads[2]) + attr->pads[3];
            }
            // Computes (in + pads - (eh + 1)) / stride + 1, with the division truncating toward
            // zero. For example, in 7, no pads, eh 2 and stride 2 give (7 - 2 - 1 + 2) / 2 = 3.
            outH = x.narrow(x.add(x.sub(x.sub(x.add(in[ax.h], padH), eh), 1), s[ax.h]) / s[ax.h]);
            outW = x.narrow(x.add(x.sub(x.sub(x.add(in[ax.w], padW), ew), 1), s[ax.w]) / s[ax.w]);
        }
        int const c = attr->outputChannels;
        // Output channels come from the kernel; batch comes from the input.
        out = ax.nhwc ? std::vector<int>{in[0], outH, outW, c} : std::vector<int>{in[0], c, outH, outW};
        if (padType == "EXPLICIT") {
            log(kPoint, std::string(ax.nhwc ? "DataFormat: NHWC " : "DataFormat: NCHW ") +
                            "outHeight: " + std::to_string(outH) + " outWidth: " + std::to_string(outW));
        }
    } else {
        log(kPoint, "pad type error! ");
    }
    storeShapes(_shapeMap, _inputs, _outputs, in, out);
}

void NNPoolLayer::computeOutputShape(std::vector<std::vector<int>> const& inputShapes)
{
    constexpr char const* kPoint = "NNPoolLayer";
    auto* attr = dynamic_cast<PoolAttr*>(_attr.get());
    if (!attr)
        throw std::runtime_error("Pooling layer '" + _name + "' has no pooling parameters");
    std::vector<int> const in = firstInputShape("Pooling", _name, inputShapes);
    SpatialAxes const ax = spatialAxes();

    std::string const& padType = attr->padType;
    // Unlike convolution, an unknown pad type stores an empty output shape and returns before any
    // window check.
    if (padType != "EXPLICIT" && padType != "VALID" && padType != "SAME") {
        log(kPoint, "pad type error! ");
        storeShapes(_shapeMap, _inputs, _outputs, in, {});
        return;
    }
    checkWindow("Pooling", _name, attr->strides, 4, attr->kernel);
    std::vector<int> const& s = attr->strides;
    std::vector<int> const& k = attr->kernel;
    CheckedExtents const x("Pooling", _name);

    std::vector<int> out(4);
    if (padType == "EXPLICIT") {
        std::vector<int> const& p = attr->pads;
        if (p.size() != 4)
            throw std::runtime_error("Pooling layer '" + _name + "' has malformed pads");
        // For example, in 8, window 2, no pads and stride 2 give (8 - 2 + 0) / 2 + 1 = 4. Channels
        // are copied from the input.
        int const outH = x.narrow(x.add(x.add(x.sub(in[ax.h], k[ax.h]), int64_t(p[0]) + p[1]) / s[ax.h], 1));
        int const outW = x.narrow(x.add(x.add(x.sub(in[ax.w], k[ax.w]), int64_t(p[2]) + p[3]) / s[ax.w], 1));
        out = ax.nhwc ? std::vector<int>{in[0], outH, outW, in[3]} : std::vector<int>{in[0], in[1], outH, outW};
        log(kPoint, ax.nhwc ? "EXPLICIT DataFormat: NHWC " : "EXPLICIT DataFormat: NCHW ");
        log(kPoint, "outHeight: " + std::to_string(outH));
        log(kPoint, "outWidth: " + std::to_string(outW));
    } else if (padType == "VALID") {
        // VALID applies to all 4 stored axes; batch and channel with window 1 and stride 1 keep
        // their extent. For example, in 7, window 2, stride 2 gives span 7 and out 3, and 3 * 2 !=
        // 7 marks the axis as not tiling. That case is only logged; `out` is kept.
        bool tiles = true;
        for (std::size_t i = 0; i < 4; ++i) {
            int64_t const span = x.add(x.sub(in[i], k[i]), s[i]);
            out[i] = x.narrow(span / s[i]);
            if (span != int64_t(out[i]) * s[i])
                tiles = false;
        }
        if (!tiles) {
            log(kPoint, "Pooling: " + _name);
            log(kPoint, "Padding in Pooling has negative value! ");
        }
    } else {
        // SAME rounds up `in / stride` on every axis, batch and channels included.
        for (std::size_t i = 0; i < 4; ++i)
            out[i] = x.narrow(x.sub(x.add(in[i], s[i]), 1) / s[i]);
        int const totalH =
            x.narrow(std::max<int64_t>(0, x.sub(x.add(k[ax.h], x.mul(s[ax.h], out[ax.h] - int64_t(1))), in[ax.h])));
        int const totalW =
            x.narrow(std::max<int64_t>(0, x.sub(x.add(k[ax.w], x.mul(s[ax.w], out[ax.w] - int64_t(1))), in[ax.w])));
        int const top = totalH / 2;
        int const bottom = totalH - top;
        int const left = totalW / 2;
        int const right = totalW - left;
        log(kPoint, "Pad.Top: " + std::to_string(top));
        log(kPoint, "Pad.Bottom: " + std::to_string(bottom));
        log(kPoint, "Pad.Left: " + std::to_string(left));
        log(kPoint, "Pad.Right: " + std::to_string(right));
        // For example, a total of 1 splits as top 0, bottom 1. Pads are stored only when both axes
        // split evenly.
        if (top == bottom && left == right) {
            attr->pads = {top, bottom, left, right};
        } else {
            // The pooling record carries one pad per axis; keep the old pads.
            log(kPoint, "Pooling: " + _name);
            log(kPoint, std::to_string(top) + " " + std::to_string(bottom) + " " + std::to_string(left) + " " +
                            std::to_string(right));
            log(kPoint, "Padding in Pooling is Not Symmetrical! ");
        }
    }
    log(kPoint, "InShape[" + formatShape(in) + "]");
    log(kPoint, "OutShape[" + formatShape(out) + "]");
    // `in` is stored for every input and `out` for every output, including the unchanged-pads
    // case.
    storeShapes(_shapeMap, _inputs, _outputs, in, out);
}

} // namespace QELM
