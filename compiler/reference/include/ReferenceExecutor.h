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

// One feature map in the graph's N,C,H,W order, one unsigned byte per value.
struct Tensor {
    NN::Feature::Shape shape;     // extents N, C, H, W
    std::vector<uint8_t> values;  // N*C*H*W values, W fastest
};

class Executor {
public:
    // Checks every operation of the graph once; throws std::runtime_error
    // naming the operation (layer name and kind) when one cannot be
    // interpreted, so nothing is run half-way.
    explicit Executor(NPU::Graph::View const& graph);
    ~Executor();
    Executor(Executor const&) = delete;
    Executor& operator=(Executor const&) = delete;

    unsigned int numInputs() const;
    unsigned int numOutputs() const;
    NN::Feature::Shape inputShape(unsigned int i) const;
    NN::Feature::Shape outputShape(unsigned int i) const;

    // Inputs in getInputID order; outputs in getOutputID order. Throws
    // std::runtime_error when an input's count or extents do not match.
    std::vector<Tensor> run(std::vector<Tensor> const& inputs) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace Reference
} // namespace QELM
