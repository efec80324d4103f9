// Convolutions and deconvolutions: the fillers have attached the constant
// data, so translation maps the layer's record onto the backend parameters
// and passes the data on shared.
#include "CompileBudget.h"
#include "Logging.h"
#include "NNGraphCgObject.h"
#include "NNGraphCgObject/NNGraphCgTranslate.h"
#include "NPUMemoryData.h"
#include "SocSupport.h"

namespace QELM {

using namespace cgtranslate;

namespace {

constexpr uint32_t kActivationPReLU = 5;

// The fixed-point path: a merged ReLU or PReLU runs on the on-device
// activation unit (ReLU, or PReLU by the slopes merged with it); SOC0 has
// only the look-up table, and the path has no table for it or for the
// other activations.
uint32_t fixedPointConvolutionActivation(NNGraphNode const* node, NodeLayerType t)
{
    if (t == LT_ReLU || t == LT_PReLU) {
        if (socType() == 0)
            refuseMergedActivation(node, t, "cannot run on SOC0, where a convolution applies only a look-up table");
        Logging::NamedPoint np("NNGraphCgObject");
        if (t == LT_ReLU) {
            np.stream(1) << "FusedActivation Relu: ACTIVATION_TYPE_GRELU_RELU_ONDEVICE" << std::endl;
            return NPU::Op::Activation::ACTIVATION_TYPE_GRELU_RELU_ONDEVICE;
        }
        np.stream(1) << "FusedActivation PRelu: slopes" << std::endl;
        return kActivationPReLU;
    }
    refuseMergedActivation(node, t, "cannot run on the fixed-point path: it would need a look-up table");
}

// The backend activation of a convolution with fused activation t. The
// on-device path has ReLU and bypass forms; everything else goes through the
// look-up table.
uint32_t convolutionActivation(NNGraphNode const* node, NodeLayerType t)
{
    if (fixedPointPath() && t != LT_Unknown && t != LT_NoActivation)
        return fixedPointConvolutionActivation(node, t);
    Logging::NamedPoint np("NNGraphCgObject");
    if (socType() != 0) {
        if (t == LT_Unknown) {
            np.stream(4) << "No FusedActivation type" << std::endl;
            return NPU::Op::Activation::ACTIVATION_TYPE_LUT;
        }
        if (t == LT_NoActivation) {
            np.stream(1) << "FusedActivationNone: ACTIVATION_TYPE_GRELU_BYPASS_ONDEVICE" << std::endl;
            return NPU::Op::Activation::ACTIVATION_TYPE_GRELU_BYPASS_ONDEVICE;
        }
        if (t == LT_ReLU) {
            np.stream(1) << "FusedActivation Relu: ACTIVATION_TYPE_GRELU_RELU_ONDEVICE" << std::endl;
            return NPU::Op::Activation::ACTIVATION_TYPE_GRELU_RELU_ONDEVICE;
        }
        np.stream(4) << "Unsupported FusedActivation type" << std::endl;
        return NPU::Op::Activation::ACTIVATION_TYPE_LUT;
    }
    if (t == LT_Unknown)
        np.stream(4) << "No FusedActivation type" << std::endl;
    else if (t == LT_NoActivation)
        np.stream(1) << "FusedActivationNone: ACTIVATION_TYPE_LUT" << std::endl;
    else
        np.stream(4) << "FusedActivationNone: ACTIVATION_TYPE_LUT" << std::endl;
    return NPU::Op::Activation::ACTIVATION_TYPE_LUT;
}

// Padding, pad-same flag, kernel, strides, bias and shift: the part of the
// record convolution and deconvolution share.
void fillCommonRecord(NPU::Op::ConvolutionRecord& param, NNGraphAttribute const& attr,
                      NNGraphConvolutionParam const& record)
{
    param.padding.setTop(static_cast<uint32_t>(entryAt(record.pads, 0)));
    param.padding.setBottom(static_cast<uint32_t>(entryAt(record.pads, 1)));
    param.padding.setLeft(static_cast<uint32_t>(entryAt(record.pads, 2)));
    param.padding.setRight(static_cast<uint32_t>(entryAt(record.pads, 3)));
    param.padSame = record.padSame;
    param.kernel = attr.kernelData();
    param.verticalStride = static_cast<uint32_t>(entryAt(record.strides, 2));
    param.horizontalStride = static_cast<uint32_t>(entryAt(record.strides, 3));
    param.bias = attr.biasData();
    param.shift = attr.shiftData();
}

} // namespace

void NNGraphCgObject::addConvolutionGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    DataID inId = appendInputDataNode(node);
    auto out = attr.getFirstOutDataNodes();
    DataID outId = out->id();

    NNGraphCgConvolutionParam param;
    param.activationType = convolutionActivation(node, attr.activationType());
    param.slope = attr.slopeData();
    param.slopeShift = attr.slopeShiftData();

    auto const record = attr.getConvolutionParam();
    QELM_ASSERT(record != nullptr);
    fillCommonRecord(param, attr, *record);

    // Strides of 3 and above in both directions are outside what the
    // depthwise optimisation handles.
    bool const largeStrides = !(param.verticalStride < 3 || param.horizontalStride <= 2);
    if (SocSupportsDwOpt() && attr.DwOptSupported() && !largeStrides)
        param.groupVal = static_cast<uint32_t>(record->group);
    else
        param.groupVal = 1;
    param.depthwise = attr.isDwConvolution();

    if (zeroPointsApply()) {
        param.inputZeroPoint = attr.inputZeroPoint();
        param.weightZeroPoint = attr.weightZeroPoint();
        param.outputZeroPoint = attr.outputZeroPoint();
    }

    auto const& dilation = record->dilations;
    if (!dilation.empty()) {
        QELM_ASSERT(dilation.size() == 4);
        param.verticalDilation = static_cast<uint32_t>(dilation[2]);
        param.horizontalDilation = static_cast<uint32_t>(dilation[3]);
    }

    OpID id = opId(node);
    appendNewOp(id, param, inId, outId, layerName(node));
    appendNewOutData(out, node);
}

void NNGraphCgObject::addDeconvolutionGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    DataID inId = appendInputDataNode(node);
    auto out = attr.getFirstOutDataNodes();
    DataID outId = out->id();

    NNGraphCgDeconvolutionParam param;
    checkFixedPointActivation(node, true);
    NodeLayerType const t = attr.activationType();
    if (t != LT_Unknown) {
        param.activationType = fusedActivationNumber(t);
        param.slope = attr.slopeData();
        param.slopeShift = attr.slopeShiftData();
    } else {
        // No fused activation: an identity slope per output channel.
        auto const blob = attr.getBlobParam(0);
        QELM_ASSERT(blob != nullptr);
        if (!blob->shape)
            throw std::out_of_range("deconvolution weight shape is missing");
        int const channels = blob->shape->at(1);
        CompileBudget::charge(static_cast<uint64_t>(std::max(channels, 0)), sizeof(unsigned int) + 1,
                              layerName(node), "the identity slopes");
        auto slope = std::make_shared<NPUSlopeMemoryData>(
            std::vector<unsigned int>(static_cast<std::size_t>(std::max(channels, 0)), 1u));
        auto shift = std::make_shared<NPUShiftMemoryData>();
        for (int c = 0; c < channels; ++c)
            shift->push_back(0);
        param.slope = slope;
        param.slopeShift = shift;
    }

    auto const record = attr.getConvolutionParam();
    QELM_ASSERT(record != nullptr);
    fillCommonRecord(param, attr, *record);

    OpID id = opId(node);
    appendNewOp(id, param, inId, outId, layerName(node));
    appendNewOutData(out, node);
}

} // namespace QELM
