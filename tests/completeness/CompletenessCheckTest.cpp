// The completeness check before the backend: hand-built graph views that each
// lack one thing (a table of cases), a real compile whose convolution loses its
// bias after the fillers, and qelmc refusing networks whose compiles used to
// reach the backend incomplete.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Compilation.h"
#include "CompletenessCheck.h"
#include "LogCapture.h"
#include "ListingCheck.h"
#include "NNGraph.h"
#include "NNGraphCgNodes.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "NetJsonImporter.h"
#include "NetworkFile.h"

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

namespace {

using namespace QELM;
using DataID = NPU::Graph::Data::ID;
using OpID = NPU::Graph::Op::ID;

// A graph view built by hand: data nodes, operations in order, inputs, outputs.
class HandView : public NPU::Graph::View {
public:
    // Adds a feature node with `channels` channels, its other dimensions fixed at 1, 2 and 2, and
    // returns it so slices can be built on it.
    std::shared_ptr<NPU::Graph::Data::FeatureNode> feature(uint32_t id, uint32_t channels)
    {
        auto node = std::make_shared<NNGraphCgFeatureNode>(DataID(id), NN::Feature::Shape(1, channels, 2, 2));
        _data.push_back(node);
        return node;
    }
    // Adds a data node covering `length` channels of base from channel `offset`.
    void slice(uint32_t id, std::shared_ptr<NPU::Graph::Data::FeatureNode> const& base, uint32_t offset,
               uint32_t length)
    {
        _data.push_back(std::make_shared<NNGraphCgChannelSlicedFeatureNode>(DataID(id), base, offset, length));
    }
    void op(std::shared_ptr<NPU::Graph::Op::Node> node) { _ops.push_back(std::move(node)); }
    void input(uint32_t id) { _inputs.emplace_back(id); }
    void output(uint32_t id) { _outputs.emplace_back(id); }

    // An index past the list throws std::out_of_range through at().
    DataID const& getInputID(unsigned int i) const override { return _inputs.at(i); }
    DataID const& getOutputID(unsigned int i) const override { return _outputs.at(i); }
    unsigned int numInput() const override { return static_cast<unsigned int>(_inputs.size()); }
    unsigned int numOutput() const override { return static_cast<unsigned int>(_outputs.size()); }
    // A feature id maps to the data id with the same number, so tests use one number for both.
    DataID getDataID(NPU::Graph::Data::FeatureID const& fid) const override { return DataID(fid.value); }
    unsigned int getDataCount() const override { return static_cast<unsigned int>(_data.size()); }
    // Linear search; an unknown id throws std::logic_error, which refusal() does not catch, so it
    // shows as a test error rather than as a refusal.
    NPU::Graph::Data::Node const& getDataNode(DataID const& id) const override
    {
        for (auto const& d : _data)
            if (d->id() == id)
                return *d;
        throw std::logic_error("no data node " + std::to_string(id.value));
    }
    void iter(data_fn_t const& fn) const override
    {
        for (auto const& d : _data)
            fn(*d);
    }
    unsigned int getOpCount() const override { return static_cast<unsigned int>(_ops.size()); }
    // Returns an empty list for any id.
    std::vector<std::shared_ptr<NPU::Graph::Op::Node>> getOpNode(OpID const&) const override { return {}; }
    void iter(op_fn_t const& fn) const override
    {
        for (auto const& o : _ops)
            fn(*o);
    }

private:
    // Data nodes in insertion order, the order iter visits them.
    std::vector<std::shared_ptr<NPU::Graph::Data::Node>> _data;
    // Operations in the order added; iter passes them on in this order, so the order of op() calls
    // is the order the view presents.
    std::vector<std::shared_ptr<NPU::Graph::Op::Node>> _ops;
    std::vector<DataID> _inputs, _outputs;
};

// Shared counter so every operation built in this file gets a distinct id.
uint32_t nextOp = 1;

// `count` shift bytes, each `value`; for 8-bit data, 4 bytes are one shift for each of 4 channels.
std::shared_ptr<NPUShiftMemoryData> shiftBytes(std::size_t count, unsigned char value)
{
    auto bytes = std::make_shared<NPUShiftMemoryData>();
    for (std::size_t i = 0; i < count; ++i)
        bytes->push_back(value);
    return bytes;
}

// A 1x1 convolution of `in` channels into `out` channels with every constant
// the quantised path needs: uint8 weights, bias, zero shift, slope, slope shift.
NNGraphCgConvolutionParam completeConvolution(uint32_t in, uint32_t out)
{
    NNGraphCgConvolutionParam p;
    // Kernel in OIHW order, out x in x 1 x 1, all ones, tagged quantised with zero point 128.
    auto kernel = std::make_shared<NN::Kernel::BinMemoryView<signed char>>(
        NN::Kernel::Shape(out, in, 1, 1), NN::Kernel::ValueOrder::OIHW, std::vector<signed char>(in * out, 1));
    kernel->setEncoding(NN::Kernel::Encoding::Quantised(128));
    p.kernel = kernel;
    // One value per output channel for every constant: bias 0, shift 0, slope 128, slope shift 8.
    p.bias = std::make_shared<NPUBiasMemoryData>(std::vector<unsigned long>(out, 0));
    p.shift = shiftBytes(out, 0);
    p.slope = std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned int>(out, 128));
    p.slopeShift = shiftBytes(out, 8);
    // Input and weight zero points 128, output zero point 0.
    p.inputZeroPoint = 128;
    p.weightZeroPoint = 128;
    p.outputZeroPoint = 0;
    return p;
}

std::shared_ptr<NPU::Graph::Op::Node> convolution(std::string const& name, NNGraphCgConvolutionParam const& p,
                                                  uint32_t from, uint32_t into)
{
    // Each call takes the next id from nextOp.
    return std::make_shared<NNGraphCgConvolutionNode>(OpID(nextOp++), p, DataID(from), DataID(into), name);
}

// input (data 1, 3 channels) -> conv (data 2, 4 channels), the output.
HandView oneConvolution(NNGraphCgConvolutionParam const& p)
{
    HandView v;
    v.feature(1, 3);
    v.feature(2, 4);
    v.op(convolution("conv", p, 1, 2));
    v.input(1);
    v.output(2);
    return v;
}

// Empty when the check passes; only std::runtime_error becomes a message.
std::string refusal(NPU::Graph::View const& view, CompilePath path)
{
    try {
        checkCompleteness(view, path);
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}

struct LackCase {
    char const* name;
    // Captureless lambdas in the table convert to this pointer; each damages one part of an
    // otherwise complete parameter.
    void (*breakIt)(NNGraphCgConvolutionParam&);
    char const* lack;  // what the message says is missing
};

// Each row breaks a complete 3-in, 4-out convolution one way; the counts in messages refer to its
// 4 output channels, e.g. 3 bias values for 4 channels.
LackCase const kConvolutionLacks[] = {
    {"NoKernel", [](NNGraphCgConvolutionParam& p) { p.kernel.reset(); }, "lacks its kernel"},
    {"NoBias", [](NNGraphCgConvolutionParam& p) { p.bias.reset(); }, "lacks its bias"},
    {"NoShift", [](NNGraphCgConvolutionParam& p) { p.shift.reset(); }, "lacks its shift"},
    {"NoSlope", [](NNGraphCgConvolutionParam& p) { p.slope.reset(); }, "lacks its slope"},
    {"NoSlopeShift", [](NNGraphCgConvolutionParam& p) { p.slopeShift.reset(); }, "lacks its slope shift"},
    {"BiasForThreeOfFourChannels",
     [](NNGraphCgConvolutionParam& p) { p.bias = std::make_shared<NPUBiasMemoryData>(std::vector<unsigned long>(3)); },
     "one bias per output channel (4 channels, 3 values)"},
    {"SlopeForFiveChannels",
     [](NNGraphCgConvolutionParam& p) { p.slope = std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned int>(5, 1)); },
     "one slope per output channel (4 channels, 5 values)"},
    {"SlopeShiftForTwoChannels",
     [](NNGraphCgConvolutionParam& p) {
         // Two slope shifts where the convolution has 4 output channels.
         p.slopeShift = shiftBytes(2, 8);
     },
     "one slope shift per output channel"},
    {"KernelOfThreeOutputChannels",
     [](NNGraphCgConvolutionParam& p) {
         // A 3x3x1x1 kernel has 3 output channels where the convolution writes 4.
         auto k = std::make_shared<NN::Kernel::BinMemoryView<signed char>>(
             NN::Kernel::Shape(3, 3, 1, 1), NN::Kernel::ValueOrder::OIHW, std::vector<signed char>(9, 1));
         k->setEncoding(NN::Kernel::Encoding::Quantised(128));
         p.kernel = k;
     },
     "a kernel for its 4 output channels (the kernel is 3x3x1x1)"},
    {"KernelWithoutQuantisedEncoding",
     [](NNGraphCgConvolutionParam& p) {
         // BinFileView has no quantised encoding set, which the quantised path refuses.
         p.kernel = std::make_shared<NN::Kernel::BinFileView<signed char>>(NN::Kernel::Shape(4, 3, 1, 1),
                                                                           std::vector<signed char>(12, 1));
     },
     "a quantised kernel"},
    {"SlopeZeroInOneChannel",
     [](NNGraphCgConvolutionParam& p) {
         // Only channel 2 (counted from 0) has slope 0.
         p.slope = std::make_shared<NPUSlopeMemoryData>(std::vector<unsigned int>{128, 128, 0, 128});
     },
     "slope in output channel 2 is 0"},
    {"PReLUWithoutSlopes",
     [](NNGraphCgConvolutionParam& p) {
         // activationType 5 is the value the PReLU rows set; with it the missing slope is reported
         // as a PReLU slope.
         p.activationType = 5;
         p.slope.reset();
     },
     "lacks its PReLU slope"},
    {"PReLUSlopeShiftForTwoChannels",
     [](NNGraphCgConvolutionParam& p) {
         p.activationType = 5;
         p.slopeShift = shiftBytes(2, 8);
     },
     "one slope shift per output channel"},
    {"OutputZeroPointAbove255", [](NNGraphCgConvolutionParam& p) { p.outputZeroPoint = 4294967295u; },
     "output 4294967295"},
    {"Uint8WeightZeroPointNegative", [](NNGraphCgConvolutionParam& p) { p.weightZeroPoint = 4294967295u; },
     "a valid weight zero point: -1"},
};

class ConvolutionLack : public testing::TestWithParam<LackCase> {};

TEST_P(ConvolutionLack, IsRefusedNamingTheLayerAndWhatItLacks)
{
    // Start from the complete parameter, then apply the row's damage.
    NNGraphCgConvolutionParam p = completeConvolution(3, 4);
    GetParam().breakIt(p);
    std::string const message = refusal(oneConvolution(p), CompilePath::Quantised);
    // The message names the layer and its type and what it lacks, and never mentions the
    // fixed-point path.
    EXPECT_THAT(message, AllOf(HasSubstr("layer 'conv' (Convolution)"), HasSubstr(GetParam().lack),
                               Not(HasSubstr("fixed-point"))));
}

// Each test is named after its row.
INSTANTIATE_TEST_SUITE_P(Quantised, ConvolutionLack, testing::ValuesIn(kConvolutionLacks),
                         [](testing::TestParamInfo<LackCase> const& info) { return std::string(info.param.name); });

// The control of the table: the same graph with nothing taken away passes,
// on the quantised path; on the fixed-point path kernel, bias and shift do.
TEST(CompletenessCheck, AcceptsAConvolutionWithEveryConstant)
{
    EXPECT_NO_THROW(checkCompleteness(oneConvolution(completeConvolution(3, 4)), CompilePath::Quantised));
    // The fixed-point variant has a kernel without quantised encoding and no slope or slope shift,
    // leaving kernel, bias and shift.
    NNGraphCgConvolutionParam fixedPoint = completeConvolution(3, 4);
    fixedPoint.kernel = std::make_shared<NN::Kernel::BinFileView<signed char>>(NN::Kernel::Shape(4, 3, 1, 1),
                                                                               std::vector<signed char>(12, 1));
    fixedPoint.slope.reset();
    fixedPoint.slopeShift.reset();
    EXPECT_NO_THROW(checkCompleteness(oneConvolution(fixedPoint), CompilePath::FixedPoint));

    // A merged PReLU carries its slopes: with one per channel it passes, and
    // without them it is refused.
    NNGraphCgConvolutionParam prelu = completeConvolution(3, 4);
    // The PReLU convolution keeps completeConvolution's 4 slopes and slope shifts.
    prelu.kernel = fixedPoint.kernel;
    prelu.activationType = 5;
    EXPECT_NO_THROW(checkCompleteness(oneConvolution(prelu), CompilePath::FixedPoint));
    // Without the slope shift the same PReLU is refused.
    prelu.slopeShift.reset();
    EXPECT_THAT(refusal(oneConvolution(prelu), CompilePath::FixedPoint), HasSubstr("lacks its slope shift"));
}

// Fixed-point shifts hold one value of the data bit width per output channel.
TEST(CompletenessCheck, FixedPointShiftsHoldOneValueOfTheDataBitWidthPerChannel)
{
    struct Case {
        unsigned int bitWidth;
        std::size_t bytes;
        char const* expected;  // empty: accepted
    } const cases[] = {
        {8, 4, ""},
        {16, 8, ""},
        {8, 8,
         "layer 'conv' (Convolution) lacks one shift of 1 byte(s) for each of its 4 output channels (it has 8 bytes)"},
        {16, 4, "lacks one shift of 2 byte(s) for each of its 4 output channels (it has 4 bytes)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.bitWidth) + " bits, " + std::to_string(c.bytes) + " bytes");
        // The expected shift size per channel follows this shared option: 8 bits with 4 channels
        // need 4 bytes, 16 bits need 8.
        CompileOptions::GetInstance().dataBitWidth = c.bitWidth;
        NNGraphCgConvolutionParam p = completeConvolution(3, 4);
        p.shift = shiftBytes(static_cast<uint32_t>(c.bytes), 0);
        std::string const outcome = refusal(oneConvolution(p), CompilePath::FixedPoint);
        // An empty expectation means the check must pass; otherwise the message must give the
        // counts and not fall back to a general "not complete" text.
        if (*c.expected == '\0')
            EXPECT_EQ(outcome, "");
        else
            EXPECT_THAT(outcome, AllOf(HasSubstr(c.expected), Not(HasSubstr("not complete"))));
    }
}

// A fixed-point add carries one fractional length per channel of each input
// and of its output.
TEST(CompletenessCheck, FixedPointAddNeedsFractionalLengthsForEveryChannel)
{
    struct Case {
        std::size_t first, second, output;
        char const* expected;  // empty: accepted
    } const cases[] = {
        {4, 4, 4, ""},
        {3, 4, 4, "layer 'add' (Eltwise) lacks one fractional length per channel of input 0 (4 channels, 3 values)"},
        {4, 0, 4, "lacks one fractional length per channel of input 1 (4 channels, 0 values)"},
        {4, 4, 5, "lacks one output fractional length per channel (4 channels, 5 values)"},
    };
    for (Case const& c : cases) {
        NNGraphCgEltwiseParam add;
        add.eltOp = NPU::Op::Eltwise::ELTOP_ADD;
        // One list of fractional lengths per input index and one for the output, each holding
        // c.first, c.second or c.output copies of 7.
        auto data = std::make_shared<NPUMultipleInputMemoryData>();
        data->getFractionalLengthData(0).assign(c.first, 7);
        data->getFractionalLengthData(1).assign(c.second, 7);
        data->getOutputFractionalLength().assign(c.output, 7);
        add.multipleInput = data;
        HandView v;
        v.feature(1, 4);
        v.feature(2, 4);
        v.feature(3, 4);
        // The add node gets data ids 1, 3 and 2; the view marks 1 and 3 as inputs and 2 as the
        // output, all 4 channels.
        v.op(std::make_shared<NNGraphCgEltwiseNode>(OpID(nextOp++), add, DataID(1), DataID(3), DataID(2), "add"));
        v.input(1);
        v.input(3);
        v.output(2);
        std::string const outcome = refusal(v, CompilePath::FixedPoint);
        if (*c.expected == '\0')
            EXPECT_EQ(outcome, "");
        else
            EXPECT_THAT(outcome, HasSubstr(c.expected));
    }
}

// Operation kinds whose record cannot carry what the path needs.
TEST(CompletenessCheck, RefusesKindsWithoutTheirPathsData)
{
    struct Case {
        std::shared_ptr<NPU::Graph::Op::Node> op;
        CompilePath path;
        char const* expected;
    };
    NNGraphCgFCParam fc;
    // Kernel, bias and shift come from a complete convolution; each call builds a fresh one.
    fc.kernel = completeConvolution(3, 4).kernel;
    fc.bias = completeConvolution(3, 4).bias;
    fc.shift = completeConvolution(3, 4).shift;
    NNGraphCgEltwiseParam add;
    add.eltOp = NPU::Op::Eltwise::ELTOP_ADD;
    NNGraphCgActivationParam sigmoid;
    // actType 2, the value the messages below report as "activation type 2".
    sigmoid.actType = static_cast<NPU::Op::Activation::ActivationType_e>(2);
    NNGraphCgActivationParam lut;
    lut.actType = NPU::Op::Activation::ACTIVATION_TYPE_LUT;
    // Each pairing of kind and path lacks something the path needs: the FC has no requantisation
    // on the quantised path, the empty FC no kernel, the add no rescale or multiple-input data,
    // the activations no quantised form or fractional lengths.
    Case const cases[] = {
        {std::make_shared<NNGraphCgFCNode>(OpID(nextOp++), fc, DataID(1), DataID(2), "fc"), CompilePath::Quantised,
         "layer 'fc' (FC) lacks a requantisation: the FC record carries no slope and no zero points"},
        {std::make_shared<NNGraphCgFCNode>(OpID(nextOp++), NNGraphCgFCParam(), DataID(1), DataID(2), "fc"),
         CompilePath::FixedPoint, "layer 'fc' (FC) lacks its kernel"},
        {std::make_shared<NNGraphCgEltwiseNode>(OpID(nextOp++), add, DataID(1), DataID(3), DataID(2), "add"),
         CompilePath::Quantised, "layer 'add' (Eltwise) lacks the rescale of its inputs"},
        {std::make_shared<NNGraphCgEltwiseNode>(OpID(nextOp++), add, DataID(1), DataID(3), DataID(2), "add"),
         CompilePath::FixedPoint, "layer 'add' (Eltwise) lacks its multiple-input data"},
        {std::make_shared<NNGraphCgActivationNode>(OpID(nextOp++), sigmoid, DataID(1), DataID(2), "sigmoid"),
         CompilePath::Quantised, "layer 'sigmoid' (Activation) lacks a quantised form of activation type 2"},
        {std::make_shared<NNGraphCgActivationNode>(OpID(nextOp++), lut, DataID(1), DataID(2), "relu6"),
         CompilePath::FixedPoint, "layer 'relu6' (Activation) lacks its fractional lengths"},
    };
    for (Case const& c : cases) {
        // The same view for each case: data 1 and 3 are inputs, 2 the output; single-input
        // operations leave data 3 unread.
        HandView v;
        v.feature(1, 4);
        v.feature(2, 4);
        v.feature(3, 4);
        v.op(c.op);
        v.input(1);
        v.input(3);
        v.output(2);
        EXPECT_THAT(refusal(v, c.path), HasSubstr(c.expected));
    }
}

// A base of 8 channels in two slices of 4: only the first is written.
HandView halfWrittenConcat(bool readTheWrittenSliceOnly)
{
    HandView v;
    v.feature(1, 3);
    auto base = v.feature(2, 8);
    // Data 3 covers channels 0..3 of base 2, data 4 channels 4..7.
    v.slice(3, base, 0, 4);
    v.slice(4, base, 4, 4);
    v.feature(5, 4);
    // "left" writes only slice 3.
    v.op(convolution("left", completeConvolution(3, 4), 1, 3));
    // "head" reads the whole 8-channel base, or only the written slice, with its input channel
    // count set to match.
    v.op(convolution("head", completeConvolution(readTheWrittenSliceOnly ? 4 : 8, 4), readTheWrittenSliceOnly ? 3 : 2, 5));
    v.input(1);
    v.output(5);
    return v;
}

TEST(CompletenessCheck, ABaseReadWholeNeedsEveryChannelWritten)
{
    // Reading the whole base is refused at "head", naming channel 4, the first channel nothing
    // writes.
    EXPECT_THAT(refusal(halfWrittenConcat(false), CompilePath::Quantised),
                AllOf(HasSubstr("layer 'head' (Convolution) reads buffer 2 before anything writes it"),
                      HasSubstr("channel 4 of buffer 2 is never written")));
    // Reading only the written slice passes.
    EXPECT_NO_THROW(checkCompleteness(halfWrittenConcat(true), CompilePath::Quantised));
}

TEST(CompletenessCheck, ASliceIsWrittenOnlyInItsChannels)
{
    HandView v;
    v.feature(1, 3);
    auto base = v.feature(2, 8);
    v.slice(3, base, 0, 4);
    v.slice(4, base, 4, 4);
    v.feature(5, 4);
    v.op(convolution("left", completeConvolution(3, 4), 1, 3));
    // "head" reads slice 4, which nothing writes, although slice 3 of the same base is written.
    v.op(convolution("head", completeConvolution(4, 4), 4, 5));
    v.input(1);
    v.output(5);
    EXPECT_THAT(refusal(v, CompilePath::Quantised),
                HasSubstr("layer 'head' (Convolution) reads slice 4 (channels 4..7 of buffer 2) before anything "
                          "writes it"));
}

TEST(CompletenessCheck, ANetworkNeedsAnOutputAndEveryOutputWritten)
{
    HandView none = oneConvolution(completeConvolution(3, 4));
    HandView noOutput;
    noOutput.feature(1, 3);
    noOutput.feature(2, 4);
    noOutput.op(convolution("conv", completeConvolution(3, 4), 1, 2));
    noOutput.input(1);
    // A view with no declared output is refused.
    EXPECT_THAT(refusal(noOutput, CompilePath::Quantised), HasSubstr("the network has no output"));

    HandView unwritten;
    unwritten.feature(1, 3);
    unwritten.feature(2, 4);
    unwritten.feature(3, 4);
    unwritten.op(convolution("conv", completeConvolution(3, 4), 1, 2));
    unwritten.input(1);
    unwritten.output(2);
    // Data 3 is a declared output that no operation writes and that is not an input.
    unwritten.output(3);
    // "network output 1" is the second declared output, data 3.
    EXPECT_THAT(refusal(unwritten, CompilePath::Quantised),
                HasSubstr("network output 1, buffer 3, is never completely written"));
    // The complete single-convolution view is accepted.
    EXPECT_NO_THROW(checkCompleteness(none, CompilePath::Quantised));
}

// A whole compile: the fillers give conv1 its bias, a hook takes it away
// before translation, and the compile is refused before the backend.
TEST(CompletenessCheck, ACompileWhoseConvolutionLostItsBiasIsRefused)
{
    // The network text is imported again in each pass, so the broken compile starts from the same
    // network as the control.
    std::string const text = test_support::tinyNetwork().dump();
    for (bool breakIt : {false, true}) {
        SCOPED_TRACE(breakIt ? "bias removed" : "as filled");
        LogCapture quiet(Logging::kOff);
        auto network = QELM::netjson::importText(text, "tiny.json", ".");
        Compilation compilation;
        if (breakIt)
            compilation.setAfterFillersHook([](NNGraph& graph) {
                for (NNGraphNode* node : *graph.finalLinearNodes())
                    if (node->attr().layer() && node->attr().layer()->getName() == "conv1")
                        node->attr().setBiasData(nullptr);
            });
        NPU::Code code;
        // The control pass compiles and yields a non-empty listing.
        if (!breakIt) {
            EXPECT_EQ(compilation.run(code, network.get()), Compilation::kSuccess);
            EXPECT_FALSE(code.listing.empty());
            continue;
        }
        try {
            // The broken pass must throw std::runtime_error; returning normally fails the test.
            compilation.run(code, network.get());
            ADD_FAILURE() << "the compile without conv1's bias was not refused";
        } catch (std::runtime_error const& e) {
            EXPECT_THAT(e.what(), HasSubstr("layer 'conv1' (Convolution) lacks its bias"));
        }
        // An empty listing and no cg object show the compile stopped before the backend.
        EXPECT_TRUE(code.listing.empty()) << "the backend was handed the graph";
        EXPECT_EQ(compilation.cgObject(), nullptr);
    }
}

// qelmc on networks that used to compile incomplete: exit 2, the file and
// the layer named.
TEST(CompletenessCheck, QelmcRefusesIncompleteCompilesWithExitTwo)
{
    namespace fs = std::filesystem;
    test_support::TempDir dir;
    auto fixedPoint = test_support::tinyNetwork();
    // inputKind 0 sends this copy down the fixed-point path.
    fixedPoint["options"]["inputKind"] = 0;
    // The fixed-point path takes float weights.
    for (char const* name : {"conv1", "conv2"}) {
        auto& weights = test_support::layerNamed(fixedPoint, name)["weights"];
        weights["dtype"] = "float32";
        // Integer weights become floats by dividing by 256, e.g. 128 becomes 0.5.
        for (auto& v : weights["data"])
            v = v.get<int>() / 256.0;
    }
    // conv1 has no bias in this file.
    test_support::layerNamed(fixedPoint, "conv1").erase("bias");
    // Without a data path a sigmoid has no fractional lengths; after a
    // pooling it is not merged and stays an activation operation.
    fixedPoint["layers"].push_back({{"name", "sigmoid"},
                                    {"type", "Sigmoid"},
                                    {"inputs", {"pool1"}},
                                    {"outputs", {"sigmoid"}}});
    std::string const fixedPointFile = dir.write("fixed_point.json", fixedPoint.dump());
    // A standalone sigmoid on uint8 codes needs a table the graph cannot carry.
    auto sigmoid = test_support::tinyNetwork();
    sigmoid["layers"].push_back({{"name", "sigmoid"},
                                 {"type", "Sigmoid"},
                                 {"inputs", {"conv2"}},
                                 {"outputs", {"sigmoid"}},
                                 {"quant", {{"input", test_support::quant(0.1, 0)}, {"output", test_support::quant(0.1, 0)}}}});
    std::string const sigmoidFile = dir.write("sigmoid.json", sigmoid.dump());
    struct Case {
        std::string network;
        std::vector<std::string> flags;
        std::string expected;
    } const cases[] = {
        {fixedPointFile, {}, "layer 'sigmoid' (Activation) lacks its fractional lengths"},
        {sigmoidFile, {}, "layer 'sigmoid' (Activation) lacks a quantised form of activation type 2"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.network);
        // The qelmc path and the network file are shell-quoted; flags are appended as given.
        std::string command = test_support::shellQuoted(QELMC_PATH) + " " + test_support::shellQuoted(c.network);
        for (auto const& flag : c.flags)
            command += " " + flag;
        fs::path const log = dir.path() / "qelmc.log";
        // qelmc must exit with status 2.
        EXPECT_EQ(test_support::runLogged(command, log), 2);
        std::string const output = test_support::readWholeFile(log);
        // The log must name qelmc, the file and "incomplete graph" with the layer's lack, and
        // contain no quoted "ops".
        EXPECT_THAT(output, AllOf(HasSubstr("qelmc: " + c.network + ": incomplete graph: "), HasSubstr(c.expected),
                                  Not(HasSubstr("\"ops\""))));
    }
}

} // namespace
