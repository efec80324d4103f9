// The target chip kind, read from the compile options and handed by value to
// the filters and fillers whose rewrites depend on it.
#pragma once

#include <cstdint>

namespace QELM {

enum SOCType : uint32_t {
    SOC0 = 0,
    SOC1 = 1,
    SOC2 = 2,
    SOC3 = 3,
};

} // namespace QELM
