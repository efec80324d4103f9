// The executor on hand-built graph views: one convolution whose fields each
// case spoils in one way, and channel slices of one base buffer.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NNGraphCgNodes.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "ReferenceExecutor.h"
#include "ViewOf.h"

using testing::HasSubstr;

namespace {

using namespace reference_test;

// Two channels through a 1x1 identity kernel: out = roundShift((x + bias) × 3, 1).
QELM::NNGraphCgConvolutionParam identityConvolution()
{
    // Every value is scaled by slope 3 over slope shift 1, that is ×3/2, not only negatives: (10 +
    // 5)·3 = 45, and 45/2 = 22.5 rounds to 23.
    QELM::NNGraphCgConvolutionParam p;
    p.activationType = NPU::Op::Activation::ACTIVATION_TYPE_GRELU_BYPASS_ONDEVICE;
    auto kernel = std::make_shared<NN::Kernel::BinMemoryView<signed char>>(
        NN::Kernel::Shape(2, 2, 1, 1), NN::Kernel::ValueOrder::OIHW, std::vector<signed char>{1, 0, 0, 1});
    // This path requires a stated quantised encoding; a kernel without one is refused below.
    kernel->setEncoding(NN::Kernel::Encoding::Quantised(0));
    p.kernel = kernel;
    // −3 is stored modulo 2^64 in the unsigned bias buffer.
    p.bias = std::make_shared<NPUBiasMemoryData>(std::vector<unsigned long>{5ul, static_cast<unsigned long>(-3l)});
    // The accumulator shift must be zero on this path; a non-zero shift is refused below.
    p.shift = shiftBytes({0, 0});
    p.slope = std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned int>{3u, 3u});
    p.slopeShift = shiftBytes({1, 1});
    return p;
}

// Output channels and height are parameters, so cases can build graphs whose output disagrees with
// the kernel.
ViewOf convolutionGraph(QELM::NNGraphCgConvolutionParam const& p, uint32_t outChannels = 2, uint32_t outH = 1)
{
    ViewOf g;
    g.data = {feature(1, 2), feature(2, outChannels, outH)};
    g.ops = {std::make_shared<QELM::NNGraphCgConvolutionNode>(G::Op::ID(7), p, DataID(1), DataID(2), "conv")};
    g.inputs = {DataID(1)};
    g.outputs = {DataID(2)};
    return g;
}

// Raw bytes, one position per channel.
QELM::Reference::Tensor tensor(uint32_t c, std::vector<uint8_t> values)
{
    return QELM::Reference::Tensor{NN::Feature::Shape(1, c, 1, 1), std::move(values)};
}

TEST(GraphView, ConvolutionAddsBiasAndRoundsTheSlopedAccumulator)
{
    QELM::Reference::Executor executor(convolutionGraph(identityConvolution()));
    // (10 + 5) × 3 / 2 = 22.5 -> 23; (20 - 3) × 3 / 2 = 25.5 -> 26.
    EXPECT_EQ(executor.run({tensor(2, {10, 20})}).at(0).values, (std::vector<uint8_t>{23, 26}));
    // A three-channel input to a two-channel graph is refused at run time, while problems in the
    // graph itself are refused at construction.
    EXPECT_THROW(executor.run({tensor(3, {10, 20, 30})}), std::runtime_error);
}

TEST(GraphView, ConvolutionsTheExecutorCannotInterpretAreRefused)
{
    using Param = QELM::NNGraphCgConvolutionParam;
    struct Case {
        char const* problem;
        std::function<void(Param&)> spoil;
        // By default the output matches the kernel: 2 channels at height 1.
        uint32_t outChannels = 2, outH = 1;
    } const cases[] = {
        {"no kernel", [](Param& p) { p.kernel.reset(); }},
        {"no bias", [](Param& p) { p.bias.reset(); }},
        {"no slope", [](Param& p) { p.slope.reset(); }},
        {"no slope shift", [](Param& p) { p.slopeShift.reset(); }},
        {"activation type 2 is not defined", [](Param& p) { p.activationType = 2; }},
        {"activation type 77 is not defined", [](Param& p) { p.activationType = 77; }},
        {"no quantised encoding",
         [](Param& p) {
             p.kernel = std::make_shared<NN::Kernel::BinMemoryView<signed char>>(
                 NN::Kernel::Shape(2, 2, 1, 1), NN::Kernel::ValueOrder::OIHW, std::vector<signed char>{1, 0, 0, 1});
         }},
        {"1 slopes for 2 output channels",
         [](Param& p) { p.slope = std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned int>{3u}); }},
        {"a non-zero accumulator shift", [](Param& p) { p.shift = shiftBytes({0, 1}); }},
        {"kernel has 2 output channels, the output 3", [](Param&) {}, 3},
        {"give 1x1 output positions, the output has extents 1x2x2x1", [](Param&) {}, 2, 2},
        {"input zero point 300", [](Param& p) { p.inputZeroPoint = 300; }},
    };
    // Each case spoils one field of a fresh identityConvolution, so the message must name that
    // problem together with the operation.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.problem);
        Param p = identityConvolution();
        c.spoil(p);
        ViewOf const g = convolutionGraph(p, c.outChannels, c.outH);
        try {
            QELM::Reference::Executor executor(g);
            ADD_FAILURE() << "not refused";
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), HasSubstr("op 7 'conv' (Convolution)"));
            EXPECT_THAT(e.what(), HasSubstr(c.problem));
        }
    }
}

// A widened depthwise kernel that counts reads off its diagonal: the
// executor must not walk C × C entries per output channel.
class DiagonalKernel : public NN::Kernel::View<signed char> {
public:
    // Shape C × C × 3 × 3, the widened depthwise layout.
    explicit DiagonalKernel(uint32_t channels) : _shape(channels, channels, 3, 3) {}
    NN::Kernel::Shape const& shape() const override { return _shape; }
    NN::Kernel::Encoding encoding() const override { return NN::Kernel::Encoding::Quantised(0); }
    // Returns 1 on the diagonal and 0 elsewhere, counting every off-diagonal read.
    signed char at(unsigned int o, unsigned int i, unsigned int, unsigned int) const override
    {
        if (o != i)
            ++offDiagonalReads;
        return o == i ? 1 : 0;
    }
    // Counts whole-kernel reads, then defers to the base class, so results are unchanged.
    void readAll(std::vector<signed char>& out) const override
    {
        ++wholeReads;
        View::readAll(out);
    }
    // Declared mutable so the const read methods can count.
    mutable unsigned offDiagonalReads = 0, wholeReads = 0;

private:
    NN::Kernel::Shape _shape;
};

TEST(GraphView, DepthwiseConvolutionReadsOnlyTheDiagonal)
{
    uint32_t const C = 64;
    auto kernel = std::make_shared<DiagonalKernel>(C);
    QELM::NNGraphCgConvolutionParam p = identityConvolution();
    p.kernel = kernel;
    p.depthwise = true;
    p.groupVal = C;
    p.padding.setAll(1);
    // Neutral per-channel values: bias 0, shift 0, and slope 1 over slope shift 0, so each output
    // equals its window sum.
    p.bias = std::make_shared<NPUBiasMemoryData>(std::vector<unsigned long>(C, 0ul));
    p.shift = shiftBytes(std::vector<unsigned char>(C, 0));
    p.slope = std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned int>(C, 1u));
    p.slopeShift = shiftBytes(std::vector<unsigned char>(C, 0));
    ViewOf g;
    g.data = {feature(1, C, 3, 3), feature(2, C, 3, 3)};
    g.ops = {std::make_shared<QELM::NNGraphCgConvolutionNode>(G::Op::ID(7), p, DataID(1), DataID(2), "dw")};
    g.inputs = {DataID(1)};
    g.outputs = {DataID(2)};

    QELM::Reference::Executor executor(g);
    auto const out = executor.run({{NN::Feature::Shape(1, C, 3, 3), std::vector<uint8_t>(C * 9, 1)}});
    // Both counters must stay 0: reading the whole kernel or any off-diagonal entry would mean
    // walking all C × C blocks.
    EXPECT_EQ(kernel->offDiagonalReads, 0u);
    EXPECT_EQ(kernel->wholeReads, 0u);
    // A 3x3 box of ones with zero padding: 4 in the corners, 6 on the edges, 9 inside.
    std::vector<uint8_t> const box = {4, 6, 4, 6, 9, 6, 4, 6, 4};
    // Channels 0, 33 and 63 sample the start, middle and end of the 64.
    for (uint32_t c : {0u, 33u, C - 1})
        EXPECT_EQ(std::vector<uint8_t>(out.at(0).values.begin() + c * 9, out.at(0).values.begin() + c * 9 + 9), box)
            << "channel " << c;
}

// Pool types on a 2x2 image (11 20 / 30 40) with zero point 100 and one row
// and column of padding before it.
TEST(GraphView, PoolTypesTreatPaddingAsTheyState)
{
    struct Case {
        uint32_t poolType, window, outExtent;
        std::vector<uint8_t> expected;
    } const cases[] = {
        // Max ignores the padding.
        {1, 2, 2, {11, 20, 30, 40}},
        // Average over 4 positions, padding read as 100: 313/4, 231/4, 241/4, 101/4 rounded half up.
        {2, 2, 2, {78, 58, 60, 25}},
        // Average over the positions inside the image: 11, 31/2, 41/2, 101/4.
        {3, 2, 2, {11, 16, 21, 25}},
        // A padding pool places the image after the padding.
        {4, 1, 3, {100, 100, 100, 100, 11, 20, 100, 30, 40}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("pool type " + std::to_string(c.poolType));
        QELM::NNGraphCgPoolingParam p;
        p.poolType = c.poolType;
        p.kernelShape.height = p.kernelShape.width = c.window;
        // Padding goes on the top and left only, and the zero point 100 is the value padding reads
        // for types 2 and 4.
        p.paddingShape.setTop(1);
        p.paddingShape.setLeft(1);
        p.zeroPoint = 100;
        ViewOf g;
        g.data = {feature(1, 1, 2, 2), feature(2, 1, c.outExtent, c.outExtent)};
        g.ops = {std::make_shared<QELM::NNGraphCgPoolingNode>(G::Op::ID(3), p, DataID(1), DataID(2), "pool")};
        g.inputs = {DataID(1)};
        g.outputs = {DataID(2)};
        QELM::Reference::Executor executor(g);
        EXPECT_EQ(executor.run({{NN::Feature::Shape(1, 1, 2, 2), {11, 20, 30, 40}}}).at(0).values, c.expected);
    }
}

// Two convolutions write channels 0-1 and 2-3 of one base; a copy reads the
// base whole. Leaving out the first writer leaves channels 0-1 unwritten.
TEST(GraphView, ChannelSlicesShareTheirBaseAndUnwrittenChannelsAreRefused)
{
    // Data 3 is a 4-channel base. Data 4 is its channels 0-1 and data 5 its channels 2-3, both
    // sharing the base's storage.
    auto base = feature(3, 4);
    auto low = std::make_shared<QELM::NNGraphCgChannelSlicedFeatureNode>(DataID(4), base, 0, 2);
    auto high = std::make_shared<QELM::NNGraphCgChannelSlicedFeatureNode>(DataID(5), base, 2, 2);
    QELM::NNGraphCgConvolutionParam const p = identityConvolution();
    // Both convolutions read data 1 and write one slice each; "copy" reads base 3 whole into data
    // 6.
    auto graph = [&](bool withLow) {
        ViewOf g;
        g.data = {feature(1, 2), low, high, base, feature(6, 4)};
        if (withLow)
            g.ops.push_back(std::make_shared<QELM::NNGraphCgConvolutionNode>(G::Op::ID(1), p, DataID(1), DataID(4), "a"));
        g.ops.push_back(std::make_shared<QELM::NNGraphCgConvolutionNode>(G::Op::ID(2), p, DataID(1), DataID(5), "b"));
        g.ops.push_back(std::make_shared<QELM::NNGraphCgInputNode>(G::Op::ID(3), QELM::NNGraphCgInputParam(),
                                                                   DataID(3), DataID(6), "copy"));
        g.inputs = {DataID(1)};
        g.outputs = {DataID(6), DataID(5)};
        return g;
    };

    QELM::Reference::Executor executor(graph(true));
    // Output 1 is the high slice, so its shape is 2 channels, not the base's 4.
    EXPECT_EQ(executor.outputShape(1), NN::Feature::Shape(1, 2, 1, 1));
    auto const out = executor.run({tensor(2, {10, 20})});
    // Both slices come from the same convolution of the same input, so each half of the base is
    // 23, 26.
    EXPECT_EQ(out.at(0).values, (std::vector<uint8_t>{23, 26, 23, 26}));
    EXPECT_EQ(out.at(1).values, (std::vector<uint8_t>{23, 26}));

    // Without "a", channels 0-1 of the base are never written, so the copy's read of data 3 is
    // refused at construction.
    try {
        QELM::Reference::Executor refused(graph(false));
        ADD_FAILURE() << "not refused";
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("op 3 'copy' (Input): input data 3 is read before any operation writes it"));
    }
}

} // namespace

namespace {

// One channel of two positions per input and for the output.
ViewOf addGraph(QELM::NNGraphCgEltwiseParam const& p)
{
    ViewOf g;
    g.data = {feature(1, 1, 1, 2), feature(2, 1, 1, 2), feature(3, 1, 1, 2)};
    g.ops = {std::make_shared<QELM::NNGraphCgEltwiseNode>(G::Op::ID(4), p, DataID(1), DataID(2), DataID(3), "sum")};
    g.inputs = {DataID(1), DataID(2)};
    g.outputs = {DataID(3)};
    return g;
}

// Each call gives one input tensor with two positions; the run below passes pair(13, 0) and
// pair(27, 0), so position 0 adds 13 and 27 and position 1 adds 0 and 0.
QELM::Reference::Tensor pair(uint8_t x, uint8_t y)
{
    return QELM::Reference::Tensor{NN::Feature::Shape(1, 1, 1, 2), {x, y}};
}

// a_k = roundShift((x_k − z_k)·2^L·slope_k, shift_k); out = clamp(roundShift(Σ·slope, shift) + zy).
TEST(GraphView, AddLiftsBothInputsRescalesTheSumAndClampsToItsRange)
{
    QELM::NNGraphCgEltwiseParam p;
    p.setEltOp(NPU::Op::Eltwise::ELTOP_ADD);
    auto r = std::make_shared<NPU::Op::Eltwise::Rescale>();
    // A left shift of 2 multiplies each input by 4 after its zero point is subtracted.
    r->leftShift = 2;
    r->inputZeroPoint[0] = 10;
    r->inputZeroPoint[1] = 20;
    r->inputSlope[0] = 3;  // × 3/2
    r->inputSlopeShift[0] = 1;
    r->inputSlope[1] = 1;  // × 1/4
    r->inputSlopeShift[1] = 2;
    r->outputSlope = 1;  // × 1/8
    r->outputSlopeShift = 3;
    // The output zero point is added after the rescale, and the result is then clamped to 45..60.
    r->outputZeroPoint = 50;
    r->outputMin = 45;
    r->outputMax = 60;
    p.rescale = r;
    QELM::Reference::Executor executor(addGraph(p));
    // x0 = 13, x1 = 27: (3·4·3)/2 = 18, (7·4)/4 = 7, 25/8 = 3.125 -> 3, + 50 = 53.
    // x0 = 0, x1 = 0: (−10·4·3)/2 = −60, (−20·4)/4 = −20, −80/8 = −10 -> 40, clamped to 45.
    EXPECT_EQ(executor.run({pair(13, 0), pair(27, 0)}).at(0).values, (std::vector<uint8_t>{53, 45}));

    struct Case {
        char const* what;
        std::function<void(QELM::NNGraphCgEltwiseParam&)> spoil;
        char const* problem;
    } const cases[] = {
        {"no rescale", [](auto& q) { q.rescale = nullptr; }, "without its rescale"},
        {"maximum", [](auto& q) { q.setEltOp(NPU::Op::Eltwise::ELTOP_MAX); }, "only add"},
        {"left shift too wide", [](auto& q) { q.rescale->leftShift = 21; }, "left shift 21"},
        {"slope shift too wide", [](auto& q) { q.rescale->outputSlopeShift = 48; }, "above 65535 / 47"},
        {"range beyond a byte", [](auto& q) { q.rescale->outputMax = 256; }, "outside 0..255"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy of p would share r through the shared_ptr; the next line gives it its own
        // Rescale, so a spoil such as leftShift = 21 cannot leak into later cases or into r.
        QELM::NNGraphCgEltwiseParam spoilt = p;
        spoilt.rescale = std::make_shared<NPU::Op::Eltwise::Rescale>(*r);
        c.spoil(spoilt);
        try {
            QELM::Reference::Executor refused(addGraph(spoilt));
            ADD_FAILURE() << "not refused";
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), HasSubstr("op 4 'sum' (Eltwise)"));
            EXPECT_THAT(e.what(), HasSubstr(c.problem));
        }
    }
}

} // namespace
