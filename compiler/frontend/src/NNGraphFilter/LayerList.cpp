// The fixed layer-type sets: what the NPU path accepts at all, which layers
// are activations that can fold into their producer, and which are left out
// of the execution order.
#include "NNGraphFilter.h"

#include <unordered_set>

namespace QELM {

namespace {
using TypeSet = std::unordered_set<uint32_t>;

TypeSet const& acceptedTypes()
{
    static TypeSet const types = {
        LT_Input,   LT_DummyData, LT_Convolution, LT_Pooling, LT_AsymmetricPad, LT_Crop,
        LT_Deconvolution, LT_InnerProduct, LT_ReLU, LT_ReLU6, LT_PReLU, LT_Sigmoid,
        LT_TanH,    LT_Power,     LT_Flatten,     LT_Reshape, LT_Concat,        LT_Slice,
        LT_Eltwise, LT_Silence,   LT_ArgMax,      LT_PriorBox, LT_Permute,
    };
    return types;
}

TypeSet const& activationTypes()
{
    static TypeSet const types = {LT_ReLU, LT_ReLU6, LT_PReLU, LT_Sigmoid, LT_AbsVal, LT_Power};
    return types;
}

TypeSet const& skippedTypes()
{
    static TypeSet const types = {LT_Dropout, LT_Softmax};
    return types;
}
} // namespace

bool LayerList::isInAcceptedLayerList(NodeLayerType type) { return acceptedTypes().count(type) != 0; }

bool LayerList::isInActivationLayerList(NodeLayerType type) { return activationTypes().count(type) != 0; }

bool LayerList::isInSkippedLayerList(NodeLayerType type) { return skippedTypes().count(type) != 0; }

} // namespace QELM
