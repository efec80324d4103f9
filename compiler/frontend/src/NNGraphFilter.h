// Graph-rewriting passes. A graph filter picks its candidates in one pre-order
// walk over the graph as it stands, then rewrites the graph for all of them at
// once; a linear filter edits the execution order after linearisation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "SOCType.h"
#include "nnmodel/NNLayer.h"
#include "stdex"

class NPUShiftData;

namespace QELM {

class NNGraph;
class NNGraphNode;
class NNGraphAttribute;
using VectorNodes_t = stdex::vector<NNGraphNode*>;

// ------------------------------------------------------------------ framework

class NNGraphFilter {
public:
    virtual ~NNGraphFilter() = default;

    virtual bool needsFilter(NNGraphNode const& node) const = 0;
    virtual void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) = 0;
    virtual void printDuringFilter(NNGraphNode const& node) const = 0;
    virtual std::string filterName() const = 0;

    // Collects the candidates, then (only when there are any) logs the graph
    // before and after doFilter.
    void run(std::shared_ptr<NNGraph> const& graph);

protected:
    // Filters call this as they start on each candidate, so that a refusal
    // raised inside doFilter names that layer.
    void working(NNGraphNode const* node) { _current = node; }

    // The common candidate line: the layer marked in yellow, then the suffix.
    static void printCandidate(NNGraphNode const& node, char const* suffix);
    // Unlinks every candidate, as NNGraph::remove would one by one, but
    // re-assigns levels and columns once at the end.
    static void removeAll(std::shared_ptr<NNGraph> const& graph, VectorNodes_t const& candidates);

private:
    NNGraphNode const* _current = nullptr;
};

class NNGraphFilterChain {
public:
    NNGraphFilterChain& add(std::shared_ptr<NNGraphFilter> const& filter);

    template <typename T, typename... Args>
    NNGraphFilterChain& add(Args&&... args)
    {
        return add(std::shared_ptr<NNGraphFilter>(std::make_shared<T>(std::forward<Args>(args)...)));
    }

    void run(std::shared_ptr<NNGraph> const& graph) const;

private:
    stdex::vector<std::shared_ptr<NNGraphFilter>> _filters;
};

class NNLinearFilter {
public:
    virtual ~NNLinearFilter() = default;
    virtual void run(std::shared_ptr<VectorNodes_t> const& nodes) = 0;
};

class NNLinearFilterChain {
public:
    NNLinearFilterChain& add(std::shared_ptr<NNLinearFilter> const& filter);

    template <typename T, typename... Args>
    NNLinearFilterChain& add(Args&&... args)
    {
        return add(std::shared_ptr<NNLinearFilter>(std::make_shared<T>(std::forward<Args>(args)...)));
    }

    // Linearises the graph and runs every linear filter on that one list.
    std::shared_ptr<VectorNodes_t> run(std::shared_ptr<NNGraph> const& graph) const;

private:
    stdex::vector<std::shared_ptr<NNLinearFilter>> _filters;
};

// The fixed layer-type sets the filters consult.
class LayerList {
public:
    static bool isInAcceptedLayerList(NodeLayerType type);
    static bool isInActivationLayerList(NodeLayerType type);
    static bool isInSkippedLayerList(NodeLayerType type);
};

// ------------------------------------------------------------------- filters

class RemoveUnhandledFilter : public NNGraphFilter {
public:
    bool needsFilter(NNGraphNode const& node) const override;
    void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) override;
    void printDuringFilter(NNGraphNode const& node) const override;
    std::string filterName() const override { return "RemoveUnhandledFilter"; }

    bool isInAcceptedList(NNGraphNode const& node) const;
    bool isSplitLayer(NNGraphNode const& node) const;
    bool isIsland(NNGraphNode const& node) const;
};

class RemoveUnnecessaryFilter : public NNGraphFilter {
public:
    bool needsFilter(NNGraphNode const& node) const override;
    void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) override;
    void printDuringFilter(NNGraphNode const& node) const override;
    std::string filterName() const override { return "RemoveUnnecessaryFilter"; }

    bool isSameShape(NNGraphNode const& node) const;
    bool isLastNode(NNGraphNode const& node) const;
};

class SetupQuantization : public NNGraphFilter {
public:
    bool needsFilter(NNGraphNode const& node) const override;
    void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) override;
    void printDuringFilter(NNGraphNode const& node) const override;
    std::string filterName() const override { return "SetupQuantization"; }

    static void setQuantizationValues(NNGraphAttribute& attr);
};

class SplitBigKernelPoolFilter : public NNGraphFilter {
public:
    ~SplitBigKernelPoolFilter() override = default;
    bool needsFilter(NNGraphNode const& node) const override;
    void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) override;
    void printDuringFilter(NNGraphNode const& node) const override;
    std::string filterName() const override { return "SplitBigKernelPoolFilter"; }
};

class ConcatScaleFoldingFilter : public NNGraphFilter {
public:
    ~ConcatScaleFoldingFilter() override = default;
    bool needsFilter(NNGraphNode const& node) const override;
    void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) override;
    void printDuringFilter(NNGraphNode const& node) const override;
    std::string filterName() const override { return "ConcatScaleFoldingFilter"; }

    // Inserts a 1x1 identity convolution between `producer` and input
    // `position` of `concat`, requantising from the producer's scale and zero
    // point to the concatenation's.
    bool addScaleConvLayer(std::shared_ptr<NNGraph> const& graph, NNGraphNode* producer, NNGraphNode* concat,
                           std::size_t position, float inputScale, unsigned int inputZeroPoint);
};

// Quantised path: a fully connected layer becomes a convolution whose window
// covers its whole input, so that it carries slope and zero points.
class FullyConnectedAsConvolutionFilter : public NNGraphFilter {
public:
    bool needsFilter(NNGraphNode const& node) const override;
    void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) override;
    void printDuringFilter(NNGraphNode const& node) const override;
    std::string filterName() const override { return "FullyConnectedAsConvolutionFilter"; }
};

// A grouped convolution with an odd channel count cannot read from or write
// into a concatenation's buffer directly (except on SOC3): an identity 1x1
// convolution goes between them.
class AddDummyConvFilter : public NNGraphFilter {
public:
    explicit AddDummyConvFilter(SOCType soc) : _soc(soc) {}
    bool needsFilter(NNGraphNode const& node) const override;
    void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) override;
    void printDuringFilter(NNGraphNode const& node) const override;
    std::string filterName() const override { return "AddDummyConvFilter"; }

    // The dummy convolution for `node`, built and registered but not linked:
    // after it when it is a producer, before it when `isConsumer`.
    NNGraphNode* createDummyConv(NNGraphNode const& node, std::shared_ptr<NNGraph> const& graph, bool isConsumer);

private:
    SOCType _soc;
};

// A slope as a fixed-point fraction: slope ~ numerator / denominator, with
// denominator = 2^shift.
struct ReLUSlope {
    uint32_t denominator = 1;
    uint32_t numerator = 0;
    uint32_t shift = 0;
};

// The fewest fraction bits (up to maxShift, below 31) at which the slope is
// exact to within 1e-5 per unit of the denominator.
void calcReLUSlope(float slope, ReLUSlope* out, unsigned int maxShift);

// Folds an activation into the convolution, deconvolution or fully connected
// layer that produces its only input: the NPU applies it on the way out.
class MergeActivationFilter : public NNGraphFilter {
public:
    explicit MergeActivationFilter(std::string const& dataPath) : _dataPath(dataPath) {}

    bool needsFilter(NNGraphNode const& node) const override;
    void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) override;
    void printDuringFilter(NNGraphNode const& node) const override;
    std::string filterName() const override { return "MergeActivationFilter"; }

    bool isInActivationList(NNGraphNode const& node) const;
    bool canHaveActivation(NNGraphNode const& node) const;
    void setSlope(NNGraphNode* node, NNGraphAttribute& prevAttr) const;
    void setSlopeShift(NNGraphNode* node, NNGraphAttribute& prevAttr) const;

private:
    std::string _dataPath;
    // Slope shifts worked out by setSlope alongside the slopes, until
    // setSlopeShift stores them.
    mutable std::shared_ptr<NPUShiftData> _pendingShifts;
};

// Folds an asymmetric padding layer into the convolution that alone reads it:
// the convolution pads by the sum.
class AssympadMergeFilter : public NNGraphFilter {
public:
    bool needsFilter(NNGraphNode const& node) const override;
    void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) override;
    void printDuringFilter(NNGraphNode const& node) const override;
    std::string filterName() const override { return "AssympadMergeFilter"; }
};

// A channel slice in two would become two 1x1 selecting convolutions; the
// source framework gives no slice parameters, so a slice ends the compile.
class SliceToConvFilter : public NNGraphFilter {
public:
    bool needsFilter(NNGraphNode const& node) const override;
    void doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates) override;
    void printDuringFilter(NNGraphNode const& node) const override;
    std::string filterName() const override { return "SliceToConvFilter"; }
};

// Leaves Dropout and Softmax out of the execution order; the nodes stay in
// the graph.
class SkippedListFilter : public NNLinearFilter {
public:
    void run(std::shared_ptr<VectorNodes_t> const& nodes) override;

    bool isInSkippedLayerList(NNGraphNode const& node) const;
};

} // namespace QELM
