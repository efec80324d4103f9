// What a graph node knows about its layer: the layer itself, its kind, the
// feature-map data nodes and constant data the fillers attach, the fused
// activation and quantisation widths, and typed parameter records built from
// the layer's parameter object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NNGraphDataNode.h"
#include "NPUGraph.h"
#include "nnmodel/NNLayer.h"

namespace QELM {

// Four-entry vectors in these records are in N,C,H,W order whatever the
// stored layout of the layer.

struct NNGraphReshapeParam {
    std::shared_ptr<std::vector<int>> dims;
    int axis = 0;
    int numAxes = -1;
};

struct NNGraphEltwiseParam {
    // 0 "Add", 1 "Multiply", 2 "Maximum", 3 anything else.
    uint32_t operation = 3;
};

struct NNGraphBlobParam {
    float const* data = nullptr;
    std::shared_ptr<std::vector<int>> shape;
    uint32_t count = 0;
};

struct NNGraphConvolutionParam {
    std::shared_ptr<std::vector<int>> pads;     // top, bottom, left, right
    std::shared_ptr<std::vector<int>> strides;  // N, C, H, W
    int outputDepth = 0;
    int reserved1 = 0;
    int reserved2 = 0;
    int group = 1;
    bool biasTerm = false;
    bool padSame = false;
    std::vector<int> dilations = {1, 1, 1, 1};  // N, C, H, W
    // Set only on identity convolutions that a filter synthesises.
    bool synthetic = false;
};

struct NNGraphPoolingParam {
    std::shared_ptr<std::vector<int>> pads;  // top, bottom, left, right
    int global = 0;
    int kernelH = 0;
    int kernelW = 0;
    std::shared_ptr<std::vector<int>> strides;  // N, C, H, W
    // 0 "MaxPool", 1 "AvgPool" (padding counts as the zero point),
    // 2 "AvgPoolInImage" (the positions inside the image only), 4 anything else.
    uint32_t method = 4;
};

struct NNGraphSliceParam {
    int axis = 1;
    std::shared_ptr<std::vector<int>> points;
};

// Kinds the source framework does not provide; requesting one throws.
struct NNGraphFlattenParam {};
struct NNGraphPermuteParam {};
struct NNGraphPriorBoxParam {};
struct NNGraphCropParam {};
struct NNGraphInnerProductParam {};
struct NNGraphReluParam {};
struct NNGraphArgMaxParam {};
struct NNGraphConcatParam {};

// A named scalar parameter of a layer (the padding amounts "pad_top",
// "pad_bottom", "pad_left", "pad_right" of an asymmetric padding layer).
struct NNGraphPythonParam {
    int value = 0;
};

class NNGraphAttribute {
public:
    using KernelData = NN::Kernel::View<signed char>;

    NNGraphAttribute() = default;
    explicit NNGraphAttribute(std::shared_ptr<NNLayer> const& layer);
    NNGraphAttribute(NNGraphAttribute const&) = default;
    NNGraphAttribute& operator=(NNGraphAttribute const&) = default;

    // -- layer and kind
    std::shared_ptr<NNLayer> const& layer() const { return _nnlayer; }
    bool hasParam() const { return _nnlayer != nullptr; }
    std::string const& framework() const { return _framework; }
    void setFramework(std::string framework) { _framework = std::move(framework); }
    NodeLayerType type() const { return _type; }
    void setType(NodeLayerType type) { _type = type; }
    uint16_t flags() const { return _flags; }
    void setFlags(uint16_t flags) { _flags = flags; }

    // -- constant data (shared with the codegen parameters that read them)
    std::shared_ptr<KernelData> const& kernelData() const { return _kernelData; }
    void setKernelData(std::shared_ptr<KernelData> data) { _kernelData = std::move(data); }
    std::shared_ptr<KernelData> const& kernelFileData() const { return _kernelFileData; }
    void setKernelFileData(std::shared_ptr<KernelData> data) { _kernelFileData = std::move(data); }
    std::shared_ptr<NPUBiasData> const& biasData() const { return _biasData; }
    void setBiasData(std::shared_ptr<NPUBiasData> data) { _biasData = std::move(data); }
    std::shared_ptr<NPUShiftData> const& shiftData() const { return _shiftData; }
    void setShiftData(std::shared_ptr<NPUShiftData> data) { _shiftData = std::move(data); }
    std::shared_ptr<NPUMultipleInputData> const& multipleInputData() const { return _multipleInputData; }
    void setMultipleInputData(std::shared_ptr<NPUMultipleInputData> data) { _multipleInputData = std::move(data); }
    std::shared_ptr<NPUFractionalLength> const& fractionalLengthData() const { return _fractionalLengthData; }
    void setFractionalLengthData(std::shared_ptr<NPUFractionalLength> data) { _fractionalLengthData = std::move(data); }
    std::shared_ptr<NPUSlopeData> const& slopeData() const { return _slopeData; }
    void setSlopeData(std::shared_ptr<NPUSlopeData> data) { _slopeData = std::move(data); }
    std::shared_ptr<NPUShiftData> const& slopeShiftData() const { return _slopeShiftData; }
    void setSlopeShiftData(std::shared_ptr<NPUShiftData> data) { _slopeShiftData = std::move(data); }

    // Quantised element-wise add: the inputs' and output's zero points and
    // multipliers (NNGraphNodeEltwiseRescaleONFiller).
    std::shared_ptr<NPU::Op::Eltwise::Rescale> const& eltwiseRescale() const { return _eltwiseRescale; }
    void setEltwiseRescale(std::shared_ptr<NPU::Op::Eltwise::Rescale> r) { _eltwiseRescale = std::move(r); }

    // -- quantisation
    uint32_t inputZeroPoint() const { return _inputZeroPoint; }
    void setInputZeroPoint(uint32_t v) { _inputZeroPoint = v; }
    uint32_t weightZeroPoint() const { return _weightZeroPoint; }
    void setWeightZeroPoint(uint32_t v) { _weightZeroPoint = v; }
    uint32_t outputZeroPoint() const { return _outputZeroPoint; }
    void setOutputZeroPoint(uint32_t v) { _outputZeroPoint = v; }
    // Widths w0..w4.
    std::array<uint32_t, 5> const& quantizationWidths() const { return _quantWidths; }
    uint32_t quantizationWidth(unsigned int i) const { return _quantWidths.at(i); }
    void setQuantizationWidths(std::array<uint32_t, 5> const& widths) { _quantWidths = widths; }

    // -- fused activation (LT_Unknown: none merged)
    NodeLayerType activationType() const { return _activationType; }
    void setActivationType(NodeLayerType type) { _activationType = type; }
    bool hasActivation() const { return _activationType != LT_Unknown; }

    // Returned by getConvolutionParam() instead of a record built from the layer.
    std::shared_ptr<NNGraphConvolutionParam> const& convolutionParamOverride() const { return _convParamOverride; }
    void setConvolutionParamOverride(std::shared_ptr<NNGraphConvolutionParam> param)
    {
        _convParamOverride = std::move(param);
    }

    // -- feature maps
    std::vector<std::shared_ptr<NNGraphDataNode>>& inDataNodes() { return _inDataNodes; }
    std::vector<std::shared_ptr<NNGraphDataNode>> const& inDataNodes() const { return _inDataNodes; }
    std::vector<std::shared_ptr<NNGraphDataNode>>& outDataNodes() { return _outDataNodes; }
    std::vector<std::shared_ptr<NNGraphDataNode>> const& outDataNodes() const { return _outDataNodes; }
    std::shared_ptr<NNGraphDataNode> const& getFirstInDataNodes() const;
    std::shared_ptr<NNGraphDataNode> const& getFirstOutDataNodes() const;
    std::shared_ptr<NNGraphDataNode> const& getInDataNodeByIndex(uint32_t idx) const;

    uint32_t tailWord() const { return _tailWord; }
    void setTailWord(uint32_t v) { _tailWord = v; }

    // -- layer shapes, N,C,H,W
    std::vector<int> getInputShape(int index) const;
    std::vector<int> getOutputShape(int index) const;
    void setInputShape(std::vector<int> const& shape, unsigned int indexOfInput);
    void setOutputShape(std::vector<int> const& shape, unsigned int indexOfOutput);

    // -- parameter records
    std::shared_ptr<NNGraphReshapeParam> getReshapeParam() const;
    std::shared_ptr<NNGraphEltwiseParam> getEltwiseParam() const;
    // index 0: weights; any other index: bias.
    std::shared_ptr<NNGraphBlobParam> getBlobParam(uint32_t index) const;
    std::shared_ptr<NNGraphConvolutionParam> getConvolutionParam() const;
    std::shared_ptr<NNGraphPoolingParam> getPoolingParam() const;
    std::shared_ptr<NNGraphSliceParam> getSliceParam() const;
    std::shared_ptr<NNGraphFlattenParam> getFlattenParam() const;
    std::shared_ptr<NNGraphPermuteParam> getPermuteParam() const;
    std::shared_ptr<NNGraphPriorBoxParam> getPriorBoxParam() const;
    std::shared_ptr<NNGraphCropParam> getCropParam() const;
    std::shared_ptr<NNGraphInnerProductParam> getInnerProductParam() const;
    std::shared_ptr<NNGraphReluParam> getReluParam() const;
    std::shared_ptr<NNGraphArgMaxParam> getArgMaxParam() const;
    std::shared_ptr<NNGraphConcatParam> getConcatParam() const;
    std::shared_ptr<NNGraphPythonParam> getPythonParamByName(std::string const& name) const;

    bool isDwConvolution() const;
    bool DwOptSupported() const;

private:
    uint16_t _flags = 0;
    std::shared_ptr<NNLayer> _nnlayer;
    std::string _framework;
    NodeLayerType _type = LT_Unknown;
    std::shared_ptr<KernelData> _kernelData;
    std::shared_ptr<KernelData> _kernelFileData;
    std::shared_ptr<NPUBiasData> _biasData;
    std::shared_ptr<NPUShiftData> _shiftData;
    std::shared_ptr<NPUMultipleInputData> _multipleInputData;
    std::shared_ptr<NPUFractionalLength> _fractionalLengthData;
    std::shared_ptr<NPUSlopeData> _slopeData;
    std::shared_ptr<NPUShiftData> _slopeShiftData;
    std::shared_ptr<NPU::Op::Eltwise::Rescale> _eltwiseRescale;
    uint32_t _inputZeroPoint = 0;
    uint32_t _weightZeroPoint = 0;
    uint32_t _outputZeroPoint = 0;
    NodeLayerType _activationType = LT_Unknown;
    std::array<uint32_t, 5> _quantWidths = {0, 0, 0, 0, 0};
    std::shared_ptr<NNGraphConvolutionParam> _convParamOverride;
    std::vector<std::shared_ptr<NNGraphDataNode>> _inDataNodes;
    std::vector<std::shared_ptr<NNGraphDataNode>> _outDataNodes;
    uint32_t _tailWord = 0;
};

} // namespace QELM
