// The codegen graph object: the graph view the backend compiles.
#pragma once

#include <cstdint>
#include <vector>

#include "NPUGraph.h"

namespace QELM {

class NNGraphCgObject {
public:
    // Process-wide counters shared by every object: each call returns the
    // current value and then advances it. They are never reset, so numbering
    // continues across compilations in one process.
    static NPU::Graph::Data::ID getNewDataId();
    static NPU::Graph::Op::ID getNewOpId();

    // A layer shape (NCHW, 2 to 4 or more entries) as a feature shape with the
    // layout flag clear; missing trailing extents become 1.
    static NN::Feature::Shape getShape(std::vector<int> const& shape);

private:
    static uint32_t s_nextDataId;
    static uint32_t s_nextOpId;
};

} // namespace QELM
