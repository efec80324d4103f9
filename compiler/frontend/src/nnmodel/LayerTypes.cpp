/*
 * Converts between numeric layer type codes and their names through one name table whose position
 * is the code, and compares names without regard to letter case for the reverse lookup.
 */
#include <cctype>

#include "nnmodel/NNLayer.h"

namespace QELM {

namespace {
// Inserting or reordering a name here shifts the code of every later entry in both lookups.
char const* const kTypeNames[kNumLayerTypeNames] = {
    "ImageData", "Data", "HDF5Data", "HDF5Output", "Input", "WindowData", "MemoryData",
    "DummyData", "Convolution", "Pooling", "AsymmetricPad", "SPP", "Crop", "Deconvolution",
    "Im2col", "Recurrent", "RNN", "LSTM", "InnerProduct", "Dropout", "Embed", "LRN", "MVN",
    "BatchNorm", "ReLU", "ReLU6", "PReLU", "ELU", "Sigmoid", "TanH", "AbsVal", "Power", "Exp",
    "Log", "BNLL", "Threshold", "Bias", "Scale", "Flatten", "Reshape", "BatchReindex", "Split",
    "Concat", "Slice", "Eltwise", "Filter", "Parameter", "Reduction", "Silence", "ArgMax",
    "Softmax", "Python", "MultinomialLogisticLoss", "InfogainLoss", "SoftmaxWithLoss",
    "EuclideanLoss", "HingeLoss", "SigmoidCrossEntropyLoss", "Accuracy", "ContrastiveLoss",
    "PriorBox", "Permute", "ConvolutionRistretto", "DeconvolutionRistretto", "FcRistretto",
};
} // namespace

char const* layerTypeName(uint32_t type)
{
    // Codes past the table give "unknown" instead of reading outside it.
    return type < kNumLayerTypeNames ? kTypeNames[type] : "unknown";
}

NodeLayerType layerTypeFromName(std::string const& name)
{
    // Linear scan, and the first match wins: "relu" returns 24 (ReLU), since ReLU6 differs in
    // length.
    for (uint32_t i = 0; i < kNumLayerTypeNames; ++i) {
        if (iequals(name, kTypeNames[i]))
            return static_cast<NodeLayerType>(i);
    }
    return LT_Unknown;
}

bool iequals(std::string const& a, std::string const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Converted to unsigned char because std::toupper is undefined for negative char values.
        unsigned char const x = static_cast<unsigned char>(a[i]);
        unsigned char const y = static_cast<unsigned char>(b[i]);
        if (x != y && std::toupper(x) != std::toupper(y))
            return false;
    }
    return true;
}

} // namespace QELM
