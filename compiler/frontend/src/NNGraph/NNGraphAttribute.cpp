/*
 * Turns an NNLayer's typed attribute record into the graph's parameter objects for reshape,
 * eltwise, weight and bias blobs, convolution, pooling and asymmetric padding. A getter throws a
 * runtime_error naming the layer when the attribute has the wrong type. When the compile option
 * shapeLayout is nonzero, four-value stored data is read as N,H,W,C and returned in N,C,H,W order.
 * Shape accessors forward to the layer after range checks, the other parameter getters throw, and
 * two predicates test a convolution's group and kernel shape against channel counts.
 */
#include "NNGraphAttribute.h"

#include <stdexcept>

#include "CompileOptions.h"
#include "Logging.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {

std::string describe(NNLayer const& layer)
{
    return "layer \"" + layer.getName() + "\" of type \"" + layer.getType() + "\"";
}

// The returned reference points into the layer's attribute and stays valid only while the layer
// keeps that attribute.
template <typename Attr>
Attr& layerAttrOf(NNLayer const& layer, char const* what)
{
    auto* attr = dynamic_cast<Attr*>(layer.getAttr().get());
    if (attr == nullptr)
        throw std::runtime_error(describe(layer) + " has no " + what + " parameters");
    return *attr;
}

// Four stored values in N,C,H,W order: channels-last storage is read 0, 3, 1, 2.
std::vector<int> toNCHW(std::vector<int> const& stored, NNLayer const& layer, char const* what)
{
    // Any count other than 4 throws. Example with shapeLayout nonzero: stored {1, 2, 3, 4} gives
    // {1, 4, 2, 3}.
    if (stored.size() != 4)
        throw std::runtime_error(describe(layer) + ": expected 4 " + what + " values, got " +
                                 std::to_string(stored.size()));
    if (CompileOptions::GetInstance().shapeLayout != 0)
        return {stored[0], stored[3], stored[1], stored[2]};
    return stored;
}

[[noreturn]] void unsupportedParam(char const* what)
{
    {
        Logging::NamedPoint np("NNGraphAttribute");
        np.stream(0) << "doesn't support QTF " << what << " param" << std::endl;
    }
    // [[noreturn]] lets the getters below end without a return statement.
    throw std::runtime_error(std::string("ERROR: QTF ") + what + " param doesn't support");
}

} // namespace

// A null layer gives LT_Unknown.
NNGraphAttribute::NNGraphAttribute(std::shared_ptr<NNLayer> const& layer)
    : _nnlayer(layer), _framework("qtensorflow"), _type(layer ? layerTypeFromName(layer->getType()) : LT_Unknown)
{
}

std::shared_ptr<NNGraphDataNode> const& NNGraphAttribute::getFirstInDataNodes() const
{
    QELM_ASSERT(_inDataNodes.size() > 0 && _inDataNodes[0] != nullptr);
    return _inDataNodes[0];
}

std::shared_ptr<NNGraphDataNode> const& NNGraphAttribute::getFirstOutDataNodes() const
{
    QELM_ASSERT(_outDataNodes.size() > 0 && _outDataNodes[0] != nullptr);
    return _outDataNodes[0];
}

std::shared_ptr<NNGraphDataNode> const& NNGraphAttribute::getInDataNodeByIndex(uint32_t idx) const
{
    QELM_ASSERT((_inDataNodes.size() > idx) && (_inDataNodes[idx] != nullptr));
    return _inDataNodes[idx];
}

std::vector<int> NNGraphAttribute::getInputShape(int index) const
{
    QELM_ASSERT(_nnlayer != nullptr);
    // The cast turns a negative index into a huge value, so it fails the range assertion too.
    QELM_ASSERT(static_cast<uint32_t>(index) < _nnlayer->getInputs().size());
    return _nnlayer->getInputShape(index);
}

std::vector<int> NNGraphAttribute::getOutputShape(int index) const
{
    QELM_ASSERT(_nnlayer != nullptr);
    QELM_ASSERT(static_cast<uint32_t>(index) < _nnlayer->getOutputs().size());
    return _nnlayer->getOutputShape(index);
}

void NNGraphAttribute::setInputShape(std::vector<int> const& shape, unsigned int indexOfInput)
{
    QELM_ASSERT(_nnlayer != nullptr);
    QELM_ASSERT(static_cast<uint32_t>(indexOfInput) < _nnlayer->getInputs().size());
    _nnlayer->setInputShape(shape, indexOfInput);
}

void NNGraphAttribute::setOutputShape(std::vector<int> const& shape, unsigned int indexOfOutput)
{
    QELM_ASSERT(_nnlayer != nullptr);
    QELM_ASSERT(static_cast<uint32_t>(indexOfOutput) < _nnlayer->getOutputs().size());
    _nnlayer->setOutputShape(shape, indexOfOutput);
}

std::shared_ptr<NNGraphReshapeParam> NNGraphAttribute::getReshapeParam() const
{
    QELM_ASSERT(_nnlayer != nullptr);
    auto param = std::make_shared<NNGraphReshapeParam>();
    // The dims are copied, and only a four-value target is reordered. Example with shapeLayout
    // nonzero: {1, 7, 7, 64} becomes {1, 64, 7, 7}.
    std::vector<int> dims = layerAttrOf<ReshapeAttr>(*_nnlayer, "reshape").dims;
    // The graph's reshape target is N,C,H,W like every graph shape.
    if (dims.size() == 4 && CompileOptions::GetInstance().shapeLayout != 0)
        dims = {dims[0], dims[3], dims[1], dims[2]};
    param->dims = std::make_shared<std::vector<int>>(std::move(dims));
    return param;
}

std::shared_ptr<NNGraphEltwiseParam> NNGraphAttribute::getEltwiseParam() const
{
    QELM_ASSERT(_nnlayer != nullptr);
    auto param = std::make_shared<NNGraphEltwiseParam>();
    std::string const& op = layerAttrOf<EltwiseAttr>(*_nnlayer, "eltwise").operation;
    // Add, Multiply and Maximum map to 0, 1 and 2. Any other name leaves operation as the new
    // param has it.
    if (op == "Add")
        param->operation = 0;
    else if (op == "Multiply")
        param->operation = 1;
    else if (op == "Maximum")
        param->operation = 2;
    return param;
}

std::shared_ptr<NNGraphBlobParam> NNGraphAttribute::getBlobParam(uint32_t index) const
{
    QELM_ASSERT(_nnlayer != nullptr);
    if (_type == LT_InnerProduct) {
        // Fully connected weights [output count, input count, 1, 1]; biases [1, count, 1, 1].
        InnerProductAttr const& ip = layerAttrOf<InnerProductAttr>(*_nnlayer, "inner product");
        auto param = std::make_shared<NNGraphBlobParam>();
        // Index 0 selects the weights and any other index selects the biases. data points into the
        // attribute's vector, so it stays valid only while the attribute holds that vector.
        // Without values, count keeps its initial value.
        auto const& values = index == 0 ? ip.floatWeights : ip.floatBiases;
        if (values) {
            param->data = values->data();
            param->count = static_cast<uint32_t>(values->size());
        }
        if (index == 0) {
            // Example: 1000 weights with outputCount 10 give shape {10, 100, 1, 1}. Division is
            // integer, and outputCount 0 gives an input count of 0.
            int const inputCount = ip.outputCount > 0 ? static_cast<int>(param->count) / ip.outputCount : 0;
            param->shape = std::make_shared<std::vector<int>>(std::vector<int>{ip.outputCount, inputCount, 1, 1});
        } else {
            param->shape = std::make_shared<std::vector<int>>(std::vector<int>{1, static_cast<int>(param->count), 1, 1});
        }
        return param;
    }
    QELM_ASSERT(_nnlayer->getType() == "Convolution" || _nnlayer->getType() == "Deconvolution");
    ConvAttr const& conv = layerAttrOf<ConvAttr>(*_nnlayer, "convolution");
    auto param = std::make_shared<NNGraphBlobParam>();
    if (index == 0) {
        if (conv.floatWeights) {
            param->data = conv.floatWeights->data();
            param->count = static_cast<uint32_t>(conv.floatWeights->size());
        }
        // Example: 32 input channels in 4 groups give 8 per group, and group 0 gives 0.
        // Deconvolution swaps the first two shape entries.
        int const perGroup = conv.group == 0 ? 0 : conv.inputChannels / conv.group;
        int const kh = conv.kernelSize.size() > 0 ? conv.kernelSize[0] : 0;
        int const kw = conv.kernelSize.size() > 1 ? conv.kernelSize[1] : 0;
        if (_nnlayer->getType() == "Convolution")
            param->shape = std::make_shared<std::vector<int>>(std::vector<int>{conv.outputChannels, perGroup, kh, kw});
        else
            param->shape = std::make_shared<std::vector<int>>(std::vector<int>{perGroup, conv.outputChannels, kh, kw});
    } else {
        if (conv.floatBiases) {
            param->data = conv.floatBiases->data();
            param->count = static_cast<uint32_t>(conv.floatBiases->size());
        }
        param->shape = std::make_shared<std::vector<int>>(std::vector<int>{1, static_cast<int>(param->count), 1, 1});
    }
    return param;
}

std::shared_ptr<NNGraphConvolutionParam> NNGraphAttribute::getConvolutionParam() const
{
    // An override replaces everything read from the layer.
    if (_convParamOverride)
        return _convParamOverride;
    QELM_ASSERT(_nnlayer != nullptr);
    ConvAttr const& conv = layerAttrOf<ConvAttr>(*_nnlayer, "convolution");
    auto param = std::make_shared<NNGraphConvolutionParam>();
    param->pads = std::make_shared<std::vector<int>>(conv.pads);
    param->strides = std::make_shared<std::vector<int>>(toNCHW(conv.strides, *_nnlayer, "stride"));
    param->outputDepth = conv.outputChannels;
    param->group = conv.group;
    param->biasTerm = conv.hasBias();
    param->padSame = conv.padType == "SAME";
    param->dilations = toNCHW(conv.dilations, *_nnlayer, "dilation");
    return param;
}

std::shared_ptr<NNGraphPoolingParam> NNGraphAttribute::getPoolingParam() const
{
    QELM_ASSERT(_nnlayer != nullptr);
    PoolAttr const& pool = layerAttrOf<PoolAttr>(*_nnlayer, "pooling");
    auto param = std::make_shared<NNGraphPoolingParam>();
    param->pads = std::make_shared<std::vector<int>>(pool.pads);
    param->strides = std::make_shared<std::vector<int>>(toNCHW(pool.strides, *_nnlayer, "stride"));
    // Example with shapeLayout nonzero: kernel {1, 3, 3, 1} gives kernelH 3 and kernelW 3, read
    // from entries 1 and 2. Otherwise entries 2 and 3 are read.
    if (pool.kernel.size() != 4)
        throw std::runtime_error(describe(*_nnlayer) + ": expected 4 kernel values, got " +
                                 std::to_string(pool.kernel.size()));
    bool const channelsLast = CompileOptions::GetInstance().shapeLayout != 0;
    param->kernelH = channelsLast ? pool.kernel[1] : pool.kernel[2];
    param->kernelW = channelsLast ? pool.kernel[2] : pool.kernel[3];
    if (!_nnlayer->getInputs().empty()) {
        std::vector<int> const in = _nnlayer->getInputShape(0);
        // global is set to 1 when the kernel width equals both entry 2 and entry 3 of the first
        // input shape.
        if (in.size() >= 4 && param->kernelW == in[2] && param->kernelW == in[3])
            param->global = 1;
    }
    // AvgPool, AvgPoolInImage and MaxPool map to 1, 2 and 0. Other pool types leave method unset
    // here.
    if (pool.poolType == "AvgPool")
        param->method = 1;
    else if (pool.poolType == "AvgPoolInImage")
        param->method = 2;
    else if (pool.poolType == "MaxPool")
        param->method = 0;
    return param;
}

std::shared_ptr<NNGraphSliceParam> NNGraphAttribute::getSliceParam() const { unsupportedParam("slice"); }
std::shared_ptr<NNGraphFlattenParam> NNGraphAttribute::getFlattenParam() const { unsupportedParam("flatten"); }
std::shared_ptr<NNGraphPermuteParam> NNGraphAttribute::getPermuteParam() const { unsupportedParam("permute"); }
std::shared_ptr<NNGraphPriorBoxParam> NNGraphAttribute::getPriorBoxParam() const { unsupportedParam("priorbox"); }
std::shared_ptr<NNGraphCropParam> NNGraphAttribute::getCropParam() const { unsupportedParam("crop"); }
std::shared_ptr<NNGraphInnerProductParam> NNGraphAttribute::getInnerProductParam() const
{
    unsupportedParam("InnerProduct");
}
std::shared_ptr<NNGraphReluParam> NNGraphAttribute::getReluParam() const { unsupportedParam("relu"); }
std::shared_ptr<NNGraphArgMaxParam> NNGraphAttribute::getArgMaxParam() const { unsupportedParam("argMax"); }
std::shared_ptr<NNGraphConcatParam> NNGraphAttribute::getConcatParam() const { unsupportedParam("concat"); }

std::shared_ptr<NNGraphPythonParam> NNGraphAttribute::getPythonParamByName(std::string const& name) const
{
    // Only an asymmetric padding layer has named parameters: its four amounts.
    if (!_nnlayer || _type != LT_AsymmetricPad)
        return nullptr;
    auto const* pad = dynamic_cast<AsymmetricPadAttr const*>(_nnlayer->getAttr().get());
    if (pad == nullptr)
        return nullptr;
    auto param = std::make_shared<NNGraphPythonParam>();
    // Names other than the four pad sides give null, as does any layer that is not
    // LT_AsymmetricPad.
    if (name == "pad_top")
        param->value = pad->top;
    else if (name == "pad_bottom")
        param->value = pad->bottom;
    else if (name == "pad_left")
        param->value = pad->left;
    else if (name == "pad_right")
        param->value = pad->right;
    else
        return nullptr;
    return param;
}

bool NNGraphAttribute::isDwConvolution() const
{
    // Also false when no kernel data is set. Example: group 32, input and output channels 32
    // (index 1 of the 4-D shapes), and kernel o and i both 32 give true. Group 1 gives false.
    QELM_ASSERT(type() == QELM::NodeLayerType::LT_Convolution);
    if (!_kernelData) {
        Logging::NamedPoint np("NNGraphAttribute");
        np.stream(0) << "[NNGraphAttribute] Convolution layer with empty kernel!" << std::endl;
        return false;
    }
    NN::Kernel::Shape const& k = _kernelData->shape();
    int const group = layerAttrOf<ConvAttr>(*_nnlayer, "convolution").group;
    std::vector<int> const inputShape = getInputShape(0);
    std::vector<int> const outputShape = getOutputShape(0);
    QELM_ASSERT(inputShape.size() == 4);
    QELM_ASSERT(outputShape.size() == 4);
    long const k0 = k.o, k1 = k.i;
    return group > 1 && group == outputShape[1] && inputShape[1] == outputShape[1] && inputShape[1] == k1 &&
           k1 == k0;
}

bool NNGraphAttribute::DwOptSupported() const
{
    // Requires a qcaffe convolution with kernel data and group at least 2.
    if (!_nnlayer || _framework != "qcaffe" || _type != LT_Convolution || !_kernelData)
        return false;
    if (layerAttrOf<ConvAttr>(*_nnlayer, "convolution").group < 2)
        return false;
    NN::Kernel::Shape const& k = _kernelData->shape();
    // Both kernel dimensions must be equal multiples of 16: 64/64 passes, while 40/40 and 64/32
    // fail.
    return k.o % 16 == 0 && k.i % 16 == 0 && k.o == k.i;
}

} // namespace QELM
