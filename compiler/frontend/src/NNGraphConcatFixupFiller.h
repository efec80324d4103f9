// Fillers that repair concatenation patterns the NPU cannot execute as they
// stand; fixed-point path only. The first runs in one chain with the data
// filler, before it on every node; the second runs alone once every node
// has its buffers and constants.
#pragma once

#include <memory>

#include "NNGraphNodeFiller.h"
#include "SOCType.h"

namespace QELM {

class NNGraph;

// Puts an identity 1x1 convolution between a node and a concatenation it
// feeds while it feeds two or more (each concatenation needs a writer of its
// own), and on SOC1 to SOC3 after an odd grouped convolution feeding one.
// New nodes go into the linear list just before the node they feed, so the
// rest of the chain reaches them.
class NNGraphNodeAddDummyConvToNodeWithAllConcatOut : public NNGraphNodeFiller {
public:
    NNGraphNodeAddDummyConvToNodeWithAllConcatOut(std::shared_ptr<NNGraph> const& graph,
                                                  std::shared_ptr<VectorNodes_t> const& linearNodes, SOCType soc)
        : _graph(graph), _linearNodes(linearNodes), _soc(soc)
    {
    }

    void run(NNGraphNode& node) override;
    bool needDummyNode(NNGraphNode& node) const;

private:
    std::shared_ptr<NNGraph> _graph;
    std::shared_ptr<VectorNodes_t> _linearNodes;
    SOCType _soc;
};

// On SOC1 to SOC3 a concatenation between ungrouped convolutions takes only
// even channel counts: each odd producer gets one all-zero output channel,
// and every consumer a zero weight for each such channel.
class NNGraphNodeFillInputChannelOfConcatAsEven : public NNGraphNodeFiller {
public:
    explicit NNGraphNodeFillInputChannelOfConcatAsEven(SOCType soc) : _soc(soc) {}

    void run(NNGraphNode& node) override;
    bool needsFill(NNGraphNode const& node) const;
    void fillChannelAndKernel(NNGraphNode& node);

private:
    SOCType _soc;
};

} // namespace QELM
