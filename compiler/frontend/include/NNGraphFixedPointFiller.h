// Fixed-point file fillers: fractional lengths, output shifts, integer biases
// and the per-input fractional lengths of element-wise operations, for the
// fixed-point path (every input kind other than 1). Each takes its data from
// one of three sources:
//   - no data path: the node's quantisation widths w0..w4;
//   - a data path, FRONTEND_USE_QUANTIZED_INPUT off: the fractional-length
//     files, from which biases and multiple-input data are computed;
//   - a data path, FRONTEND_USE_QUANTIZED_INPUT on: prepared files read whole.
// The files and their sizes are listed in docs/data-files.md.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "NNGraphNodeFiller.h"

namespace QELM {

class NNGraphNode;

// "<data path>/<layer name><suffix>", the one way a filler names a prepared
// file. A layer name that could lead out of the data path (empty, ".", "..",
// or holding '/', '\\' or NUL) is refused with an error naming the layer.
std::string preparedFileName(std::string const& dataPath, std::string const& layerName, char const* suffix);

// The output fractional lengths a node's consumers see: its own, or for nodes
// that pass values on unchanged and carry none (pooling, activations, padding)
// their first predecessor's, and for a concatenation its predecessors' in
// order. Refuses, naming the layer, a node whose fractional lengths cannot be
// told.
std::vector<unsigned char> resolveOutputFractionalLengths(NNGraphNode const& node);

class NNGraphNodeFractionalLengthFiller : public NNGraphNodeFiller {
public:
    NNGraphNodeFractionalLengthFiller(std::string const& dataPath, unsigned int const& dataBitWidth)
        : _dataPath(dataPath), _dataBitWidth(dataBitWidth)
    {
    }

    void run(NNGraphNode& node) override;
    bool needsFractionLength(NNGraphNode const& node) const;
    void setFractionLength(NNGraphNode& node);
    // On SOC0 a producer feeding an element-wise operation gets one output
    // fractional length for all its channels, the smallest.
    void fixupOutputFractionLengthIfNeeded(NNGraphNode& node);
    // Kept with the data path as the other file fillers keep it; fractional
    // lengths are one byte whatever the width.
    unsigned int dataBitWidth() const { return _dataBitWidth; }

private:
    std::string _dataPath;
    unsigned int _dataBitWidth;
};

// A layer's fused activation on the fixed-point path: a RELU is applied by the
// convolution (SOC1-3), deconvolution or fully connected layer carrying it,
// as a merged ReLU layer would be; every other fused code, and any on another
// layer, is refused naming the layer rather than dropped.
class NNGraphNodeFixedPointFusedActivationFiller : public NNGraphNodeFiller {
public:
    void run(NNGraphNode& node) override;
};

class NNGraphNodeShiftFiller : public NNGraphNodeFiller {
public:
    NNGraphNodeShiftFiller(std::string const& dataPath, unsigned int const& dataBitWidth)
        : _dataPath(dataPath), _dataBitWidth(dataBitWidth)
    {
    }

    void run(NNGraphNode& node) override;
    bool needsShift(NNGraphNode const& node) const;
    void setShift(NNGraphNode& node);

private:
    void followLoweredOutputFractionalLengths(NNGraphNode& node, std::size_t channels, std::size_t bytesPerChannel);

    std::string _dataPath;
    unsigned int _dataBitWidth;
};

class NNGraphNodeBiasFiller : public NNGraphNodeFiller {
public:
    explicit NNGraphNodeBiasFiller(std::string const& dataPath) : _dataPath(dataPath) {}

    // Every convolution, deconvolution and fully connected layer gets one bias
    // per output channel: its own when it has a bias term, zeros otherwise.
    void run(NNGraphNode& node) override;
    bool needsBias(NNGraphNode const& node) const;
    void setBias(NNGraphNode& node);

private:
    std::string _dataPath;
};

class NNGraphNodeMultipleInputFiller : public NNGraphNodeFiller {
public:
    explicit NNGraphNodeMultipleInputFiller(std::string const& dataPath) : _dataPath(dataPath) {}

    void run(NNGraphNode& node) override;
    bool needsMultipleInput(NNGraphNode const& node) const;
    void setMultipleInput(NNGraphNode& node);

private:
    std::string _dataPath;
};

} // namespace QELM
