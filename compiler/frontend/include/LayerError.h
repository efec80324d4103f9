// The one refusal type of the compiler and its importers: which layer, its
// kind (layer type or operator), and what is wrong with it.
#pragma once

#include <stdexcept>
#include <string>

namespace QELM {

class LayerError : public std::runtime_error {
public:
    // The text is "layer 'L' (kind): message", or the message alone when it
    // names the layer already or no layer is known.
    LayerError(std::string layer, std::string kind, std::string message);

    std::string const& layer() const { return _layer; }
    std::string const& kind() const { return _kind; }
    std::string const& message() const { return _message; }

    static std::string text(std::string const& layer, std::string const& kind, std::string const& message);

protected:
    // For errors whose text is composed otherwise (a file's list of problems).
    LayerError(std::string text, std::string layer, std::string kind, std::string message);

private:
    std::string _layer;
    std::string _kind;
    std::string _message;
};

} // namespace QELM
