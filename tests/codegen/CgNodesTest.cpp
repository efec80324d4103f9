/*
 * Tests the codegen graph nodes: the text each data and operation node prints through its printer
 * visitor, that an operation node keeps its own copy of the parameter it was built with while
 * shared_ptr members of that parameter still point at the caller's objects, and the defaults and
 * getters of several parameter types. Every print goes through the node's accept, so the printer
 * is reached by visitor dispatch and not by a direct call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "NNGraphCgNodes.h"

using namespace QELM;
using NPU::Graph::Data::ID;
using OpID = NPU::Graph::Op::ID;

namespace {
// Runs the data printer over the node through accept and returns everything it wrote.
std::string printData(NPU::Graph::Data::Node const& node)
{
    std::ostringstream os;
    node.accept(NNGraphCgDataNodePrinter(os));
    return os.str();
}

// Same as printData for operation nodes, with the printer held as a named object.
std::string printOp(NPU::Graph::Op::Node const& node)
{
    std::ostringstream os;
    NNGraphCgOpNodePrinter printer(os);
    node.accept(printer);
    return os.str();
}

// Minimal multiple-input data: every getter returns the same empty vector, so the object serves
// only as a pointee whose identity the parameter copy test compares.
class FakeMultipleInput : public NPUMultipleInputData {
public:
    std::vector<unsigned char>& getInputData(unsigned int) override { return _v; }
    std::vector<unsigned char>& getFractionalLengthData(unsigned int) override { return _v; }
    std::vector<unsigned char>& getOutputFractionalLength() override { return _v; }

private:
    std::vector<unsigned char> _v;
};
} // namespace

TEST(CgNodesPrint, DataNodes)
{
    // The shape is given as (1, 64, 56, 28) but prints as (64, 56, 28): the first extent is not
    // shown.
    auto feature = std::make_shared<NNGraphCgFeatureNode>(ID(5), NN::Feature::Shape(1, 64, 56, 28));
    EXPECT_EQ(printData(*feature), "5: FeatureNode\n - Shape: (64, 56, 28)\n");

    // The slice prints its base's id 5, not the base's shape, followed by offset 16 and length 32.
    NNGraphCgChannelSlicedFeatureNode slice(ID(9), feature, 16, 32);
    EXPECT_EQ(printData(slice), "9: ChannelSlicedFeatureNode\n - Base: 5\n - offset: 16\n - length: 32\n");
}

TEST(CgNodesPrint, OperationNodesOfEveryKind)
{
    // Two-id kinds print the first id as from and the second as into; three-id kinds print the
    // first two ids run together as "34" for from and the third as into.
    std::string const io = " - from: 3\n - into: 4\n";
    std::string const io2 = " - from: 34\n - into: 5\n";
    struct Case {
        std::shared_ptr<NPU::Graph::Op::Node> node;
        std::string expected;
    };
    // Only some kinds put their name in the header (Input, Activation, Eltwise, Flatten,
    // Unflatten, Permute, Format, Slice), and the Flatten and Unflatten headers carry "Node"
    // twice, exactly as recorded here.
    std::vector<Case> const cases = {
        {std::make_shared<NNGraphCgInputNode>(OpID(1), NNGraphCgInputParam(), ID(3), ID(4), "in"),
         "1: Input(in)Node\n" + io},
        {std::make_shared<NNGraphCgConvolutionNode>(OpID(2), NNGraphCgConvolutionParam(), ID(3), ID(4), "c"),
         "2: ConvolutionNode\n" + io},
        {std::make_shared<NNGraphCgDeconvolutionNode>(OpID(2), NNGraphCgDeconvolutionParam(), ID(3), ID(4), "d"),
         "2: DeconvolutionNode\n" + io},
        {std::make_shared<NNGraphCgFCNode>(OpID(2), NNGraphCgFCParam(), ID(3), ID(4), "fc"),
         "2: FullyConnectedNode\n" + io},
        {std::make_shared<NNGraphCgPoolingNode>(OpID(2), NNGraphCgPoolingParam(), ID(3), ID(4), "p"),
         "2: PoolingNode\n" + io},
        {std::make_shared<NNGraphCgActivationNode>(OpID(2), NNGraphCgActivationParam(), ID(3), ID(4), "act"),
         "2: Activation(act)Node\n" + io},
        {std::make_shared<NNGraphCgEltwiseNode>(OpID(7), NNGraphCgEltwiseParam(), ID(3), ID(4), ID(5), "sum"),
         "7: Eltwise(sum)Node\n" + io2},
        {std::make_shared<NNGraphCgCropNode>(OpID(7), NNGraphCgCropParam(), ID(3), ID(4), ID(5), "crop"),
         "7: CropNode\n" + io2},
        {std::make_shared<NNGraphCgReshapeNode>(OpID(2), NNGraphCgReshapeParam(), ID(3), ID(4), "r"),
         "2: ReshapeNode\n" + io},
        {std::make_shared<NNGraphCgFlattenNode>(OpID(2), NNGraphCgFlattenParam(), ID(3), ID(4), "f"),
         "2: FlattenNode(f)Node\n" + io},
        {std::make_shared<NNGraphCgUnflattenNode>(OpID(2), NNGraphCgUnflattenParam(), ID(3), ID(4), "u"),
         "2: UnflattenNode(u)Node\n" + io},
        {std::make_shared<NNGraphCgPermuteNode>(OpID(2), NNGraphCgPermuteParam(), ID(3), ID(4), "perm"),
         "2: Permute(perm)Node\n" + io},
        {std::make_shared<NNGraphCgPriorBoxNode>(OpID(7), NNGraphCgPriorBoxParam(), ID(3), ID(4), ID(5), "pb"),
         "7: PriorBoxNode\n" + io2},
        {std::make_shared<NNGraphCgFormatNode>(OpID(2), NNGraphCgFormatParam(), ID(3), ID(4), "fmt"),
         "2: Format(fmt)Node\n" + io},
        {std::make_shared<NNGraphCgSliceNode>(OpID(2), NNGraphCgSliceParam(), ID(3), ID(4), "s"),
         "2: Slice(s)Node\n" + io},
    };
    // EXPECT_EQ does not stop the loop, so every mismatching kind is reported in one run.
    for (auto const& c : cases)
        EXPECT_EQ(printOp(*c.node), c.expected);
}

TEST(CgNodes, OperationNodesCopyTheirParameterButShareData)
{
    NNGraphCgConvolutionParam param;
    param.groupVal = 4;
    param.inputZeroPoint = 7;
    NNGraphCgConvolutionNode node(OpID(3), param, ID(1), ID(2), "conv");
    // The change made after construction must not reach the node; the held groupVal staying 4
    // shows the node took a copy.
    param.groupVal = 9;
    // param() hands back the base parameter type, so the test casts down to reach the convolution
    // getters.
    auto const& held = static_cast<NNGraphCgConvolutionParam const&>(node.param());
    EXPECT_EQ(held.getGroupVal(), 4u);
    EXPECT_EQ(held.getInputZeroPoint(), 7u);
    EXPECT_EQ(node.id(), OpID(3));
    EXPECT_EQ(node.name(), "conv");
    EXPECT_EQ(node.from(), ID(1));
    EXPECT_EQ(node.into(), ID(2));

    NNGraphCgEltwiseParam elt;
    elt.setEltOp(NPU::Op::Eltwise::ELTOP_ADD);
    auto data = std::make_shared<FakeMultipleInput>();
    // multipleInput is a shared_ptr, so the node's copy of the parameter still points at this same
    // FakeMultipleInput, which is checked below by pointer equality.
    elt.multipleInput = data;
    NNGraphCgEltwiseNode sum(OpID(4), elt, ID(1), ID(2), ID(3), "sum");
    // Switching the caller's operation to MUL after construction must leave the held ADD
    // untouched.
    elt.setEltOp(NPU::Op::Eltwise::ELTOP_MUL);
    auto const& heldElt = static_cast<NNGraphCgEltwiseParam const&>(sum.param());
    EXPECT_EQ(heldElt.getEltOp(), NPU::Op::Eltwise::ELTOP_ADD);
    EXPECT_EQ(heldElt.getMultipleInputData(), data);
    // from2 is the second data id given to the constructor, here ID(2).
    EXPECT_EQ(sum.from2(), ID(2));

    NNGraphCgSliceParam slice;
    // The points list is shared the same way: the held parameter returns the very same shared_ptr,
    // not a copy of its contents.
    auto points = std::make_shared<std::vector<unsigned int>>(std::vector<unsigned int>{2, 5});
    slice.setPoints(points);
    slice.setAxis(3);
    NNGraphCgSliceNode sliceNode(OpID(5), slice, ID(1), ID(2), "slice");
    auto const& heldSlice = static_cast<NNGraphCgSliceParam const&>(sliceNode.param());
    EXPECT_EQ(heldSlice.getPoints(), points);
    EXPECT_EQ(heldSlice.getAxis(), 3);
}

TEST(CgNodes, ParameterAccessorsReadTheBaseFields)
{
    NNGraphCgFCParam fc;
    // A default fully connected parameter has null kernel, bias and shift data and activation type
    // 0.
    EXPECT_EQ(fc.getKernelData(), nullptr);
    EXPECT_EQ(fc.getBiasData(), nullptr);
    EXPECT_EQ(fc.getShiftData(), nullptr);
    EXPECT_EQ(fc.getActivationType(), 0u);

    NNGraphCgPoolingParam pool;
    // The pooling getters read the same public fields the test writes directly, so a field and its
    // getter must agree.
    pool.kernelShape.height = 3;
    pool.kernelShape.width = 2;
    pool.verticalStride = 4;
    pool.zeroPoint = 128;
    EXPECT_EQ(pool.getKernelShape().height, 3u);
    EXPECT_EQ(pool.getKernelShape().width, 2u);
    EXPECT_EQ(pool.getVerticalStride(), 4u);
    EXPECT_EQ(pool.getZeroPoint(), 128u);

    NNGraphCgUnflattenParam unflatten;
    // Unflatten defaults to axis 1 through endAxis -1, the same range the output unflatten in the
    // codegen object tests carries.
    EXPECT_EQ(unflatten.axis, 1);
    EXPECT_EQ(unflatten.endAxis, -1);

    NNGraphCgActivationParam act;
    EXPECT_EQ(act.getActType(), NPU::Op::Activation::ACTIVATION_NONE);
    act.setActType(NPU::Op::Activation::ACTIVATION_TYPE_LUT);
    // The LUT activation type has the underlying value 3.
    EXPECT_EQ(static_cast<uint32_t>(act.getActType()), 3u);

    NNGraphCgFormatParam format;
    format.setFormat("NV12");
    EXPECT_EQ(format.getFormat(), "NV12");

    NNGraphCgReshapeParam reshape;
    reshape.shape = NN::Feature::Shape(1, 2, 3, 4);
    // The reshape getter returns the stored shape, compared with all four extents.
    EXPECT_EQ(reshape.getShape(), NN::Feature::Shape(1, 2, 3, 4));
}
