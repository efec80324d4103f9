// A concatenation copies its inputs unchanged, so each input must already be
// quantised with the concatenation's output scale. Producing convolutions take
// that scale; behind a pooling producer (which cannot rescale) a 1x1
// "ScaleConv_" convolution requantises to it.
#include "NNGraphFilter.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "Logging.h"
#include "NNGraph.h"
#include "QelmAssert.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {

namespace {
constexpr char const* kPoint = "ConcatScaleFoldingFilter";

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

// The concatenation's output scales, empty when it carries none.
std::vector<float> const* concatScales(NNGraphNode const& node)
{
    auto const* attr = attrOf<BasicAttr>(node);
    return attr ? &attr->output.scales : nullptr;
}

bool differs(std::vector<float> const& scales, float target) { return scales.empty() || scales[0] != target; }

std::string describeScales(std::vector<float> const& scales)
{
    if (scales.empty())
        return "none";
    std::ostringstream os;
    os << scales[0];
    return os.str();
}
} // namespace

bool ConcatScaleFoldingFilter::needsFilter(NNGraphNode const& node) const
{
    if (node.attr().type() != LT_Concat)
        return false;
    std::vector<float> const* scales = concatScales(node);
    // Without an output scale there is nothing to fold towards.
    if (scales == nullptr || scales->empty())
        return false;
    float const target = (*scales)[0];
    for (NNGraphNode const* pred : node.prev()) {
        if (pred->attr().type() == LT_Convolution) {
            if (auto const* conv = attrOf<ConvAttr>(*pred); conv && differs(conv->outputScales, target))
                return true;
        } else if (pred->attr().type() == LT_Pooling) {
            if (auto const* pool = attrOf<PoolAttr>(*pred); pool && differs(pool->outputScales, target))
                return true;
        }
    }
    return false;
}

void ConcatScaleFoldingFilter::doFilter(std::shared_ptr<NNGraph> const& graph, VectorNodes_t& candidates)
{
    // A requantising convolution can only scale up to the concatenation's
    // scale. Check every pooling producer first so that a model that cannot
    // be folded is reported before the graph is touched.
    for (NNGraphNode const* concat : candidates) {
        std::vector<float> const& target = *concatScales(*concat);
        for (NNGraphNode const* pred : concat->prev()) {
            if (pred->attr().type() != LT_Pooling)
                continue;
            PoolAttr const* pool = attrOf<PoolAttr>(*pred);
            if (pool == nullptr || pool->inputScales.empty() || !(pool->inputScales[0] <= target[0])) {
                throw std::runtime_error("ConcatScaleFoldingFilter: pooling layer '" + pred->graphName() +
                                         "' with input scale " +
                                         (pool ? describeScales(pool->inputScales) : std::string("none")) +
                                         " cannot be requantised to the output scale " +
                                         describeScales(target) + " of concatenation '" +
                                         concat->graphName() + "'");
            }
        }
    }

    bool added = false;
    for (NNGraphNode* concat : candidates) {
        std::vector<float> const scales = *concatScales(*concat);
        VectorNodes_t const preds = concat->prev();
        for (NNGraphNode* pred : preds) {
            if (pred->attr().type() == LT_Pooling) {
                // A pooling listed twice was rerouted at its first entry.
                if (std::find(concat->prev().begin(), concat->prev().end(), pred) == concat->prev().end())
                    continue;
                if (addScaleConvLayer(graph, pred, concat))
                    added = true;
            } else if (pred->attr().type() == LT_Convolution) {
                if (ConvAttr* conv = attrOf<ConvAttr>(*pred))
                    conv->outputScales = scales;
            }
        }
    }
    if (added) {
        logLine("Re-assign level of nodes because new layer is added by scale conv layer");
        graph->reAssignNodeLevels();
    }
}

bool ConcatScaleFoldingFilter::addScaleConvLayer(std::shared_ptr<NNGraph> const& graph, NNGraphNode* pool,
                                                 NNGraphNode* concat)
{
    std::shared_ptr<NNLayer> const& poolLayer = pool->attr().layer();
    std::shared_ptr<NNLayer> const& concatLayer = concat->attr().layer();
    PoolAttr const* poolAttr = attrOf<PoolAttr>(*pool);
    QELM_ASSERT(poolAttr != nullptr);
    std::vector<float> const& concatScale = *concatScales(*concat);
    QELM_ASSERT(!poolAttr->inputScales.empty() && poolAttr->inputScales[0] <= concatScale[0]);

    int const channels = pool->attr().getOutputShape(0)[1];
    auto conv = std::make_shared<ConvAttr>();
    conv->strides = {1, 1, 1, 1};
    conv->dilations = {1, 1, 1, 1};
    conv->kernelSize = {1, 1};
    conv->inputChannels = channels;
    conv->outputChannels = channels;
    conv->opName = "Conv2D";
    conv->group = 1;
    conv->padType = "VALID";
    conv->kernelBlob = "kernel_" + poolLayer->getName();
    conv->flag = false;
    conv->inputScales = poolAttr->outputScales;
    conv->inputZeroPoints = poolAttr->outputZeroPoints;
    conv->weightScales = {1.0f};
    conv->weightZeroPoints = poolAttr->outputZeroPoints;
    conv->outputScales = concatScale;
    conv->outputZeroPoints = poolAttr->outputZeroPoints;

    std::string const name = "ScaleConv_" + poolLayer->getName();
    QELM_ASSERT(!poolLayer->getOutputs().empty());
    std::string const poolOutput = poolLayer->getOutputs()[0];
    auto layer = std::make_shared<NNConvLayer>(name, "Convolution", std::vector<std::string>{poolOutput},
                                               std::vector<std::string>{name}, conv);
    layer->computeOutputShape({poolLayer->getShapeMap()[poolOutput]});
    if (Logging::enabled(0)) {
        std::ostringstream os;
        os << "Added Scale Conv input shape : ";
        std::vector<int> const in = layer->getInputShape(0);
        for (std::size_t i = 0; i < in.size(); ++i)
            os << (i ? " " : "") << in[i];
        logLine(os.str());
    }

    NNGraphNode* node = graph->createNode(layer);
    node->setColumn(pool->column());
    std::replace(pool->next().begin(), pool->next().end(), concat, node);
    std::replace(concat->prev().begin(), concat->prev().end(), pool, node);
    node->prev().assign(1, pool);
    node->next().assign(1, concat);

    // The concatenation reads the requantised blob at the pooling's position.
    auto& concatInputs = concatLayer->getInputs();
    unsigned int const position = concatLayer->removeInput(poolOutput);
    concatInputs.insert(concatInputs.begin() + std::min<std::size_t>(position, concatInputs.size()), name);
    concatLayer->getShapeMap()[name] = layer->getShapeMap()[name];

    if (Logging::enabled(0)) {
        logLine(" concatLayers input=" + std::to_string(concatInputs.size()));
        for (auto const& input : concatInputs)
            logLine(" concatLayers input name=" + input);
        logLine(" pool node: prev nodes size=" + std::to_string(pool->prev().size()));
        logLine(" pool node: next nodes size=" + std::to_string(pool->next().size()));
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
