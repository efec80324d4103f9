// The view, registration, output recording, progress line, dumpers and the
// order file of NNGraphCgObject.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CgTestGraph.h"
#include "Configuration.h"
#include "LogCapture.h"

using namespace cgtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Each test gets a fresh codegen object and TestGraph; the TestGraph owns the nodes, so node
// pointers stay valid for the whole test.
class CgObjectTest : public ::testing::Test {
protected:
    NNGraphCgObject cg;
    TestGraph g;
};

// A path that cannot be opened yields an empty string, since the failed stream contributes
// nothing.
std::string readFile(std::string const& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(CgObjectTest, EmptyObjectAnswersTheViewAndRejectsOutOfRangeIndices)
{
    // An empty object reports the format "NO_FORMAT", no intermediate output name and zero counts
    // everywhere.
    EXPECT_EQ(cg.inputFormat(), "NO_FORMAT");
    EXPECT_EQ(cg.intermediateOutputName(), "");
    EXPECT_EQ(cg.numInput(), 0u);
    EXPECT_EQ(cg.numOutput(), 0u);
    EXPECT_EQ(cg.getDataCount(), 0u);
    EXPECT_EQ(cg.getOpCount(), 0u);
    // An unknown op id gives an empty list, not an error.
    EXPECT_TRUE(cg.getOpNode(NPU::Graph::Op::ID(1)).empty());
    // getDataID turns a FeatureID into a data ID of the same value, 42 here, without any
    // registration.
    EXPECT_EQ(cg.getDataID(NPU::Graph::Data::FeatureID(42)).value, 42u);

    // Indexing inputs or outputs while none exist throws runtime_error with "No inID" or "No
    // outID".
    try {
        cg.getInputID(0);
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "No inID");
    }
    try {
        cg.getOutputID(0);
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "No outID");
    }
}

TEST_F(CgObjectTest, ProgrammingErrorsAreFatal)
{
    // Unlike the throwing getters, an unregistered data id and null callbacks fail assertions and
    // kill the process; each regex quotes the asserted expression.
    EXPECT_DEATH(cg.getDataNode(DataID(12345)), "_dataMap.find\\(id\\) != _dataMap.end\\(\\)");
    EXPECT_DEATH(cg.iter(NNGraphCgObject::data_fn_t()), "data_fn != nullptr");
    EXPECT_DEATH(cg.iter(NNGraphCgObject::op_fn_t()), "op_fn != nullptr");
}

// input -> a, input -> b: the shared input map is registered by its first
// user only; getInputID past the end still throws once inputs exist.
TEST_F(CgObjectTest, SharedInputIsRegisteredOnce)
{
    auto* in = g.add("data", "Input", {}, {1, 8, 4, 4});
    auto inMap = giveOutput(in, {1, 8, 4, 4});
    auto* a = g.add("a", "Reshape", {{1, 8, 4, 4}}, {1, 128});
    auto* b = g.add("b", "Reshape", {{1, 8, 4, 4}}, {1, 128});
    TestGraph::feed(in, a);
    TestGraph::feed(in, b);

    cg.addInputGraphNode(in);
    // The map is converted to the base data-node pointer that appendNewData takes.
    auto dn = std::shared_ptr<NNGraphDataNode>(inMap);
    // Both consumers resolve their input to the input map's id.
    EXPECT_EQ(cg.appendInputDataNode(a), inMap->id());
    EXPECT_EQ(cg.appendInputDataNode(b), inMap->id());
    // Appending the already registered input map does not add a second entry, so the count stays
    // 1.
    cg.appendNewData(dn);

    EXPECT_EQ(cg.getDataCount(), 1u);
    // getDataNode returns the very codegen node the wrapper holds, compared by address.
    EXPECT_EQ(&cg.getDataNode(inMap->id()), inMap->cgNode().get());
    EXPECT_THAT(inputIds(cg), ElementsAre(inMap->id().value));
    // With one input recorded, index 1 is past the end and throws.
    EXPECT_THROW(cg.getInputID(1), std::runtime_error);
}

// A node whose output is unflattened has two operations under its id, its
// own first; both count in getOpCount.
TEST_F(CgObjectTest, OperationsOfOneNodeShareItsIdInRegistrationOrder)
{
    auto* conv = g.add("conv", "Convolution", {{1, 3, 8, 8}}, {1, 4, 8, 8}, convAttr(3, 4));
    // The convolution has no consumer and an output whose layout flag is clear, so, as the checks
    // below expect, its output is recorded through an unflatten operation under the same op id.
    giveInput(conv, {1, 3, 8, 8});
    giveOutput(conv, {1, 4, 8, 8});
    cg.addConvolutionGraphNode(conv);

    auto const list = cg.getOpNode(NPU::Graph::Op::ID(conv->id()));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(dynamic_cast<NPU::Graph::Op::ConvolutionNode const*>(list[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<NPU::Graph::Op::UnflattenNode const*>(list[1].get()), nullptr);
    // getOpCount counts operations, 2 here, while opMapSize counts op ids, 1 here.
    EXPECT_EQ(cg.getOpCount(), 2u);
    EXPECT_EQ(cg.opMapSize(), 1u);
    // The op walk follows registration order: convolution first, then the unflatten.
    EXPECT_EQ(ops(cg)[0], list[0].get());
    EXPECT_EQ(ops(cg)[1], list[1].get());
}

// what labels the trace, type is the layer type, shape is the output map with the layout flag
// last, knob is the CODEGEN_UNFLATTEN_OUTPUT setting, and expect names the outcome.
struct OutputCase {
    char const* what;
    char const* type;
    NN::Feature::Shape shape;
    bool knob;
    bool hasConsumer;
    bool intermediate;
    int expect;  // 0 not recorded, 1 plain, 2 unflattened
};

TEST_F(CgObjectTest, OutputRecordingFollowsConsumersKnobLayoutAndClassifierRule)
{
    // From the table: a map with a consumer is recorded only when its node is the named
    // intermediate output; a recorded map is unflattened when the knob is on and its layout flag
    // is clear, or when a convolution writes 1001 channels at 1x1 even with the knob off; 1000
    // channels, a 2x1 extent or a non-convolution stay plain.
    OutputCase const cases[] = {
        {"last layer, flag clear, knob on", "Pooling", {1, 8, 4, 4, false}, true, false, false, 2},
        {"last layer, knob off", "Pooling", {1, 8, 4, 4, false}, false, false, false, 1},
        {"last layer, flag set", "Pooling", {1, 8, 4, 4, true}, true, false, false, 1},
        {"1001-channel conv, knob off", "Convolution", {1, 1001, 1, 1, true}, false, false, false, 2},
        {"1001 channels, not a conv", "Pooling", {1, 1001, 1, 1, true}, false, false, false, 1},
        {"1000-channel conv, knob off", "Convolution", {1, 1000, 1, 1, true}, false, false, false, 1},
        {"1001 channels 2x1 conv", "Convolution", {1, 1001, 2, 1, true}, false, false, false, 1},
        {"has a consumer", "Pooling", {1, 8, 4, 4, false}, true, true, false, 0},
        {"has a consumer, intermediate", "Pooling", {1, 8, 4, 4, true}, true, true, true, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The knob is a global, so its value outlives this test; OrderFileTest::build sets it
        // explicitly for that reason.
        Configuration::CODEGEN_UNFLATTEN_OUTPUT = c.knob;
        NNGraphCgObject obj;
        TestGraph graph;
        auto* node = graph.add("node", c.type, {{1, 8, 4, 4}}, {1, 8, 4, 4});
        if (c.hasConsumer)
            TestGraph::link(node, graph.add("next", "ReLU", {{1, 8, 4, 4}}, {1, 8, 4, 4}));
        if (c.intermediate)
            obj.setIntermediateOutputName("node");
        auto out = std::shared_ptr<NNGraphDataNode>(feature(c.shape));

        // Log capture starts here, so only lines written by the recording calls are checked.
        LogCapture log;
        obj.appendNewOutData(out, node);
        // The repeat call with the same map and node is ignored: still one output and one
        // outputOrder line.
        obj.appendNewOutData(out, node);  // a second call changes nothing

        if (c.expect == 0) {
            EXPECT_EQ(obj.numOutput(), 0u);
            EXPECT_EQ(obj.getDataCount(), 1u);
            // A map not recorded as output is still registered as data, so the count is 1, and no
            // outputOrder line appears.
            EXPECT_FALSE(log.contains("outputOrder: "));
            continue;
        }
        ASSERT_EQ(obj.numOutput(), 1u);
        EXPECT_THAT(obj.outputNames(), ElementsAre("node"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{"outputOrder: node"});
        if (c.expect == 1) {
            // A plain output is the map itself and nothing else is added.
            EXPECT_EQ(obj.getOutputID(0), out->id());
            EXPECT_EQ(obj.getDataCount(), 1u);
            EXPECT_EQ(obj.getOpCount(), 0u);
            continue;
        }
        // An unflattened output is a new copy with its own id, bringing the data count to 2.
        DataID const copyId = obj.getOutputID(0);
        EXPECT_NE(copyId, out->id());
        ASSERT_EQ(obj.getDataCount(), 2u);
        auto const& copy = dynamic_cast<NPU::Graph::Data::FeatureNode const&>(obj.getDataNode(copyId));
        NN::Feature::Shape expected = c.shape;
        // The copy keeps the map's extents but has its layout flag set.
        expected.layout = true;
        EXPECT_EQ(copy.shape(), expected);
        // The unflatten lives under the node's op id, reads the original map, writes the copy,
        // carries the node's name and spans axis 1 to -1.
        auto const list = obj.getOpNode(NPU::Graph::Op::ID(node->id()));
        ASSERT_EQ(list.size(), 1u);
        auto const* unflatten = dynamic_cast<NPU::Graph::Op::UnflattenNode const*>(list[0].get());
        ASSERT_NE(unflatten, nullptr);
        EXPECT_EQ(unflatten->from(), out->id());
        EXPECT_EQ(unflatten->into(), copyId);
        EXPECT_EQ(unflatten->name(), "node");
        EXPECT_EQ(unflatten->param().axis, 1);
        EXPECT_EQ(unflatten->param().endAxis, -1);
    }
}

TEST_F(CgObjectTest, IntermediateOutputNameMatchesExactly)
{
    auto* node = g.add("Conv_1", "Pooling", {{1, 8, 4, 4}}, {1, 8, 4, 4});
    // With no name set, no node counts as the intermediate output.
    EXPECT_FALSE(cg.isIntermediateOutput(node));
    cg.setIntermediateOutputName("conv_1");
    // The match is case-sensitive: "conv_1" does not select "Conv_1".
    EXPECT_FALSE(cg.isIntermediateOutput(node));
    cg.setIntermediateOutputName("Conv_1");
    EXPECT_TRUE(cg.isIntermediateOutput(node));
}

TEST_F(CgObjectTest, UnflattenCopyCollidingWithARegisteredIdThrows)
{
    auto* node = g.add("last", "Pooling", {{1, 8, 4, 4}}, {1, 8, 4, 4});
    auto out = std::shared_ptr<NNGraphDataNode>(feature(1, 8, 4, 4));
    // Occupy the id the copy will draw next.
    DataID const next(NNGraphCgObject::getNewDataId().value + 1);
    auto squatter = std::shared_ptr<NNGraphDataNode>(std::make_shared<NNGraphFeatureNode>(next, NN::Feature::Shape()));
    cg.appendNewData(squatter);
    try {
        // The node has no consumer and the map's layout flag is clear, so recording tries to add
        // the unflatten copy, whose id is already registered.
        cg.appendNewOutData(out, node);
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        // The message quotes the colliding id in its text.
        EXPECT_EQ(std::string(e.what()),
                  "appendNewOutDatadata node is(" + std::to_string(next.value) + ") is already exist!");
    }
}

class OrderFileTest : public CgObjectTest {
protected:
    // Input layers, then pooling layers without consumers (the outputs).
    void build(NNGraphCgObject& obj, std::vector<std::string> const& inputNames,
               std::vector<std::string> const& outputNames)
    {
        // With the knob off, the pooling outputs, whose layout flag is clear, are recorded as they
        // are, with no unflatten copies.
        Configuration::CODEGEN_UNFLATTEN_OUTPUT = false;
        for (auto const& name : inputNames) {
            auto* in = g.add(name, "Input", {}, {1, 3, 4, 4});
            giveOutput(in, {1, 3, 4, 4});
            obj.addInputGraphNode(in);
        }
        for (auto const& name : outputNames) {
            auto* node = g.add(name, "Pooling", {{1, 3, 4, 4}}, {1, 3, 4, 4});
            auto out = std::shared_ptr<NNGraphDataNode>(feature(1, 3, 4, 4));
            obj.appendNewOutData(out, node);
        }
    }

    // A fresh directory per call, so no file of an earlier case is read.
    std::string freshDir()
    {
        // The process id and a per-fixture counter make each directory unique, and remove_all
        // clears leftovers from an earlier run.
        std::string const dir = ::testing::TempDir() + "cgorder_" + std::to_string(::getpid()) + "_" +
                                std::to_string(_dirs++);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return dir;
    }

private:
    int _dirs = 0;
};

// Builds one buffer entry with the exact indentation and separators of the order file; close is
// "," or "" after the brace.
std::string entry(char const* type, std::string const& name, std::size_t order, char const* close)
{
    return std::string("        {\n") + "            \"type\" : \"" + type + "\",\n" +
           "            \"name\" : \"" + name + "\",\n" + "            \"order\" : " + std::to_string(order) +
           "\n" + "        }" + close + "\n";
}

// Wraps the entries in the outer object and its buffers array, as the file is laid out.
std::string orderFile(std::string const& body) { return "{\n    \"buffers\" : [\n" + body + "    ]\n}\n"; }

TEST_F(OrderFileTest, ListsInputsThenOutputsWithTheirPositions)
{
    struct Case {
        std::vector<std::string> outputs;
        bool trailingSlash;
        std::string body;
    } const cases[] = {
        // Input entries end in "}," even when nothing follows.
        {{}, false, entry("input", "data", 0, ",")},
        {{"prob"}, true, entry("input", "data", 0, ",") + entry("output", "prob", 0, "")},
        {{"boxes", "scores"}, false,
         entry("input", "data", 0, ",") + entry("output", "boxes", 0, ",") + entry("output", "scores", 1, "")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.outputs.size());
        NNGraphCgObject obj;
        build(obj, {"data"}, c.outputs);
        std::string const dir = freshDir();
        // A trailing slash on the folder leads to the same order.json path.
        obj.dumpOrder(c.trailingSlash ? dir + "/" : dir);
        // The whole file text is compared, so whitespace and separators count too.
        EXPECT_EQ(readFile(dir + "/order.json"), orderFile(c.body));
    }
}

TEST_F(OrderFileTest, OrderRestartsForOutputsAndFollowsTheView)
{
    build(cg, {"img", "aux"}, {"out"});
    std::string const dir = freshDir();
    cg.dumpOrder(dir);
    auto const doc = nlohmann::json::parse(readFile(dir + "/order.json"));
    auto const& buffers = doc.at("buffers");
    ASSERT_EQ(buffers.size(), 3u);
    EXPECT_EQ(buffers[1].at("name"), "aux");
    // Inputs are numbered 0 and 1 in view order, while outputs restart at 0.
    EXPECT_EQ(buffers[1].at("order"), 1);
    EXPECT_EQ(buffers[2].at("type"), "output");
    EXPECT_EQ(buffers[2].at("order"), 0);
    // Writing the file leaves the view unchanged.
    EXPECT_EQ(cg.numInput(), 2u);
}

// Layer names are free text; the file must stay JSON whatever they hold.
TEST_F(OrderFileTest, NamesAreEscapedAsJsonRequires)
{
    std::string const quoted = "a\"b";
    std::string const slashed = "dir\\conv";
    // Quote, backslash, tab, newline and the control byte 0x01 each need escaping in JSON.
    std::string const controls = std::string("tab\there\nnl") + '\x01';
    build(cg, {quoted}, {slashed, controls});
    std::string const dir = freshDir();
    cg.dumpOrder(dir);
    std::string const text = readFile(dir + "/order.json");
    EXPECT_THAT(text, HasSubstr("\"name\" : \"a\\\"b\","));
    EXPECT_THAT(text, HasSubstr("\"name\" : \"dir\\\\conv\","));
    EXPECT_THAT(text, HasSubstr("\"name\" : \"tab\\there\\nnl\\u0001\","));
    nlohmann::json doc;
    // Parsing must succeed and give back every name unchanged.
    ASSERT_NO_THROW(doc = nlohmann::json::parse(text));
    EXPECT_EQ(doc["buffers"][0]["name"], quoted);
    EXPECT_EQ(doc["buffers"][1]["name"], slashed);
    EXPECT_EQ(doc["buffers"][2]["name"], controls);
}

TEST_F(OrderFileTest, UnopenableFileIsReported)
{
    build(cg, {"data"}, {"prob"});
    // The folder does not exist, so dumpOrder reports false and creates nothing.
    std::string const dir = freshDir() + "/missing";
    EXPECT_FALSE(cg.dumpOrder(dir));
    EXPECT_FALSE(std::filesystem::exists(dir + "/order.json"));
}

// Input layers translated out of network order: the network's first layer
// (node id 1) is still input 0, and a map already recorded is not repeated.
TEST_F(CgObjectTest, FirstLayerIsAlwaysInputZero)
{
    auto* first = g.add("first", "Input", {}, {1, 3, 4, 4});
    auto* second = g.add("second", "Input", {}, {1, 3, 4, 4});
    auto firstMap = giveOutput(first, {1, 3, 4, 4});
    auto secondMap = giveOutput(second, {1, 3, 4, 4});
    // The second input is registered before the first, and the first twice.
    cg.addInputGraphNode(second);
    cg.addInputGraphNode(first);
    cg.addInputGraphNode(first);
    // The node with id 1 comes first whatever the registration order, and the repeated
    // registration adds nothing, leaving two maps.
    EXPECT_THAT(inputIds(cg), ElementsAre(firstMap->id().value, secondMap->id().value));
    EXPECT_THAT(cg.inputNames(), ElementsAre("first", "second"));
    EXPECT_EQ(cg.getDataCount(), 2u);

    // This fixture has no freshDir, so a per-process folder is used.
    std::string const dir = ::testing::TempDir() + "cginputs_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    cg.dumpOrder(dir);
    std::string const text = readFile(dir + "/order.json");
    // Each name must be followed directly by its order, 0 for first and 1 for second.
    auto const firstAt = text.find("\"name\" : \"first\",\n            \"order\" : 0\n");
    auto const secondAt = text.find("\"name\" : \"second\",\n            \"order\" : 1\n");
    EXPECT_NE(firstAt, std::string::npos);
    EXPECT_NE(secondAt, std::string::npos);
}

TEST_F(CgObjectTest, OpWalkLogsOneProgressLinePerOperationThenANewline)
{
    auto* in = g.add("data", "Input", {}, {1, 3, 4, 4});
    giveOutput(in, {1, 3, 4, 4});
    auto* r1 = g.add("r1", "Reshape", {{1, 3, 4, 4}}, {1, 48}, std::make_shared<ReshapeAttr>());
    // The reshape's dims are set to match its 1x48 output.
    std::static_pointer_cast<ReshapeAttr>(r1->attr().layer()->getAttr())->dims = {1, 48};
    TestGraph::feed(in, r1);
    // The output's layout flag is set and r1 has a consumer, so no output is recorded and only the
    // reshape operation is added.
    giveOutput(r1, {1, 48, 1, 1, true});
    TestGraph::link(r1, g.add("sink", "ReLU", {{1, 48}}, {1, 48}));
    cg.addInputGraphNode(in);
    cg.addReshapeGraphNode(r1);
    // r2 shares r1's attribute, so it reshapes to the same dims.
    auto* r2 = g.add("r2", "Reshape", {{1, 48}}, {1, 48}, r1->attr().layer()->getAttr());
    TestGraph::feed(r1, r2);
    giveOutput(r2, {1, 48, 1, 1, true});
    TestGraph::link(r2, g.add("sink2", "ReLU", {{1, 48}}, {1, 48}));
    cg.addReshapeGraphNode(r2);
    ASSERT_EQ(cg.getOpCount(), 2u);

    LogCapture log;
    int calls = 0;
    // The op walk calls the callback once per operation and logs a carriage-return progress line
    // for each, current over total, then a lone newline.
    cg.iter(NNGraphCgObject::op_fn_t([&calls](NPU::Graph::Op::Node const&) { ++calls; }));
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(log.records().size(), 3u);
    EXPECT_EQ(log.records()[0].text, "Evaluate Operator (current/total): 1/2\r");
    EXPECT_EQ(log.records()[1].text, "Evaluate Operator (current/total): 2/2\r");
    EXPECT_EQ(log.records()[2].text, "\n");
    // Progress lines are logged at level 0.
    EXPECT_EQ(log.records()[0].level, 0);

    log.clear();
    // The data walk logs no progress at all.
    cg.iter(NNGraphCgObject::data_fn_t([](NPU::Graph::Data::Node const&) {}));
    EXPECT_TRUE(log.records().empty());
}

TEST_F(CgObjectTest, DumpersPrintEveryNodeInRegistrationOrder)
{
    auto* in = g.add("data", "Input", {}, {1, 64, 56, 56});
    auto inMap = giveOutput(in, {1, 64, 56, 56});
    auto* sum = g.add("sum", "Eltwise", {{1, 64, 56, 56}, {1, 64, 56, 56}}, {1, 64, 56, 56},
                      std::make_shared<EltwiseAttr>());
    std::static_pointer_cast<EltwiseAttr>(sum->attr().layer()->getAttr())->operation = "Add";
    TestGraph::feed(in, sum);
    // Both inputs of the sum are fed from the same input map.
    TestGraph::feed(in, sum);
    // The sum's output has its layout flag set, so it is recorded without an unflatten copy: the
    // dump shows two maps and one operation.
    auto sumMap = giveOutput(sum, {1, 64, 56, 56, true});
    cg.addInputGraphNode(in);
    cg.addElemtWiseGraphNode(sum);

    std::string const a = std::to_string(inMap->id().value);
    std::string const b = std::to_string(sumMap->id().value);
    std::ostringstream data;
    // The data dumper prints a header, each data node as its printer writes it, in registration
    // order, then a blank line.
    data << NNGraphCgObjectDataDumper{&cg};
    EXPECT_EQ(data.str(), "Data Nodes:\n" + a + ": FeatureNode\n - Shape: (64, 56, 56)\n" + b +
                              ": FeatureNode\n - Shape: (64, 56, 56)\n\n");
    std::ostringstream op;
    op << NNGraphCgObjectOpDumper{&cg};
    // Op id 2 is the sum node's id, the second node created; from shows the input id twice,
    // because both inputs are the same map.
    EXPECT_EQ(op.str(), "Op Nodes:\n2: Eltwise(sum)Node\n - from: " + a + a + "\n - into: " + b + "\n\n");
}

} // namespace
