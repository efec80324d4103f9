// Dummy convolutions: 1x1 identity convolutions that the concatenation
// rewrites (AddDummyConvFilter, NNGraphNodeAddDummyConvToNodeWithAllConcatOut)
// put between two nodes, so that the node on one side gets an operation of
// its own to read or write through. Both rewrites build them here.
#pragma once

namespace QELM {

class NNGraph;
class NNGraphNode;

// Builds, without linking it, the dummy convolution "dummyConv_<owner>" for
// the blob `owner` writes (its first output) or, when `ownerIsConsumer`, the
// blob it reads (its first input). C is that blob's channel count: the
// owner's output channels on the producer side, its input channels on the
// consumer side. The node comes from the graph's node factory with its
// constants already attached, so the constant fillers pass it by:
// - kernel C x C x 1 x 1, weight byte 1 on the diagonal and 0 elsewhere
//   (weight fractional length 0), with C zero biases and C x (data bit
//   width / 8) zero shift bytes, one shift per output channel as the backend
//   reads them: under the fixed-point arithmetic the output is the input;
// - C slopes 1 and C zero slope shifts (no activation);
// - a synthetic convolution record without bias term.
// It sits in the owner's column, one level past a producer or one before a
// consumer.
NNGraphNode* makeDummyConvolution(NNGraph& graph, NNGraphNode const& owner, bool ownerIsConsumer);

// Splices `dummy` between `producer` and `consumer` (every link between
// them) and points the consumer's layer at the dummy's output blob.
void insertDummyConvolution(NNGraphNode& dummy, NNGraphNode& producer, NNGraphNode& consumer);

} // namespace QELM
