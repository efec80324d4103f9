// On-device quantisation fillers: translate a quantised model's 32-bit biases,
// per-tensor scales, zero points and fused-activation codes into the
// fixed-point data the backend consumes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NNGraphNodeFiller.h"
#include "Requantization.h"

namespace QELM {

class NNGraphNodeBiasONFiller : public NNGraphNodeFiller {
public:
    void run(NNGraphNode& node) override;
    bool needsBias(NNGraphNode const& node) const;
    void setBias(NNGraphNode& node);
};

class NNGraphNodeScaleONFiller : public NNGraphNodeFiller {
public:
    void run(NNGraphNode& node) override;
    bool needsScale(NNGraphNode const& node) const;
    void setScale(NNGraphNode& node);

private:
    void setChannelScales(NNGraphNode& node, ConvAttr const& conv);
};

class NNGraphNodeShiftONFiller : public NNGraphNodeFiller {
public:
    void run(NNGraphNode& node) override;
    bool needsShift(NNGraphNode const& node) const;
    void setShift(NNGraphNode& node);
};

class NNGraphNodeZeroPointFiller : public NNGraphNodeFiller {
public:
    void run(NNGraphNode& node) override;
    bool needsZeroPoint(NNGraphNode const& node) const;
    void setZeroPoint(NNGraphNode& node);
};

class NNGraphNodeFusedActivationFiller : public NNGraphNodeFiller {
public:
    void run(NNGraphNode& node) override;
    bool needsFusedActivation(NNGraphNode const& node) const;
    void setFusedActivation(NNGraphNode& node);
};

// Quantised element-wise layers: an Add gets the zero points and multipliers
// that bring both inputs to the output's quantisation; any other operation is
// refused, since the NPU record defines no rescale for it.
class NNGraphNodeEltwiseRescaleONFiller : public NNGraphNodeFiller {
public:
    void run(NNGraphNode& node) override;
};

} // namespace QELM
