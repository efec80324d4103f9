// The stand-in backend on a hand-built graph view: the JSON listing, its
// determinism, and the refusal of inconsistent views.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "ListingChecksum.h"
#include "LogCapture.h"
#include "NPUData.h"
#include "NPUMemoryData.h"
#include "NPUNetwork.h"

namespace {

namespace G = NPU::Graph;
using json = nlohmann::json;
using ::testing::HasSubstr;

// Feature data node whose id and shape are fixed at construction and returned unchanged by the
// overrides; the backend lists the shape's four extents and its layout flag.
class FakeFeature : public G::Data::FeatureNode {
public:
    FakeFeature(uint32_t id, NN::Feature::Shape shape) : _id(id), _shape(shape) {}
    G::Data::ID const& id() const override { return _id; }
    NN::Feature::Shape const& shape() const override { return _shape; }

private:
    G::Data::ID _id;
    NN::Feature::Shape _shape;
};

// Channel-sliced data node that holds its base feature by pointer; the backend refuses the view
// unless that base's id is also among the view's registered data nodes.
class FakeSlice : public G::Data::ChannelSlicedFeatureNode {
public:
    FakeSlice(uint32_t id, std::shared_ptr<G::Data::FeatureNode> base, uint32_t offset, uint32_t length)
        : _id(id), _base(std::move(base)), _offset(offset), _length(length) {}
    G::Data::ID const& id() const override { return _id; }
    std::shared_ptr<G::Data::FeatureNode> const& base() const override { return _base; }
    uint32_t offset() const override { return _offset; }
    uint32_t length() const override { return _length; }

private:
    G::Data::ID _id;
    std::shared_ptr<G::Data::FeatureNode> _base;
    uint32_t _offset, _length;
};

// One fake for any op kind: Base selects the node interface, Param the parameter struct the
// backend lists under "param".
template <typename Base, typename Param>
class FakeOp : public Base {
public:
    FakeOp(uint32_t id, Param param, uint32_t from, uint32_t into, std::string name)
        : opId(id), p(std::move(param)), in(from), out(into), label(std::move(name)) {}
    G::Op::ID const& id() const override { return opId; }
    std::string const& name() const override { return label; }
    Param const& param() const override { return p; }
    G::Data::ID const& from() const override { return in; }
    G::Data::ID const& into() const override { return out; }

    // Public so the refusal cases can rewire `in` and `out` after construction, and the diagonal
    // test can swap `p.kernel` in place.
    G::Op::ID opId;
    Param p;
    G::Data::ID in, out;
    std::string label;
};

// Adds the second input id for the eltwise and prior-box ops; the listing carries it as "from2",
// and ops without it get no such key.
template <typename Base, typename Param>
class FakeTwoInputOp : public FakeOp<Base, Param> {
public:
    FakeTwoInputOp(uint32_t id, Param param, uint32_t from, uint32_t from2_, uint32_t into, std::string name)
        : FakeOp<Base, Param>(id, std::move(param), from, into, std::move(name)), in2(from2_) {}
    G::Data::ID const& from2() const override { return in2; }
    G::Data::ID in2;
};

using ConvOp = FakeOp<G::Op::ConvolutionNode, NPU::Op::Convolution>;
using EltwiseOp = FakeTwoInputOp<G::Op::EltwiseNode, NPU::Op::Eltwise>;
using PriorBoxOp = FakeTwoInputOp<G::Op::PriorBoxNode, NPU::Op::PriorBox>;

// Dense kernel whose values are stored flat in O, I, H, W order, the same order the listing
// checksum is taken in.
class FakeKernel : public NN::Kernel::View<signed char> {
public:
    FakeKernel(NN::Kernel::Shape shape, std::vector<signed char> values) : _shape(shape), values(std::move(values)) {}
    NN::Kernel::Shape const& shape() const override { return _shape; }
    signed char at(unsigned int o, unsigned int i, unsigned int h, unsigned int w) const override
    {
        // Row-major index; for shape (2, 3, 2, 2), at(1, 2, 1, 0) reads ((1*3+2)*2+1)*2+0 = 22.
        // vector::at throws std::out_of_range on an index past the stored values.
        return values.at(((o * _shape.i + i) * _shape.h + h) * _shape.w + w);
    }

    // Public so tests can take a checksum of the raw values and flip a single value to change it.
    NN::Kernel::Shape _shape;
    std::vector<signed char> values;
};

// Bias data backed by a vector; size() is what the listing reports as the bias count.
class FakeBias : public NPUBiasData {
public:
    explicit FakeBias(std::vector<unsigned long> v) : _v(std::move(v)) {}
    unsigned long value(unsigned int i) const override { return _v.at(i); }
    std::size_t size() const override { return _v.size(); }

private:
    std::vector<unsigned long> _v;
};

// Lists and ids only; the backend must walk it through iter().
class FakeView : public G::View {
public:
    // iter() visits these in vector order, and the listing's "data" array keeps that order, so
    // j["data"][1] is the node with id 2.
    std::vector<std::shared_ptr<G::Data::Node>> data;
    std::vector<std::shared_ptr<G::Op::Node>> ops;
    std::vector<G::Data::ID> inputs, outputs;

    G::Data::ID const& getInputID(unsigned int i) const override { return inputs.at(i); }
    G::Data::ID const& getOutputID(unsigned int i) const override { return outputs.at(i); }
    unsigned int numInput() const override { return static_cast<unsigned int>(inputs.size()); }
    unsigned int numOutput() const override { return static_cast<unsigned int>(outputs.size()); }
    // Returns id 0 for any feature id.
    G::Data::ID getDataID(G::Data::FeatureID const&) const override { return G::Data::ID(0); }
    unsigned int getDataCount() const override { return static_cast<unsigned int>(data.size()); }
    // Any call is recorded as a test failure, so a backend that resolves ids through this lookup
    // instead of iter() makes every test fail.
    G::Data::Node const& getDataNode(G::Data::ID const& id) const override
    {
        // The real graph aborts on an unknown id; the backend must not depend on it.
        ADD_FAILURE() << "getDataNode(" << id << ") called";
        return *data.front();
    }
    void iter(data_fn_t const& fn) const override
    {
        for (auto const& d : data)
            fn(*d);
    }
    unsigned int getOpCount() const override { return static_cast<unsigned int>(ops.size()); }
    // Collects every op with the given id: empty when none matches, several when ids repeat.
    std::vector<std::shared_ptr<G::Op::Node>> getOpNode(G::Op::ID const& id) const override
    {
        std::vector<std::shared_ptr<G::Op::Node>> out;
        for (auto const& op : ops)
            if (op->id() == id)
                out.push_back(op);
        return out;
    }
    void iter(op_fn_t const& fn) const override
    {
        for (auto const& op : ops)
            fn(*op);
    }
};

using test_support::listingChecksum;

// input 1 -> conv -> 2; add(2, slice 3 of 2) -> 4; prior box(4, 1) -> 5.
class BackendListingTest : public ::testing::Test {
protected:
    // Rebuilt before every test and at the start of each refusal case, so changes made by one case
    // never reach the next.
    void SetUp() override
    {
        view = std::make_shared<FakeView>();
        // Kept in a local so the slice's base is the same object registered as node 2; the fifth
        // argument is listed as "layout": true.
        auto const f2 = std::make_shared<FakeFeature>(2, NN::Feature::Shape(1, 8, 4, 4, true));
        view->data = {std::make_shared<FakeFeature>(1, NN::Feature::Shape(1, 3, 4, 4)), f2,
                      std::make_shared<FakeSlice>(3, f2, 4, 4),
                      std::make_shared<FakeFeature>(4, NN::Feature::Shape(1, 8, 4, 4)),
                      std::make_shared<FakeFeature>(5, NN::Feature::Shape(1, 2, 1, 64))};

        NPU::Op::Convolution conv;
        conv.activationType = 3;
        conv.padding.setTop(1);
        conv.padding.setLeft(2);
        // 24 = 2*3*2*2 values, one per kernel element, spaced 11 apart so a checksum taken in the
        // wrong order would differ.
        std::vector<signed char> weights(24);
        for (std::size_t k = 0; k < weights.size(); ++k)
            weights[k] = static_cast<signed char>(int(k) * 11 - 100);
        kernel = std::make_shared<FakeKernel>(NN::Kernel::Shape(2, 3, 2, 2), weights);
        conv.kernel = kernel;
        // Eight values, listed as count 8.
        conv.bias = std::make_shared<FakeBias>(std::vector<unsigned long>(8, 5));
        // A one-byte shift, listed as count 1 with the checksum of that single byte.
        auto shift = std::make_shared<NPUShiftMemoryData>();
        shift->push_back('a');
        conv.shift = shift;
        // groupVal and outputZeroPoint are listed unchanged; slope is left unset and listed as
        // null.
        conv.groupVal = 8;
        conv.outputZeroPoint = 128;
        // Op 1 reads data 1 and writes data 2; the refusal messages quote this id and name.
        view->ops.push_back(std::make_shared<ConvOp>(1, conv, 1, 2, "conv"));

        NPU::Op::Eltwise add;
        add.eltOp = NPU::Op::Eltwise::ELTOP_ADD;
        // Only three fields are set; the expected listing shows the rest at their defaults,
        // leftShift 20 and zeros elsewhere.
        add.rescale = std::make_shared<NPU::Op::Eltwise::Rescale>();
        add.rescale->inputZeroPoint[1] = 119;
        add.rescale->inputSlope[0] = 16384;
        add.rescale->outputSlopeShift = 33;
        add.rescale->outputMax = 147;
        // The name holds a quote, a backslash, a newline and a control byte, so the listing must
        // escape each of them for parsing to return the name intact.
        view->ops.push_back(std::make_shared<EltwiseOp>(2, add, 2, 3, 4, "add \"x\"\\\n\x01"));

        NPU::Op::PriorBox prior;
        // Two sizes, listed as count 2; variances stay unset and are listed as null.
        prior.minSizes = std::make_shared<std::vector<float>>(std::vector<float>{30.f, 60.f});
        prior.offset = 0.1f;
        prior.stepW = 0.5f;
        // 1e-7 and 0.1 check that floats read back to the same float value, and 0.1 also that they
        // are written in their shortest form.
        prior.stepH = 1e-7f;
        prior.ofmShape = NN::Feature::Shape(1, 2, 1, 64);
        // Prior box reads 4 and the network input 1, and writes 5.
        view->ops.push_back(std::make_shared<PriorBoxOp>(3, prior, 4, 1, 5, "prior"));

        view->inputs = {G::Data::ID(1)};
        // Two outputs, listed in this order as [4, 5].
        view->outputs = {G::Data::ID(4), G::Data::ID(5)};
    }

    // Runs the backend; returns its result and leaves the listing in `code`.
    int compile(std::string inputFile = "", std::string outputFile = "")
    {
        // A new network on each call, so repeated compiles share nothing but the view and `code`.
        NPUNetwork network(std::make_unique<NPUConfiguration>());
        network.graph = view;
        // Returns 0 on success; on refusal it is non-zero and lastError() holds the message.
        int const rc = network.inference(&code, inputFile, outputFile);
        error = network.lastError();
        return rc;
    }

    std::shared_ptr<FakeView> view;
    std::shared_ptr<FakeKernel> kernel;
    NPU::Code code;
    std::string error;
};

TEST_F(BackendListingTest, ListsDataOpsParametersAndEnds)
{
    // On failure the backend's error is printed beside the assertion.
    ASSERT_EQ(compile(), 0) << error;
    json const j = json::parse(code.listing);

    // An empty input file name leaves the key out of the listing entirely.
    EXPECT_FALSE(j.contains("inputFile"));
    EXPECT_EQ(j["data"].size(), 5u);
    EXPECT_EQ(j["data"][1], json::parse(R"({"id": 2, "kind": "Feature", "extents": [1, 8, 4, 4], "layout": true})"));
    EXPECT_EQ(j["data"][2],
              json::parse(R"({"id": 3, "kind": "ChannelSlicedFeature", "base": 2, "offset": 4, "length": 4})"));
    EXPECT_EQ(j["inputs"], json::parse("[1]"));
    EXPECT_EQ(j["outputs"], json::parse("[4, 5]"));

    ASSERT_EQ(j["ops"].size(), 3u);
    json const& conv = j["ops"][0];
    EXPECT_EQ(conv["kind"], "Convolution");
    EXPECT_EQ(conv["from"], 1);
    EXPECT_EQ(conv["into"], 2);
    EXPECT_FALSE(conv.contains("from2"));
    json const& p = conv["param"];
    EXPECT_EQ(p["padding"], json::parse(R"({"top": 1, "bottom": 0, "left": 2, "right": 0})"));
    EXPECT_EQ(p["activationType"], 3);
    EXPECT_EQ(p["groupVal"], 8);
    EXPECT_EQ(p["outputZeroPoint"], 128);
    EXPECT_EQ(p["kernel"]["shape"], json::parse("[2, 3, 2, 2]"));
    EXPECT_EQ(p["kernel"]["count"], 24);
    std::vector<unsigned char> kernelBytes(kernel->values.begin(), kernel->values.end());
    // The kernel's stored bytes, taken in their O, I, H, W order, must yield the same checksum.
    EXPECT_EQ(p["kernel"]["checksum"], listingChecksum(kernelBytes)) << "O, I, H, W order";
    EXPECT_EQ(p["bias"]["count"], 8);
    EXPECT_EQ(p["shift"], json({{"count", 1}, {"checksum", listingChecksum(std::vector<char>{'a'})}}));
    EXPECT_TRUE(p["slope"].is_null());

    json const& add = j["ops"][1];
    EXPECT_EQ(add["name"], "add \"x\"\\\n\x01");
    EXPECT_EQ(add["from2"], 3);
    // The enum is listed as its integer value.
    EXPECT_EQ(add["param"]["eltOp"], 0);  // ELTOP_ADD
    EXPECT_TRUE(add["param"]["multipleInput"].is_null());
    // Every rescale field is listed, including the ones left at their defaults.
    EXPECT_EQ(add["param"]["rescale"],
              json::parse(R"({"leftShift": 20, "inputZeroPoint": [0, 119], "inputSlope": [16384, 0],
                              "inputSlopeShift": [0, 0], "outputZeroPoint": 0, "outputSlope": 0,
                              "outputSlopeShift": 33, "outputMin": 0, "outputMax": 147})"));

    json const& prior = j["ops"][2]["param"];
    EXPECT_EQ(prior["minSizes"]["count"], 2);
    EXPECT_TRUE(prior["variances"].is_null());
    EXPECT_EQ(prior["offset"].get<float>(), 0.1f);
    EXPECT_EQ(prior["stepH"].get<float>(), 1e-7f);
    EXPECT_EQ(prior["ofmShape"], json::parse(R"({"extents": [1, 2, 1, 64], "layout": false})"));

    // Readable: two-space indentation, one data node per line, shortest floats.
    std::string const opening =
        "{\n  \"data\": [\n    {\"id\": 1, \"kind\": \"Feature\", \"extents\": [1, 3, 4, 4], \"layout\": false},\n";
    // The layout checks pin the exact text, not just its parsed value.
    EXPECT_EQ(code.listing.substr(0, opening.size()), opening);
    EXPECT_THAT(code.listing, HasSubstr("  \"ops\": [\n    {\n      \"id\": 1,\n      \"kind\": \"Convolution\",\n"));
    EXPECT_THAT(code.listing, HasSubstr("        \"offset\": 0.1,\n"));
}

// A fixed-point add's fractional lengths: the two input slots and the output's.
TEST_F(BackendListingTest, ListsTheOutputFractionalLengthsOfAMultipleInput)
{
    // Fixed-point data for the add: getInputData gives an empty vector for every slot, so "inputs"
    // is listed as []; 0xFA in the second slot checks bytes above 127.
    struct Lengths : NPUMultipleInputData {
        std::vector<unsigned char> fl[2] = {{7, 7}, {5, 0xFA}}, out = {6, 4}, none;
        std::vector<unsigned char>& getInputData(unsigned int) override { return none; }
        std::vector<unsigned char>& getFractionalLengthData(unsigned int i) override { return i < 2 ? fl[i] : none; }
        std::vector<unsigned char>& getOutputFractionalLength() override { return out; }
    };
    auto lengths = std::make_shared<Lengths>();
    NPU::Op::Eltwise add;
    add.eltOp = NPU::Op::Eltwise::ELTOP_ADD;
    add.multipleInput = lengths;
    // Replaces op 2 with the same ids 2, 3 and 4, so the view stays consistent and only the
    // parameters change.
    view->ops[1] = std::make_shared<EltwiseOp>(2, add, 2, 3, 4, "add");
    ASSERT_EQ(compile(), 0) << error;
    json const mi = json::parse(code.listing)["ops"][1]["param"]["multipleInput"];
    EXPECT_EQ(mi["inputs"], json::parse("[]"));
    EXPECT_EQ(mi["fractionalLengths"][1]["checksum"], listingChecksum(lengths->fl[1]));
    EXPECT_EQ(mi["outputFractionalLength"]["count"], 2);
    EXPECT_EQ(mi["outputFractionalLength"]["checksum"], listingChecksum(lengths->out));
}

TEST_F(BackendListingTest, ListingIsDeterministicAndFollowsTheData)
{
    // The file names are copied into the listing verbatim.
    ASSERT_EQ(compile("./layer1_in.bin", "./output_for_debug.bin"), 0) << error;
    std::string const first = code.listing;
    ASSERT_EQ(compile("./layer1_in.bin", "./output_for_debug.bin"), 0) << error;
    EXPECT_EQ(code.listing, first);
    json const j = json::parse(first);
    EXPECT_EQ(j["inputFile"], "./layer1_in.bin");
    EXPECT_EQ(j["outputFile"], "./output_for_debug.bin");

    // The kernel is shared with the conv op, so flipping the lowest bit of the last value changes
    // what the next compile reads without rebuilding the view.
    kernel->values[23] ^= 1;
    ASSERT_EQ(compile("./layer1_in.bin", "./output_for_debug.bin"), 0) << error;
    EXPECT_NE(json::parse(code.listing)["ops"][0]["param"]["kernel"]["checksum"],
              j["ops"][0]["param"]["kernel"]["checksum"]);
}

// A kernel held as its diagonal is listed with its full shape and value
// count, its fill byte, and a checksum of the diagonal bytes alone.
TEST_F(BackendListingTest, ListsADiagonalKernelFromItsCompactForm)
{
    // Twelve values for the diagonal of a 3 by 3 by 2 by 2 kernel: 36 values in full, 12 on the
    // diagonal, the rest taking the fill byte.
    std::vector<signed char> diagonal(12);
    for (std::size_t k = 0; k < diagonal.size(); ++k)
        diagonal[k] = static_cast<signed char>(int(k) * 7 - 40);
    auto compact = std::make_shared<NN::Kernel::DiagonalView<signed char>>(3, 2, 2, -128, diagonal);
    // Op 0 is the ConvOp built in SetUp, so the static cast holds and its parameters can be edited
    // in place.
    auto conv = std::static_pointer_cast<ConvOp>(view->ops[0]);
    conv->p.kernel = compact;
    ASSERT_EQ(compile(), 0) << error;
    json const listed = json::parse(code.listing)["ops"][0]["param"]["kernel"];
    EXPECT_EQ(listed, json({{"shape", {3, 3, 2, 2}},
                            {"count", 36},
                            {"diagonal", {{"fill", -128}, {"count", 12}}},
                            {"checksum", listingChecksum(diagonal)}}));

    // The same values held densely: every value, in O, I, H, W order.
    std::vector<signed char> dense;
    // Expands the compact form into all 36 values, so the dense listing can be compared with the
    // diagonal one.
    compact->readAll(dense);
    conv->p.kernel = std::make_shared<FakeKernel>(NN::Kernel::Shape(3, 3, 2, 2), dense);
    ASSERT_EQ(compile(), 0) << error;
    EXPECT_EQ(json::parse(code.listing)["ops"][0]["param"]["kernel"],
              json({{"shape", {3, 3, 2, 2}}, {"count", 36}, {"checksum", listingChecksum(dense)}}));
}

TEST_F(BackendListingTest, RefusesAnInconsistentViewWithOneMessage)
{
    // One broken view: a label for failure output, the edit that breaks it, and the text the error
    // must contain.
    struct Case {
        char const* what;
        std::function<void(FakeView&)> breakView;
        char const* message;
    };
    // Each case breaks exactly one rule of a consistent view; the last two cover a base that is
    // not registered and a data id that appears twice.
    Case const cases[] = {
        {"op reads an unregistered id",
         [](FakeView& v) { static_cast<ConvOp&>(*v.ops[0]).in = G::Data::ID(9); },
         "op 1 (conv): input data id 9 is not registered"},
        {"second input unregistered",
         [](FakeView& v) { static_cast<EltwiseOp&>(*v.ops[1]).in2 = G::Data::ID(7); },
         "second input data id 7 is not registered"},
        {"op writes an unregistered id",
         [](FakeView& v) { static_cast<PriorBoxOp&>(*v.ops[2]).out = G::Data::ID(6); },
         "op 3 (prior): output data id 6 is not registered"},
        {"output not registered", [](FakeView& v) { v.outputs.push_back(G::Data::ID(12)); },
         "network output 2: data id 12 is not registered"},
        {"input not registered", [](FakeView& v) { v.inputs = {G::Data::ID(13)}; },
         "network input 0: data id 13 is not registered"},
        {"input listed twice", [](FakeView& v) { v.inputs.push_back(G::Data::ID(1)); },
         "network input 1: data id 1 is listed twice"},
        {"slice of an unregistered base",
         [](FakeView& v) {
             // Id 20 is never added to the view's data list, so only the slice refers to it.
             auto const orphan = std::make_shared<FakeFeature>(20, NN::Feature::Shape(1, 8, 4, 4));
             v.data[2] = std::make_shared<FakeSlice>(3, orphan, 0, 4);
         },
         "channel-sliced data id 3: base data id 20 is not registered"},
        {"duplicate data id",
         [](FakeView& v) { v.data.push_back(std::make_shared<FakeFeature>(4, NN::Feature::Shape(1, 1, 1, 1))); },
         "data id 4 is registered twice"},
    };
    // SetUp runs again in each pass because breakView edits the shared view.
    for (auto const& c : cases) {
        SetUp();
        c.breakView(*view);
        // A marker that must still be there afterwards, proving the listing is not written on
        // refusal.
        code.listing = "untouched";
        // Collects log records for the rest of the pass.
        LogCapture capture;
        EXPECT_NE(compile(), 0) << c.what;
        EXPECT_THAT(error, HasSubstr(c.message)) << c.what;
        EXPECT_EQ(code.listing, "untouched") << c.what;
        // Exactly one record, whose text is the error plus a newline, logged at the highest level.
        ASSERT_EQ(capture.records().size(), 1u) << c.what;
        EXPECT_EQ(capture.records()[0].text, error + "\n");
        EXPECT_EQ(capture.records()[0].level, Logging::kMaxLevel);
    }
}

// No graph is set, so inference must fail, report the missing view, and leave the listing empty.
TEST(BackendListing, RefusesAMissingView)
{
    LogCapture capture;
    NPUNetwork network(std::make_unique<NPUConfiguration>());
    NPU::Code code;
    EXPECT_NE(network.inference(&code, "", ""), 0);
    EXPECT_THAT(network.lastError(), HasSubstr("no graph view"));
    EXPECT_TRUE(code.listing.empty());
}

} // namespace
