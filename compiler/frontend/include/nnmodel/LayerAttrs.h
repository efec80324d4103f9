// Parameter objects of the layer kinds that later stages read.
// docs/network-format.md lists which file field fills which member.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nnmodel/NNLayer.h"

namespace QELM {

// Per-tensor quantisation: scales and zero points, one entry per tensor.
struct QuantValues {
    std::vector<float> scales;
    std::vector<unsigned int> zeroPoints;
};

class ConvAttr : public LayerAttr {
public:
    void printAttr() override;

    std::vector<int> pads = {0, 0, 0, 0};       // top, bottom, left, right
    std::vector<int> strides = {1, 1, 1, 1};    // stored shape order
    std::vector<int> dilations = {1, 1, 1, 1};  // stored shape order
    int group = 1;
    int inputChannels = 0;
    int outputChannels = 0;
    std::vector<int> kernelSize = {0, 0};       // kh, kw
    std::string opName;                         // "Conv2D", "Conv2DBackpropInput", ...
    std::string padType;                        // "SAME", "VALID", "EXPLICIT"
    std::string kernelBlob;
    std::string biasBlob;
    // Cleared on the requantising convolution inserted before a concatenation.
    bool flag = true;
    // `weights` hold only the diagonal of a square kernel, C·H·W values in
    // C,H,W order; every other weight is the weight zero point.
    bool diagonalWeights = false;

    // Constant tensors travelling with the layer:
    // 8-bit weights as the model stores them (quantised path), O,I,H,W or
    // O,H,W,I by the kernel layout flag.
    std::shared_ptr<std::vector<unsigned char>> weights;
    // 32-bit biases (quantised path), one per output channel.
    std::shared_ptr<std::vector<int32_t>> biases;
    // Float weights (fixed-point path), O,I,H,W (I,O,H,W for deconvolution).
    std::shared_ptr<std::vector<float>> floatWeights;
    // Float biases (fixed-point path).
    std::shared_ptr<std::vector<float>> floatBiases;
    // Weight fractional lengths, one signed byte per (output, input) channel
    // pair, for loaders that carry them in memory.
    std::shared_ptr<std::vector<unsigned char>> weightFractionalLengths;

    std::vector<float> inputScales;
    std::vector<unsigned int> inputZeroPoints;
    std::vector<float> outputScales;
    std::vector<unsigned int> outputZeroPoints;
    std::vector<float> weightScales;
    std::vector<unsigned int> weightZeroPoints;
    std::vector<float> biasScales;
    std::vector<unsigned int> biasZeroPoints;
    int fusedActivation = 0;

    // A layer has a bias term when it names a bias tensor.
    bool hasBias() const { return !biasBlob.empty(); }
};

class PoolAttr : public LayerAttr {
public:
    void printAttr() override;

    std::vector<int> pads = {0, 0, 0, 0};     // top, bottom, left, right
    std::vector<int> strides = {1, 1, 1, 1};  // stored shape order
    std::vector<int> kernel = {1, 1, 1, 1};   // stored shape order
    std::string padType;
    std::string poolType;                     // "MaxPool", "AvgPool" or "AvgPoolInImage"
    std::vector<float> inputScales;
    std::vector<unsigned int> inputZeroPoints;
    std::vector<float> outputScales;
    std::vector<unsigned int> outputZeroPoints;
    int fusedActivation = 0;
};

// Layers without parameters of their own (Input, ReLU, Softmax, ...) still
// carry the quantisation of their output.
class BasicAttr : public LayerAttr {
public:
    void printAttr() override;

    QuantValues input;
    QuantValues output;
    int fusedActivation = 0;
};

class ReshapeAttr : public BasicAttr {
public:
    void printAttr() override;
    std::vector<int> dims;
};

class EltwiseAttr : public BasicAttr {
public:
    void printAttr() override;
    std::string operation;  // "Add", "Multiply", "Maximum"
    QuantValues input2;     // quantisation of the second input
};

class ConcatAttr : public BasicAttr {
public:
    void printAttr() override;
    int axis = 1;  // NCHW axis of the concatenation
};

class SliceAttr : public BasicAttr {
public:
    void printAttr() override;
    int axis = 1;
    std::vector<int> points;
};

class PReLUAttr : public BasicAttr {
public:
    void printAttr() override;
    std::vector<float> slopes;
};

class InnerProductAttr : public BasicAttr {
public:
    void printAttr() override;
    int outputCount = 0;
    bool biasTerm = false;
    // Same roles as ConvAttr's buffers; weights are [outputCount, inputCount].
    std::shared_ptr<std::vector<unsigned char>> weights;
    std::shared_ptr<std::vector<int32_t>> biases;
    std::shared_ptr<std::vector<float>> floatWeights;
    std::shared_ptr<std::vector<float>> floatBiases;
    QuantValues weight;
    QuantValues bias;
};

class AsymmetricPadAttr : public BasicAttr {
public:
    void printAttr() override;
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
};

class NNConvLayer : public NNLayer {
public:
    using NNLayer::NNLayer;
    void computeOutputShape(std::vector<std::vector<int>> const& inputShapes) override;
};

class NNPoolLayer : public NNLayer {
public:
    using NNLayer::NNLayer;
    void computeOutputShape(std::vector<std::vector<int>> const& inputShapes) override;
};

} // namespace QELM
