// Internal pieces of the executor: where a data node lives in host memory and
// the compiled form of one operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "NPUGraph.h"
#include "ReferenceExecutor.h"

namespace QELM {
namespace Reference {
namespace detail {

// The start of each base buffer in host memory for one run. Buffers whose
// lifetimes do not overlap share memory.
using Buffers = std::vector<uint8_t*>;

// Working memory of one run besides the feature maps, sized once for the
// largest step so that runs allocate nothing.
struct Scratch {
    std::vector<int16_t> codes;  // a tile of input codes or a padded plane
    std::vector<int32_t> sums;   // their dot products
};

// A data node: its channels [offset, offset + extents.s1) of one base buffer.
struct Slot {
    std::size_t buffer = 0;
    uint32_t baseChannels = 0;
    uint32_t offset = 0;
    NN::Feature::Shape extents;  // N, C (the slice's channels), H, W

    std::size_t count() const { return std::size_t(extents.s0) * extents.s1 * extents.s2 * extents.s3; }
    std::size_t planeSize() const { return std::size_t(extents.s2) * extents.s3; }
    // Start of channel c of image n.
    std::size_t plane(uint32_t n, uint32_t c) const
    {
        return (std::size_t(n) * baseChannels + offset + c) * planeSize();
    }
};

// One operation, checked and with its constants decoded, ready to run.
class Step {
public:
    virtual ~Step() = default;
    virtual void run(Buffers& buffers, Scratch& scratch) const = 0;
    // Scratch values the step needs.
    virtual std::size_t codesNeeded() const { return 0; }
    virtual std::size_t sumsNeeded() const { return 0; }
    virtual uint64_t multiplyAccumulates() const { return 0; }
};

// Names an operation in refusals: "op 3 'conv1' (Convolution)".
std::string describeOp(NPU::Graph::Op::Node const& op, char const* kind);

[[noreturn]] inline void refuse(std::string const& who, std::string const& problem)
{
    throw std::runtime_error("reference executor: " + who + ": " + problem);
}

std::string extentsText(NN::Feature::Shape const& s);

// x / 2^shift rounded to the nearest integer, halves away from zero. The
// caller keeps |x| + 2^(shift-1) inside int64.
inline int64_t roundingShift(int64_t x, unsigned int shift)
{
    int64_t const half = (int64_t(1) << shift) >> 1;
    int64_t const sign = x >> 63;                 // 0 or -1
    int64_t const magnitude = (x ^ sign) - sign;  // |x|
    // The magnitude's shift is a logical one, which vectorises.
    int64_t const rounded = static_cast<int64_t>(static_cast<uint64_t>(magnitude + half) >> shift);
    return (rounded ^ sign) - sign;
}

// Requantisation of an accumulator (a convolution's, or an add's sum of
// lifted inputs): roundingShift(acc × slope, shift) + zero, clamped to
// [low, high]. The caller keeps acc × slope inside int64.
inline uint8_t requantise(int64_t acc, int64_t slope, unsigned int shift, int64_t zero, int64_t low, int64_t high)
{
    int64_t const v = roundingShift(acc * slope, shift) + zero;
    return static_cast<uint8_t>(v < low ? low : v > high ? high : v);
}

// Copies every value of `from` into `into`, in N,C,H,W order; the caller has
// checked that both hold the same number of values.
std::unique_ptr<Step> makeCopy(Slot const& from, Slot const& into);

std::unique_ptr<Step> makeConvolution(std::string const& who, Arithmetic arithmetic, NPU::Op::Convolution const& p,
                                      Slot const& from, Slot const& into);
// Fixed-point path only: the quantised path has no integer definition of it.
std::unique_ptr<Step> makeFullyConnected(std::string const& who, NPU::Op::FullyConnected const& p, Slot const& from,
                                         Slot const& into);
std::unique_ptr<Step> makePooling(std::string const& who, Arithmetic arithmetic, NPU::Op::Pooling const& p,
                                  Slot const& from, Slot const& into);
std::unique_ptr<Step> makeEltwise(std::string const& who, Arithmetic arithmetic, NPU::Op::Eltwise const& p,
                                  Slot const& a, Slot const& b, Slot const& into);

} // namespace detail
} // namespace Reference
} // namespace QELM
