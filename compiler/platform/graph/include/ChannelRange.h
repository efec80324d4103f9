// Where a data node's values lie in the buffers the backend allocates: a
// feature node is a buffer of its own, a channel slice a run of its base's
// channels. The completeness check and the reference executor both read
// slices through this.
#pragma once

#include <cstdint>

#include "NPUGraph.h"

namespace NPU {
namespace Graph {
namespace Data {

// Channels [offset, offset + length) of `base`, with the base's N, H and W.
struct ChannelRange {
    FeatureNode const* base = nullptr;  // null for a slice without a base
    uint32_t offset = 0;
    uint32_t length = 0;
    bool slice = false;

    // The slice is not empty and ends within its base.
    bool withinBase() const { return base && length > 0 && uint64_t(offset) + length <= base->shape().s1; }
};

inline ChannelRange channelRange(Node const& node)
{
    struct Reader : Visitor {
        ChannelRange range;
        void visit(FeatureNode const& feature) override { range = {&feature, 0, feature.shape().s1, false}; }
        void visit(ChannelSlicedFeatureNode const& sliced) override
        {
            range = {sliced.base().get(), sliced.offset(), sliced.length(), true};
        }
    } reader;
    node.accept(reader);
    return reader.range;
}

} // namespace Data
} // namespace Graph
} // namespace NPU
