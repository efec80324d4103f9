// What each pipeline stage needs to know about a layer kind, one row per kind
// (LayerKindTraits.cpp). A stage asks the row instead of keeping its own list
// of kinds, so a new kind is added in one place.
#pragma once

#include <cstdint>

#include "nnmodel/NNLayer.h"

namespace QELM {

class NNGraphNode;

namespace kind {

// The backend operation a node of the kind becomes.
enum class Translation : uint8_t {
    None,  // refused at translation
    Input,
    Convolution,
    Pooling,  // also the asymmetric padding, a pooling that only pads
    Crop,
    Deconvolution,
    InnerProduct,
    Rectifier,    // ReLU, PReLU, and ReLU6 where it is no table look-up
    LookUpTable,  // an activation by table
    Flatten,
    Reshape,
    Concat,
    Slice,
    Eltwise,
    PriorBox,
    Permute,
};

// The buffer a node reads when no producer hands it one.
enum class OwnInput : uint8_t {
    Refused,
    Feature,
    Vector,  // a feature in vector layout
};

// What a node writes when it feeds a concatenation.
enum class ConcatSlot : uint8_t {
    Refused,
    ChannelSlice,  // its channels' slice of the concatenation's buffer
    Nested,        // a concatenation inside another: its producers write
    WholeVector,   // the whole vector buffer
    VectorSlice,   // its elements' slice of the vector buffer
};

// The buffer a node writes otherwise.
enum class Output : uint8_t {
    Refused,
    Feature,
    ChannelVector,     // N×C×1×1 in vector layout
    ByRank,            // 4 entries a feature, 2 a vector, else a bare batch
    AliasOrFeature,    // a reshape keeping H and W aliases its input
    ConcatBase,        // made for the concatenation's first input
    SliceRemainder,    // the part behind the first cut point
    PriorBoxes,        // N×4L×K in vector layout
    Vector,            // a feature in vector layout
};

// How a node that reads several producers takes their buffers.
enum class Merge : uint8_t {
    None,        // reads one producer
    Concat,      // its producers write slices of its buffer
    OwnBuffers,  // each producer writes a buffer of its own
};

// Weights the kernel, shift and bias fillers give it.
enum class Weights : uint8_t {
    None,
    Own,
    OwnUnlessSynthetic,  // a convolution this compiler inserted brings its own
};

// What the fixed-point path reads as fractional lengths.
enum class FractionalLength : uint8_t {
    None,
    Output,         // output lengths only
    WithWeights,    // output, weight and bias lengths
    ProducersOrOwn, // the producer's scale when it passes one on, else output
    Pooling,        // output, by the pooling's method and producer
    Eltwise,        // output, and each producer's output as an input
};

struct Traits {
    Translation translation = Translation::None;
    // The NPU path takes the kind at all.
    bool accepted = false;
    // An activation that can fold into its producer.
    bool activation = false;
    // Left out of the execution order.
    bool skipped = false;
    OwnInput ownInput = OwnInput::Refused;
    ConcatSlot concatSlot = ConcatSlot::Refused;
    Output output = Output::Refused;
    Merge merge = Merge::None;
    Weights weights = Weights::None;
    // Entry of the weight shape that counts output channels.
    uint8_t weightOutputEntry = 0;
    FractionalLength fractionalLength = FractionalLength::None;
    // A table activation: on the quantised path it still reads its output
    // fractional lengths.
    bool lookUpTable = false;
    // Leaves its input's scale unchanged (max pooling; padding and rectifiers).
    bool keepsScale = false;
    // How many of the leading quantisation widths (input, output) are 8 bits.
    uint8_t eightBitWidths = 0;
};

} // namespace kind

// The row of a kind; a kind without one gets the all-refusing default.
kind::Traits const& kindTraits(NodeLayerType type);

// Whether the node carries weights of its own (the fillers give it kernel,
// shifts and biases).
bool hasOwnWeights(NNGraphNode const& node);

} // namespace QELM
