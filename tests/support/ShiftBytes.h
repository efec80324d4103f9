// A shift block holding the given bytes, one per channel, for tests that hand
// graphs or nodes their constants directly.
#pragma once

#include <memory>
#include <vector>

#include "NPUData.h"

namespace test_support {

inline std::shared_ptr<NPUShiftMemoryData> shiftBytes(std::vector<unsigned char> const& bytes)
{
    auto s = std::make_shared<NPUShiftMemoryData>();
    for (unsigned char b : bytes)
        s->push_back(b);
    return s;
}

} // namespace test_support
