/*
 * Streams a feature shape as "(s0, s1, s2, s3)", adding ", NHWC" before the closing parenthesis
 * when its layout flag is non-zero.
 */
#include "NPUGraph.h"

namespace NN {
namespace Feature {

std::ostream& operator<<(std::ostream& os, Shape const& shape)
{
    // Layout 0 with extents 1, 3, 8, 8 prints (1, 3, 8, 8).
    return os << "(" << shape.s0 << ", " << shape.s1 << ", " << shape.s2 << ", " << shape.s3
              << (shape.layout ? ", NHWC" : "") << ")";
}

} // namespace Feature
} // namespace NN
