// One layer of the input network, and the enumeration of layer kinds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QELM {

// Layer kinds in the order of the type-name table; the value is the position.
enum NodeLayerType : uint32_t {
    LT_ImageData = 0, LT_Data, LT_HDF5Data, LT_HDF5Output, LT_Input, LT_WindowData,
    LT_MemoryData, LT_DummyData, LT_Convolution, LT_Pooling, LT_AsymmetricPad, LT_SPP,
    LT_Crop, LT_Deconvolution, LT_Im2col, LT_Recurrent, LT_RNN, LT_LSTM, LT_InnerProduct,
    LT_Dropout, LT_Embed, LT_LRN, LT_MVN, LT_BatchNorm, LT_ReLU, LT_ReLU6, LT_PReLU, LT_ELU,
    LT_Sigmoid, LT_TanH, LT_AbsVal, LT_Power, LT_Exp, LT_Log, LT_BNLL, LT_Threshold, LT_Bias,
    LT_Scale, LT_Flatten, LT_Reshape, LT_BatchReindex, LT_Split, LT_Concat, LT_Slice,
    LT_Eltwise, LT_Filter, LT_Parameter, LT_Reduction, LT_Silence, LT_ArgMax, LT_Softmax,
    LT_Python, LT_MultinomialLogisticLoss, LT_InfogainLoss, LT_SoftmaxWithLoss,
    LT_EuclideanLoss, LT_HingeLoss, LT_SigmoidCrossEntropyLoss, LT_Accuracy,
    LT_ContrastiveLoss, LT_PriorBox, LT_Permute, LT_ConvolutionRistretto,
    LT_DeconvolutionRistretto, LT_FcRistretto,
    // 65 and 66 have no type name; 66 marks an explicitly absent fused activation.
    LT_NoActivation = 66,
    LT_Unknown = 67,
};

constexpr unsigned kNumLayerTypeNames = 65;

// The table's name for 0..64, "unknown" otherwise.
char const* layerTypeName(uint32_t type);
// Case-insensitive lookup of a type name; LT_Unknown when none matches.
NodeLayerType layerTypeFromName(std::string const& name);

// Case-insensitive string equality.
bool iequals(std::string const& a, std::string const& b);

// Abstract base of the per-type parameter objects.
class LayerAttr {
public:
    virtual void printAttr() = 0;
    virtual ~LayerAttr() = default;
};

class NNLayer {
public:
    NNLayer(std::string name, std::string type, std::vector<std::string> inputs,
            std::vector<std::string> outputs, std::shared_ptr<LayerAttr> attr);
    virtual ~NNLayer() = default;

    // Stores the shapes of a layer whose input shapes are known. This version
    // is for shape-preserving layers.
    virtual void computeOutputShape(std::vector<std::vector<int>> const& inputShapes);

    std::string const& getName() const { return _name; }
    std::string const& getType() const { return _type; }
    std::vector<std::string>& getInputs() { return _inputs; }
    std::vector<std::string> const& getInputs() const { return _inputs; }
    std::vector<std::string>& getOutputs() { return _outputs; }
    std::vector<std::string> const& getOutputs() const { return _outputs; }
    std::vector<std::string>& getConsumers() { return _consumers; }
    std::vector<std::string> const& getConsumers() const { return _consumers; }
    std::map<std::string, std::vector<int>>& getShapeMap() { return _shapeMap; }
    std::map<std::string, std::vector<int>> const& getShapeMap() const { return _shapeMap; }
    std::shared_ptr<LayerAttr> const& getAttr() const { return _attr; }
    void setAttr(std::shared_ptr<LayerAttr> attr) { _attr = std::move(attr); }

    // Shapes of the index-th input/output as [N, C, H, W].
    std::vector<int> getInputShape(int index);
    std::vector<int> getOutputShape(int index);
    void setInputShape(std::vector<int> const& inp, unsigned int index);
    void setOutputShape(std::vector<int> const& out, unsigned int index);

    unsigned int removeInput(std::string const& name);
    void removeCustomer(std::string const& name);

    void printInfo();

protected:
    std::string _name;
    std::string _type;
    std::vector<std::string> _inputs;
    std::vector<std::string> _outputs;
    std::vector<std::string> _consumers;

public:
    std::map<std::string, std::vector<int>> _shapeMap;

protected:
    std::shared_ptr<LayerAttr> _attr;
};

} // namespace QELM
