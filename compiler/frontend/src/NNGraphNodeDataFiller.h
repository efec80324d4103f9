// The data filler: gives every node in the execution order the feature maps it
// reads and writes. Producers of a concatenation write straight into channel
// slices of the concatenation's buffer, so the concatenation costs no copy.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "NNGraphDataNode.h"
#include "NNGraphNodeFiller.h"

namespace QELM {

class NNGraphNodeDataFiller : public NNGraphNodeFiller {
public:
    // The input format is kept with the filler but not read.
    explicit NNGraphNodeDataFiller(std::string const& inputFormat) : _inputFormat(inputFormat) {}

    void run(NNGraphNode& node) override;

    void setInputDataNode(NNGraphNode& node);
    void setOpDataNode(NNGraphNode& node);
    // The buffer of the outermost concatenation the node feeds; created, with
    // the channel offsets of all its inputs, on first use.
    std::shared_ptr<NNGraphFeatureNode> getBaseDataNode(NNGraphNode& node);
    // The same for the element-wise vector buffers that PriorBox and Permute
    // outputs are concatenated into.
    std::shared_ptr<NNGraphFeatureNode> getVectorBaseDataNode(NNGraphNode& node);

    // A Reshape that keeps height and width: it can alias its input buffer.
    static bool isSpatialPreservingReshape(NNGraphNode const& node);

private:
    void setInputSide(NNGraphNode& node);
    void setOutputSide(NNGraphNode& node);
    void setConsecutiveConcatOutput(NNGraphNode& node);
    uint32_t sliceOffsetFor(NNGraphFeatureNode& base, NNGraphNode const& node);
    void setSliceOffset(NNGraphFeatureNode& base, std::string const& name, uint32_t offset);
    bool hasSliceOffset(NNGraphFeatureNode const& base, std::string const& name) const;

    std::string _inputFormat;
    // Names this filler gave an offset, per base: the base itself only answers
    // for names it has.
    std::map<NNGraphFeatureNode const*, std::set<std::string>> _offsetNames;
};

} // namespace QELM
