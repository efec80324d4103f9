#include "NNGraph/LayerErrors.h"

#include "NNGraph.h"
#include "nnmodel/NNLayer.h"

namespace QELM {

std::string namingTheLayer(NNGraphNode const& node, std::string const& message)
{
    auto const& layer = node.attr().layer();
    if (!layer)
        return message;
    std::string const& name = layer->getName();
    for (std::string const& named : {"layer " + name, "layer '" + name + "'", "layer \"" + name + "\""})
        if (message.find(named) != std::string::npos)
            return message;
    return "layer '" + name + "' (" + layer->getType() + "): " + message;
}

} // namespace QELM
