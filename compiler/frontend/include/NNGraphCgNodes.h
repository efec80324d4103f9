// Concrete node and parameter classes of the graph handed to the backend,
// and the two printers used by the codegen dumps. Nodes are immutable records:
// an operation node copies its parameter object, so later edits of the object
// it was built from do not reach it; constant data stays shared.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "NPUGraph.h"

namespace QELM {

// ---------------------------------------------------------------- data nodes

class NNGraphCgFeatureNode : public NPU::Graph::Data::FeatureNode {
public:
    // Copies the id and shape into the node, so the node owns its own shape and later changes to
    // the arguments do not reach it.
    NNGraphCgFeatureNode(NPU::Graph::Data::ID const& id, NN::Feature::Shape const& shape)
        : _id(id), _shape(shape)
    {
    }
    ~NNGraphCgFeatureNode() override = default;

    // Both accessors return references into the node's own members; they stay valid only as long
    // as the node lives.
    NPU::Graph::Data::ID const& id() const override { return _id; }
    NN::Feature::Shape const& shape() const override { return _shape; }

private:
    NPU::Graph::Data::ID _id;
    NN::Feature::Shape _shape;
};

// A window of `length` channels starting at channel `offset` of another feature node. The base is
// held by shared_ptr, so it lives as long as any slice that names it. Nothing here compares offset
// plus length with the base's channel count; callers keep the window inside the base.
class NNGraphCgChannelSlicedFeatureNode : public NPU::Graph::Data::ChannelSlicedFeatureNode {
public:
    NNGraphCgChannelSlicedFeatureNode(NPU::Graph::Data::ID const& id,
                                      std::shared_ptr<NPU::Graph::Data::FeatureNode> const& base,
                                      uint32_t offset, uint32_t length)
        : _id(id), _base(base), _offset(offset), _length(length)
    {
    }
    ~NNGraphCgChannelSlicedFeatureNode() override = default;

    NPU::Graph::Data::ID const& id() const override { return _id; }
    // Returns the node's own shared_ptr by reference; copying it keeps the base alive beyond the
    // slice.
    std::shared_ptr<NPU::Graph::Data::FeatureNode> const& base() const override { return _base; }
    uint32_t offset() const override { return _offset; }
    uint32_t length() const override { return _length; }

private:
    NPU::Graph::Data::ID _id;
    std::shared_ptr<NPU::Graph::Data::FeatureNode> _base;
    uint32_t _offset;
    uint32_t _length;
};

// ---------------------------------------------------------- parameter classes

class NNGraphCgInputParam : public NPU::Op::Input {};

// The getters expose fields declared in NPU::Op::Convolution; this class adds no state of its own,
// so a copy made for a node carries exactly these values.
class NNGraphCgConvolutionParam : public NPU::Op::Convolution {
public:
    uint32_t getInputZeroPoint() const override { return inputZeroPoint; }
    uint32_t getWeightZeroPoint() const override { return weightZeroPoint; }
    uint32_t getOutputZeroPoint() const override { return outputZeroPoint; }
    uint32_t getGroupVal() const override { return groupVal; }
    bool isDwConvolution() const override { return depthwise; }
};

class NNGraphCgDeconvolutionParam : public NPU::Op::Deconvolution {};

// Each getter returns a raw, non-owning pointer taken from the param's shared_ptr. It stays valid
// while this param, or any copy sharing the same block, is alive, and is null when the field was
// never set.
class NNGraphCgFCParam : public NPU::Op::FullyConnected {
public:
    virtual uint32_t getActivationType() const { return activationType; }
    // Addresses of the shared blocks, null when unset.
    virtual NN::Kernel::View<signed char> const* getKernelData() const { return kernel.get(); }
    virtual NN::Bias::View<unsigned long> const* getBiasData() const { return bias.get(); }
    virtual NPUShiftData const* getShiftData() const { return shift.get(); }
};

// Getters return references into the param. For a node, that is the node's own copy, so the
// references live as long as the node.
class NNGraphCgPoolingParam : public NPU::Op::Pooling {
public:
    virtual uint32_t getPoolType() const { return poolType; }
    virtual NN::Channel::Padding const& getPaddingShape() const { return paddingShape; }
    virtual KernelShape const& getKernelShape() const { return kernelShape; }
    virtual uint32_t getVerticalStride() const { return verticalStride; }
    virtual uint32_t getHorizontalStride() const { return horizontalStride; }
    virtual uint32_t getZeroPoint() const { return zeroPoint; }
};

// The activation type is a plain value: it is copied with the param. The fractional-length data is
// a shared_ptr, so a node's copy and the param it was built from point at the same
// NPUFractionalLength object.
class NNGraphCgActivationParam : public NPU::Op::Activation {
public:
    virtual void setActType(ActivationType_e type) { actType = type; }
    virtual ActivationType_e getActType() const { return actType; }
    // Takes a non-const reference, but only copies the pointer; the caller's shared_ptr is left
    // unchanged and now shares ownership with this param.
    virtual void setFractionalLengthData(std::shared_ptr<NPUFractionalLength>& data) { fractionalLength = data; }
    virtual std::shared_ptr<NPUFractionalLength> getFractionalLengthData() const { return fractionalLength; }
};

// The operation kind is copied with the param. getMultipleInputData hands out another owner of the
// same block, so changes to that block reach every param and node that share it.
class NNGraphCgEltwiseParam : public NPU::Op::Eltwise {
public:
    virtual void setEltOp(EltwiseOperation_e op) { eltOp = op; }
    virtual EltwiseOperation_e getEltOp() const { return eltOp; }
    virtual std::shared_ptr<NPUMultipleInputData> getMultipleInputData() const { return multipleInput; }
};

// The offset vector is shared, not copied. If the vector the builder filled is edited after the
// node is made, the node sees the change.
class NNGraphCgCropParam : public NPU::Op::Crop {
public:
    virtual std::shared_ptr<std::vector<uint32_t>> getOffset() const { return offset; }
};

class NNGraphCgReshapeParam : public NPU::Op::Reshape {
public:
    // Returns the shape by value; changing the result never alters the param.
    virtual NN::Feature::Shape getShape() const { return shape; }
};

class NNGraphCgFlattenParam : public NPU::Op::Flatten {};

// Every new unflatten param starts with axis 1 and endAxis -1, set in the constructor body after
// the base is built. A translation routine that needs other values must set them after
// construction and before the param is copied into a node.
class NNGraphCgUnflattenParam : public NPU::Op::Unflatten {
public:
    NNGraphCgUnflattenParam()
    {
        axis = 1;
        endAxis = -1;
    }
};

// The order vector is shared like the crop offsets: the node's copy and the builder's param point
// at the same vector.
class NNGraphCgPermuteParam : public NPU::Op::Permute {
public:
    virtual std::shared_ptr<std::vector<uint32_t>> getOrder() const { return order; }
};

// The four float lists are shared vectors; the scalars are copied with the param. getOffset
// returns the float offset field, while getOffsetInArray returns the unsigned offsetInArray field.
class NNGraphCgPriorBoxParam : public NPU::Op::PriorBox {
public:
    virtual std::shared_ptr<std::vector<float>> getMinSize() const { return minSizes; }
    virtual std::shared_ptr<std::vector<float>> getMaxSize() const { return maxSizes; }
    virtual std::shared_ptr<std::vector<float>> getAspectRatio() const { return aspectRatios; }
    virtual std::shared_ptr<std::vector<float>> getVariance() const { return variances; }
    virtual bool getFlip() const { return flip; }
    virtual bool getClip() const { return clip; }
    virtual uint32_t getImgW() const { return imgW; }
    virtual uint32_t getImgH() const { return imgH; }
    virtual float getStepW() const { return stepW; }
    virtual float getStepH() const { return stepH; }
    virtual float getOffset() const { return offset; }
    virtual uint32_t getOffsetInArray() const { return offsetInArray; }
    virtual bool getIsSliced() const { return isSliced; }
    virtual NN::Feature::Shape getOfmShape() const { return ofmShape; }
};

// Takes the string by value and moves it in, so passing a temporary costs no second copy.
class NNGraphCgFormatParam : public NPU::Op::Format {
public:
    virtual void setFormat(std::string value) { format = std::move(value); }
    virtual std::string getFormat() const { return format; }
};

// setPoints moves the shared_ptr in; the param then shares the vector with any other holder of
// that pointer.
class NNGraphCgSliceParam : public NPU::Op::Slice {
public:
    virtual int getAxis() const { return axis; }
    virtual void setAxis(int value) { axis = value; }
    virtual std::shared_ptr<std::vector<unsigned int>> getPoints() const { return points; }
    virtual void setPoints(std::shared_ptr<std::vector<unsigned int>> value) { points = std::move(value); }
};

// ----------------------------------------------------------- operation nodes

// Shared body of the one-input operation nodes: id, param, from, into, name.
template <typename Base, typename Param>
class NNGraphCgOneInputOpNode : public Base {
public:
    // Copies the param into _param. Later edits to the object passed in leave the node unchanged,
    // although blocks that param holds by shared_ptr stay shared.
    NNGraphCgOneInputOpNode(NPU::Graph::Op::ID const& id, Param const& param,
                            NPU::Graph::Data::ID const& from, NPU::Graph::Data::ID const& into,
                            std::string const& name)
        : _id(id), _param(param), _from(from), _into(into), _name(name)
    {
    }
    ~NNGraphCgOneInputOpNode() override = default;

    NPU::Graph::Op::ID const& id() const override { return _id; }
    std::string const& name() const override { return _name; }
    // The return type is taken from Base::param(), so this override matches whatever the base
    // declares, reference or value. It always returns the node's own copy.
    decltype(std::declval<Base const&>().param()) param() const override { return _param; }
    NPU::Graph::Data::ID const& from() const override { return _from; }
    NPU::Graph::Data::ID const& into() const override { return _into; }

private:
    NPU::Graph::Op::ID _id;
    Param _param;
    NPU::Graph::Data::ID _from;
    NPU::Graph::Data::ID _into;
    std::string _name;
};

// Same body as the one-input node plus a second source id, from2. The macro list below uses it for
// Eltwise, Crop and PriorBox.
template <typename Base, typename Param>
class NNGraphCgTwoInputOpNode : public Base {
public:
    NNGraphCgTwoInputOpNode(NPU::Graph::Op::ID const& id, Param const& param,
                            NPU::Graph::Data::ID const& from, NPU::Graph::Data::ID const& from2,
                            NPU::Graph::Data::ID const& into, std::string const& name)
        : _id(id), _param(param), _from(from), _from2(from2), _into(into), _name(name)
    {
    }
    ~NNGraphCgTwoInputOpNode() override = default;

    NPU::Graph::Op::ID const& id() const override { return _id; }
    std::string const& name() const override { return _name; }
    decltype(std::declval<Base const&>().param()) param() const override { return _param; }
    NPU::Graph::Data::ID const& from() const override { return _from; }
    NPU::Graph::Data::ID const& from2() const override { return _from2; }
    NPU::Graph::Data::ID const& into() const override { return _into; }

private:
    NPU::Graph::Op::ID _id;
    Param _param;
    NPU::Graph::Data::ID _from;
    NPU::Graph::Data::ID _from2;
    NPU::Graph::Data::ID _into;
    std::string _name;
};

// Defines NNGraphCg<Kind>Node on top of the template and inherits its constructor. It needs a
// param class named NNGraphCg<Kind>Param declared above. For example, (FC, FCNode) gives
// NNGraphCgFCNode, built over NPU::Graph::Op::FCNode with an NNGraphCgFCParam.
#define QELM_CG_ONE_INPUT_NODE(Kind, BaseNode)                                                    \
    class NNGraphCg##Kind##Node                                                                   \
        : public NNGraphCgOneInputOpNode<NPU::Graph::Op::BaseNode, NNGraphCg##Kind##Param> {      \
    public:                                                                                       \
        using NNGraphCgOneInputOpNode::NNGraphCgOneInputOpNode;                                   \
    };
#define QELM_CG_TWO_INPUT_NODE(Kind, BaseNode)                                                    \
    class NNGraphCg##Kind##Node                                                                   \
        : public NNGraphCgTwoInputOpNode<NPU::Graph::Op::BaseNode, NNGraphCg##Kind##Param> {      \
    public:                                                                                       \
        using NNGraphCgTwoInputOpNode::NNGraphCgTwoInputOpNode;                                   \
    };

// Adding a node kind takes a param class above and one line here. Pick the two-input macro when
// the operation reads two data nodes. Both macros are undefined right after this list, so they
// cannot be used outside this header.
QELM_CG_ONE_INPUT_NODE(Input, InputNode)
QELM_CG_ONE_INPUT_NODE(Convolution, ConvolutionNode)
QELM_CG_ONE_INPUT_NODE(Deconvolution, DeconvolutionNode)
QELM_CG_ONE_INPUT_NODE(FC, FCNode)
QELM_CG_ONE_INPUT_NODE(Pooling, PoolingNode)
QELM_CG_ONE_INPUT_NODE(Activation, ActivationNode)
QELM_CG_TWO_INPUT_NODE(Eltwise, EltwiseNode)
QELM_CG_TWO_INPUT_NODE(Crop, CropNode)
QELM_CG_ONE_INPUT_NODE(Reshape, ReshapeNode)
QELM_CG_ONE_INPUT_NODE(Flatten, FlattenNode)
QELM_CG_ONE_INPUT_NODE(Unflatten, UnflattenNode)
QELM_CG_ONE_INPUT_NODE(Permute, PermuteNode)
QELM_CG_TWO_INPUT_NODE(PriorBox, PriorBoxNode)
QELM_CG_ONE_INPUT_NODE(Format, FormatNode)
QELM_CG_ONE_INPUT_NODE(Slice, SliceNode)

#undef QELM_CG_ONE_INPUT_NODE
#undef QELM_CG_TWO_INPUT_NODE

// ------------------------------------------------------------------ printers

class NNGraphCgDataNodePrinter : public NPU::Graph::Data::Visitor {
public:
    // Holds the stream by reference; the stream must outlive the printer.
    explicit NNGraphCgDataNodePrinter(std::ostream& os) : _os(os) {}
    void visit(NPU::Graph::Data::FeatureNode const& node) override;
    void visit(NPU::Graph::Data::ChannelSlicedFeatureNode const& node) override;

private:
    std::ostream& _os;
};

// One visit overload per operation base type. The ArgMaxNode overload has no NNGraphCg node or
// param class in this header. Like the data printer, it writes to a stream held by reference.
class NNGraphCgOpNodePrinter : public NPU::Graph::Op::Visitor {
public:
    explicit NNGraphCgOpNodePrinter(std::ostream& os) : _os(os) {}
    void visit(NPU::Graph::Op::ArgMaxNode const& node) override;
    void visit(NPU::Graph::Op::ConvolutionNode const& node) override;
    void visit(NPU::Graph::Op::PoolingNode const& node) override;
    void visit(NPU::Graph::Op::FCNode const& node) override;
    void visit(NPU::Graph::Op::CropNode const& node) override;
    void visit(NPU::Graph::Op::ReshapeNode const& node) override;
    void visit(NPU::Graph::Op::EltwiseNode const& node) override;
    void visit(NPU::Graph::Op::ActivationNode const& node) override;
    void visit(NPU::Graph::Op::InputNode const& node) override;
    void visit(NPU::Graph::Op::FlattenNode const& node) override;
    void visit(NPU::Graph::Op::UnflattenNode const& node) override;
    void visit(NPU::Graph::Op::PermuteNode const& node) override;
    void visit(NPU::Graph::Op::PriorBoxNode const& node) override;
    void visit(NPU::Graph::Op::FormatNode const& node) override;
    void visit(NPU::Graph::Op::SliceNode const& node) override;
    void visit(NPU::Graph::Op::DeconvolutionNode const& node) override;

private:
    std::ostream& _os;
};

} // namespace QELM
