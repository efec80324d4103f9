// Layer shape reads and writes, input/consumer edits and the layer report.
#include "NetworkFixture.h"

using namespace nnmodel_test;
using QELM::CompileOptions;
using ::testing::ElementsAre;

namespace {

// A local name for the shared fixture, so these tests group under NNLayerTest.
class NNLayerTest : public NNModelTest {};

// The shape stored in the layer's map, and the NCHW shape read back from it.
struct ShapeReadCase {
    unsigned layout;
    Shape stored;
    Shape expected;
};

class ShapeReadTest : public NNModelTest, public ::testing::WithParamInterface<ShapeReadCase> {};

// Reads always return NCHW. A rank-2 shape gains two trailing 1s under either layout. Under layout
// 1 a rank-4 shape moves its last entry to index 1, so {2, 5, 7, 9} reads as {2, 9, 5, 7}. Under
// layout 0 it comes back unchanged.
TEST_P(ShapeReadTest, InputAndOutputReadBackAsNCHW)
{
    auto const& c = GetParam();
    CompileOptions::GetInstance().shapeLayout = c.layout;
    // Index 1 picks the second input "b" and the second output "y".
    auto layer = makeLayer("l", "ReLU", {"a", "b"}, {"x", "y"});
    layer->_shapeMap["b"] = c.stored;
    layer->_shapeMap["y"] = c.stored;
    EXPECT_EQ(layer->getInputShape(1), c.expected);
    EXPECT_EQ(layer->getOutputShape(1), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShapeReadTest,
                         ::testing::Values(ShapeReadCase{0, {1, 1000}, {1, 1000, 1, 1}},
                                           ShapeReadCase{1, {1, 1000}, {1, 1000, 1, 1}},
                                           ShapeReadCase{1, {1, 224, 224, 3}, {1, 3, 224, 224}},
                                           ShapeReadCase{0, {1, 224, 224, 3}, {1, 224, 224, 3}},
                                           ShapeReadCase{1, {2, 5, 7, 9}, {2, 9, 5, 7}}));

// Only ranks 2 and 4 are readable; anything else stops the process on an assertion, which the
// death test matches by its text.
TEST_F(NNLayerTest, ShapeOfOtherRankOrUnknownBlobIsAnInvariantViolation)
{
    auto layer = makeLayer("l", "ReLU", {"a"});
    layer->_shapeMap["a"] = {1, 2, 3};
    EXPECT_DEATH(layer->getInputShape(0), "tfShape.size\\(\\) == 2 \\|\\| tfShape.size\\(\\) == 4");
    // Never stored: reads as empty, then fails the same check.
    EXPECT_DEATH(layer->getOutputShape(0), "tfShape.size\\(\\) == 2 \\|\\| tfShape.size\\(\\) == 4");
}

// Writes store the values as given, even under layout 1, and only touch the name at the given
// index.
TEST_F(NNLayerTest, SetShapeCopiesValuesAsGivenWithoutReordering)
{
    CompileOptions::GetInstance().shapeLayout = 1;
    auto layer = makeLayer("l", "ReLU", {"a", "b"}, {"x"});
    layer->_shapeMap["b"] = {0, 0, 0, 0};
    layer->_shapeMap["x"] = {0, 0};
    layer->setInputShape({1, 2, 3, 4}, 1);
    layer->setOutputShape({5, 6}, 0);
    EXPECT_EQ(layer->_shapeMap["b"], (Shape{1, 2, 3, 4}));
    EXPECT_EQ(layer->_shapeMap["x"], (Shape{5, 6}));
    // Writing index 1 never creates an entry for input 0.
    EXPECT_FALSE(layer->_shapeMap.count("a"));
}

// A write must keep the stored length, so a rank-2 entry cannot become rank 4 or rank 1.
TEST_F(NNLayerTest, SetShapeOfDifferentLengthIsAnInvariantViolation)
{
    auto layer = makeLayer("l", "ReLU", {"a"}, {"x"});
    layer->_shapeMap["a"] = {1, 2};
    layer->_shapeMap["x"] = {1, 2};
    EXPECT_DEATH(layer->setInputShape({1, 2, 3, 4}, 0), "inp.size\\(\\) == _shapeMap\\[input\\].size\\(\\)");
    EXPECT_DEATH(layer->setOutputShape({1}, 0), "out.size\\(\\) == _shapeMap\\[output\\].size\\(\\)");
}

// removeInput returns the position of the name it removed, and it drops that name's shape even
// when another read of it remains.
TEST_F(NNLayerTest, RemoveInputTakesFirstOccurrenceAndItsShape)
{
    auto layer = makeLayer("l", "Eltwise", {"a", "b", "a"});
    layer->_shapeMap["a"] = {1, 2};
    layer->_shapeMap["b"] = {1, 2};
    EXPECT_EQ(layer->removeInput("a"), 0u);
    EXPECT_THAT(layer->getInputs(), ElementsAre("b", "a"));
    EXPECT_FALSE(layer->_shapeMap.count("a"));

    // After the first removal the list is b, a, so the second "a" is at position 1.
    EXPECT_EQ(layer->removeInput("a"), 1u);
    EXPECT_THAT(layer->getInputs(), ElementsAre("b"));

    // Absent from the inputs: the count comes back and only the shape goes.
    layer->_shapeMap["ghost"] = {1, 1};
    EXPECT_EQ(layer->removeInput("ghost"), 1u);
    EXPECT_THAT(layer->getInputs(), ElementsAre("b"));
    EXPECT_FALSE(layer->_shapeMap.count("ghost"));
    EXPECT_TRUE(layer->_shapeMap.count("b"));
}

// getConsumers returns a reference that can be assigned. removeCustomer drops only the first
// match, and an absent name changes nothing.
TEST_F(NNLayerTest, RemoveCustomerTakesFirstOccurrenceOnly)
{
    auto layer = makeLayer("l", "ReLU", {});
    layer->getConsumers() = {"c", "d", "c"};
    layer->removeCustomer("c");
    EXPECT_THAT(layer->getConsumers(), ElementsAre("d", "c"));
    layer->removeCustomer("zzz");
    EXPECT_THAT(layer->getConsumers(), ElementsAre("d", "c"));
}

// The base layer copies the first input shape to the first input and the first output only. The
// second input shape {1, 4} is discarded, and no entry is made for "b" or "y".
TEST_F(NNLayerTest, BaseOutputShapeCopiesTheFirstInputShape)
{
    auto layer = makeLayer("l", "ReLU", {"a", "b"}, {"x", "y"});
    layer->computeOutputShape({{1, 8, 2, 2}, {1, 4}});
    EXPECT_EQ(layer->_shapeMap["a"], (Shape{1, 8, 2, 2}));
    EXPECT_EQ(layer->_shapeMap["x"], (Shape{1, 8, 2, 2}));
    EXPECT_FALSE(layer->_shapeMap.count("b"));
    EXPECT_FALSE(layer->_shapeMap.count("y"));
}

// Report layout: section headers are padded to a fixed width, and continuation values are indented
// 17 spaces. The count follows "Consumers are" with no space. An empty input list prints no "Input
// are" line, and an empty scale or zero-point list prints only its header.
TEST_F(NNLayerTest, ReportOfLayerWithoutInputs)
{
    auto attr = std::make_shared<QELM::BasicAttr>();
    attr->output.scales = {0.5f};
    attr->output.zeroPoints = {128};
    NNLayer layer("data", "Input", {}, {"data"}, attr);
    layer._shapeMap["data"] = {1, 4, 4, 3};
    layer.getConsumers() = {"conv"};

    LogCapture log;
    layer.printInfo();
    // The 17-space indent used for each continuation value.
    std::string const v(17, ' ');
    EXPECT_EQ(log.lines(), (Names{
                                 "data",
                                 "{",
                                 "    Type is      Input",
                                 "    Input size is      0",
                                 "    Output size is      1",
                                 "    Output are   ",
                                 v + "data",
                                 "    Out shape are",
                                 v + "1",
                                 v + "4",
                                 v + "4",
                                 v + "3",
                                 "    Consumers are1",
                                 v + "conv",
                                 "    Input scale are",
                                 "    Input zp are   ",
                                 "    Output scale are",
                                 v + "0.5",
                                 "    Output zp are  ",
                                 v + "128",
                                 "    FusedActivation is   0",
                                 "}",
                             }));
    // Each report line is logged at level 0 through the named origin.
    for (auto const& r : log.records()) {
        EXPECT_EQ(r.level, 0);
        EXPECT_EQ(r.origin, Logging::Origin::Named);
    }
    EXPECT_EQ(log.records().front().name, "NNLayer");
}

// A convolution report inserts the ConvAttr fields after the shape lines. The first value of each
// list sits on its header line, and the rest are indented. "Kernel are" lists the sizes, while
// "Kernel is" names the weight blob.
TEST_F(NNLayerTest, ReportOfConvolutionLayer)
{
    auto attr = std::make_shared<QELM::ConvAttr>();
    attr->padType = "SAME";
    attr->pads = {0, 1, 0, 1};
    attr->strides = {1, 1, 2, 2};
    attr->dilations = {1, 1, 1, 1};
    attr->kernelSize = {3, 3};
    attr->group = 1;
    attr->kernelBlob = "w";
    attr->biasBlob = "b";
    attr->inputScales = {0.25f};
    attr->inputZeroPoints = {3};
    attr->weightScales = {0.125f, 0.5f};
    attr->fusedActivation = 1;
    QELM::NNConvLayer layer("conv", "Convolution", {"in"}, {"conv"}, attr);
    layer._shapeMap["in"] = {1, 3, 8, 8};

    LogCapture log;
    layer.printInfo();
    std::string const v(17, ' ');
    EXPECT_EQ(log.lines(), (Names{
                                 "conv",
                                 "{",
                                 "    Type is      Convolution",
                                 "    Input size is      1",
                                 "    Input are    ",
                                 v + "in",
                                 "    Output size is      1",
                                 "    Output are   ",
                                 v + "conv",
                                 "    In shape are",
                                 v + "1",
                                 v + "3",
                                 v + "8",
                                 v + "8",
                                 "    PadType is   SAME",
                                 "    Pad are      0",
                                 v + "1",
                                 v + "0",
                                 v + "1",
                                 "    Stride are   1",
                                 v + "1",
                                 v + "2",
                                 v + "2",
                                 "    Dilation are 1",
                                 v + "1",
                                 v + "1",
                                 v + "1",
                                 "    Kernel are   3",
                                 v + "3",
                                 "    Group is     1",
                                 "    Kernel is    w",
                                 "    Bias is      b",
                                 "    Input scale are",
                                 v + "0.25",
                                 "    Input zp are   ",
                                 v + "3",
                                 "    Weight scale are",
                                 v + "0.125",
                                 v + "0.5",
                                 "    Weight zp are  ",
                                 "    Bias scale are",
                                 "    Bias zp are  ",
                                 "    Output scale are",
                                 "    Output zp are  ",
                                 "    FusedActivation is   1",
                                 "}",
                             }));
}

// printAttr alone prints only the attribute lines, with no braces or layer header. Here Stride and
// Kernel start their values on the next line rather than on the header.
TEST_F(NNLayerTest, PoolingReportPrintsWindowInFloatingFormat)
{
    auto attr = std::make_shared<QELM::PoolAttr>();
    attr->poolType = "MaxPool";
    attr->padType = "VALID";
    attr->strides = {1, 2, 2, 1};
    attr->kernel = {1, 3, 3, 1};
    attr->outputScales = {0.5f};

    LogCapture log;
    attr->printAttr();
    std::string const v(17, ' ');
    EXPECT_EQ(log.lines(), (Names{
                                 "    PoolType is  MaxPool",
                                 "    PadType is   VALID",
                                 "    Stride are",
                                 v + "1",
                                 v + "2",
                                 v + "2",
                                 v + "1",
                                 "    Kernel are",
                                 v + "1",
                                 v + "3",
                                 v + "3",
                                 v + "1",
                                 "    Input scale are",
                                 "    Input zp are   ",
                                 "    Output scale are",
                                 v + "0.5",
                                 "    Output zp are  ",
                                 "    FusedActivation is   0",
                             }));
}

TEST_F(NNLayerTest, ReportIsSkippedBelowThreshold)
{
    auto layer = makeLayer("l", "ReLU", {"a"});
    // With a threshold of 1, the level-0 report lines are not recorded at all.
    LogCapture log(1);
    layer->printInfo();
    EXPECT_TRUE(log.records().empty());
}

} // namespace
