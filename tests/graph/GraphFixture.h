// The graph tests build their networks with the shared NetworkBuilder; each
// layer outputs one blob named after the layer unless addNamed says otherwise.
#pragma once

#include "NNGraph.h"
#include "NNGraphIter.h"
#include "NNGraphTable.h"
#include "NetworkBuilder.h"
#include "ProcessStateGuard.h"

namespace QELM {
namespace testing {

using NetBuilder = test_support::NetworkBuilder;
using test_support::nodeNamed;

inline std::vector<std::string> names(std::vector<NNGraphNode*> const& nodes)
{
    return test_support::graphNames(nodes);
}

} // namespace testing
} // namespace QELM
