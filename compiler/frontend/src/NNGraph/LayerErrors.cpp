/*
 * Turns errors into messages that name the layer they concern, without naming a layer twice, and
 * turns any exception thrown while a node is handled into a LayerError that carries that node's
 * layer name and type.
 */
#include "NNGraph/LayerErrors.h"

#include <stdexcept>

#include "NNGraph.h"
#include "nnmodel/NNLayer.h"

namespace QELM {

LayerError::LayerError(std::string layer, std::string kind, std::string message)
    : LayerError(text(layer, kind, message), layer, kind, message)
{
}

LayerError::LayerError(std::string text, std::string layer, std::string kind, std::string message)
    : std::runtime_error(text), _layer(std::move(layer)), _kind(std::move(kind)), _message(std::move(message))
{
}

// Leaves the message as it is when no layer is given or when it already names the layer bare,
// single-quoted or double-quoted. Otherwise it adds a prefix: layer "conv1", kind "Convolution"
// and message "bad stride" give "layer 'conv1' (Convolution): bad stride". An empty kind drops the
// parenthesised part.
std::string LayerError::text(std::string const& layer, std::string const& kind, std::string const& message)
{
    if (layer.empty())
        return message;
    for (std::string const& named : {"layer " + layer, "layer '" + layer + "'", "layer \"" + layer + "\""})
        if (message.find(named) != std::string::npos)
            return message;
    return "layer '" + layer + "'" + (kind.empty() ? "" : " (" + kind + ")") + ": " + message;
}

LayerError layerErrorOf(NNGraphNode const& node, std::exception const& e)
{
    // A LayerError that already names a layer is passed on unchanged, so an outer handler keeps
    // the layer named by the inner one.
    if (auto const* named = dynamic_cast<LayerError const*>(&e); named && !named->layer().empty())
        return *named;
    // A logic error here is a lookup (an .at()) of a value the layer lacks.
    std::string const message = dynamic_cast<std::logic_error const*>(&e)
                                    ? std::string("a value it needs is missing or out of range (") + e.what() + ")"
                                    : std::string(e.what());
    auto const& layer = node.attr().layer();
    // A node without a layer gives a LayerError with an empty layer, so text() returns the bare
    // message.
    if (!layer)
        return LayerError("", "", message);
    return LayerError(layer->getName(), layer->getType(), message);
}

} // namespace QELM
