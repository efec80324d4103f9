// Backend graph interface: the identifiers, node bases, visitors and operation
// parameter bases through which the backend reads a compiled graph.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace NN {

namespace Feature {
// Four extents (N, C, H, W) and the layout flag of a feature map.
struct Shape {
    uint32_t s0 = 0;
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    uint32_t s3 = 0;
    bool layout = false;

    Shape() = default;
    Shape(uint32_t a, uint32_t b, uint32_t c, uint32_t d, bool flag = false)
        : s0(a), s1(b), s2(c), s3(d), layout(flag) {}

    bool operator==(Shape const& o) const
    {
        return s0 == o.s0 && s1 == o.s1 && s2 == o.s2 && s3 == o.s3 && layout == o.layout;
    }
    bool operator!=(Shape const& o) const { return !(*this == o); }
};
std::ostream& operator<<(std::ostream& os, Shape const& shape);
} // namespace Feature

namespace Channel {
class Padding {
public:
    void setTop(uint32_t v) { _top = v; }
    void setBottom(uint32_t v) { _bottom = v; }
    void setLeft(uint32_t v) { _left = v; }
    void setRight(uint32_t v) { _right = v; }
    void setVertical(uint32_t v) { _top = _bottom = v; }
    void setHorizontal(uint32_t v) { _left = _right = v; }
    void setAll(uint32_t v) { _top = _bottom = _left = _right = v; }

    uint32_t top() const { return _top; }
    uint32_t bottom() const { return _bottom; }
    uint32_t left() const { return _left; }
    uint32_t right() const { return _right; }

private:
    uint32_t _top = 0;
    uint32_t _bottom = 0;
    uint32_t _left = 0;
    uint32_t _right = 0;
};
} // namespace Channel

namespace Kernel {
// Extents in order output depth, input depth, height, width.
struct Shape {
    uint32_t o = 0;
    uint32_t i = 0;
    uint32_t h = 0;
    uint32_t w = 0;

    Shape() = default;
    Shape(uint32_t o_, uint32_t i_, uint32_t h_, uint32_t w_) : o(o_), i(i_), h(h_), w(w_) {}
    bool operator==(Shape const& s) const { return o == s.o && i == s.i && h == s.h && w == s.w; }
    uint64_t count() const { return uint64_t(o) * i * h * w; }
};

// What a stored kernel value means. Quantised kernels hold q - offset, where q
// is the weight the weight zero point is subtracted from (offset 128 for uint8
// weights stored as signed bytes, 0 for int8 weights). Kernels that state no
// encoding (fixed-point data) have no defined integer arithmetic.
struct Encoding {
    bool quantised = false;
    int32_t offset = 0;

    static Encoding Quantised(int32_t offset)
    {
        Encoding e;
        e.quantised = true;
        e.offset = offset;
        return e;
    }
};

// The compact form of a square kernel (O == I) whose values off the diagonal
// o == i all equal `fill`: `values` holds at(c, c, h, w) at (c * H + h) * W + w.
template <typename T>
struct Diagonal {
    T fill = T();
    std::vector<T> const* values = nullptr;  // null: the kernel is not held so
};

template <typename T>
class View {
public:
    virtual ~View() = default;
    virtual Shape const& shape() const = 0;
    virtual Encoding encoding() const { return Encoding(); }
    virtual T at(unsigned int o, unsigned int i, unsigned int h, unsigned int w) const = 0;

    // Views that hold only a diagonal say so here, so that consumers that
    // understand the form walk C·H·W values instead of C·C·H·W.
    virtual Diagonal<T> diagonal() const { return Diagonal<T>(); }
    // All values in O,I,H,W order when the view holds them so; null otherwise.
    virtual T const* contiguous() const { return nullptr; }

    // Every value in O,I,H,W order. Views that hold their values in memory
    // override this to avoid one virtual call per value.
    virtual void readAll(std::vector<T>& out) const
    {
        Shape const& s = shape();
        out.clear();
        out.reserve(static_cast<std::size_t>(s.count()));
        for (unsigned int o = 0; o < s.o; ++o)
            for (unsigned int i = 0; i < s.i; ++i)
                for (unsigned int h = 0; h < s.h; ++h)
                    for (unsigned int w = 0; w < s.w; ++w)
                        out.push_back(at(o, i, h, w));
    }
};
} // namespace Kernel

namespace Bias {
template <typename T>
class View {
public:
    virtual ~View() = default;
    virtual T value(unsigned int i) const = 0;
    // Number of values; lets the backend walk the block without a shape.
    virtual std::size_t size() const = 0;
};
} // namespace Bias

namespace Slope {
template <typename T>
class View {
public:
    virtual ~View() = default;
    virtual T value(unsigned int i) const = 0;
    virtual std::size_t size() const = 0;
};
} // namespace Slope

} // namespace NN

// Constant-data interfaces shared by the frontend and the backend.
class NPUShiftData {
public:
    virtual ~NPUShiftData() = default;
    virtual std::vector<unsigned char> const& data() const = 0;
};

class NPUBiasData : public NN::Bias::View<unsigned long> {};
class NPUSlopeData : public NN::Slope::View<unsigned int> {};

class NPUFractionalLength {
public:
    virtual ~NPUFractionalLength() = default;
    virtual std::vector<unsigned char>& getInFractionalLength(unsigned int i) = 0;
    virtual std::vector<unsigned char>& getOutFractionalLength() = 0;
    virtual std::vector<unsigned char>& getWeightFractionalLength() = 0;
    virtual std::vector<unsigned char>& getBiasFractionalLength() = 0;
};

class NPUMultipleInputData {
public:
    virtual ~NPUMultipleInputData() = default;
    virtual std::vector<unsigned char>& getInputData(unsigned int i) = 0;
    virtual std::vector<unsigned char>& getFractionalLengthData(unsigned int i) = 0;
    // One signed byte per output channel: the fractional lengths the sum is
    // brought to.
    virtual std::vector<unsigned char>& getOutputFractionalLength() = 0;
};

namespace NPU {

namespace Graph {

namespace Data {
struct ID {
    uint32_t value = 0;
    ID() = default;
    explicit ID(uint32_t v) : value(v) {}
    operator uint32_t() const { return value; }
};
struct FeatureID {
    uint32_t value = 0;
    FeatureID() = default;
    explicit FeatureID(uint32_t v) : value(v) {}
};
inline bool operator<(ID const& a, ID const& b) { return a.value < b.value; }
inline bool operator==(ID const& a, ID const& b) { return a.value == b.value; }
inline bool operator!=(ID const& a, ID const& b) { return a.value != b.value; }

class FeatureNode;
class ChannelSlicedFeatureNode;

class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void visit(FeatureNode const& node) = 0;
    virtual void visit(ChannelSlicedFeatureNode const& node) = 0;
};

class Node {
public:
    virtual ~Node() = default;
    virtual ID const& id() const = 0;
    virtual void accept(Visitor& visitor) const = 0;
    virtual void accept(Visitor&& visitor) const { accept(static_cast<Visitor&>(visitor)); }
};

class FeatureNode : public Node {
public:
    void accept(Visitor& visitor) const override { visitor.visit(*this); }
    using Node::accept;
    virtual NN::Feature::Shape const& shape() const = 0;
};

class ChannelSlicedFeatureNode : public Node {
public:
    void accept(Visitor& visitor) const override { visitor.visit(*this); }
    using Node::accept;
    virtual std::shared_ptr<FeatureNode> const& base() const = 0;
    virtual uint32_t offset() const = 0;
    virtual uint32_t length() const = 0;
};
} // namespace Data

namespace Op {
struct ID {
    uint32_t value = 0;
    ID() = default;
    explicit ID(uint32_t v) : value(v) {}
    operator uint32_t() const { return value; }
};
inline bool operator<(ID const& a, ID const& b) { return a.value < b.value; }
inline bool operator==(ID const& a, ID const& b) { return a.value == b.value; }
} // namespace Op

} // namespace Graph

// Operation parameter bases. Fields are public so the backend can read them
// directly; the frontend's parameter classes add the accessors.
namespace Op {

class Visitor;

class Base {
public:
    virtual ~Base() = default;
    virtual void accept(Visitor& visitor) const = 0;
};

class Input;
class Convolution;
class Deconvolution;
class FullyConnected;
class Pooling;
class Activation;
class Eltwise;
class Crop;
class Reshape;
class Flatten;
class Unflatten;
class Permute;
class PriorBox;
class Format;
class Slice;

class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void visit(Input const&) = 0;
    virtual void visit(Convolution const&) = 0;
    virtual void visit(Deconvolution const&) = 0;
    virtual void visit(FullyConnected const&) = 0;
    virtual void visit(Pooling const&) = 0;
    virtual void visit(Activation const&) = 0;
    virtual void visit(Eltwise const&) = 0;
    virtual void visit(Crop const&) = 0;
    virtual void visit(Reshape const&) = 0;
    virtual void visit(Flatten const&) = 0;
    virtual void visit(Unflatten const&) = 0;
    virtual void visit(Permute const&) = 0;
    virtual void visit(PriorBox const&) = 0;
    virtual void visit(Format const&) = 0;
    virtual void visit(Slice const&) = 0;
};

#define NPU_OP_ACCEPT \
    void accept(Visitor& visitor) const override { visitor.visit(*this); }

class Input : public Base {
public:
    NPU_OP_ACCEPT
};

// The record shared by convolution and deconvolution.
struct ConvolutionRecord {
    uint32_t activationType = 0;
    NN::Channel::Padding padding;
    std::shared_ptr<NN::Kernel::View<signed char>> kernel;
    uint32_t verticalStride = 1;
    uint32_t horizontalStride = 1;
    std::shared_ptr<NN::Bias::View<unsigned long>> bias;
    std::shared_ptr<NPUShiftData> shift;
    std::shared_ptr<NN::Slope::View<unsigned int>> slope;
    std::shared_ptr<NPUShiftData> slopeShift;
    bool padSame = false;
    bool depthwise = false;
    uint32_t verticalDilation = 1;
    uint32_t horizontalDilation = 1;
};

class Convolution : public Base, public ConvolutionRecord {
public:
    NPU_OP_ACCEPT
    uint32_t groupVal = 1;
    uint32_t inputZeroPoint = 0;
    uint32_t weightZeroPoint = 0;
    uint32_t outputZeroPoint = 0;

    virtual uint32_t getInputZeroPoint() const { return inputZeroPoint; }
    virtual uint32_t getWeightZeroPoint() const { return weightZeroPoint; }
    virtual uint32_t getOutputZeroPoint() const { return outputZeroPoint; }
    virtual uint32_t getGroupVal() const { return groupVal; }
    virtual bool isDwConvolution() const { return depthwise; }
};

class Deconvolution : public Base, public ConvolutionRecord {
public:
    NPU_OP_ACCEPT
};

class FullyConnected : public Base {
public:
    NPU_OP_ACCEPT
    uint32_t activationType = 0;
    NN::Channel::Padding padding;
    std::shared_ptr<NN::Kernel::View<signed char>> kernel;
    uint32_t verticalStride = 1;
    uint32_t horizontalStride = 1;
    std::shared_ptr<NN::Bias::View<unsigned long>> bias;
    std::shared_ptr<NPUShiftData> shift;
};

// The numbers the frontend passes: pooling method + 1, and 4 for a padding layer.
enum PoolType_e : uint32_t {
    POOL_MAX = 1,
    POOL_AVERAGE = 2,     // the whole window; padding reads the zero point
    POOL_TF_AVERAGE = 3,  // the positions inside the image only
    POOL_PAD = 4,
};

class Pooling : public Base {
public:
    NPU_OP_ACCEPT
    struct KernelShape {
        uint32_t height = 0;
        uint32_t width = 0;
    };
    uint32_t poolType = 0;
    NN::Channel::Padding paddingShape;
    KernelShape kernelShape;
    uint32_t verticalStride = 1;
    uint32_t horizontalStride = 1;
    uint32_t zeroPoint = 0;
};

class Activation : public Base {
public:
    NPU_OP_ACCEPT
    // One numbering for an Activation operation's actType and the
    // activationType field of convolutions, fully connected layers and
    // deconvolutions. 1, 2 and 5 are that field's codes only (an Activation
    // operation reads 1 and 2 as other functions).
    enum ActivationType_e : uint32_t {
        ACTIVATION_TYPE_RELU = 1,   // ReLU (at the output zero point on the quantised path)
        ACTIVATION_TYPE_RELU6 = 2,  // ReLU6 of a fixed-point ReLU6 layer or fused activation
        ACTIVATION_TYPE_LUT = 3,
        ACTIVATION_NONE = 4,
        ACTIVATION_TYPE_PRELU = 5,  // a merged PReLU, by the slopes and slope shifts
        ACTIVATION_TYPE_GRELU_RELU_ONDEVICE = 10,
        ACTIVATION_TYPE_GRELU_BYPASS_ONDEVICE = 11,
    };
    ActivationType_e actType = ACTIVATION_NONE;
    std::shared_ptr<NPUFractionalLength> fractionalLength;
};

class Eltwise : public Base {
public:
    NPU_OP_ACCEPT
    enum EltwiseOperation_e : uint32_t {
        ELTOP_ADD = 0,
        ELTOP_MUL = 1,
        ELTOP_MAX = 2,
        ELTOP_NONE = 3,
    };
    EltwiseOperation_e eltOp = ELTOP_NONE;
    std::shared_ptr<NPUMultipleInputData> multipleInput;
    // Quantised path: inputs of different scales and zero points brought to
    // the output's. Each input is lifted by 2^leftShift and scaled to a common
    // scale (slope / 2^slopeShift), the sum is scaled to the output and
    // clamped to [outputMin, outputMax] (the fused activation's range).
    struct Rescale {
        uint32_t leftShift = 20;
        uint32_t inputZeroPoint[2] = {0, 0};
        uint32_t inputSlope[2] = {0, 0};
        uint32_t inputSlopeShift[2] = {0, 0};
        uint32_t outputZeroPoint = 0;
        uint32_t outputSlope = 0;
        uint32_t outputSlopeShift = 0;
        uint32_t outputMin = 0;
        uint32_t outputMax = 255;
    };
    std::shared_ptr<Rescale> rescale;
};

class Crop : public Base {
public:
    NPU_OP_ACCEPT
    uint32_t axis = 2;
    std::shared_ptr<std::vector<uint32_t>> offset;
};

class Reshape : public Base {
public:
    NPU_OP_ACCEPT
    NN::Feature::Shape shape;
    int32_t axis = 0;
    int32_t numAxes = -1;
};

class Flatten : public Base {
public:
    NPU_OP_ACCEPT
    int32_t axis = 1;
    int32_t endAxis = -1;
};

class Unflatten : public Base {
public:
    NPU_OP_ACCEPT
    int32_t axis = 1;
    int32_t endAxis = -1;
};

class Permute : public Base {
public:
    NPU_OP_ACCEPT
    std::shared_ptr<std::vector<uint32_t>> order;
};

class PriorBox : public Base {
public:
    NPU_OP_ACCEPT
    std::shared_ptr<std::vector<float>> minSizes;
    std::shared_ptr<std::vector<float>> maxSizes;
    std::shared_ptr<std::vector<float>> aspectRatios;
    std::shared_ptr<std::vector<float>> variances;
    bool flip = false;
    bool clip = false;
    float offset = 0.f;
    uint32_t imgW = 0;
    uint32_t imgH = 0;
    float stepW = 0.f;
    float stepH = 0.f;
    uint32_t offsetInArray = 0;
    bool isSliced = false;
    NN::Feature::Shape ofmShape;
};

class Format : public Base {
public:
    NPU_OP_ACCEPT
    std::string format;
};

class Slice : public Base {
public:
    NPU_OP_ACCEPT
    int32_t axis = 0;
    std::shared_ptr<std::vector<uint32_t>> points;
};

#undef NPU_OP_ACCEPT

} // namespace Op

namespace Graph {
namespace Op {

class InputNode;
class ConvolutionNode;
class DeconvolutionNode;
class FCNode;
class PoolingNode;
class ActivationNode;
class EltwiseNode;
class CropNode;
class ReshapeNode;
class FlattenNode;
class UnflattenNode;
class PermuteNode;
class PriorBoxNode;
class FormatNode;
class SliceNode;
class ArgMaxNode;

class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void visit(ArgMaxNode const&) = 0;
    virtual void visit(ConvolutionNode const&) = 0;
    virtual void visit(PoolingNode const&) = 0;
    virtual void visit(FCNode const&) = 0;
    virtual void visit(CropNode const&) = 0;
    virtual void visit(ReshapeNode const&) = 0;
    virtual void visit(EltwiseNode const&) = 0;
    virtual void visit(ActivationNode const&) = 0;
    virtual void visit(InputNode const&) = 0;
    virtual void visit(FlattenNode const&) = 0;
    virtual void visit(UnflattenNode const&) = 0;
    virtual void visit(PermuteNode const&) = 0;
    virtual void visit(PriorBoxNode const&) = 0;
    virtual void visit(FormatNode const&) = 0;
    virtual void visit(SliceNode const&) = 0;
    virtual void visit(DeconvolutionNode const&) = 0;
};

class Node {
public:
    virtual ~Node() = default;
    virtual ID const& id() const = 0;
    virtual std::string const& name() const = 0;
    virtual void accept(Visitor& visitor) const = 0;
    virtual NPU::Op::Base const& param() const = 0;
    virtual Data::ID const& from() const = 0;
    virtual Data::ID const& into() const = 0;
    // Operations with one input have no second input.
    virtual bool hasFrom2() const { return false; }
};

template <typename Self, typename Param>
class NodeOf : public Node {
public:
    void accept(Visitor& visitor) const override { visitor.visit(static_cast<Self const&>(*this)); }
    Param const& param() const override = 0;
};

template <typename Self, typename Param>
class TwoInputNodeOf : public NodeOf<Self, Param> {
public:
    virtual Data::ID const& from2() const = 0;
    bool hasFrom2() const override { return true; }
};

class InputNode : public NodeOf<InputNode, NPU::Op::Input> {};
class ConvolutionNode : public NodeOf<ConvolutionNode, NPU::Op::Convolution> {};
class DeconvolutionNode : public NodeOf<DeconvolutionNode, NPU::Op::Deconvolution> {};
class FCNode : public NodeOf<FCNode, NPU::Op::FullyConnected> {};
class PoolingNode : public NodeOf<PoolingNode, NPU::Op::Pooling> {};
class ActivationNode : public NodeOf<ActivationNode, NPU::Op::Activation> {};
class EltwiseNode : public TwoInputNodeOf<EltwiseNode, NPU::Op::Eltwise> {};
class CropNode : public TwoInputNodeOf<CropNode, NPU::Op::Crop> {};
class ReshapeNode : public NodeOf<ReshapeNode, NPU::Op::Reshape> {};
class FlattenNode : public NodeOf<FlattenNode, NPU::Op::Flatten> {};
class UnflattenNode : public NodeOf<UnflattenNode, NPU::Op::Unflatten> {};
class PermuteNode : public NodeOf<PermuteNode, NPU::Op::Permute> {};
class PriorBoxNode : public TwoInputNodeOf<PriorBoxNode, NPU::Op::PriorBox> {};
class FormatNode : public NodeOf<FormatNode, NPU::Op::Format> {};
class SliceNode : public NodeOf<SliceNode, NPU::Op::Slice> {};
// The frontend never creates one; the visitor still has to accept it.
class ArgMaxNode : public Node {
public:
    void accept(Visitor& visitor) const override { visitor.visit(*this); }
};

} // namespace Op

// Read-only view of a compiled graph.
class View {
public:
    using data_fn_t = std::function<void(Data::Node const&)>;
    using op_fn_t = std::function<void(Op::Node const&)>;

    virtual ~View() = default;
    virtual Data::ID const& getInputID(unsigned int i) const = 0;
    virtual Data::ID const& getOutputID(unsigned int i) const = 0;
    virtual unsigned int numInput() const = 0;
    virtual unsigned int numOutput() const = 0;
    virtual Data::ID getDataID(Data::FeatureID const& fid) const = 0;
    virtual unsigned int getDataCount() const = 0;
    virtual Data::Node const& getDataNode(Data::ID const& id) const = 0;
    virtual void iter(data_fn_t const& data_fn) const = 0;
    virtual unsigned int getOpCount() const = 0;
    virtual std::vector<std::shared_ptr<Op::Node>> getOpNode(Op::ID const& id) const = 0;
    virtual void iter(op_fn_t const& op_fn) const = 0;
};

} // namespace Graph

} // namespace NPU
