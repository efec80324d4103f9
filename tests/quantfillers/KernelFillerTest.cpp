/*
 * Exercises the kernel fillers that turn a convolution's or fully connected layer's weights into a
 * kernel view the node keeps, read back through kernelValues in O,I,H,W order.
 * NNGraphNodeKernelONFiller converts uint8 model weights according to the quantisation mode and
 * widens depthwise weights with the zero weight. NNGraphNodeKernelFiller quantises float weights
 * by fractional lengths or by its width, or reads prepared weight files from its folder. The tests
 * share the CompileOptions singleton and Configuration flags with the fillers, setting kernel
 * layout, quantisation mode or type before the runs whose values depend on them. Wrong weight
 * counts, shapes or modes come back as exceptions whose messages are matched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "Configuration.h"
#include "FillerFixture.h"
#include "LogCapture.h"
#include "NNGraphKernelFiller.h"
#include "NPUData.h"

using namespace QELM;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// Wraps a byte list in the shared vector that the layer attributes hold weights in.
std::shared_ptr<std::vector<unsigned char>> bytes(std::vector<unsigned char> v)
{
    return std::make_shared<std::vector<unsigned char>>(std::move(v));
}

// A scratch directory for data files, removed with its files afterwards.
class ScratchDir {
public:
    // mkdtemp replaces the XXXXXX in place and creates the folder, so the buffer then holds the
    // path; a null result means nothing was made.
    ScratchDir()
    {
        char tmpl[] = "/tmp/quantfillers-XXXXXX";
        char* made = mkdtemp(tmpl);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        _path = made;
    }
    // Only files made through write are removed, then the folder; std::remove on a folder fails
    // unless it is empty.
    ~ScratchDir()
    {
        for (auto const& f : _files)
            std::remove(f.c_str());
        std::remove(_path.c_str());
    }
    // The file is closed when the temporary stream ends with this statement, before its path is
    // recorded and returned; writing the same name twice overwrites the file.
    std::string write(std::string const& name, std::vector<unsigned char> const& content)
    {
        std::string const path = _path + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(content.data()),
                                                    static_cast<std::streamsize>(content.size()));
        _files.push_back(path);
        return path;
    }
    std::string const& path() const { return _path; }

private:
    std::string _path;
    std::vector<std::string> _files;
};

} // namespace

// ---- kernel views -------------------------------------------------------------

TEST_F(FillerTest, MemoryViewOrderIsFixedWhenMadeFileViewIsAlwaysOIHW)
{
    NN::Kernel::Shape const shape(1, 2, 2, 1);
    options().kernelLayout = 0;  // O,I,H,W: (o, i, h, w) -> i*2 + h
    NN::Kernel::BinMemoryView<signed char> oihw(shape, {10, 11, 12, 13});
    options().kernelLayout = 1;  // O,H,W,I: (o, i, h, w) -> h*2 + i
    NN::Kernel::BinMemoryView<signed char> ohwi(shape, {10, 11, 12, 13});
    // The file view is built while layout 1 is set, yet it reads as O,I,H,W, so file.at(0, 1, 0,
    // 0) is 12, as in oihw.
    NN::Kernel::BinFileView<signed char> file(shape, {10, 11, 12, 13});

    // Options changed after filling do not change what the backend reads.
    for (uint32_t layout : {0u, 1u, 0u}) {
        // Switching the layout between reads must not change any of these values.
        options().kernelLayout = layout;
        EXPECT_EQ(oihw.at(0, 1, 0, 0), 12);
        EXPECT_EQ(oihw.at(0, 0, 1, 0), 11);
        EXPECT_EQ(ohwi.at(0, 1, 0, 0), 11);
        EXPECT_EQ(ohwi.at(0, 0, 1, 0), 12);
        EXPECT_EQ(file.at(0, 1, 0, 0), 12);
        std::vector<signed char> all;
        // ohwi stores 10, 11, 12, 13 as (h0,i0) (h0,i1) (h1,i0) (h1,i1); readAll gives them in
        // O,I,H,W order, so it returns 10, 12, 11, 13.
        ohwi.readAll(all);
        EXPECT_EQ(all, (std::vector<signed char>{10, 12, 11, 13}));
    }

    // With H = W = 1 both orders agree.
    for (uint32_t layout : {0u, 1u}) {
        options().kernelLayout = layout;
        // With one position per channel, input i of output o sits at o·3 + i in both layouts, so
        // (1, 2) gives 5.
        NN::Kernel::BinMemoryView<signed char> flat(NN::Kernel::Shape(2, 3, 1, 1), {0, 1, 2, 3, 4, 5});
        EXPECT_EQ(flat.at(0, 1, 0, 0), 1);
        EXPECT_EQ(flat.at(1, 2, 0, 0), 5);
    }
}

// ---- on-device kernel -----------------------------------------------------------

TEST_F(FillerTest, OnDeviceKernelConvertsByQuantisationMode)
{
    // The view states the offset back to the weight the zero point applies to.
    struct Case {
        uint32_t mode;
        std::vector<int> expected;
        int32_t offset;
    };
    // Mode 3 subtracts 128 from each byte (0, 128, 255 become -128, 0, 127) and records offset
    // 128; mode 1 reads each byte as signed (128 becomes -128, 255 becomes -1) with offset 0.
    for (Case const& c : {Case{3, {-128, 0, 127}, 128}, Case{1, {0, -128, -1}, 0}}) {
        SCOPED_TRACE(c.mode);
        options().quantizationMode = c.mode;
        auto a = convAttr(3, 1, 1, 1);
        a->weights = bytes({0, 128, 255});
        auto n = node(a, "Convolution");
        NNGraphNodeKernelONFiller().run(*n);
        ASSERT_NE(n->attr().kernelData(), nullptr);
        EXPECT_EQ(n->attr().kernelData()->shape(), NN::Kernel::Shape(3, 1, 1, 1));
        EXPECT_THAT(kernelValues(*n->attr().kernelData()), ElementsAreArray(c.expected));
        EXPECT_TRUE(n->attr().kernelData()->encoding().quantised);
        EXPECT_EQ(n->attr().kernelData()->encoding().offset, c.offset);
    }
}

TEST_F(FillerTest, OnDeviceKernelRefusesOtherModesAndSkipsOtherTypes)
{
    auto a = convAttr(1, 1, 1, 1);
    a->weights = bytes({7});
    // Each of these modes is refused with the same fixed message, whatever the weights.
    for (uint32_t mode : {0u, 2u, 4u}) {
        options().quantizationMode = mode;
        auto n = node(a, "Convolution");
        try {
            NNGraphNodeKernelONFiller().run(*n);
            ADD_FAILURE() << "mode " << mode << " accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Other quant_mode is not supported yet in ondevice compiler");
        }
    }
    // The layer type string is compared exactly.
    options().quantizationMode = 3;
    // This filler does not treat a lower-case type as a convolution, so no kernel is made and no
    // error is raised even under an accepted mode.
    auto lower = node(a, "convolution");
    NNGraphNodeKernelONFiller().run(*lower);
    EXPECT_EQ(lower->attr().kernelData(), nullptr);
}

TEST_F(FillerTest, OnDeviceDepthwiseKernelIsWidenedWithTheZeroWeight)
{
    // Two channels, 1x2 window: the model's 4 bytes are a (1, C, H, W) tensor
    // in the kernel layout; the kernel is 2x2x1x2 with an off-diagonal zero.
    auto a = convAttr(2, 2, 1, 2, 2);
    // Under layout 0 the bytes are (c0,w0) (c0,w1) (c1,w0) (c1,w1); under layout 1 they are
    // (w0,c0) (w0,c1) (w1,c0) (w1,c1). Less 128 they are 2, 3, 4, 5, spread over the channels as
    // the cases below expect.
    a->weights = bytes({130, 131, 132, 133});
    a->weightZeroPoints = {100};
    struct Case {
        uint32_t layout;
        std::vector<int> channel0, channel1;  // (h, w) of each channel
    };
    for (Case const& c : {Case{0, {2, 3}, {4, 5}}, Case{1, {2, 4}, {3, 5}}}) {
        SCOPED_TRACE(c.layout);
        options().kernelLayout = c.layout;
        for (int zero : {0, -28}) {
            // Without zero points uint8 128 is the zero weight; with them the weight zero point 100.
            options().quantizationType = zero == 0 ? 0 : 2;
            // Off-diagonal weights are the zero weight less 128: 128 - 128 = 0 without zero
            // points, 100 - 128 = -28 with them.
            auto n = node(a, "Convolution", {1, 2, 4, 4}, {1, 2, 4, 4});
            NNGraphNodeKernelONFiller().run(*n);
            auto const& k = n->attr().kernelData();
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->shape(), NN::Kernel::Shape(2, 2, 1, 2));
            EXPECT_THAT(kernelValues(*k), ElementsAre(c.channel0[0], c.channel0[1], zero, zero, zero, zero,
                                                      c.channel1[0], c.channel1[1]));
            // Widening also marks the node as a depthwise convolution.
            EXPECT_TRUE(n->attr().isDwConvolution());
        }
    }
}

// A depthwise kernel is held as its diagonal; through `at` and `readAll` it is
// value for value the dense C x C x H x W kernel built here from the weights.
TEST_F(FillerTest, CompactDepthwiseKernelReadsAsTheDenseOne)
{
    // 53 is odd, so k·53 mod 256 gives 75 different bytes for the C·H·W = 75 weights, and any
    // misplaced read shows.
    unsigned const C = 5, H = 3, W = 3;
    auto a = convAttr(C, C, H, W, C);
    a->weights = std::make_shared<std::vector<unsigned char>>();
    for (unsigned k = 0; k < C * H * W; ++k)
        a->weights->push_back(static_cast<unsigned char>(k * 53 % 256));
    a->weightZeroPoints = {100};
    options().quantizationType = 2;
    for (uint32_t layout : {0u, 1u}) {
        SCOPED_TRACE(layout);
        options().kernelLayout = layout;
        auto n = node(a, "Convolution", {1, C, 6, 6}, {1, C, 6, 6});
        NNGraphNodeKernelONFiller().run(*n);
        auto const& k = n->attr().kernelData();
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(k->shape(), NN::Kernel::Shape(C, C, H, W));
        // The kernel keeps only the C·H·W diagonal values, not all C·C·H·W.
        ASSERT_NE(k->diagonal().values, nullptr);
        EXPECT_EQ(k->diagonal().values->size(), std::size_t(C) * H * W);

        // The model's (1, C, H, W) tensor in the kernel layout; stored bytes
        // have their top bit inverted, the zero weight 100 everywhere off the diagonal.
        std::vector<signed char> dense;
        for (unsigned o = 0; o < C; ++o)
            for (unsigned i = 0; i < C; ++i)
                for (unsigned h = 0; h < H; ++h)
                    for (unsigned w = 0; w < W; ++w) {
                        // The position of (o, h, w) in the model tensor: (h·W + w)·C + o under
                        // layout 1, (o·H + h)·W + w under layout 0.
                        unsigned const at = layout ? (h * W + w) * C + o : (o * H + h) * W + w;
                        unsigned char const raw = o == i ? (*a->weights)[at] : 100;
                        // An XOR with 0x80 followed by a signed cast is the same as subtracting
                        // 128: 130 becomes 2 and the zero weight 100 becomes -28.
                        dense.push_back(static_cast<signed char>(raw ^ 0x80));
                    }
        std::size_t index = 0;
        for (unsigned o = 0; o < C; ++o)
            for (unsigned i = 0; i < C; ++i)
                for (unsigned h = 0; h < H; ++h)
                    for (unsigned w = 0; w < W; ++w, ++index)
                        ASSERT_EQ(k->at(o, i, h, w), dense[index]) << o << "," << i << "," << h << "," << w;
        std::vector<signed char> all;
        k->readAll(all);
        // readAll must give the same dense sequence, off-diagonal fill included.
        EXPECT_EQ(all, dense);
    }
}

TEST_F(FillerTest, OnDeviceKernelWithWrongWeightCountIsAnInputError)
{
    // Two outputs of three inputs with a 1x1 window need 6 weights, and only 4 are given.
    auto a = convAttr(2, 3, 1, 1);
    a->weights = bytes({1, 2, 3, 4});
    auto n = node(a, "Convolution");
    EXPECT_THROW(
        {
            try {
                NNGraphNodeKernelONFiller().run(*n);
            } catch (std::runtime_error const& e) {
                EXPECT_THAT(e.what(), HasSubstr("conv1"));
                throw;
            }
        },
        std::runtime_error);
}

// Float weights that do not fill the kernel, or a kernel whose depth does not
// match the layer's input, are input errors naming the layer.
TEST_F(FillerTest, FixedPointKernelWithWrongWeightsIsAnInputError)
{
    struct Case {
        char const* name;
        std::vector<float> weights;
        std::vector<int> input;
    } const cases[] = {
        {"no float weights", {}, {1, 3, 4, 4}},
        {"too few float weights", {1, 2, 3}, {1, 3, 4, 4}},
        {"input depth other than the weights'", std::vector<float>(6, 1.f), {1, 4, 4, 4}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Two outputs x three inputs x 1 x 1 need 6 float weights; the third case has them, but
        // its input has 4 channels.
        auto a = convAttr(2, 3, 1, 1);
        if (!c.weights.empty())
            a->floatWeights = std::make_shared<std::vector<float>>(c.weights);
        auto n = node(a, "Convolution", c.input, {1, 2, 4, 4});
        EXPECT_THROW(
            {
                try {
                    // The first argument is the folder that prepared weight files are read from
                    // (see weightFileName below), the second the value width in bits.
                    NNGraphNodeKernelFiller("", 8).run(*n);
                } catch (std::runtime_error const& e) {
                    EXPECT_THAT(e.what(), HasSubstr("layer conv1"));
                    throw;
                }
            },
            std::runtime_error);
    }
}

TEST_F(FillerTest, NhwcToNchwTransposition)
{
    // O=1, I=2, H=1, W=2 stored O,H,W,I: (w0,i0) (w0,i1) (w1,i0) (w1,i1).
    auto view = std::make_shared<KernelMemoryView>(NN::Kernel::Shape(1, 2, 1, 2));
    LogCapture log;
    NNGraphNodeKernelONFiller::saveKernelDataWithConvertFromNHWCtoNCHW(view, bytes({1, 2, 3, 4}));
    EXPECT_THAT(view->values(), ElementsAre(1, 3, 2, 4));
    // The captured log must hold exactly the entry and exit lines, in that order.
    EXPECT_THAT(log.lines(), ElementsAre("NNGraphNodeKernelONFiller::saveKernelDataWithConvertFromNHWCtoNCHW(+)",
                                         "NNGraphNodeKernelONFiller::saveKernelDataWithConvertFromNHWCtoNCHW(-)"));

    auto tooSmall = std::make_shared<KernelMemoryView>(NN::Kernel::Shape(1, 2, 1, 2));
    // Three bytes for a four-value kernel throw out_of_range.
    EXPECT_THROW(NNGraphNodeKernelONFiller::saveKernelDataWithConvertFromNHWCtoNCHW(tooSmall, bytes({1, 2, 3})),
                 std::out_of_range);
}

// ---- fixed-point kernel ---------------------------------------------------------

TEST_F(FillerTest, QuantisingOneWeightSaturates)
{
    struct Case {
        float value;
        unsigned char fl;
        int expected;
    };
    // quantizeWeight scales the value by 2^fl, rounds half away from zero and saturates to -128 ..
    // 127; fl is read as a signed byte, so 0xFE is -2 and 0xF8 is -8.
    Case const cases[] = {
        {0.7f, 7, 90},        // 89.6
        {-0.7f, 7, -90},      // byte 0xA6
        {1.5f, 7, 127},       // 192 saturates
        {-1.5f, 7, -128},     // -192 saturates
        {-0.001f, 7, 0},      // rounds to zero: not the most negative weight
        {10.f, 0xFE, 3},      // 2^-2: 2.5 rounds away from zero
        {-10.f, 0xFE, -3},
        {384.f, 0xF8, 2},     // 2^-8: 1.5
        {100.f, 0xF8, 0},     // 0.39
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(quantizeWeight(c.value, c.fl), c.expected);
    }
    // The negative result seen as a byte is its two's complement: -90 is 0xA6.
    EXPECT_EQ(static_cast<unsigned char>(quantizeWeight(-0.7f, 7)), 0xA6);
}

TEST_F(FillerTest, FractionalLengthQuantisationUsesOneLengthPerChannelPair)
{
    ScratchDir dir;
    // The constructor gets three one-byte files; the weight fractional lengths are then set in
    // memory, in (o, i) order.
    auto fl = std::make_shared<NPUFractionalLengthFileData>(dir.write("out.bin", {0}), dir.write("w.bin", {0}),
                                                            dir.write("b.bin", {0}));
    fl->getWeightFractionalLength() = {7, 6, 5, 0xFE};  // (o0,i0) (o0,i1) (o1,i0) (o1,i1)

    auto a = convAttr(2, 2, 1, 1);
    a->floatWeights = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, 0.5f, 0.5f, 10.f});
    auto n = node(a, "Convolution", {1, 2, 4, 4}, {1, 2, 4, 4});
    n->attr().setFractionalLengthData(fl);
    NNGraphNodeKernelFiller(dir.path(), 8).run(*n);
    ASSERT_NE(n->attr().kernelData(), nullptr);
    EXPECT_EQ(n->attr().kernelData()->shape(), NN::Kernel::Shape(2, 2, 1, 1));
    // Each weight uses the length of its (o, i) pair: 0.5·2^7 = 64, 0.5·2^6 = 32, 0.5·2^5 = 16,
    // and 10·2^-2 = 2.5 rounds to 3.
    EXPECT_THAT(kernelValues(*n->attr().kernelData()), ElementsAre(64, 32, 16, 3));

    // Too few fractional lengths for the weights.
    fl->getWeightFractionalLength() = {7, 6};
    // Two lengths for four (o, i) pairs make the lookup throw out_of_range on the same node.
    EXPECT_THROW(NNGraphNodeKernelFiller(dir.path(), 8).run(*n), std::out_of_range);
}

TEST_F(FillerTest, DepthwiseFractionalLengthKernelIsDiagonal)
{
    ScratchDir dir;
    auto fl = std::make_shared<NPUFractionalLengthFileData>(dir.write("out.bin", {0}), dir.write("w.bin", {0}),
                                                            dir.write("b.bin", {0}));
    fl->getWeightFractionalLength() = {7, 6};  // one per output channel

    // Two channels, 1x2 window: the blob is [2, 1, 1, 2].
    auto a = convAttr(2, 2, 1, 2, 2);
    // The weights are (c0,w0) (c0,w1) (c1,w0) (c1,w1); channel 0 uses length 7 and channel 1 uses
    // length 6.
    a->floatWeights = std::make_shared<std::vector<float>>(std::vector<float>{0.5f, -0.5f, 0.5f, 1.f});
    auto n = node(a, "Convolution", {1, 2, 4, 4}, {1, 2, 4, 4});
    n->attr().setFractionalLengthData(fl);
    NNGraphNodeKernelFiller(dir.path(), 8).run(*n);
    auto const& k = n->attr().kernelData();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->shape(), NN::Kernel::Shape(2, 2, 1, 2));
    // 0.5 and -0.5 at 2^7 give 64 and -64, and 0.5 and 1 at 2^6 give 32 and 64; the two
    // off-diagonal blocks are 0.
    EXPECT_THAT(kernelValues(*k), ElementsAre(64, -64, 0, 0, 0, 0, 32, 64));
}

TEST_F(FillerTest, DepthwiseDeconvolutionQuantisationReordersAndUsesInputLengths)
{
    // I=2, O=3, 1x1: weights stored I,O,H,W.
    NNGraphNodeKernelFiller filler("data", 8);
    std::vector<unsigned char> out;
    // The lengths {7, 6} belong to the input channels, and out receives the bytes in output-major
    // order.
    filler.doQuantization_dwdeconv(NN::Kernel::Shape(3, 2, 1, 1), {0.5f, 0.25f, 1.f, -0.5f, 0.125f, 2.f}, out,
                                   {7, 6});
    // o0: (i0 0.5@7, i1 -0.5@6), o1: (0.25@7, 0.125@6), o2: (1@7, 2@6)
    EXPECT_THAT(out, ElementsAre(64, static_cast<unsigned char>(-32), 32, 8, 127, 127));
}

TEST_F(FillerTest, FloatWeightsAreScaledTruncatedAndSaturated)
{
    auto a = convAttr(4, 1, 1, 1);
    a->floatWeights = std::make_shared<std::vector<float>>(std::vector<float>{0.7f, -0.7f, 1.5f, -1.5f});
    auto n = node(a, "Convolution");
    // With these widths set on the node the weights are scaled by 128, as 89.6 shows. This path
    // truncates, so 0.7 gives 89 where quantizeWeight above gives 90.
    n->attr().setQuantizationWidths({8, 8, 7, 16, 8});
    NNGraphNodeKernelFiller("", 8).run(*n);
    ASSERT_NE(n->attr().kernelData(), nullptr);
    // x128: 89.6, -89.6, 192, -192
    EXPECT_THAT(kernelValues(*n->attr().kernelData()), ElementsAre(89, -89, 127, -128));

    auto view = std::make_shared<KernelMemoryView>(NN::Kernel::Shape(1, 1, 1, 2));
    // Width 16 stores each value as two bytes, low byte first, and saturates to -32768 .. 32767.
    NNGraphNodeKernelFiller("", 16).saveKernelData(view, {192.f, -70000.f});
    EXPECT_THAT(view->values(), ElementsAre(-64, 0, 0, -128));  // 0x00C0, then -32768 = 0x8000
}

TEST_F(FillerTest, FloatDeconvolutionWeightsAreReorderedToOutputMajor)
{
    // 2 inputs, 3 outputs: the blob is [2, 3, 1, 1], stored I,O,H,W.
    auto a = convAttr(3, 2, 1, 1);
    // The blob [2, 3, 1, 1] is in I,O order: input 0 holds 0, 1, 2 and input 1 holds 3, 4, 5.
    a->floatWeights = std::make_shared<std::vector<float>>(std::vector<float>{0, 1, 2, 3, 4, 5});
    auto n = node(a, "Deconvolution", {1, 2, 4, 4}, {1, 3, 4, 4});
    NNGraphNodeKernelFiller("", 8).run(*n);
    ASSERT_NE(n->attr().kernelData(), nullptr);
    EXPECT_EQ(n->attr().kernelData()->shape(), NN::Kernel::Shape(3, 2, 1, 1));
    // Output o collects its weights for (i0, i1): (0, 3), (1, 4), (2, 5).
    EXPECT_THAT(kernelValues(*n->attr().kernelData()), ElementsAre(0, 3, 1, 4, 2, 5));
}

TEST_F(FillerTest, FloatDepthwiseKernelIsExpandedToTheFullInputDepth)
{
    auto a = convAttr(3, 3, 1, 1, 3);
    a->floatWeights = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3});
    auto n = node(a, "Convolution", {1, 3, 4, 4}, {1, 3, 4, 4});
    // One weight per channel becomes a 3 x 3 diagonal; with no fractional lengths or widths set,
    // the values 1, 2, 3 pass through unscaled.
    NNGraphNodeKernelFiller("", 8).run(*n);
    auto const& k = n->attr().kernelData();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->shape(), NN::Kernel::Shape(3, 3, 1, 1));
    EXPECT_THAT(kernelValues(*k), ElementsAre(1, 0, 0, 0, 2, 0, 0, 0, 3));
    EXPECT_TRUE(n->attr().isDwConvolution());
}

TEST_F(FillerTest, FakeConvolutionGetsNoKernel)
{
    auto a = convAttr(1, 1, 1, 1);
    a->floatWeights = std::make_shared<std::vector<float>>(std::vector<float>{1});
    auto n = node(a, "Convolution");
    auto param = n->attr().getConvolutionParam();
    param->synthetic = true;
    // The override holds the same parameter object, so clearing synthetic below, without setting
    // the override again, is enough for the next run to make a kernel.
    n->attr().setConvolutionParamOverride(param);
    NNGraphNodeKernelFiller filler("", 8);
    // A synthetic convolution reports that it needs no kernel, and run then leaves the kernel
    // unset without an error.
    EXPECT_FALSE(filler.needsKernel(*n));
    filler.run(*n);
    EXPECT_EQ(n->attr().kernelData(), nullptr);

    param->synthetic = false;
    filler.run(*n);
    EXPECT_NE(n->attr().kernelData(), nullptr);
}

TEST_F(FillerTest, PreparedWeightFileIsNamedAfterTheLayer)
{
    ScratchDir dir;
    // With quantised input the filler reads each layer's bytes from <folder>/<layer>_weights.bin
    // and ignores the float weights, which are all zero here.
    Configuration::FRONTEND_USE_QUANTIZED_INPUT = true;
    dir.write("convA_weights.bin", {1, 2});
    dir.write("convB_weights.bin", {0xFF, 0x80});

    auto a = convAttr(2, 1, 1, 1);
    a->floatWeights = std::make_shared<std::vector<float>>(std::vector<float>{0, 0});
    // Both nodes share one attribute object, so only the layer name decides which file is read.
    auto first = node(a, "Convolution", {1, 1, 4, 4}, {1, 2, 4, 4}, "convA");
    auto second = node(a, "Convolution", {1, 1, 4, 4}, {1, 2, 4, 4}, "convB");
    NNGraphNodeKernelFiller filler(dir.path(), 8);
    filler.run(*first);
    filler.run(*second);
    ASSERT_NE(first->attr().kernelData(), nullptr);
    ASSERT_NE(second->attr().kernelData(), nullptr);
    EXPECT_THAT(kernelValues(*first->attr().kernelData()), ElementsAre(1, 2));
    // File bytes are read as signed: 0xFF is -1 and 0x80 is -128.
    EXPECT_THAT(kernelValues(*second->attr().kernelData()), ElementsAre(-1, -128));
    EXPECT_EQ(filler.weightFileName("convA"), dir.path() + "/convA_weights.bin");

    auto missing = node(a, "Convolution", {1, 1, 4, 4}, {1, 2, 4, 4}, "convC");
    try {
        // No convC_weights.bin exists, so the error must name both the layer and the full path it
        // looked for.
        filler.run(*missing);
        ADD_FAILURE() << "missing weight file accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_THAT(e.what(), HasSubstr("convC"));
        EXPECT_THAT(e.what(), HasSubstr(dir.path() + "/convC_weights.bin"));
    }

    // convA's file holds 2 bytes, but this layer has 3 outputs of one input and needs 3.
    auto wrongSize = node(convAttr(3, 1, 1, 1), "Convolution", {1, 1, 4, 4}, {1, 3, 4, 4}, "convA");
    EXPECT_THROW(filler.run(*wrongSize), std::runtime_error);
}

TEST_F(FillerTest, FullyConnectedWeightsComeFromTheInnerProductParameters)
{
    auto ip = std::make_shared<InnerProductAttr>();
    ip->outputCount = 2;
    ip->floatWeights = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4, 5, 6});
    ip->floatBiases = std::make_shared<std::vector<float>>(std::vector<float>{7, 8});
    auto n = node(ip, "InnerProduct", {1, 3}, {1, 2}, "fc1");
    // Blob 0, the weights, is shaped [outputCount, inputs, 1, 1] = [2, 3, 1, 1]; blob 1, the
    // biases, is [1, 2, 1, 1].
    auto weights = n->attr().getBlobParam(0);
    EXPECT_THAT(*weights->shape, ElementsAre(2, 3, 1, 1));
    EXPECT_EQ(weights->count, 6u);
    EXPECT_THAT(*n->attr().getBlobParam(1)->shape, ElementsAre(1, 2, 1, 1));

    NNGraphNodeKernelFiller("", 8).run(*n);  // the fixed-point path no longer aborts here
    ASSERT_NE(n->attr().kernelData(), nullptr);
    EXPECT_EQ(n->attr().kernelData()->shape(), NN::Kernel::Shape(2, 3, 1, 1));
    // Six weights for two outputs of three inputs, left unscaled like the float kernels above.
    EXPECT_THAT(kernelValues(*n->attr().kernelData()), ElementsAre(1, 2, 3, 4, 5, 6));
}

// A fully connected layer is quantised like a convolution over its whole
// input: one weight fractional length per (output, input channel) pair.
TEST_F(FillerTest, FullyConnectedFractionalLengthsPerOutputAndInputChannel)
{
    ScratchDir dir;
    auto fl = std::make_shared<NPUFractionalLengthFileData>(dir.write("out.bin", {0}), dir.write("w.bin", {0}),
                                                            dir.write("b.bin", {0}));
    fl->getWeightFractionalLength() = {7, 6, 5, 4};  // O = 2, I = 2: index i + 2·o

    auto ip = std::make_shared<InnerProductAttr>();
    ip->outputCount = 2;
    // Eight weights for two outputs of an input [1, 2, 1, 2], which has two channels over one row
    // of two positions.
    ip->floatWeights = std::make_shared<std::vector<float>>(std::vector<float>(8, 0.5f));
    auto n = node(ip, "InnerProduct", {1, 2, 1, 2}, {1, 2}, "fc2");
    n->attr().setFractionalLengthData(fl);
    NNGraphNodeKernelFiller(dir.path(), 8).run(*n);
    ASSERT_NE(n->attr().kernelData(), nullptr);
    // The kernel keeps the input's spatial size, 1 x 2, so each (o, i) pair has two weights; 0.5
    // at lengths 7, 6, 5, 4 gives 64, 32, 16, 8, each twice.
    EXPECT_EQ(n->attr().kernelData()->shape(), NN::Kernel::Shape(2, 2, 1, 2));
    // Both positions of one input channel share its fractional length.
    EXPECT_THAT(kernelValues(*n->attr().kernelData()), ElementsAre(64, 64, 32, 32, 16, 16, 8, 8));
}
