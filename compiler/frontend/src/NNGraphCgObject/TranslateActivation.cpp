// Activation layers. Sigmoid, TanH and Power (and a fixed-point ReLU6 on
// SOC0) run as generic activation operations; ReLU and ReLU6 run on the NPU
// as a 1x1 convolution with an identity kernel carrying the activation (and,
// quantised, the zero points and rescale), and the graph node is rewritten
// into that convolution so later stages agree. PReLU is refused.
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CompileBudget.h"
#include "NNGraphCgObject.h"
#include "NNGraphCgObject/NNGraphCgTranslate.h"
#include "NNGraphQuantFiller.h"
#include "NPUMemoryData.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

using namespace cgtranslate;

namespace {
[[noreturn]] void refuseActivation(NNGraphNode const* node, std::string const& what)
{
    auto const& layer = node->attr().layer();
    throw std::runtime_error("layer \"" + layerName(node) + "\" of type \"" + (layer ? layer->getType() : "") +
                             "\": " + what);
}

// What the identity convolution of a quantised ReLU or ReLU6 layer carries:
// the tensors' zero points and the rescale between their scales. The lower
// clamp is the activation's max(v, zy); the NPU has no upper clamp, so a
// ReLU6 compiles only where zy + round(6 / scale) reaches the byte's top.
struct QuantisedRelu {
    unsigned int inputZeroPoint = 0;
    unsigned int outputZeroPoint = 0;
    Requantization rescale;
};

QuantisedRelu quantisedRelu(NNGraphNode const* node, NodeLayerType type)
{
    auto const& layer = node->attr().layer();
    auto const* basic = layer ? dynamic_cast<BasicAttr const*>(layer->getAttr().get()) : nullptr;
    if (basic == nullptr || basic->input.scales.empty() || basic->input.zeroPoints.empty() ||
        basic->output.scales.empty() || basic->output.zeroPoints.empty())
        refuseActivation(node, "the scales and zero points of its input and output are needed on the quantised path");
    QuantisedRelu r;
    r.inputZeroPoint = basic->input.zeroPoints[0];
    r.outputZeroPoint = basic->output.zeroPoints[0];
    float const outScale = basic->output.scales[0];
    r.rescale = computeRequantization(layerName(node), basic->input.scales[0], 1.0f, outScale);
    if (type == LT_ReLU6 && !(outScale > 0 && long(r.outputZeroPoint) + std::lround(6.0f / outScale) >= 255))
        refuseActivation(node, "ReLU6 on an output of scale " + std::to_string(outScale) + " and zero point " +
                                   std::to_string(r.outputZeroPoint) +
                                   " is not supported: the NPU cannot clamp below the output's top code 255");
    if (!zeroPointsApply() && (r.inputZeroPoint != 0 || r.outputZeroPoint != 0))
        refuseActivation(node, "non-zero zero points need quantisation type 2");
    return r;
}
} // namespace

void NNGraphCgObject::addActivationGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    DataID inId = appendInputDataNode(node);
    auto out = attr.getFirstOutDataNodes();
    DataID outId = out->id();

    using ActivationType_e = NNGraphCgActivationParam::ActivationType_e;
    NNGraphCgActivationParam param;
    param.setActType(ActivationType_e::ACTIVATION_NONE);
    ActivationType_e actType = ActivationType_e::ACTIVATION_NONE;
    switch (attr.type()) {
    case LT_ReLU6: actType = ActivationType_e::ACTIVATION_TYPE_LUT; break;
    case LT_Sigmoid: actType = static_cast<ActivationType_e>(2); break;
    case LT_TanH: actType = static_cast<ActivationType_e>(0); break;
    case LT_Power: actType = static_cast<ActivationType_e>(1); break;
    default: break;
    }
    QELM_ASSERT(actType != QELM::NNGraphCgActivationParam::ActivationType_e::ACTIVATION_NONE);
    param.setActType(actType);
    auto fractionalLength = attr.fractionalLengthData();
    param.setFractionalLengthData(fractionalLength);

    OpID id = opId(node);
    appendNewOp(id, param, inId, outId, layerName(node));
    appendNewOutData(out, node);
}

void NNGraphCgObject::addReLUGraphNode(NNGraphNode* node, NodeLayerType type)
{
    // An identity slope of 1 is no PReLU: its per-channel slopes have no place here yet.
    if (type == LT_PReLU)
        refuseActivation(node, "PReLU is not supported: the NPU graph cannot carry its slopes");
    bool const quantised = CompileOptions::GetInstance().inputKind == 1;
    QuantisedRelu const q = quantised ? quantisedRelu(node, type) : QuantisedRelu{};

    auto& attr = node->attr();
    DataID inId = appendInputDataNode(node);
    auto out = attr.getFirstOutDataNodes();
    DataID outId = out->id();
    int const channelCount = attr.getInputShape(0).at(1);
    if (channelCount < 0)
        throw std::runtime_error("addReLUGraphNode: layer " + layerName(node) + " has a negative channel count");
    uint32_t const C = static_cast<uint32_t>(channelCount);

    NNGraphCgConvolutionParam param;
    param.verticalStride = 1;
    param.horizontalStride = 1;
    param.verticalDilation = 1;
    param.horizontalDilation = 1;
    param.padding.setVertical(0);
    param.padding.setHorizontal(0);

    // Per channel: a kernel byte, a bias, the shift bytes, a slope and its shift.
    std::size_t const shiftBytesPerChannel = CompileOptions::GetInstance().dataBitWidth / 8;
    CompileBudget::charge(C, 1 + sizeof(unsigned long) + shiftBytesPerChannel + sizeof(unsigned int) + 1,
                          layerName(node), "the identity convolution's kernel, biases, shifts and slopes");
    auto bias = std::make_shared<NPUBiasMemoryData>(std::vector<unsigned long>(C, 0ul));
    auto shift = std::make_shared<NPUShiftMemoryData>();
    std::size_t const shiftBytes = std::size_t(C) * shiftBytesPerChannel;
    for (std::size_t i = 0; i < shiftBytes; ++i)
        shift->push_back(0);

    std::shared_ptr<NPUSlopeMemoryData> slope;
    std::shared_ptr<NPUShiftMemoryData> slopeShift;
    switch (type) {
    case LT_ReLU:
    case LT_ReLU6:
        slope = std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned int>(C, quantised ? q.rescale.slope : 1u));
        slopeShift = std::make_shared<NPUShiftMemoryData>();
        for (uint32_t c = 0; c < C; ++c)
            slopeShift->push_back(quantised ? q.rescale.shift : 0);
        break;
    default: QELM_ASSERT(false && "Can't reach here");
    }

    auto kernel = NN::Kernel::identityKernel<signed char>(C, 1);
    // On the quantised path the identity weights are plain integers with zero
    // point 0; fixed-point kernels state no encoding.
    if (CompileOptions::GetInstance().inputKind == 1)
        kernel->setEncoding(NN::Kernel::Encoding::Quantised(0));

    switch (type) {
    case LT_ReLU: param.activationType = 1; break;
    // Quantised, the upper clamp is the saturation (checked above).
    case LT_ReLU6: param.activationType = quantised ? 1 : 2; break;
    default: QELM_ASSERT(false && "Can't reach here");
    }
    if (quantised) {
        param.inputZeroPoint = q.inputZeroPoint;
        param.outputZeroPoint = q.outputZeroPoint;
        attr.setInputZeroPoint(q.inputZeroPoint);
        attr.setOutputZeroPoint(q.outputZeroPoint);
    }

    param.kernel = kernel;
    param.bias = bias;
    param.shift = shift;
    param.slope = slope;
    param.slopeShift = slopeShift;

    // The node becomes the convolution it is translated into.
    attr.setKernelData(kernel);
    attr.setBiasData(bias);
    attr.setShiftData(shift);
    attr.setSlopeData(slope);
    attr.setSlopeShiftData(slopeShift);
    auto record = std::make_shared<NNGraphConvolutionParam>();
    record->pads = std::make_shared<std::vector<int>>(std::vector<int>{0, 0, 0, 0});
    record->strides = std::make_shared<std::vector<int>>(std::vector<int>{1, 1, 1, 1});
    record->outputDepth = channelCount;
    attr.setConvolutionParamOverride(record);
    attr.setType(LT_Convolution);

    OpID id = opId(node);
    appendNewOp(id, param, inId, outId, layerName(node));
    appendNewOutData(out, node);
}

void NNGraphCgObject::addUnflattenGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    DataID inId = appendInputDataNode(node);
    auto out = attr.getFirstOutDataNodes();
    DataID outId = out->id();
    NNGraphCgUnflattenParam param;
    OpID id = opId(node);
    appendNewOp(id, param, inId, outId, layerName(node));
    appendNewOutData(out, node);
}

} // namespace QELM
