// A graph view built by hand for executor tests: data nodes, operations,
// inputs and outputs in plain vectors, in the order the executor walks them.
#pragma once

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "NNGraphCgNodes.h"
#include "NPUData.h"
#include "NPUGraph.h"
#include "ShiftBytes.h"

namespace reference_test {

namespace G = NPU::Graph;
using DataID = G::Data::ID;
using test_support::shiftBytes;

// Implements the graph view over public vectors that a test fills directly; each lookup scans its
// vector in order.
class ViewOf : public G::View {
public:
    std::vector<std::shared_ptr<G::Data::Node>> data;
    std::vector<std::shared_ptr<G::Op::Node>> ops;
    std::vector<DataID> inputs, outputs;

    // at() throws std::out_of_range for an index past the vector's end.
    DataID const& getInputID(unsigned int i) const override { return inputs.at(i); }
    DataID const& getOutputID(unsigned int i) const override { return outputs.at(i); }
    unsigned int numInput() const override { return static_cast<unsigned int>(inputs.size()); }
    unsigned int numOutput() const override { return static_cast<unsigned int>(outputs.size()); }
    // A feature ID maps to the data ID with the same value, so tests must number features and data
    // nodes alike.
    DataID getDataID(G::Data::FeatureID const& fid) const override { return DataID(fid.value); }
    unsigned int getDataCount() const override { return static_cast<unsigned int>(data.size()); }
    // Linear search in which the first node with a matching id wins; if none matches, it throws
    // out_of_range naming the id.
    G::Data::Node const& getDataNode(DataID const& id) const override
    {
        for (auto const& d : data)
            if (d->id() == id)
                return *d;
        throw std::out_of_range("no data node " + std::to_string(id.value));
    }
    void iter(data_fn_t const& fn) const override
    {
        for (auto const& d : data)
            fn(*d);
    }
    unsigned int getOpCount() const override { return static_cast<unsigned int>(ops.size()); }
    // Returns every op whose id matches, so duplicate ids all come back, and an empty vector when
    // none match.
    std::vector<std::shared_ptr<G::Op::Node>> getOpNode(G::Op::ID const& id) const override
    {
        std::vector<std::shared_ptr<G::Op::Node>> found;
        std::copy_if(ops.begin(), ops.end(), std::back_inserter(found), [&](auto const& op) { return op->id() == id; });
        return found;
    }
    void iter(op_fn_t const& fn) const override
    {
        for (auto const& op : ops)
            fn(*op);
    }
};

// Builds a feature node of shape 1 x c x h x w with h and w defaulting to 1; feature(3, 16) is a
// 16-channel 1x1 node with id 3.
inline std::shared_ptr<QELM::NNGraphCgFeatureNode> feature(uint32_t id, uint32_t c, uint32_t h = 1, uint32_t w = 1)
{
    return std::make_shared<QELM::NNGraphCgFeatureNode>(DataID(id), NN::Feature::Shape(1, c, h, w));
}

} // namespace reference_test
