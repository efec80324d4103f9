// Host-side executor of a compiled graph: runs exactly what the backend
// receives (the graph view and the constants it hands on) on host memory,
// with the NPU's integer arithmetic as docs/npu-arithmetic.md states it.
// It reads nothing but the view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NPUGraph.h"

namespace QELM {
namespace Reference {

// The integer arithmetic a graph was compiled for (docs/npu-arithmetic.md).
enum class Arithmetic {
    // Input kind 1: uint8 codes with zero points, requantised by slopes.
    Quantised,
    // Every other input kind with 8-bit data: int8 codes at per-channel
    // fractional lengths, rescaled by accumulator shifts.
    FixedPoint8,
};

// The path a compile of this input kind takes.
inline Arithmetic arithmeticForInputKind(uint32_t inputKind)
{
    return inputKind == 1 ? Arithmetic::Quantised : Arithmetic::FixedPoint8;
}

// One feature map in the graph's N,C,H,W order, one byte per value: a uint8
// code on the quantised path, an int8 code (two's complement) on the
// fixed-point path.
struct Tensor {
    NN::Feature::Shape shape;     // extents N, C, H, W
    std::vector<uint8_t> values;  // N*C*H*W values, W fastest
};

class Executor {
public:
    // The memory of one run: feature maps and working space, sized for the
    // graph it was made for. Runs that share one reuse it and allocate
    // nothing but their outputs; runs at the same time need one each.
    class Workspace {
    public:
        Workspace(Workspace&&) noexcept;
        Workspace& operator=(Workspace&&) noexcept;
        ~Workspace();

    private:
        friend class Executor;
        struct State;
        explicit Workspace(std::unique_ptr<State> state);
        std::unique_ptr<State> _state;
    };

    // Checks every operation of the graph once; throws std::runtime_error
    // naming the operation (layer name and kind) when one cannot be
    // interpreted, so nothing is run half-way.
    explicit Executor(NPU::Graph::View const& graph, Arithmetic arithmetic = Arithmetic::Quantised);
    ~Executor();
    Executor(Executor const&) = delete;
    Executor& operator=(Executor const&) = delete;

    Arithmetic arithmetic() const;
    unsigned int numInputs() const;
    unsigned int numOutputs() const;
    NN::Feature::Shape inputShape(unsigned int i) const;
    NN::Feature::Shape outputShape(unsigned int i) const;

    // Multiply-accumulates of one run (convolutions and fully connected
    // operations, the window positions their kernels cover).
    uint64_t multiplyAccumulates() const;

    Workspace makeWorkspace() const;

    // Inputs in getInputID order; outputs in getOutputID order. Throws
    // std::runtime_error when an input's count or extents do not match, or
    // when the workspace was made by another executor. The executor is not
    // changed by a run: several threads may run it at once, each with its
    // own workspace.
    std::vector<Tensor> run(std::vector<Tensor> const& inputs, Workspace& workspace) const;
    // The same with a workspace of its own.
    std::vector<Tensor> run(std::vector<Tensor> const& inputs) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace Reference
} // namespace QELM
