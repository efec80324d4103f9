// Which of a compile's convolution activation records (LogSummary.h) are
// about an activation the compiled graph computes exactly after all. Such a
// record says the convolution got the look-up-table activation, which on the
// quantised path is the clamp to the output codes 0..255; where the output's
// quantisation makes that clamp the layer's ReLU or ReLU6, or the layer has no
// activation to apply, nothing is lost.
#pragma once

#include <string>
#include <vector>

#include "NNGraph.h"

namespace qelm {
namespace qelmc {

// `records`: the activation records of one successful compile, in the order
// they came; `graph`: that compile's graph, translated in its final linear
// order. Each convolution writes at most one such record, so the k-th record
// belongs to the k-th convolution that writes one. Returns one flag per
// record; when the records do not pair up with the convolutions, none is
// resolved.
std::vector<bool> resolvedActivationRecords(QELM::NNGraph const& graph, std::vector<std::string> const& records,
                                            bool quantisedPath, unsigned int soc);

} // namespace qelmc
} // namespace qelm
