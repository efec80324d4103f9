// The executor's fixed-point path on hand-built graphs. Every expected value
// comes from a computation written here in real numbers (a code q at
// fractional length f is q · 2^-f, rounded with std::round, which rounds
// halves away from zero), not from the executor's integer shifts.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NNGraphCgNodes.h"
#include "NPUMemoryData.h"
#include "ReferenceExecutor.h"
#include "ViewOf.h"

using testing::HasSubstr;

namespace {

using namespace reference_test;
using QELM::Reference::Arithmetic;
using QELM::Reference::Executor;
using QELM::Reference::Tensor;
using Codes = std::vector<int>;

// Clamps to the int8 range, then converts to int, which truncates toward zero; callers pass values
// already rounded by std::round, so the cast never changes them. For example, 24130 becomes 127
// and −3175 becomes −128.
int saturate8(double v) { return static_cast<int>(std::fmin(std::fmax(v, -128.0), 127.0)); }

// Encodes codes as the executor's byte buffer by going through int8_t first, so −1 is stored as
// byte 255; codes are expected in −128..127.
std::vector<uint8_t> bytesOf(Codes const& codes)
{
    std::vector<uint8_t> out;
    for (int c : codes)
        out.push_back(static_cast<uint8_t>(static_cast<int8_t>(c)));
    return out;
}

// The inverse of bytesOf: each byte is read back as int8_t, so 255 returns −1, and any code in
// −128..127 survives the round trip.
Codes codesOf(std::vector<uint8_t> const& bytes)
{
    Codes out;
    for (uint8_t b : bytes)
        out.push_back(static_cast<int8_t>(b));
    return out;
}

// The number of codes is expected to match the shape's element count; this helper does not check
// it.
Tensor tensor(NN::Feature::Shape shape, Codes const& codes) { return Tensor{shape, bytesOf(codes)}; }

// Construction alone may throw, which the refusal tests below rely on; only the first output is
// returned, decoded to signed codes, and at(0) throws if the graph has no outputs.
Codes runOne(G::View const& graph, std::vector<Tensor> const& inputs)
{
    Executor executor(graph, Arithmetic::FixedPoint8);
    return codesOf(executor.run(inputs).at(0).values);
}

// Weights are narrowed to signed char in OIHW order, and no encoding is set; the refusal test
// below shows that a kernel stating a quantised encoding is refused on this path.
std::shared_ptr<NN::Kernel::BinMemoryView<signed char>> kernelOf(NN::Kernel::Shape shape, Codes const& weights)
{
    return std::make_shared<NN::Kernel::BinMemoryView<signed char>>(
        shape, NN::Kernel::ValueOrder::OIHW, std::vector<signed char>(weights.begin(), weights.end()));
}

// Biases are stored as unsigned long, and the conversion is modular: −9 is stored as 2^64 − 9, and
// a signed read gives −9 back.
std::shared_ptr<NPUBiasMemoryData> biasOf(std::vector<long> const& values)
{
    std::vector<unsigned long> stored;
    for (long v : values)
        stored.push_back(static_cast<unsigned long>(v));
    return std::make_shared<NPUBiasMemoryData>(stored);
}

// --- convolution -----------------------------------------------------------

// Output o of a 1x1 convolution over channels x[c] (positions along W) in
// real numbers: (bias + Σ x·w) / 2^shift, activated, rounded, saturated.
struct ConvCase {
    // Label for SCOPED_TRACE, so a failing case names itself.
    char const* what;
    // As modelled in expectedConv, types 1 and 10 clamp negatives to 0, type 5 scales negatives by
    // slope / 2^slopeShift, and the other types used here (0 and 11) pass values through.
    uint32_t activation;
    Codes weights;              // 2 x 2, O,I order
    std::vector<long> bias;     // per output channel
    // One right shift per output channel, applied to bias plus weighted sum as acc · 2^-shift.
    std::vector<unsigned char> shift;
    // The default 1 over slopeShift 0 is the identity; a non-PReLU convolution with any other
    // slope is refused, as a refusal case below shows.
    std::vector<unsigned> slope = {1, 1};  // PReLU multiplier of negatives
    std::vector<unsigned char> slopeShift = {0, 0};
};

// Output is channel-major (o outer, p inner), matching N,C,H,W with H = 1. PReLU rounds twice. For
// "PReLU slopes the negatives", channel 0 at position 1 gives acc = −9 + 3·(−5) = −24, then −24/2
// = −12, then −12·3/4 = −9.
Codes expectedConv(ConvCase const& c, Codes const& x, uint32_t positions)
{
    Codes out;
    for (uint32_t o = 0; o < 2; ++o)
        for (uint32_t p = 0; p < positions; ++p) {
            // A double holds these integer sums exactly, so the only rounding is the explicit
            // std::round.
            double acc = double(c.bias[o]);
            for (uint32_t i = 0; i < 2; ++i)
                acc += double(x[i * positions + p]) * c.weights[o * 2 + i];
            // ldexp divides by 2^shift exactly, and std::round sends halves away from zero: −5/2 =
            // −2.5 gives −3, 5/2 gives 3.
            double v = std::round(std::ldexp(acc, -int(c.shift[o])));
            if ((c.activation == 1 || c.activation == 10) && v < 0)
                v = 0;
            // Slope 0 sends every negative to 0 (a −0.0, which saturate8 makes 0).
            if (c.activation == 5 && v < 0)
                v = std::round(std::ldexp(v * int(c.slope[o]), -int(c.slopeShift[o])));
            // Saturation comes after activation. In "PReLU past saturation", channel 1 reaches
            // −3175 after the shift and −6350 after the slope, then saturates to −128.
            out.push_back(saturate8(v));
        }
    return out;
}

TEST(FixedPoint, ConvolutionShiftsRoundsActivatesAndSaturates)
{
    // Six positions of two channels: sums that land on halves and quarters of
    // both signs, and sums far beyond a byte.
    uint32_t const positions = 6;
    // Channel 0 holds the first six codes and channel 1 the last six; position 4 and 5 hold the
    // int8 extremes, which push sums far beyond a byte.
    Codes const x = {5, -5, -7, 3, 127, -128, /* channel 1 */ 0, 0, 1, -6, 127, -128};
    // For "PReLU with a wide multiplier", channel 0 at position 1 has acc = −24 with shift 0, then
    // −24 · 3000000 / 2^22 ≈ −17.17, which rounds to −17. Channel 1 has slope 0, so its negatives
    // become 0.
    ConvCase const cases[] = {
        // acc of channel 0 is x0: −5/2 = −2.5 → −3 (away from zero), 5/2 → 3.
        {"negative halves round away from zero", 11, {1, 0, 0, 1}, {0, 0}, {1, 2}},
        // −7/4 = −1.75 → −2 and −5/4 = −1.25 → −1: nearest, not floor.
        {"quarters round to nearest", 3, {1, 0, 1, 1}, {0, 0}, {2, 2}},
        {"no activation (type 0)", 0, {3, -2, -1, 4}, {0, 0}, {1, 1}},
        {"bias at the accumulator's scale", 11, {3, -2, -1, 4}, {-9, 40}, {2, 3}},
        {"ReLU at zero (type 10)", 10, {3, -2, -1, 4}, {-9, 40}, {2, 3}},
        {"ReLU at zero (type 1)", 1, {-3, 2, 1, -4}, {5, -6}, {0, 1}},
        {"saturation to -128..127", 11, {100, 90, -100, 50}, {0, 0}, {0, 1}},
        // Negatives times 3/4 and 5/2; positives pass.
        {"PReLU slopes the negatives (type 5)", 5, {3, -2, -1, 4}, {-9, 40}, {1, 2}, {3, 5}, {2, 1}},
        {"PReLU with a wide multiplier, and slope 0", 5, {3, -2, -1, 4}, {-9, 40}, {0, 0}, {3000000, 0}, {22, 31}},
        {"PReLU past saturation", 5, {100, 90, -100, 50}, {0, 0}, {0, 1}, {2, 1}, {0, 0}},
    };
    for (ConvCase const& c : cases) {
        SCOPED_TRACE(c.what);
        // Every field is set for each case, including the identity slopes of non-PReLU cases, so a
        // case differs from the others only where its row does.
        QELM::NNGraphCgConvolutionParam p;
        p.activationType = c.activation;
        // Shape (2, 2, 1, 1) is two output and two input channels with a 1x1 window.
        p.kernel = kernelOf(NN::Kernel::Shape(2, 2, 1, 1), c.weights);
        p.bias = biasOf(c.bias);
        // One shift byte per output channel; two bytes per channel is refused below as 16-bit
        // data.
        p.shift = shiftBytes(c.shift);
        p.slope = std::make_shared<NPUSlopeMemoryData>(c.slope);
        p.slopeShift = shiftBytes(c.slopeShift);
        ViewOf g;
        // Input and output both hold 2 channels of 1 × positions, the same shape as the tensor
        // that runOne is given.
        g.data = {feature(1, 2, 1, positions), feature(2, 2, 1, positions)};
        g.ops = {std::make_shared<QELM::NNGraphCgConvolutionNode>(G::Op::ID(7), p, DataID(1), DataID(2), "conv")};
        g.inputs = {DataID(1)};
        g.outputs = {DataID(2)};
        // The expected codes come from the real-number model above, not from the executor's own
        // integer steps.
        EXPECT_EQ(runOne(g, {tensor(NN::Feature::Shape(1, 2, 1, positions), x)}), expectedConv(c, x, positions));
    }
    // Spot check of the computation above for the first case.
    EXPECT_EQ(expectedConv(cases[0], x, positions), (Codes{3, -3, -4, 2, 64, -64, 0, 0, 0, -2, 32, -32}));
}

// A depthwise 3x3 convolution with one pixel of padding and a grouped one:
// padding reads 0, each output channel reads its own input channel(s).
TEST(FixedPoint, DepthwiseAndGroupedConvolutionsReadTheirOwnChannels)
{
    uint32_t const C = 2, H = 3, W = 3;
    // Deterministic codes in −15..15: k·13 mod 31 lies in 0..30. For example, k = 1 gives −2 and k
    // = 3 gives 39 mod 31 − 15 = −7.
    Codes x(C * H * W);
    for (std::size_t k = 0; k < x.size(); ++k)
        x[k] = int(k * 13 % 31) - 15;
    // Nine taps per channel, row-major over (ky, kx).
    Codes const taps = {1, -2, 3, -1, 4, 0, 2, 1, -3, /* channel 1 */ -2, 0, 1, 1, 1, -1, 3, 0, 2};
    // Output channel c at (y, x): Σ over the 3x3 window of its own channel,
    // halved and rounded away from zero.
    Codes expected;
    for (uint32_t c = 0; c < C; ++c)
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t xx = 0; xx < W; ++xx) {
                double acc = 0;
                for (int ky = 0; ky < 3; ++ky)
                    for (int kx = 0; kx < 3; ++kx) {
                        // The −1 offset accounts for one pixel of padding, so the window is
                        // centred on (y, xx); taps that fall outside the image add nothing, which
                        // is padding read as 0.
                        int const iy = int(y) + ky - 1, ix = int(xx) + kx - 1;
                        if (iy >= 0 && iy < int(H) && ix >= 0 && ix < int(W))
                            acc += x[(c * H + iy) * W + ix] * taps[c * 9 + ky * 3 + kx];
                    }
                // Halving and std::round mirror shift 1 under activation 11: an acc of −5 gives
                // −2.5, which becomes −3.
                expected.push_back(saturate8(std::round(acc / 2)));
            }

    // The lambda takes the parameter by value, so each call adds activation, padding and shift to
    // its own copy. No bias or slope is set; the no-bias run further down shows that a missing
    // bias adds nothing.
    auto graphWith = [&](QELM::NNGraphCgConvolutionParam p) {
        p.activationType = 11;
        // With one pixel on every side, a 3x3 window keeps the output at H × W = 3 × 3.
        p.padding.setAll(1);
        p.shift = shiftBytes({1, 1});
        ViewOf g;
        g.data = {feature(1, C, H, W), feature(2, C, H, W)};
        g.ops = {std::make_shared<QELM::NNGraphCgConvolutionNode>(G::Op::ID(2), p, DataID(1), DataID(2), "dw")};
        g.inputs = {DataID(1)};
        g.outputs = {DataID(2)};
        return g;
    };
    // Widened to (C, C, 3, 3) with garbage off the diagonal, which the
    // depthwise flag leaves out.
    Codes widened(C * C * 9, 77);
    // Channel c's taps go into block (c, c) at offset (c·C + c)·9; for C = 2, channel 1 lands at
    // entries 27..35.
    for (uint32_t c = 0; c < C; ++c)
        std::copy(taps.begin() + c * 9, taps.begin() + c * 9 + 9, widened.begin() + (c * C + c) * 9);
    QELM::NNGraphCgConvolutionParam depthwise;
    depthwise.kernel = kernelOf(NN::Kernel::Shape(C, C, 3, 3), widened);
    // The depthwise flag, with groupVal C, makes output channel c read only input channel c
    // through block (c, c).
    depthwise.depthwise = true;
    depthwise.groupVal = C;
    EXPECT_EQ(runOne(graphWith(depthwise), {tensor(NN::Feature::Shape(1, C, H, W), x)}), expected);

    // Grouped form: a (C, 1, 3, 3) kernel with groupVal C gives each output channel one input
    // channel, so the unwidened taps serve as they are and must match the same expected codes.
    QELM::NNGraphCgConvolutionParam grouped;
    grouped.kernel = kernelOf(NN::Kernel::Shape(C, 1, 3, 3), taps);
    grouped.groupVal = C;
    EXPECT_EQ(runOne(graphWith(grouped), {tensor(NN::Feature::Shape(1, C, H, W), x)}), expected);
}

// The identity convolution a ReLU layer becomes on the fixed-point path: a
// kernel of ones on the diagonal with no encoding, zero shifts, slope 1.
TEST(FixedPoint, IdentityConvolutionOfAReluLayerKeepsPositiveCodes)
{
    QELM::NNGraphCgConvolutionParam p;
    // Type 1 clamps negatives to 0.
    p.activationType = 1;
    // A diagonal of ones makes output channel c a copy of input channel c before activation.
    p.kernel = kernelOf(NN::Kernel::Shape(3, 3, 1, 1), {1, 0, 0, 0, 1, 0, 0, 0, 1});
    p.bias = biasOf({0, 0, 0});
    p.shift = shiftBytes({0, 0, 0});
    // Slope 1 over slope shift 0 leaves every value unchanged, so only the activation acts.
    p.slope = std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned>{1, 1, 1});
    p.slopeShift = shiftBytes({0, 0, 0});
    ViewOf g;
    g.data = {feature(1, 3, 1, 2), feature(2, 3, 1, 2)};
    g.ops = {std::make_shared<QELM::NNGraphCgConvolutionNode>(G::Op::ID(1), p, DataID(1), DataID(2), "relu")};
    g.inputs = {DataID(1)};
    g.outputs = {DataID(2)};
    // Three channels of two positions, covering both int8 extremes, −1, 0 and small positives.
    Codes const x = {-128, 127, -1, 1, 0, 55};
    Codes expected;
    for (int v : x)
        expected.push_back(std::max(v, 0));
    EXPECT_EQ(runOne(g, {tensor(NN::Feature::Shape(1, 3, 1, 2), x)}), expected);
}

// --- fully connected -------------------------------------------------------

TEST(FixedPoint, FullyConnectedIsOneWindowOverTheWholeInput)
{
    // A 2x2x2 input (values in N,C,H,W order) to three outputs.
    Codes const x = {12, -7, 100, -128, 3, 0, -50, 77};
    // Deterministic weights in −11..11 (k·37 mod 23 lies in 0..22), laid out as 3 outputs × 8
    // inputs.
    Codes weights(3 * 8);
    for (std::size_t k = 0; k < weights.size(); ++k)
        weights[k] = int(k * 37 % 23) - 11;
    std::vector<long> const bias = {1000, -3000, 8};
    std::vector<unsigned char> const shift = {5, 6, 3};
    // Each output is bias plus the dot product with all 8 inputs, one window covering the whole
    // input. For o = 2, the weights are 6, −3, 11, 2, −7, 7, −2, −11, the dot product is 169, and
    // (8 + 169) / 2^3 = 22.125 rounds to 22.
    auto expected = [&](bool relu) {
        Codes out;
        for (int o = 0; o < 3; ++o) {
            double acc = double(bias[o]);
            for (int k = 0; k < 8; ++k)
                acc += double(x[k]) * weights[o * 8 + k];
            double v = std::round(std::ldexp(acc, -int(shift[o])));
            // ReLU acts after rounding and before saturation.
            out.push_back(saturate8(relu ? std::fmax(v, 0) : v));
        }
        return out;
    };
    for (uint32_t activation : {0u, 1u}) {
        SCOPED_TRACE("activation type " + std::to_string(activation));
        QELM::NNGraphCgFCParam p;
        p.activationType = activation;
        // Shape (3, 2, 2, 2) gives each of the 3 outputs a weight for every input value.
        p.kernel = kernelOf(NN::Kernel::Shape(3, 2, 2, 2), weights);
        p.bias = biasOf(bias);
        p.shift = shiftBytes(shift);
        ViewOf g;
        // The output is a plain vector of 3 values.
        g.data = {feature(1, 2, 2, 2), feature(2, 3)};
        g.ops = {std::make_shared<QELM::NNGraphCgFCNode>(G::Op::ID(1), p, DataID(1), DataID(2), "fc")};
        g.inputs = {DataID(1)};
        g.outputs = {DataID(2)};
        EXPECT_EQ(runOne(g, {tensor(NN::Feature::Shape(1, 2, 2, 2), x)}), expected(activation == 1));
    }
}

// --- pooling ---------------------------------------------------------------

// Pool types on a 3x3 image of int8 codes with one row and column of
// padding around it and a 2x2 window of stride 2: averages of negative sums
// round to nearest, halves up, as on the quantised path (−5/4 → −1, −3/2 →
// −1, −137/4 → −34); the maximum of 2, −128, −4, −7 is 2.
TEST(FixedPoint, PoolingComparesSignedCodesAndRoundsAveragesHalvesUp)
{
    // Row-major 3x3 image.
    Codes const image = {-5, 0, -3, -1, 2, -128, 127, -4, -7};
    // Pool type 1 is max, 2 averages over the whole window, 3 averages over the positions inside
    // the image, and 4 (window 1, stride 1) copies values with padding read as 0, per the model
    // below. Output extent is (3 + padding − window) / stride + 1, so (3 + 2 − 2) / 2 + 1 = 2 and
    // (3 + 1 − 1) / 1 + 1 = 4.
    struct Case {
        uint32_t poolType, window, stride, outExtent;
    } const cases[] = {{1, 2, 2, 2}, {2, 2, 2, 2}, {3, 2, 2, 2}, {4, 1, 1, 4}};
    for (Case const& c : cases) {
        SCOPED_TRACE("pool type " + std::to_string(c.poolType));
        // Independent model: a padded image of doubles, NaN marking padding.
        auto at = [&](int y, int x) {
            // NaN marks padding, so the model can tell padding apart from a genuine code of 0.
            return y >= 0 && y < 3 && x >= 0 && x < 3 ? double(image[y * 3 + x]) : std::nan("");
        };
        Codes expected;
        for (uint32_t oy = 0; oy < c.outExtent; ++oy)
            for (uint32_t ox = 0; ox < c.outExtent; ++ox) {
                // best starts below every int8 code, so the first inside value replaces it.
                double best = -1e9, sum = 0;
                int inside = 0;
                for (uint32_t ky = 0; ky < c.window; ++ky)
                    for (uint32_t kx = 0; kx < c.window; ++kx) {
                        // Padded coordinates are shifted by −1 for the top and left padding row
                        // and column.
                        double const v = at(int(oy * c.stride + ky) - 1, int(ox * c.stride + kx) - 1);
                        if (!std::isnan(v)) {
                            best = std::fmax(best, v);
                            sum += v;
                            ++inside;
                        }
                    }
                double const whole = double(c.window * c.window);
                switch (c.poolType) {
                case 1: expected.push_back(int(best)); break;
                // floor(x + 0.5) rounds halves up, unlike std::round: −3/2 gives floor(−1.0) = −1,
                // where std::round would give −2.
                case 2: expected.push_back(int(std::floor(sum / whole + 0.5))); break;
                // Type 3 divides by the count of in-image positions only.
                case 3: expected.push_back(int(std::floor(sum / inside + 0.5))); break;
                // Type 4 has a 1x1 window, so the sum is the single value, or 0 when the window
                // lies in padding.
                default: expected.push_back(inside ? int(sum) : 0); break;
                }
            }
        QELM::NNGraphCgPoolingParam p;
        p.poolType = c.poolType;
        p.kernelShape.height = p.kernelShape.width = c.window;
        p.verticalStride = p.horizontalStride = c.stride;
        p.paddingShape.setTop(1);
        p.paddingShape.setLeft(1);
        // Type 4 pads only the top and left, giving the 4x4 output with the image in its
        // lower-right 3x3; the averaging types pad all four sides.
        if (c.poolType != 4) {
            p.paddingShape.setBottom(1);
            p.paddingShape.setRight(1);
        }
        ViewOf g;
        g.data = {feature(1, 1, 3, 3), feature(2, 1, c.outExtent, c.outExtent)};
        g.ops = {std::make_shared<QELM::NNGraphCgPoolingNode>(G::Op::ID(3), p, DataID(1), DataID(2), "pool")};
        g.inputs = {DataID(1)};
        g.outputs = {DataID(2)};
        EXPECT_EQ(runOne(g, {tensor(NN::Feature::Shape(1, 1, 3, 3), image)}), expected);
    }
}

// --- eltwise add -----------------------------------------------------------

class Lengths : public NPUMultipleInputMemoryData {
public:
    // The base class's accessors return references, so assigning through them sets the per-channel
    // fractional lengths of input 0, input 1 and the output.
    Lengths(std::vector<unsigned char> f0, std::vector<unsigned char> f1, std::vector<unsigned char> out)
    {
        getFractionalLengthData(0) = std::move(f0);
        getFractionalLengthData(1) = std::move(f1);
        getOutputFractionalLength() = std::move(out);
    }
};

// Two inputs and one output of the same channels × 1 × positions shape.
ViewOf addGraph(QELM::NNGraphCgEltwiseParam const& p, uint32_t channels, uint32_t positions)
{
    ViewOf g;
    g.data = {feature(1, channels, 1, positions), feature(2, channels, 1, positions),
              feature(3, channels, 1, positions)};
    g.ops = {std::make_shared<QELM::NNGraphCgEltwiseNode>(G::Op::ID(4), p, DataID(1), DataID(2), DataID(3), "sum")};
    g.inputs = {DataID(1), DataID(2)};
    g.outputs = {DataID(3)};
    return g;
}

// Per channel fractional lengths (f0, f1, fy); the sum of the real values
// x0·2^-f0 + x1·2^-f1, rounded at the output's 2^-fy and saturated.
TEST(FixedPoint, AddBringsBothInputsToTheOutputsFractionalLength)
{
    uint32_t const positions = 5;
    Codes const x0 = {1, -3, 100, -128, 7, /* ch 1 */ 1, -1, 127, -5, 64, /* ch 2 */ 3, -3, -100, 9, 0,
                      /* ch 3 */ 5, -6, 40, -41, 127};
    Codes const x1 = {1, 1, 100, -128, -7, /* ch 1 */ 0, -1, 127, 5, -64, /* ch 2 */ 1, 2, -100, -9, 1,
                      /* ch 3 */ 2, 3, -40, 41, 127};
    struct Channel {
        int f0, f1, fy;
    } const channels[] = {
        {4, 2, 3},    // inputs on both sides of the output
        {2, 2, 0},    // the sum coarsened by 4: halves of both signs
        {-1, 3, 5},   // output finer than both inputs: nothing to round
        {0, 0, -2},   // negative fractional lengths (bytes 0xFE)
    };
    // The cast to unsigned char is modular: −1 is stored as 255 and −2 as 254. The model below
    // uses the signed values.
    std::vector<unsigned char> f0, f1, fy;
    for (Channel const& c : channels) {
        f0.push_back(static_cast<unsigned char>(c.f0));
        f1.push_back(static_cast<unsigned char>(c.f1));
        fy.push_back(static_cast<unsigned char>(c.fy));
    }
    QELM::NNGraphCgEltwiseParam p;
    p.setEltOp(NPU::Op::Eltwise::ELTOP_ADD);
    // The Eltwise add reads its fractional lengths from multipleInput; without it the add is
    // refused below.
    p.multipleInput = std::make_shared<Lengths>(f0, f1, fy);

    Codes expected;
    for (uint32_t c = 0; c < 4; ++c)
        for (uint32_t i = 0; i < positions; ++i) {
            std::size_t const k = c * positions + i;
            // Channel 0, position 0: 1·2^-4 + 1·2^-2 = 0.3125. Channel 2, position 0: 3·2^1 +
            // 1·2^-3 = 6.125.
            double const real = std::ldexp(x0[k], -channels[c].f0) + std::ldexp(x1[k], -channels[c].f1);
            // Scaling by 2^fy gives the output code. Channel 0 gives 0.3125·8 = 2.5, which rounds
            // to 3. Channel 2 gives 6.125·32 = 196, which saturates to 127. Channel 3 gives (5 +
            // 2)/4 = 1.75, which rounds to 2.
            expected.push_back(saturate8(std::round(std::ldexp(real, channels[c].fy))));
        }
    NN::Feature::Shape const shape(1, 4, 1, positions);
    EXPECT_EQ(runOne(addGraph(p, 4, positions), {tensor(shape, x0), tensor(shape, x1)}), expected);
    // Channel 1 by hand: (1 + 0)/4 = 0.25 → 0, (−1 − 1)/4 = −0.5 → −1, 254/4 = 63.5 → 64.
    EXPECT_EQ(Codes(expected.begin() + 5, expected.begin() + 8), (Codes{0, -1, 64}));
}

// --- refusals --------------------------------------------------------------

void expectRefused(G::View const& graph, std::string const& who, std::string const& problem)
{
    // Refusal happens at construction, so run is never called. Exceptions other than
    // std::runtime_error escape and fail the test.
    try {
        Executor executor(graph, Arithmetic::FixedPoint8);
        ADD_FAILURE() << "not refused";
    } catch (std::runtime_error const& e) {
        // Both the operation's identity and the problem text must appear in the message.
        EXPECT_THAT(e.what(), HasSubstr(who));
        EXPECT_THAT(e.what(), HasSubstr(problem));
    }
}

// A baseline that this path accepts, as the no-bias run below shows: activation 11, zero biases,
// shift 1, and slope and slope shift left unset.
QELM::NNGraphCgConvolutionParam plainConvolution()
{
    QELM::NNGraphCgConvolutionParam p;
    p.activationType = 11;
    p.kernel = kernelOf(NN::Kernel::Shape(2, 2, 1, 1), {1, 2, 3, 4});
    p.bias = biasOf({0, 0});
    p.shift = shiftBytes({1, 1});
    return p;
}

// One position of 2 channels in and out.
ViewOf convolutionGraph(QELM::NNGraphCgConvolutionParam const& p)
{
    ViewOf g;
    g.data = {feature(1, 2), feature(2, 2)};
    g.ops = {std::make_shared<QELM::NNGraphCgConvolutionNode>(G::Op::ID(7), p, DataID(1), DataID(2), "conv")};
    g.inputs = {DataID(1)};
    g.outputs = {DataID(2)};
    return g;
}

TEST(FixedPoint, ConvolutionsWithoutAFixedPointMeaningAreRefused)
{
    using Param = QELM::NNGraphCgConvolutionParam;
    struct Case {
        char const* problem;
        std::function<void(Param&)> spoil;
    } const cases[] = {
        {"no shift", [](Param& p) { p.shift.reset(); }},
        {"shift 63 of channel 1 is above 62", [](Param& p) { p.shift = shiftBytes({62, 63}); }},
        {"2 shift bytes per output channel: fixed-point data of 16 bits",
         [](Param& p) { p.shift = shiftBytes({1, 0, 1, 0}); }},
        {"3 shift bytes for 2 output channels", [](Param& p) { p.shift = shiftBytes({1, 1, 1}); }},
        {"activation type 2 is not defined on the fixed-point path", [](Param& p) { p.activationType = 2; }},
        {"slope 2 / slope shift 0 of channel 0 on a convolution of activation type 11",
         [](Param& p) { p.slope = std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned>{2, 1}); }},
        {"slope 1 / slope shift 1 of channel 1", [](Param& p) { p.slopeShift = shiftBytes({0, 1}); }},
        {"a PReLU without its slopes", [](Param& p) { p.activationType = 5; }},
        {"PReLU slope shift 32 of channel 0 is above 31", [](Param& p) {
             // Type 5 with valid slopes, so the only thing out of range is the slope shift of 32.
             p.activationType = 5;
             p.slope = std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned>{1, 1});
             p.slopeShift = shiftBytes({32, 0});
         }},
        {"the kernel states a quantised encoding",
         [](Param& p) {
             // The same weights as the baseline; only the stated encoding differs.
             auto k = kernelOf(NN::Kernel::Shape(2, 2, 1, 1), {1, 2, 3, 4});
             k->setEncoding(NN::Kernel::Encoding::Quantised(128));
             p.kernel = k;
         }},
        {"zero points 3/0/0 have no meaning on the fixed-point path", [](Param& p) { p.inputZeroPoint = 3; }},
        {"bias 1099511627777 of channel 1 lies outside", [](Param& p) { p.bias = biasOf({0, (1l << 40) + 1}); }},
        {"1 biases for 2 output channels", [](Param& p) { p.bias = biasOf({0}); }},
    };
    // Each case starts from a fresh baseline and spoils one field, so each message can be
    // attributed to that field alone.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.problem);
        Param p = plainConvolution();
        c.spoil(p);
        expectRefused(convolutionGraph(p), "op 7 'conv' (Convolution)", c.problem);
    }
    // Without a bias term the convolution adds nothing: (1·3 + 2·(−4)) / 2 =
    // −2.5 → −3 and (3·3 + 4·(−4)) / 2 = −3.5 → −4.
    Param noBias = plainConvolution();
    // Unlike a missing shift, which is refused, a missing bias is accepted and contributes 0.
    noBias.bias.reset();
    EXPECT_EQ(runOne(convolutionGraph(noBias), {tensor(NN::Feature::Shape(1, 2, 1, 1), {3, -4})}), (Codes{-3, -4}));
}

TEST(FixedPoint, OperationsWithoutAFixedPointMeaningAreRefused)
{
    // A minimal FC with no bias, used to vary only its activation type.
    auto fc = [](uint32_t activation) {
        QELM::NNGraphCgFCParam p;
        p.activationType = activation;
        p.kernel = kernelOf(NN::Kernel::Shape(2, 2, 1, 1), {1, 2, 3, 4});
        p.shift = shiftBytes({0, 0});
        ViewOf g;
        g.data = {feature(1, 2), feature(2, 2)};
        g.ops = {std::make_shared<QELM::NNGraphCgFCNode>(G::Op::ID(5), p, DataID(1), DataID(2), "fc")};
        g.inputs = {DataID(1)};
        g.outputs = {DataID(2)};
        return g;
    };
    expectRefused(fc(2), "op 5 'fc' (FC)", "activation type 2 is not defined");
    // Type 5, accepted on a convolution above, is refused on an FC.
    expectRefused(fc(5), "op 5 'fc' (FC)", "activation type 5 is not defined");

    ViewOf deconvolution;
    deconvolution.data = {feature(1, 2), feature(2, 2)};
    // A default parameter is enough, because the refusal names the operation kind rather than any
    // field.
    deconvolution.ops = {std::make_shared<QELM::NNGraphCgDeconvolutionNode>(
        G::Op::ID(6), QELM::NNGraphCgDeconvolutionParam(), DataID(1), DataID(2), "up")};
    deconvolution.inputs = {DataID(1)};
    deconvolution.outputs = {DataID(2)};
    expectRefused(deconvolution, "op 6 'up' (Deconvolution)", "no integer definition on the fixed-point path");

    // A ReLU6 on SOC0 arrives as a table-less look-up table.
    QELM::NNGraphCgActivationParam lut;
    // Only the type is set; no table is supplied.
    lut.setActType(NPU::Op::Activation::ACTIVATION_TYPE_LUT);
    ViewOf activation;
    activation.data = {feature(1, 2), feature(2, 2)};
    activation.ops = {
        std::make_shared<QELM::NNGraphCgActivationNode>(G::Op::ID(8), lut, DataID(1), DataID(2), "relu6")};
    activation.inputs = {DataID(1)};
    activation.outputs = {DataID(2)};
    expectRefused(activation, "op 8 'relu6' (Activation)", "activation type 3 is not defined on the fixed-point path");

    QELM::NNGraphCgPoolingParam pool;
    pool.poolType = 2;
    pool.kernelShape.height = pool.kernelShape.width = 1;
    // Average pooling with window 1 is otherwise well formed, so the zero point alone triggers the
    // refusal.
    pool.zeroPoint = 5;
    ViewOf pooling;
    pooling.data = {feature(1, 2), feature(2, 2)};
    pooling.ops = {std::make_shared<QELM::NNGraphCgPoolingNode>(G::Op::ID(9), pool, DataID(1), DataID(2), "avg")};
    pooling.inputs = {DataID(1)};
    pooling.outputs = {DataID(2)};
    expectRefused(pooling, "op 9 'avg' (Pooling)", "zero point 5 on the fixed-point path");

    using Param = QELM::NNGraphCgEltwiseParam;
    struct AddCase {
        char const* problem;
        std::function<void(Param&)> spoil;
    } const adds[] = {
        {"without its fractional lengths", [](Param& p) { p.multipleInput.reset(); }},
        {"a rescale (zero points and multipliers) has no meaning",
         [](Param& p) { p.rescale = std::make_shared<NPU::Op::Eltwise::Rescale>(); }},
        {"1 output fractional lengths for 2 channels",
         [](Param& p) { p.multipleInput = std::make_shared<Lengths>(Lengths({1, 1}, {1, 1}, {1})); }},
        {"fractional lengths 60, 1 and 11 of channel 1 lie more than 48 apart",
         [](Param& p) { p.multipleInput = std::make_shared<Lengths>(Lengths({1, 60}, {1, 1}, {1, 11})); }},
        {"only add", [](Param& p) { p.setEltOp(NPU::Op::Eltwise::ELTOP_MUL); }},
    };
    // Each case spoils one field of a baseline with fractional lengths of 1 for both inputs and
    // the output over 2 channels.
    for (AddCase const& c : adds) {
        SCOPED_TRACE(c.problem);
        Param p;
        p.setEltOp(NPU::Op::Eltwise::ELTOP_ADD);
        // In the "60, 1 and 11" case, 60 − 1 = 59 exceeds the limit of 48 that the message states.
        p.multipleInput = std::make_shared<Lengths>(Lengths({1, 1}, {1, 1}, {1, 1}));
        c.spoil(p);
        expectRefused(addGraph(p, 2, 1), "op 4 'sum' (Eltwise)", c.problem);
    }
}

// The same graph means different numbers on the two paths: a fixed-point
// graph run as quantised is refused rather than misread.
TEST(FixedPoint, ThePathIsChosenByTheCaller)
{
    ViewOf const g = convolutionGraph(plainConvolution());
    // Choosing FixedPoint8 explicitly is reported back unchanged by arithmetic().
    EXPECT_EQ(Executor(g, Arithmetic::FixedPoint8).arithmetic(), Arithmetic::FixedPoint8);
    // Built without an arithmetic, the executor refuses this graph: it lacks the quantised kernel
    // encoding and slopes that the GraphView refusal cases require, and plainConvolution sets
    // neither.
    EXPECT_THROW(Executor{g}, std::runtime_error);
    EXPECT_EQ(QELM::Reference::arithmeticForInputKind(1), Arithmetic::Quantised);
    // Input kinds 0 and 2 both map to the fixed-point path; only kind 1 maps to Quantised.
    EXPECT_EQ(QELM::Reference::arithmeticForInputKind(0), Arithmetic::FixedPoint8);
    EXPECT_EQ(QELM::Reference::arithmeticForInputKind(2), Arithmetic::FixedPoint8);
}

} // namespace
