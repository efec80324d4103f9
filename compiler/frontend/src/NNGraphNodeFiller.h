// Per-node passes over the execution order, and the chain that runs them.
#pragma once

#include <memory>
#include <utility>

#include "stdex"

namespace QELM {

class NNGraphNode;
using VectorNodes_t = stdex::vector<NNGraphNode*>;

class NNGraphNodeFiller {
public:
    virtual ~NNGraphNodeFiller() = default;
    virtual void run(NNGraphNode& node) = 0;
};

class NNGraphNodeFillerChain {
public:
    NNGraphNodeFillerChain& add(std::shared_ptr<NNGraphNodeFiller> const& filler);

    template <typename T, typename... Args>
    NNGraphNodeFillerChain& add(Args&&... args)
    {
        return add(std::shared_ptr<NNGraphNodeFiller>(std::make_shared<T>(std::forward<Args>(args)...)));
    }

    // Every filler finishes a node before the next node starts. The list's
    // length is read again after each node, so nodes that a filler appends
    // are visited too.
    void run(std::shared_ptr<VectorNodes_t> const& nodes) const;

private:
    stdex::vector<std::shared_ptr<NNGraphNodeFiller>> _fillers;
};

} // namespace QELM
