// Asymmetric padding merged into the convolution after it, and the slice
// refusal.
#include <gmock/gmock.h>

#include <stdexcept>

#include "GraphTest.h"
#include "NNGraphFilter.h"

namespace graph_test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture for folding an AsymmetricPad layer into the convolution that reads it.
class PadMergeTest : public GraphTest {
protected:
    // in 1x3x6x6 -> pad (top 1, bottom 2, left 0, right 1) -> 1x3x9x7.
    void paddedInput()
    {
        // The pad's output is 1x3x9x7: rows 6 + 1 + 2 = 9, columns 6 + 0 + 1 = 7.
        input("in", {1, 3, 6, 6});
        auto pad = add("pad", "AsymmetricPad", {"in"}, {1, 3, 9, 7});
        auto& a = test_support::attrOf<AsymmetricPadAttr>(*pad);
        a.top = 1;
        a.bottom = 2;
        a.left = 0;
        a.right = 1;
    }
    // A 3x3 convolution with its own pads 1 all round, output 1x4x9x7.
    void convAfter(std::string const& name, std::string const& from)
    {
        // this-> is needed because the local named conv is already in scope in its own initializer
        // and would hide the helper.
        auto conv = this->conv(name, {from}, {1, 4, 9, 7});
        auto& c = test_support::attrOf<ConvAttr>(*conv);
        c.inputChannels = 3;
        c.kernelSize = {3, 3};
        // With a 3x3 kernel and pads of 1, the 9x7 map keeps its size: 9 + 2 - 3 + 1 = 9.
        c.padType = "SAME";
        c.pads = {1, 1, 1, 1};
    }
};

TEST_F(PadMergeTest, NamedParametersAreThePaddingLayersOwnAmounts)
{
    paddedInput();
    convAfter("conv", "pad");
    build();
    NNGraphAttribute const& pad = node("pad")->attr();
    // The pad layer exposes its four amounts by name.
    EXPECT_EQ(pad.getPythonParamByName("pad_top")->value, 1);
    EXPECT_EQ(pad.getPythonParamByName("pad_bottom")->value, 2);
    EXPECT_EQ(pad.getPythonParamByName("pad_left")->value, 0);
    EXPECT_EQ(pad.getPythonParamByName("pad_right")->value, 1);
    // No front amount is exposed, and the convolution exposes no pad_top.
    EXPECT_EQ(pad.getPythonParamByName("pad_front"), nullptr);
    EXPECT_EQ(node("conv")->attr().getPythonParamByName("pad_top"), nullptr);
}

TEST_F(PadMergeTest, PaddingFoldsIntoTheConvolutionAddingToItsOwnPads)
{
    paddedInput();
    convAfter("conv", "pad");
    build();
    AssympadMergeFilter().run(graph);
    EXPECT_THAT(linearNames(), ElementsAre("in", "conv"));
    NNGraphNode* conv = node("conv");
    EXPECT_THAT(names(conv->prev()), ElementsAre("in"));
    auto const record = conv->attr().getConvolutionParam();
    // Pads run top, bottom, left, right: conv's own 1 on each side plus the padding layer's 1, 2,
    // 0, 1.
    EXPECT_EQ(*record->pads, (Shape{2, 3, 1, 2}));
    // The merged record no longer marks the padding as SAME.
    EXPECT_FALSE(record->padSame);
    // The convolution now reads the unpadded map, and its output still
    // follows: 6 + 2 + 3 - 3 + 1 = 9 rows, 6 + 1 + 2 - 3 + 1 = 7 columns.
    EXPECT_EQ(conv->attr().getInputShape(0), (Shape{1, 3, 6, 6}));
    EXPECT_EQ(conv->attr().getOutputShape(0), (Shape{1, 4, 9, 7}));
    // The layer's own pads are untouched; the record is the override.
    EXPECT_EQ(test_support::attrOf<ConvAttr>(*conv->attr().layer()).pads, (Shape{1, 1, 1, 1}));
}

TEST_F(PadMergeTest, PaddingReadByMoreThanOneConvolutionOrByAPoolingStays)
{
    paddedInput();
    convAfter("a", "pad");
    // Two convolutions read pad, so neither can absorb its amounts alone.
    convAfter("b", "pad");
    input("in2", {1, 3, 6, 6});
    auto pad2 = add("pad2", "AsymmetricPad", {"in2"}, {1, 3, 7, 7});
    test_support::attrOf<AsymmetricPadAttr>(*pad2).bottom = 1;
    test_support::attrOf<AsymmetricPadAttr>(*pad2).right = 1;
    // pad2 feeds a pooling, which the test expects to keep reading pad2.
    pool("pool", {"pad2"}, {1, 3, 6, 6}, {1, 1, 2, 2});
    build();
    AssympadMergeFilter filter;
    EXPECT_FALSE(filter.needsFilter(*node("pad")));
    EXPECT_FALSE(filter.needsFilter(*node("pad2")));
    filter.run(graph);
    EXPECT_THAT(names(node("a")->prev()), ElementsAre("pad"));
    EXPECT_THAT(names(node("pool")->prev()), ElementsAre("pad2"));
    // The convolution gets no override record, so it keeps its own pads.
    EXPECT_EQ(node("a")->attr().convolutionParamOverride(), nullptr);
}

TEST_F(PadMergeTest, PaddingWhoseOutputIsNotItsPaddedInputIsRefused)
{
    input("in", {1, 3, 6, 6});
    // A top pad of 1 alone gives 7x6, yet the layer declares 8x7.
    auto pad = add("pad", "AsymmetricPad", {"in"}, {1, 3, 8, 7});
    test_support::attrOf<AsymmetricPadAttr>(*pad).top = 1;
    convAfter("conv", "pad");
    build();
    EXPECT_THAT([&] { AssympadMergeFilter().run(graph); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    AllOf(HasSubstr("layer 'pad' (AsymmetricPad)"), HasSubstr("not its input shape padded"))));
}

class SliceTest : public GraphTest {};

TEST_F(SliceTest, SliceEndsTheCompileNamingTheLayer)
{
    chain("in", {1, 4, 2, 2}).conv("conv", 4);
    add("split", "Slice", {"conv"}, {1, 2, 2, 2});
    build();
    SliceToConvFilter filter;
    // The convolution is not a candidate; the Slice is refused only once the filter runs.
    EXPECT_FALSE(filter.needsFilter(*node("conv")));
    EXPECT_THAT([&] { filter.run(graph); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    AllOf(HasSubstr("layer 'split' (Slice)"), HasSubstr("QTF slice param doesn't support"))));
}

} // namespace
} // namespace graph_test
