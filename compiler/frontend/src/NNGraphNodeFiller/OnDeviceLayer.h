// Typed access to the parameter object of a node's layer for the on-device
// fillers. A layer of the kind without its parameter object is a loader bug.
#pragma once

#include <memory>
#include <string>

#include "NNGraph.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

// True for a node whose layer's type string is exactly `typeName`.
inline bool layerTypeIs(NNGraphNode const& node, char const* typeName)
{
    return node.attr().hasParam() && node.attr().layer()->getType() == typeName;
}

template <typename Attr>
std::shared_ptr<Attr> layerAttrOf(NNGraphNode const& node)
{
    QELM_ASSERT(node.attr().hasParam());
    auto attr = std::dynamic_pointer_cast<Attr>(node.attr().layer()->getAttr());
    QELM_ASSERT(attr != nullptr);
    return attr;
}

} // namespace QELM
