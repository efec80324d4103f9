// Constant-data blocks built in memory by the fillers (biases, slopes,
// multiple-input fractional lengths) and the kernel views the backend reads:
// one filled in memory, one loaded from a prepared weight file, and a
// compact one holding only a diagonal.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CompileOptions.h"
#include "NPUData.h"
#include "NPUGraph.h"
#include "QelmAssert.h"

// Biases widened to 64 bits; negative values are kept as two's complement.
class NPUBiasMemoryData : public NPUBiasData {
public:
    NPUBiasMemoryData() = default;
    explicit NPUBiasMemoryData(std::vector<unsigned long> values) : _values(std::move(values)) {}

    unsigned long value(unsigned int i) const override
    {
        QELM_ASSERT(i < _values.size());
        return _values[i];
    }
    std::size_t size() const override { return _values.size(); }

    void push_back(unsigned long v) { _values.push_back(v); }
    void set(std::size_t i, unsigned long v)
    {
        QELM_ASSERT(i < _values.size());
        _values[i] = v;
    }
    std::vector<unsigned long> const& values() const { return _values; }

private:
    std::vector<unsigned long> _values;
};

// Per-channel slopes (requantisation or activation multipliers).
class NPUSlopeMemoryData : public NPUSlopeData {
public:
    NPUSlopeMemoryData() = default;
    explicit NPUSlopeMemoryData(std::vector<unsigned int> values) : _values(std::move(values)) {}

    // Channels past the end read as 0.
    unsigned int value(unsigned int i) const override { return i < _values.size() ? _values[i] : 0u; }
    std::size_t size() const override { return _values.size(); }

    void push_back(unsigned int v) { _values.push_back(v); }
    std::vector<unsigned int> const& values() const { return _values; }

private:
    std::vector<unsigned int> _values;
};

// Inputs and fractional lengths of an element-wise operation, built in memory.
class NPUMultipleInputMemoryData : public NPUMultipleInputData {
public:
    static constexpr unsigned int kMaxInputs = 8;

    std::vector<unsigned char>& getInputData(unsigned int i) override { return _inputs.at(i); }
    std::vector<unsigned char>& getFractionalLengthData(unsigned int i) override { return _fls.at(i); }
    std::vector<unsigned char>& getOutputFractionalLength() override { return _outFl; }

private:
    std::array<std::vector<unsigned char>, kMaxInputs> _inputs;
    std::array<std::vector<unsigned char>, kMaxInputs> _fls;
    std::vector<unsigned char> _outFl;
};

namespace NN {
namespace Kernel {

// The order in which a memory kernel holds its values.
enum class ValueOrder { OIHW, OHWI };

// A kernel filled in memory by appending. The value order is fixed when the
// view is made (by default from the compile options' kernel layout flag:
// O,H,W,I when it is set, O,I,H,W otherwise), so that options changed after
// filling cannot change what the backend reads.
template <typename T>
class BinMemoryView : public View<T> {
public:
    explicit BinMemoryView(Shape const& shape) : _shape(shape), _order(optionsOrder()) {}
    BinMemoryView(Shape const& shape, std::vector<T> values)
        : _shape(shape), _order(optionsOrder()), _values(std::move(values))
    {
    }
    BinMemoryView(Shape const& shape, ValueOrder order, std::vector<T> values)
        : _shape(shape), _order(order), _values(std::move(values))
    {
    }

    Shape const& shape() const override { return _shape; }
    ValueOrder order() const { return _order; }
    Encoding encoding() const override { return _encoding; }
    void setEncoding(Encoding const& encoding) { _encoding = encoding; }

    T at(unsigned int o, unsigned int i, unsigned int h, unsigned int w) const override
    {
        std::size_t const I = _shape.i, H = _shape.h, W = _shape.w;
        std::size_t const index = _order == ValueOrder::OHWI ? ((o * H + h) * W + w) * I + i
                                                             : ((o * I + i) * H + h) * W + w;
        QELM_ASSERT(index < _values.size());
        return _values[index];
    }

    void readAll(std::vector<T>& out) const override
    {
        std::size_t const O = _shape.o, I = _shape.i, H = _shape.h, W = _shape.w;
        QELM_ASSERT(O * I * H * W <= _values.size());
        if (_order == ValueOrder::OIHW || H * W == 1) {
            out.assign(_values.begin(), _values.begin() + static_cast<std::ptrdiff_t>(O * I * H * W));
            return;
        }
        // Stored O,H,W,I: gather into O,I,H,W.
        out.resize(O * I * H * W);
        std::size_t const HW = H * W;
        T const* src = _values.data();
        for (std::size_t o = 0; o < O; ++o) {
            T* block = out.data() + o * I * HW;
            for (std::size_t hw = 0; hw < HW; ++hw)
                for (std::size_t i = 0; i < I; ++i)
                    block[i * HW + hw] = *src++;
        }
    }

    // A 1x1 kernel is the same in both orders.
    T const* contiguous() const override
    {
        bool const oihw = _order == ValueOrder::OIHW || (_shape.h == 1 && _shape.w == 1);
        return oihw && _values.size() == _shape.count() ? _values.data() : nullptr;
    }

    void push_back(T v) { _values.push_back(v); }
    std::vector<T>& values() { return _values; }
    std::vector<T> const& values() const { return _values; }

private:
    static ValueOrder optionsOrder()
    {
        return QELM::CompileOptions::GetInstance().kernelLayout != 0 ? ValueOrder::OHWI : ValueOrder::OIHW;
    }

    Shape _shape;
    ValueOrder _order;
    Encoding _encoding;
    std::vector<T> _values;
};

// A kernel loaded from a prepared weight file; always O,I,H,W.
template <typename T>
class BinFileView : public View<T> {
public:
    BinFileView(Shape const& shape, std::vector<T> values) : _shape(shape), _values(std::move(values)) {}

    Shape const& shape() const override { return _shape; }

    T at(unsigned int o, unsigned int i, unsigned int h, unsigned int w) const override
    {
        std::size_t const I = _shape.i, H = _shape.h, W = _shape.w;
        std::size_t const index = ((o * I + i) * H + h) * W + w;
        QELM_ASSERT(index < _values.size());
        return _values[index];
    }

    std::vector<T> const& values() const { return _values; }

    T const* contiguous() const override { return _values.size() == _shape.count() ? _values.data() : nullptr; }

private:
    Shape _shape;
    std::vector<T> _values;
};

// A square kernel that is `fill` off its diagonal (depthwise, identity and
// scale kernels), holding only the C·H·W diagonal values. Through `at` it is
// the full C×C×H×W kernel the backend contract asks for; memory and walks
// stay linear in C.
template <typename T>
class DiagonalView : public View<T> {
public:
    // `values` holds at(c, c, h, w) at (c * H + h) * W + w.
    DiagonalView(uint32_t channels, uint32_t height, uint32_t width, T fill, std::vector<T> values)
        : _shape(channels, channels, height, width), _fill(fill), _values(std::move(values))
    {
        QELM_ASSERT(_values.size() == std::size_t(channels) * height * width);
    }

    Shape const& shape() const override { return _shape; }
    Encoding encoding() const override { return _encoding; }
    void setEncoding(Encoding const& encoding) { _encoding = encoding; }

    T at(unsigned int o, unsigned int i, unsigned int h, unsigned int w) const override
    {
        QELM_ASSERT(o < _shape.o && i < _shape.i && h < _shape.h && w < _shape.w);
        return o == i ? _values[(std::size_t(o) * _shape.h + h) * _shape.w + w] : _fill;
    }

    void readAll(std::vector<T>& out) const override
    {
        std::size_t const C = _shape.o, HW = std::size_t(_shape.h) * _shape.w;
        out.assign(C * C * HW, _fill);
        for (std::size_t c = 0; c < C; ++c)
            std::copy_n(_values.begin() + static_cast<std::ptrdiff_t>(c * HW), HW,
                        out.begin() + static_cast<std::ptrdiff_t>((c * C + c) * HW));
    }

    Diagonal<T> diagonal() const override
    {
        Diagonal<T> d;
        d.fill = _fill;
        d.values = &_values;
        return d;
    }

    std::vector<T> const& values() const { return _values; }

private:
    Shape _shape;
    T _fill;
    Encoding _encoding;
    std::vector<T> _values;
};

// The identity kernel: `one` on the diagonal of a C×C 1×1 kernel, 0 elsewhere.
template <typename T>
std::shared_ptr<DiagonalView<T>> identityKernel(uint32_t channels, T one)
{
    return std::make_shared<DiagonalView<T>>(channels, 1, 1, T(0), std::vector<T>(channels, one));
}

} // namespace Kernel
} // namespace NN
