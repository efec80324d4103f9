// A concatenation copies its inputs unchanged, so each input must already be
// quantised with the concatenation's output scale and zero point. A
// convolution that feeds only the concatenation, and whose own output range
// holds the concatenation's, takes them over; every other producer (a
// pooling, a network input, a convolution read elsewhere too or clamped to a
// narrower range) gets a 1x1 "ScaleConv_" identity convolution that
// requantises its output.
#include "NNGraphFilter.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>

#include "CompileBudget.h"
#include "Logging.h"
#include "NNGraph.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {
constexpr char const* kPoint = "ConcatScaleFoldingFilter";

// The slope filler keeps a multiplier of up to 255 and, below 2^-8, too few
// bits of it to be of use.
constexpr double kLargestRescale = 255.0;
constexpr double kSmallestRescale = 1.0 / 256.0;

void logLine(std::string const& text)
{
    Logging::NamedPoint np(kPoint);
    np.stream(0) << text << std::endl;
}

template <typename Attr>
Attr* attrOf(NNGraphNode const& node)
{
    auto const& layer = node.attr().layer();
    return layer ? dynamic_cast<Attr*>(layer->getAttr().get()) : nullptr;
}

struct Quant {
    bool known = false;
    float scale = 0.0f;
    unsigned int zeroPoint = 0;
};

Quant quantOf(std::vector<float> const& scales, std::vector<unsigned int> const& zeroPoints)
{
    Quant q;
    if (scales.empty())
        return q;
    q.known = true;
    q.scale = scales[0];
    q.zeroPoint = zeroPoints.empty() ? 0u : zeroPoints[0];
    return q;
}

bool sameQuant(Quant const& a, Quant const& b) { return a.scale == b.scale && a.zeroPoint == b.zeroPoint; }

std::string describe(Quant const& q)
{
    std::ostringstream os;
    os << "scale " << q.scale << " zero point " << q.zeroPoint;
    return os.str();
}

ConcatAttr* concatAttrOf(NNGraphNode const& node) { return attrOf<ConcatAttr>(node); }

Quant outputQuant(NNGraphNode const& concat)
{
    ConcatAttr const* attr = concatAttrOf(concat);
    return attr ? quantOf(attr->output.scales, attr->output.zeroPoints) : Quant{};
}

// The node writing input `position`: the graph links a concatenation's
// producers in the order of its inputs, and a removed layer (a Dropout) hands
// its place to its own producer, whose output blob has another name.
NNGraphNode* producerOf(NNGraphNode const& concat, std::size_t position)
{
    auto const& prev = concat.prev();
    if (prev.size() == concat.attr().layer()->getInputs().size())
        return prev[position];
    std::string const& blob = concat.attr().layer()->getInputs()[position];
    for (NNGraphNode* pred : prev) {
        auto const& outs = pred->attr().layer()->getOutputs();
        if (std::find(outs.begin(), outs.end(), blob) != outs.end())
            return pred;
    }
    return nullptr;
}

// The quantisation input `position` arrives in: the concatenation's own
// record where the importer kept one, else the producer's output.
Quant inputQuant(NNGraphNode const& concat, std::size_t position, NNGraphNode const& producer)
{
    ConcatAttr const* attr = concatAttrOf(concat);
    std::size_t const inputs = concat.attr().layer()->getInputs().size();
    if (attr && attr->input.scales.size() == inputs) {
        Quant q;
        q.known = true;
        q.scale = attr->input.scales[position];
        q.zeroPoint = attr->input.zeroPoints.size() == inputs ? attr->input.zeroPoints[position] : 0u;
        return q;
    }
    if (auto const* conv = attrOf<ConvAttr>(producer))
        return quantOf(conv->outputScales, conv->outputZeroPoints);
    if (auto const* pool = attrOf<PoolAttr>(producer))
        return quantOf(pool->outputScales, pool->outputZeroPoints);
    if (auto const* basic = attrOf<BasicAttr>(producer))
        return quantOf(basic->output.scales, basic->output.zeroPoints);
    return Quant{};
}

// Real values a uint8 tensor of this quantisation holds at its ends.
double lowest(Quant const& q) { return static_cast<double>(q.scale) * (0.0 - q.zeroPoint); }
double highest(Quant const& q) { return static_cast<double>(q.scale) * (255.0 - q.zeroPoint); }

// A convolution read by nothing but this one input of the concatenation can
// write the concatenation's quantisation itself, as long as its own output
// range holds the concatenation's: otherwise the runtime's clamp to the
// narrower range comes first, and only a requantising copy keeps it.
bool canTakeOverQuant(NNGraphNode const& producer, NNGraphNode const& concat, Quant const& from, Quant const& to)
{
    return producer.attr().type() == LT_Convolution && attrOf<ConvAttr>(producer) != nullptr &&
           producer.next().size() == 1 && producer.next()[0] == &concat &&
           producer.attr().layer()->getOutputs().size() == 1 && lowest(from) <= lowest(to) &&
           highest(from) >= highest(to);
}

struct Rescale {
    NNGraphNode* producer = nullptr;
    std::size_t position = 0;
    Quant from;
};

// Every input of `concat` that arrives in another quantisation than its
// output, with the producer that writes it. Refuses what cannot be fixed,
// among it inputs of different quantisations when the output states none:
// there is nothing to bring them to, and one buffer holds one.
std::vector<Rescale> rescalesOf(NNGraphNode const& concat)
{
    Quant const to = outputQuant(concat);
    std::vector<std::string> const& inputs = concat.attr().layer()->getInputs();
    std::vector<Rescale> out;
    std::set<std::string> seen;
    std::size_t firstKnown = inputs.size();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!seen.insert(inputs[i]).second)
            throw std::runtime_error("concatenation '" + concat.graphName() + "' reads blob '" + inputs[i] +
                                     "' more than once; each input must be a blob of its own");
        NNGraphNode* producer = producerOf(concat, i);
        if (producer == nullptr)
            continue;
        Quant const from = inputQuant(concat, i, *producer);
        if (!from.known)
            continue;
        if (!to.known) {
            if (firstKnown == inputs.size()) {
                firstKnown = i;
                continue;
            }
            Quant const first = inputQuant(concat, firstKnown, *producerOf(concat, firstKnown));
            if (!sameQuant(from, first))
                throw std::runtime_error("concatenation '" + concat.graphName() +
                                         "' has no output quantisation, and its inputs arrive in different ones ('" +
                                         inputs[firstKnown] + "': " + describe(first) + ", '" + inputs[i] +
                                         "': " + describe(from) + "); one buffer holds one scale: give the "
                                         "concatenation its output quantisation");
            continue;
        }
        if (sameQuant(from, to))
            continue;
        if (!canTakeOverQuant(*producer, concat, from, to)) {
            double const ratio = static_cast<double>(from.scale) / static_cast<double>(to.scale);
            if (!(ratio >= kSmallestRescale && ratio <= kLargestRescale))
                throw std::runtime_error("concatenation '" + concat.graphName() + "': input '" + inputs[i] +
                                         "' (" + describe(from) + ") cannot be requantised to the output's " +
                                         describe(to) + ": the scale ratio is outside 1/256 .. 255");
        }
        out.push_back(Rescale{producer, i, from});
    }
    return out;
}
} // namespace

bool ConcatScaleFoldingFilter::needsFilter(NNGraphNode const& node) const
{
    if (node.attr().type() != LT_Concat)
        return false;
    // Inputs in other quantisations than the output's are folded; without an
    // output quantisation, inputs that differ among themselves are refused.
    Quant to = outputQuant(node);
    std::vector<std::string> const& inputs = node.attr().layer()->getInputs();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        NNGraphNode const* producer = producerOf(node, i);
        if (producer == nullptr)
            continue;
        Quant const from = inputQuant(node, i, *producer);
        if (!from.known)
            continue;
        if (!to.known)
            to = from;
        else if (!sameQuant(from, to))
            return true;
    }
    // A blob read twice is reported by doFilter.
    return std::set<std::string>(inputs.begin(), inputs.end()).size() != inputs.size();
}

void ConcatScaleFoldingFilter::doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates)
{
    // Plan every concatenation first, so that a model that cannot be folded
    // is reported before the graph is touched.
    std::vector<std::vector<Rescale>> plans;
    for (NNGraphNode const* concat : candidates) {
        working(concat);
        plans.push_back(rescalesOf(*concat));
    }

    bool added = false;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        NNGraphNode* concat = candidates[k];
        working(concat);
        ConcatAttr* concatAttr = concatAttrOf(*concat);
        Quant const to = outputQuant(*concat);
        for (Rescale const& r : plans[k]) {
            if (canTakeOverQuant(*r.producer, *concat, r.from, to)) {
                ConvAttr* conv = attrOf<ConvAttr>(*r.producer);
                conv->outputScales = concatAttr->output.scales;
                conv->outputZeroPoints.assign(1, to.zeroPoint);
            } else if (addScaleConvLayer(graph, r.producer, concat, r.position, r.from.scale, r.from.zeroPoint)) {
                added = true;
            }
            // The input now arrives in the output's quantisation.
            if (concatAttr->input.scales.size() > r.position)
                concatAttr->input.scales[r.position] = to.scale;
            if (concatAttr->input.zeroPoints.size() > r.position)
                concatAttr->input.zeroPoints[r.position] = to.zeroPoint;
        }
    }
    if (added) {
        logLine("Re-assign level of nodes because new layer is added by scale conv layer");
        graph->reAssignNodeLevels();
    }
}

bool ConcatScaleFoldingFilter::addScaleConvLayer(std::shared_ptr<NNGraph> const& graph, NNGraphNode* producer,
                                                 NNGraphNode* concat, std::size_t position, float inputScale,
                                                 unsigned int inputZeroPoint)
{
    std::shared_ptr<NNLayer> const& producerLayer = producer->attr().layer();
    std::shared_ptr<NNLayer> const& concatLayer = concat->attr().layer();
    Quant const to = outputQuant(*concat);
    QELM_ASSERT(to.known && position < concatLayer->getInputs().size());
    std::string const blob = concatLayer->getInputs()[position];

    // Channels in N,C,H,W; the layer computes its shapes from the stored ones.
    int const channels = concat->attr().getInputShape(static_cast<int>(position)).at(1);
    std::vector<int> const storedShape = concatLayer->getShapeMap()[blob];
    QELM_ASSERT(channels > 0);
    std::size_t const c = static_cast<std::size_t>(channels);
    auto conv = std::make_shared<ConvAttr>();
    conv->strides = {1, 1, 1, 1};
    conv->dilations = {1, 1, 1, 1};
    conv->kernelSize = {1, 1};
    conv->inputChannels = channels;
    conv->outputChannels = channels;
    conv->opName = "Conv2D";
    conv->group = 1;
    conv->padType = "VALID";
    conv->kernelBlob = "kernel_" + producerLayer->getName();
    conv->biasBlob = "bias_" + producerLayer->getName();
    conv->flag = false;
    // Identity weights 1 on the diagonal with weight zero point 0: the same
    // bytes are weight 1 / 0 as uint8 and as int8. The whole rescale is the
    // multiplier input scale / output scale.
    // Only the diagonal is held, here and in the kernel made of it.
    // Per channel: the weight, the bias, and the diagonal kernel byte made of it.
    CompileBudget::charge(c, 2 + sizeof(int32_t), producerLayer->getName(),
                          "the scale convolution's identity kernel and biases");
    conv->weights = std::make_shared<std::vector<unsigned char>>(c, 1);
    conv->diagonalWeights = true;
    conv->biases = std::make_shared<std::vector<int32_t>>(c, 0);
    conv->inputScales = {inputScale};
    conv->inputZeroPoints = {inputZeroPoint};
    conv->weightScales = {1.0f};
    conv->weightZeroPoints = {0};
    conv->outputScales = concatAttrOf(*concat)->output.scales;
    conv->outputZeroPoints = {to.zeroPoint};

    // A producer feeding several concatenations gets a requantising copy of
    // a name of its own for each.
    std::string name = "ScaleConv_" + producerLayer->getName();
    if (std::count_if(producer->next().begin(), producer->next().end(),
                      [](NNGraphNode const* n) { return n->attr().type() == LT_Concat; }) > 1)
        name += "/" + concat->graphName();
    auto layer = std::make_shared<NNConvLayer>(name, "Convolution", std::vector<std::string>{blob},
                                               std::vector<std::string>{name}, conv);
    layer->computeOutputShape({storedShape});
    if (Logging::enabled(0)) {
        std::ostringstream os;
        os << "Added Scale Conv input shape : ";
        std::vector<int> const in = layer->getInputShape(0);
        for (std::size_t i = 0; i < in.size(); ++i)
            os << (i ? " " : "") << in[i];
        logLine(os.str());
    }

    NNGraphNode* node = graph->createNode(layer);
    node->setColumn(producer->column());
    // Only this one link moves: the producer may feed others as it is.
    auto const inNext = std::find(producer->next().begin(), producer->next().end(), concat);
    QELM_ASSERT(inNext != producer->next().end());
    *inNext = node;
    auto const inPrev = std::find(concat->prev().begin(), concat->prev().end(), producer);
    QELM_ASSERT(inPrev != concat->prev().end());
    *inPrev = node;
    node->prev().assign(1, producer);
    node->next().assign(1, concat);

    // The concatenation reads the requantised blob at the same position.
    auto& concatInputs = concatLayer->getInputs();
    concatInputs[position] = name;
    concatLayer->getShapeMap().erase(blob);
    concatLayer->getShapeMap()[name] = layer->getShapeMap()[name];

    if (Logging::enabled(0)) {
        logLine(" concatLayers input=" + std::to_string(concatInputs.size()));
        for (auto const& input : concatInputs)
            logLine(" concatLayers input name=" + input);
        logLine(" producer node: prev nodes size=" + std::to_string(producer->prev().size()));
        logLine(" producer node: next nodes size=" + std::to_string(producer->next().size()));
        logLine(" scale conv node: prev nodes size=" + std::to_string(node->prev().size()));
        logLine(" scale conv node: next nodes size=" + std::to_string(node->next().size()));
        logLine(" concat node: prev nodes size=" + std::to_string(concat->prev().size()));
    }
    return true;
}

void ConcatScaleFoldingFilter::printDuringFilter(NNGraphNode const& node) const
{
    printCandidate(node, " will update the scale value of predecessors");
}

} // namespace QELM
