// What the fixed-point fillers share: the source of their data, refusals
// naming the layer, and reading a prepared file so that its errors name the
// layer as well as the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Configuration.h"
#include "NNGraph.h"

namespace QELM {
namespace fixedpoint {

// Bounds of the NPU's fixed-point arithmetic (docs/npu-arithmetic.md) that
// prepared values must keep: beyond them nothing is defined.
constexpr uint64_t kMaxShift = 62;             // accumulator shift of a channel
constexpr int64_t kMaxBias = int64_t(1) << 40;  // |bias| at the accumulator's fractional length
constexpr int kMaxFractionalLengthStep = 48;    // between an add's inputs and output

enum class Source {
    Widths,           // no data path: the node's quantisation widths
    FractionalFiles,  // data path, knob off: computed from fractional lengths
    PreparedFiles,    // data path, knob on: prepared files read whole
};

inline Source sourceFor(std::string const& dataPath)
{
    if (dataPath.empty())
        return Source::Widths;
    return Configuration::FRONTEND_USE_QUANTIZED_INPUT ? Source::PreparedFiles : Source::FractionalFiles;
}

inline std::string layerNameOf(NNGraphNode const& node)
{
    auto const& layer = node.attr().layer();
    return layer ? layer->getName() : node.graphName();
}

[[noreturn]] inline void refuse(NNGraphNode const& node, std::string const& what)
{
    throw std::runtime_error("layer \"" + layerNameOf(node) + "\": " + what);
}

// Constructs a reader; its error (which names the path) gains the layer.
template <typename Reader, typename... Args>
std::shared_ptr<Reader> readPrepared(NNGraphNode const& node, Args const&... paths)
{
    try {
        return std::make_shared<Reader>(paths...);
    } catch (std::runtime_error const& e) {
        refuse(node, e.what());
    }
}

// A vector read from `path` must hold `expected` entries.
inline void requireCount(NNGraphNode const& node, std::string const& path, std::size_t size, std::size_t expected,
                         char const* what)
{
    if (size != expected)
        refuse(node, "data file \"" + path + "\" holds " + std::to_string(size) + " " + what + ", expected " +
                         std::to_string(expected));
}

// Channel count of a node's output 0 (entry 1 of its N,C[,H,W] shape).
inline std::size_t outputChannels(NNGraphNode const& node)
{
    std::vector<int> const shape = node.attr().getOutputShape(0);
    if (shape.size() < 2 || shape[1] <= 0)
        refuse(node, "its output shape has no channel count");
    return static_cast<std::size_t>(shape[1]);
}

inline std::size_t inputChannels(NNGraphNode const& node)
{
    std::vector<int> const shape = node.attr().getInputShape(0);
    if (shape.size() < 2 || shape[1] <= 0)
        refuse(node, "its input shape has no channel count");
    return static_cast<std::size_t>(shape[1]);
}

} // namespace fixedpoint
} // namespace QELM
