#include <stdexcept>
#include <string>

#include "NNGraphNodeFiller.h"

#include "NNGraph.h"
#include "QelmAssert.h"
#include "nnmodel/NNLayer.h"

namespace QELM {

namespace {
// A filler's refusal names the node it was filling, unless it already does.
std::string namingTheLayer(NNGraphNode const& node, std::string const& message)
{
    auto const& layer = node.attr().layer();
    if (!layer)
        return message;
    std::string const& name = layer->getName();
    for (std::string const& named : {"layer " + name, "layer '" + name + "'", "layer \"" + name + "\""})
        if (message.find(named) != std::string::npos)
            return message;
    return "layer '" + layer->getName() + "' (" + layer->getType() + "): " + message;
}
} // namespace

NNGraphNodeFillerChain& NNGraphNodeFillerChain::add(std::shared_ptr<NNGraphNodeFiller> const& filler)
{
    QELM_ASSERT(filler != nullptr);
    _fillers.push_back(filler);
    return *this;
}

void NNGraphNodeFillerChain::run(std::shared_ptr<VectorNodes_t> const& nodes) const
{
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        NNGraphNode* node = (*nodes)[i];
        try {
            for (auto const& filler : _fillers)
                filler->run(*node);
        } catch (std::runtime_error const& e) {
            throw std::runtime_error(namingTheLayer(*node, e.what()));
        }
    }
}

} // namespace QELM
