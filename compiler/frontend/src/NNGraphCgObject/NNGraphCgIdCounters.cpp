/*
 * Hands out data and operation ids from two static counters shared by every NNGraphCgObject, and
 * turns a list of axis sizes into a feature shape.
 */
#include <stdexcept>
#include <string>

#include "NNGraphCgObject.h"
#include "QelmAssert.h"

namespace QELM {

// Starts at 0; getNewDataId post-increments, so the first data id is 0, the next 1, and so on
// across all objects in the process.
uint32_t NNGraphCgObject::s_nextDataId = 0;
uint32_t NNGraphCgObject::s_nextOpId = 0;

// Returns the current counter value, then advances it; the counter is never reset here.
NPU::Graph::Data::ID NNGraphCgObject::getNewDataId()
{
    return NPU::Graph::Data::ID(s_nextDataId++);
}

NPU::Graph::Op::ID NNGraphCgObject::getNewOpId()
{
    return NPU::Graph::Op::ID(s_nextOpId++);
}

// A shape with more than four entries keeps only the first four; three or two entries are padded
// with 1, e.g. {1, 64, 28} becomes (1, 64, 28, 1). A single entry passes the assert and reaches
// the throw.
NN::Feature::Shape NNGraphCgObject::getShape(std::vector<int> const& shape)
{
    QELM_ASSERT(shape.size() > 0);
    auto const at = [&shape](std::size_t i) { return static_cast<uint32_t>(shape[i]); };
    if (shape.size() >= 4)
        return NN::Feature::Shape(at(0), at(1), at(2), at(3), false);
    if (shape.size() == 3)
        return NN::Feature::Shape(at(0), at(1), at(2), 1, false);
    if (shape.size() == 2)
        return NN::Feature::Shape(at(0), at(1), 1, 1, false);
    throw std::runtime_error(std::string("getShape") + ": num_axes(" + std::to_string(shape.size()) +
                             ") is not supported");
}

} // namespace QELM
