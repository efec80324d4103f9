// The layer-type sets of the filters: what the NPU path accepts at all,
// which layers are activations that can fold into their producer, and which
// are left out of the execution order. Each is a column of the kind table.
#include "NNGraphFilter.h"

#include "LayerKindTraits.h"

namespace QELM {

bool LayerList::isInAcceptedLayerList(NodeLayerType type) { return kindTraits(type).accepted; }

bool LayerList::isInActivationLayerList(NodeLayerType type) { return kindTraits(type).activation; }

bool LayerList::isInSkippedLayerList(NodeLayerType type) { return kindTraits(type).skipped; }

} // namespace QELM
