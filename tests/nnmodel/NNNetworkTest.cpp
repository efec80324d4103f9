// Network canonicalisation: ordering, consumer lists, shape propagation,
// the removal passes and the kernel parameters.
#include <algorithm>
#include <map>
#include <random>

#include "NetworkFixture.h"

using namespace nnmodel_test;
using QELM::CompileOptions;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class NNNetworkTest : public NNModelTest {};

// ---- Ordering -------------------------------------------------------------

TEST_F(NNNetworkTest, IndependentInputsAreOrderedBeforeTheirConsumer)
{
    // The consumer "add" is listed before its producers, so the sort must reorder. Each
    // helper-added layer writes a blob named after itself.
    add("add", "Eltwise", {"a", "b"});
    add("a", "Input", {});
    add("b", "Input", {});
    LogCapture log;
    net.topologySort();
    EXPECT_THAT(namesOf(net.layers()), ElementsAre("a", "b", "add"));
    EXPECT_THAT(layer("a").getConsumers(), ElementsAre("add"));
    EXPECT_THAT(layer("b").getConsumers(), ElementsAre("add"));
    EXPECT_FALSE(log.contains("topologySort fail"));
}

// A layer that reads the same blob twice is listed twice as that blob's consumer.
TEST_F(NNNetworkTest, LayerReadingABlobTwiceIsListedTwice)
{
    add("a", "Input", {});
    add("sq", "Eltwise", {"a", "a"});
    add("out", "ReLU", {"sq"});
    net.topologySort();
    EXPECT_THAT(namesOf(net.layers()), ElementsAre("a", "sq", "out"));
    EXPECT_THAT(layer("a").getConsumers(), ElementsAre("sq", "sq"));
    EXPECT_THAT(layer("sq").getConsumers(), ElementsAre("out"));
}

TEST_F(NNNetworkTest, UnorderableLayersAreDroppedWithALog)
{
    // A cycle b <-> c, and a layer reading a blob nobody writes.
    add("a", "Input", {});
    // Within the cycle, b waits on c and c waits on b, so neither is ever ready.
    add("b", "Eltwise", {"a", "c"});
    add("c", "ReLU", {"b"});
    add("d", "ReLU", {"a"});
    // e never becomes ready, and f, which reads e, is dropped with it. All four go, and exactly
    // one log line is written.
    add("e", "ReLU", {"ghost"});
    add("f", "ReLU", {"e"});
    LogCapture log;
    net.topologySort();
    EXPECT_THAT(namesOf(net.layers()), ElementsAre("a", "d"));
    EXPECT_THAT(log.lines(), ElementsAre("topologySort fail"));
    EXPECT_EQ(log.records()[0].name, "NNNetwork");
}

TEST_F(NNNetworkTest, PathsAreLaidOutFirstInputChainFirst)
{
    // in -> p ; in -> q -> q2 ; join(q2, p): the join's first input chain
    // (q, q2) comes before the other branch p, unlike the plain
    // topological order (in, p, q, q2, join).
    add("in", "Input", {});
    add("p", "ReLU", {"in"});
    add("q", "ReLU", {"in"});
    add("q2", "ReLU", {"q"});
    add("join", "Eltwise", {"q2", "p"});
    add("side", "ReLU", {"p"});
    net.topologySort();
    EXPECT_THAT(namesOf(net.layers()), ElementsAre("in", "q", "q2", "p", "join", "side"));
    // Consumer order follows the order layers were added, not the laid-out order.
    EXPECT_THAT(layer("in").getConsumers(), ElementsAre("p", "q"));
    EXPECT_THAT(layer("p").getConsumers(), ElementsAre("join", "side"));
}

TEST_F(NNNetworkTest, MergedSortKeepsWhatIsAlreadyPlaced)
{
    add("in", "Input", {});
    add("x", "ReLU", {"in"});
    add("y", "Eltwise", {"x", "in"});
    // The result already holds "in", so the walk from y stops there.
    std::vector<std::shared_ptr<NNLayer>> result{net.layerMap().at("in")};
    // The walk climbs y's first-input chain to x, stops at "in" because it is placed, then lays
    // out x and y. y's second input "in" is not added a second time.
    net.mergedSort(result, net.layerMap().at("y"));
    EXPECT_THAT(namesOf(result), ElementsAre("in", "x", "y"));
}

// Straight from the description of the ordering: quadratic, recursive, and
// only for the small random networks below.
struct RefNet {
    // A layer as the reference sees it: inputs and outputs are blob names, and consumers are
    // filled in by sort.
    struct Layer {
        std::string name;
        Names inputs, outputs, consumers;
    };
    std::vector<Layer> layers;
    // Maps each blob to the index of the layer that writes it.
    std::map<std::string, int> producer;

    // Climbs first inputs from layer until it reaches a placed layer or one with no inputs,
    // stacking each one. On unwinding it places the producers of inputs 1 onwards before each
    // layer, so the first-input chain comes first.
    void mergedSort(std::vector<int>& result, int layer)
    {
        std::vector<int> stack;
        int cur = layer;
        while (std::find(result.begin(), result.end(), cur) == result.end()) {
            stack.push_back(cur);
            if (layers[cur].inputs.empty())
                break;
            cur = producer.at(layers[cur].inputs[0]);
        }
        while (!stack.empty()) {
            int const l = stack.back();
            stack.pop_back();
            for (std::size_t i = 1; i < layers[l].inputs.size(); ++i)
                mergedSort(result, producer.at(layers[l].inputs[i]));
            result.push_back(l);
        }
    }

    // First a Kahn-style pass fills consumers and a ready order. Then every ready layer with no
    // consumers starts a mergedSort, in ready order.
    Names sort()
    {
        std::vector<int> pending, ordered, stack;
        for (std::size_t i = 0; i < layers.size(); ++i) {
            // Pending counts every input, duplicates and never-written blobs included, so a layer
            // reading "ghost" never becomes ready.
            pending.push_back(static_cast<int>(layers[i].inputs.size()));
            if (pending[i] == 0) {
                ordered.push_back(static_cast<int>(i));
                stack.push_back(static_cast<int>(i));
            }
        }
        while (!stack.empty()) {
            int const p = stack.back();
            stack.pop_back();
            // Candidates are scanned in list order, which fixes the order of each consumer list.
            for (std::size_t j = 0; j < layers.size(); ++j) {
                if (pending[j] == 0)
                    continue;
                for (auto const& in : layers[j].inputs) {
                    auto const& outs = layers[p].outputs;
                    if (std::find(outs.begin(), outs.end(), in) == outs.end())
                        continue;
                    // One entry per matching input, so a layer reading a blob twice is recorded
                    // twice.
                    layers[p].consumers.push_back(layers[j].name);
                    if (--pending[j] == 0) {
                        ordered.push_back(static_cast<int>(j));
                        stack.push_back(static_cast<int>(j));
                    }
                }
            }
        }
        std::vector<int> result;
        for (int l : ordered) {
            if (layers[l].consumers.empty())
                mergedSort(result, l);
        }
        Names names;
        for (int l : result)
            names.push_back(layers[l].name);
        return names;
    }
};

TEST_F(NNNetworkTest, OrderAndConsumersMatchTheDirectWalkOnRandomNetworks)
{
    // A fixed seed keeps every trial the same from run to run.
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 300; ++trial) {
        // Layers are created in a dependency order, then shuffled in the list.
        int const count = 2 + static_cast<int>(rng() % 40);
        std::vector<RefNet::Layer> made;
        Names blobs;
        for (int i = 0; i < count; ++i) {
            RefNet::Layer l;
            l.name = "L" + std::to_string(i);
            // The first layer, and one in five of the rest, has no inputs. The others read 1 to 3
            // earlier blobs.
            int const inputs = blobs.empty() || rng() % 5 == 0 ? 0 : 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < inputs; ++k)
                l.inputs.push_back(blobs[rng() % blobs.size()]);  // repeats allowed
            // About one layer in 15 also reads a blob nobody writes, which drops it and everything
            // downstream of it.
            if (rng() % 15 == 0)
                l.inputs.push_back("ghost");  // never produced: dropped
            l.outputs.push_back(l.name);
            // About one layer in 6 writes a second blob, so a consumer can match either output.
            if (rng() % 6 == 0)
                l.outputs.push_back(l.name + "_b");
            for (auto const& o : l.outputs)
                blobs.push_back(o);
            made.push_back(l);
        }
        // Shuffling makes the list order differ from the dependency order the layers were made in.
        std::shuffle(made.begin(), made.end(), rng);

        RefNet ref;
        NNNetwork real;
        for (std::size_t i = 0; i < made.size(); ++i) {
            ref.layers.push_back(made[i]);
            for (auto const& o : made[i].outputs)
                ref.producer[o] = static_cast<int>(i);
            real.addLayer(makeLayer(made[i].name, "ReLU", made[i].inputs, made[i].outputs));
        }
        Names const expected = ref.sort();
        real.topologySort();
        // ASSERT ends the test at the first mismatch, naming the trial.
        ASSERT_EQ(namesOf(real.layers()), expected) << "trial " << trial;
        for (auto const& l : ref.layers)
            ASSERT_EQ(real.layerMap().at(l.name)->getConsumers(), l.consumers) << "trial " << trial;
    }
}

// ---- Shapes ----------------------------------------------------------------

TEST_F(NNNetworkTest, ShapesPropagateThroughConvolutionAndPooling)
{
    // NHWC: the data shape below is 16 x 16 with 3 channels.
    CompileOptions::GetInstance().shapeLayout = 1;
    add("data", "Input", {})->_shapeMap["data"] = {1, 16, 16, 3};
    auto conv = std::make_shared<QELM::ConvAttr>();
    conv->padType = "SAME";
    conv->kernelSize = {3, 3};
    conv->strides = {1, 2, 2, 1};
    conv->outputChannels = 8;
    net.addLayer(std::make_shared<QELM::NNConvLayer>("conv", "Convolution", Names{"data"}, Names{"conv"}, conv));
    auto pool = std::make_shared<QELM::PoolAttr>();
    pool->padType = "VALID";
    pool->kernel = {1, 2, 2, 1};
    pool->strides = {1, 2, 2, 1};
    net.addLayer(std::make_shared<QELM::NNPoolLayer>("pool", "Pooling", Names{"conv"}, Names{"pool"}, pool));
    add("relu", "ReLU", {"pool"});

    net.topologySort();
    net.computeLayersShape();
    EXPECT_EQ(layer("conv")._shapeMap["data"], (Shape{1, 16, 16, 3}));
    // SAME with stride 2 gives ceil(16 / 2) = 8, and 8 output channels, stored in NHWC order.
    EXPECT_EQ(layer("conv")._shapeMap["conv"], (Shape{1, 8, 8, 8}));
    // VALID window 2, stride 2: (8 - 2) / 2 + 1 = 4, with channels kept at 8.
    EXPECT_EQ(layer("pool")._shapeMap["pool"], (Shape{1, 4, 4, 8}));
    // The stored {1, 4, 4, 8} reads back in NCHW order.
    EXPECT_EQ(layer("relu").getInputShape(0), (Shape{1, 8, 4, 4}));
    EXPECT_EQ(layer("relu").getOutputShape(0), (Shape{1, 8, 4, 4}));
}

TEST_F(NNNetworkTest, InputShapesFollowTheInputOrder)
{
    add("a", "Input", {})->_shapeMap["a"] = {1, 2};
    add("b", "Input", {})->_shapeMap["b"] = {1, 3, 4, 5};
    auto c = add("c", "Eltwise", {"b", "a", "b"});
    // Shapes are taken from each input's producer in input order, so the repeated "b" appears
    // twice.
    EXPECT_EQ(net.getInputShape(c), (std::vector<Shape>{{1, 3, 4, 5}, {1, 2}, {1, 3, 4, 5}}));
    auto orphan = add("o", "ReLU", {"nobody"});
    // An input with no producer throws instead of returning a partial list.
    EXPECT_THROW(net.getInputShape(orphan), std::runtime_error);
}

// ---- Removal passes --------------------------------------------------------

struct ReshapeCase {
    char const* what;
    Shape in;
    Shape out;
    bool removed;
};

class ReshapeMergeTest : public NNModelTest, public ::testing::WithParamInterface<ReshapeCase> {};

// When a Reshape leaves the shape unchanged, its consumers are rewired to its input and the
// Reshape is removed from the layer list and from both maps.
TEST_P(ReshapeMergeTest, ShapePreservingReshapeIsBypassed)
{
    auto const& c = GetParam();
    add("x", "Input", {})->_shapeMap["x"] = {1, 4};
    add("in", "Input", {})->_shapeMap["in"] = c.in;
    auto r = add("r", "Reshape", {"in"});
    add("use", "Eltwise", {"x", "r", "x"});
    net.topologySort();
    // Shapes are set by hand after sorting because no shape pass runs in this test.
    r->_shapeMap["in"] = c.in;
    r->_shapeMap["r"] = c.out;
    layer("use")._shapeMap["r"] = c.out;

    net.mergeReshapeLayer();
    if (c.removed) {
        EXPECT_THAT(namesOf(net.layers()), ElementsAre("x", "in", "use"));
        // Only the slot that read "r" changes; both reads of x are kept.
        EXPECT_THAT(layer("use").getInputs(), ElementsAre("x", "in", "x"));
        EXPECT_EQ(layer("use")._shapeMap["in"], c.in);
        EXPECT_FALSE(layer("use")._shapeMap.count("r"));
        EXPECT_THAT(layer("in").getConsumers(), ElementsAre("use"));
        EXPECT_FALSE(net.layerMap().count("r"));
        EXPECT_FALSE(net.producerMap().count("r"));
    } else {
        EXPECT_THAT(namesOf(net.layers()), ElementsAre("x", "in", "r", "use"));
        EXPECT_THAT(layer("use").getInputs(), ElementsAre("x", "r", "x"));
        EXPECT_THAT(layer("in").getConsumers(), ElementsAre("r"));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReshapeMergeTest,
                         ::testing::Values(ReshapeCase{"same", {1, 8, 1, 1}, {1, 8, 1, 1}, true},
                                           ReshapeCase{"to_matrix", {1, 8, 1, 1}, {1, 8}, true},
                                           ReshapeCase{"changed", {1, 8, 1, 1}, {1, 2, 2, 2}, false}),
                         [](auto const& info) { return std::string(info.param.what); });

// "sq" reads "ign" twice and "tail" once. Each of the three reads is rewired to "in", and "in"
// gains one consumer entry for each.
TEST_F(NNNetworkTest, BypassedLayerWithDuplicateConsumersRewiresEachRead)
{
    add("in", "Input", {})->_shapeMap["in"] = {1, 3};
    add("ign", "Ignored", {"in"})->_shapeMap["in"] = {1, 3};
    add("sq", "Eltwise", {"ign", "ign"});
    add("tail", "ReLU", {"ign"});
    net.topologySort();
    ASSERT_THAT(layer("ign").getConsumers(), ElementsAre("sq", "sq", "tail"));
    net.mergeIgnoredLayer();
    EXPECT_THAT(namesOf(net.layers()), ElementsAre("in", "sq", "tail"));
    EXPECT_THAT(layer("sq").getInputs(), ElementsAre("in", "in"));
    EXPECT_THAT(layer("tail").getInputs(), ElementsAre("in"));
    EXPECT_THAT(layer("in").getConsumers(), ElementsAre("sq", "sq", "tail"));
    // The bypassed layer's input shape moves to the consumer.
    EXPECT_EQ(layer("tail")._shapeMap["in"], (Shape{1, 3}));
}

// setUpNetwork runs the whole pipeline, including the concat merge.
TEST_F(NNNetworkTest, ConcatFeedingOnlyAConcatIsMergedInPlace)
{
    add("a", "Input", {})->_shapeMap["a"] = {1, 2, 4, 4};
    add("b", "Input", {})->_shapeMap["b"] = {1, 3, 4, 4};
    add("c", "Input", {})->_shapeMap["c"] = {1, 5, 4, 4};
    add("d", "Input", {})->_shapeMap["d"] = {1, 7, 4, 4};
    add("A", "Concat", {"a", "b"});
    add("B", "Concat", {"c", "A"});
    add("C", "Concat", {"B", "d"});
    add("out", "ReLU", {"C"});
    net.setUpNetwork();

    // A merges into B, then B (now holding a, b) into C.
    EXPECT_THAT(namesOf(net.layers()), ElementsAre("c", "a", "b", "d", "C", "out"));
    // C's input B is replaced in place by B's own inputs, c then A's a, b, so the concatenation
    // order is kept.
    EXPECT_THAT(layer("C").getInputs(), ElementsAre("c", "a", "b", "d"));
    EXPECT_EQ(layer("C")._shapeMap["b"], (Shape{1, 3, 4, 4}));
    EXPECT_FALSE(layer("C")._shapeMap.count("B"));
    EXPECT_THAT(layer("a").getConsumers(), ElementsAre("C"));
    EXPECT_THAT(layer("c").getConsumers(), ElementsAre("C"));
    EXPECT_FALSE(net.layerMap().count("A"));
    EXPECT_FALSE(net.producerMap().count("B"));
}

// A feeds both B and C, so it cannot be folded into either, and nothing changes.
TEST_F(NNNetworkTest, ConcatWithTwoConsumersStays)
{
    add("a", "Input", {});
    add("b", "Input", {});
    add("A", "Concat", {"a", "b"});
    add("B", "Concat", {"A", "b"});
    add("C", "Concat", {"a", "A"});
    net.topologySort();
    net.mergeConcatLayer();
    EXPECT_EQ(net.layers().size(), 5u);
    EXPECT_THAT(layer("B").getInputs(), ElementsAre("A", "b"));
    EXPECT_THAT(layer("A").getConsumers(), ElementsAre("B", "C"));
}

// Each Fake after the first is bypassed, so f2's consumer reads f0.
TEST_F(NNNetworkTest, FakeLayersAreBypassedExceptTheFirst)
{
    add("f0", "Fake", {});
    add("f1", "Fake", {"f0"});
    add("f2", "Fake", {"f1"});
    add("use", "ReLU", {"f2"});
    net.topologySort();
    net.removeFake();
    EXPECT_THAT(namesOf(net.layers()), ElementsAre("f0", "use"));
    EXPECT_THAT(layer("use").getInputs(), ElementsAre("f0"));
    EXPECT_THAT(layer("f0").getConsumers(), ElementsAre("use"));

    // A network holding a single Fake layer keeps it, even though its input "x" has no producer.
    NNNetwork single;
    single.addLayer(makeLayer("only", "Fake", {"x"}));
    single.removeFake();
    EXPECT_EQ(single.layers().size(), 1u);
}

// Called directly, not inside a pass, the removal updates the layer list, the layer map and the
// producer map at once.
TEST_F(NNNetworkTest, RemoveLayerInfoOutsideAPassErasesAtOnce)
{
    add("a", "Input", {});
    auto b = add("b", "ReLU", {"a"});
    add("c", "ReLU", {"b"});
    net.removeLayerInfo(b);
    EXPECT_THAT(namesOf(net.layers()), ElementsAre("a", "c"));
    EXPECT_FALSE(net.layerMap().count("b"));
    EXPECT_FALSE(net.producerMap().count("b"));
}

TEST_F(NNNetworkTest, BypassingALayerWithTwoOutputsIsAnInvariantViolation)
{
    add("a", "Input", {});
    auto split = addNamed("s", "Ignored", {"a"}, {"s0", "s1"});
    add("c", "Concat", {"s0"});
    net.topologySort();
    // Both bypass helpers assert that the removed layer has exactly one output.
    EXPECT_DEATH(net.removeOneInputLayer(split), "removeLayer->getOutputs\\(\\).size\\(\\) == 1");
    EXPECT_DEATH(net.removeOneCustomerLayer(split), "removeLayer->getOutputs\\(\\).size\\(\\) == 1");
}

// ---- Kernel parameters and report ---------------------------------------------

TEST_F(NNNetworkTest, KernelInfoFromWeightShapes)
{
    // Weights are stored as {dim0, dim1, kh, kw}. In the first two cases, dim1 gives inputChannels
    // and dim0 gives outputChannels.
    struct Case {
        std::string type, opName;
        Shape weights;
        Shape kernel;
        int in, out, group;
    };
    std::vector<Case> const cases = {
        {"Convolution", "Conv2D", {64, 32, 3, 5}, {3, 5}, 32, 64, 1},
        {"Deconvolution", "Conv2DBackpropInput", {16, 8, 4, 4}, {4, 4}, 8, 16, 1},
        {"Convolution", "DepthwiseConv2dNative", {1, 32, 3, 3}, {3, 3}, 32, 32, 32},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto attr = std::make_shared<QELM::ConvAttr>();
        attr->opName = cases[i].opName;
        attr->kernelBlob = "w" + std::to_string(i);
        net.addLayer(std::make_shared<QELM::NNConvLayer>("c" + std::to_string(i), cases[i].type, Names{},
                                                         Names{"c" + std::to_string(i)}, attr));
        // The weight shapes come from the network's tensor shape table, keyed by kernel blob name.
        net.tensorShapes()[attr->kernelBlob] = cases[i].weights;
    }
    auto missing = std::make_shared<QELM::ConvAttr>();
    missing->kernelBlob = "w_missing";
    missing->group = 5;
    // A kernel blob with no known shape is logged once, and its attribute is left as it was.
    net.addLayer(std::make_shared<QELM::NNConvLayer>("m", "Convolution", Names{}, Names{"m"}, missing));
    // Other types are not touched even when their kernel blob is known.
    auto other = std::make_shared<QELM::ConvAttr>();
    other->kernelBlob = "w0";
    // The type is matched case-sensitively, so "convolution" is skipped even though "w0" is known.
    net.addLayer(std::make_shared<QELM::NNConvLayer>("o", "convolution", Names{}, Names{"o"}, other));

    LogCapture log;
    net.setKernelInfo();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& a = static_cast<QELM::ConvAttr const&>(*layer("c" + std::to_string(i)).getAttr());
        EXPECT_EQ(a.kernelSize, cases[i].kernel) << i;
        EXPECT_EQ(a.inputChannels, cases[i].in) << i;
        EXPECT_EQ(a.outputChannels, cases[i].out) << i;
        EXPECT_EQ(a.group, cases[i].group) << i;
    }
    EXPECT_EQ(missing->group, 5);
    // {0, 0} is the kernel size of an attribute that was never filled in.
    EXPECT_EQ(missing->kernelSize, (Shape{0, 0}));
    EXPECT_EQ(other->kernelSize, (Shape{0, 0}));
    EXPECT_THAT(log.lines(), ElementsAre("Kernel Info is missing: w_missing"));
}

TEST_F(NNNetworkTest, NetworkReportCountsThenListsLayers)
{
    add("a", "Input", {});
    add("b", "ReLU", {"a"});
    LogCapture log;
    net.printNetwork();
    auto const lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The count comes first, then one full layer report per layer in list order, each with its own
    // "{".
    EXPECT_EQ(lines[0], "Layer Cnt: 2");
    EXPECT_EQ(lines[1], "a");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "{"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "b"), 1);
}

TEST_F(NNNetworkTest, MatrixPrinterWritesTokensSeparately)
{
    LogCapture log;
    // Every bracket, number and separator is a separate log line. ", " separates elements and ","
    // separates rows.
    net.print2Dvector({{1, 2}, {3}});
    EXPECT_THAT(log.lines(), ElementsAre("[", "[", "1", ", ", "2", "]", ",", "[", "3", "]", "]"));
    log.clear();
    // The column count given limits each row: only 2 of the 3 values print.
    net.print2Dmatrix({{1, 2, 3}}, 2);
    EXPECT_THAT(log.lines(), ElementsAre("[", "[", "1", ", ", "2", "]", "]"));
}

// Deep chains must not recurse per layer; a modest size keeps the test quick.
TEST_F(NNNetworkTest, LongChainSetsUpWithoutDeepRecursion)
{
    // The chain alternates Ignored (odd) and ReLU (even), and every Ignored layer is bypassed.
    constexpr int kCount = 20000;
    add("l0", "Input", {})->_shapeMap["l0"] = {1, 4};
    for (int i = 1; i < kCount; ++i)
        add("l" + std::to_string(i), i % 2 ? "Ignored" : "ReLU", {"l" + std::to_string(i - 1)});
    net.setUpNetwork();
    // Half the layers remain: l0 and the 9999 even-numbered ReLUs.
    ASSERT_EQ(net.layers().size(), static_cast<std::size_t>(kCount / 2));
    EXPECT_EQ(net.layers()[1]->getName(), "l2");
    // l1 is gone, so l2 now reads l0 directly.
    EXPECT_THAT(net.layers()[1]->getInputs(), ElementsAre("l0"));
    // The {1, 4} input shape reaches the end of the chain and reads back as {1, 4, 1, 1}.
    EXPECT_EQ(net.layers().back()->getOutputShape(0), (Shape{1, 4, 1, 1}));
}

TEST_F(NNNetworkTest, DeeplyNestedJoinsKeepTheirOrder)
{
    // Every join reads the network input first, so each join's other input
    // opens a nested walk: 20000 levels deep.
    constexpr int kCount = 20000;
    add("l0", "Input", {});
    add("l1", "ReLU", {"l0"});
    for (int i = 2; i < kCount; ++i)
        add("l" + std::to_string(i), "Eltwise", {"l0", "l" + std::to_string(i - 1)});
    // Each join's first input l0 is already placed, so the first-input climb stops at once. Its
    // second input, the previous join, is what nests.
    net.topologySort();
    ASSERT_EQ(net.layers().size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(net.layers()[i]->getName(), "l" + std::to_string(i));
    // l0 has one consumer entry for l1 plus one for each of the 19998 joins.
    EXPECT_EQ(layer("l0").getConsumers().size(), static_cast<std::size_t>(kCount - 1));
}

} // namespace
