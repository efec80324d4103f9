// Preparation of the input network: dependency order, consumer lists, shape
// propagation and removal of layers the compiler does not keep.
//
// Networks can have 100,000 layers or more, so every walk here is linear in
// the network size: blobs are indexed by their readers instead of rescanning
// the layer list, placement is tracked in a hash map instead of searching the
// result, removal passes rebuild the list once, and deep chains are walked
// with explicit stacks instead of recursion.
#include "nnmodel/NNNetwork.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "DepthFirstWalk.h"
#include "Logging.h"
#include "QelmAssert.h"

namespace QELM {

namespace {
constexpr char const* kPoint = "NNNetwork";

void logLine(std::string const& text)
{
    Logging::NamedPoint np(kPoint);
    np.stream(0) << text << std::endl;
}
} // namespace

// The list keeps every added layer, but a later layer with the same name or the same output blob
// replaces the earlier map entry.
void NNNetwork::addLayer(std::shared_ptr<NNLayer> const& layer)
{
    _layers.push_back(layer);
    _layerMap[layer->getName()] = layer;
    for (auto const& output : layer->getOutputs())
        _producerMap[output] = layer;
}

// Order matters. Sorting fills the consumer lists and puts producers before readers. Shapes are
// then propagated in that order, and the merges rely on both the consumer lists and the stored
// shapes.
void NNNetwork::setUpNetwork()
{
    topologySort();
    computeLayersShape();
    mergeIgnoredLayer();
    mergeReshapeLayer();
    mergeConcatLayer();
}

std::shared_ptr<NNLayer> NNNetwork::producerOf(std::string const& blob) const
{
    auto const it = _producerMap.find(blob);
    return it == _producerMap.end() ? nullptr : it->second;
}

void NNNetwork::topologySort()
{
    // Kahn-style ordering: each layer waits for one signal per input, and each placed producer
    // signals every reader of its outputs. The consumer lists are filled along the way.
    std::size_t const count = _layers.size();

    // Readers of every blob: one entry per reading input, in list order, so
    // that a layer reading a blob twice is counted (and listed) twice. Blobs
    // get dense ids and the readers live in one flat array (few allocations
    // for large networks); the names are views into the layers, whose blob
    // lists do not change while sorting.
    std::unordered_map<std::string_view, std::size_t> blobIds;
    std::vector<std::size_t> readerBlob;  // blob id per (layer, input), list order
    std::vector<std::ptrdiff_t> pending(count);
    std::size_t inputCount = 0;
    for (auto const& layer : _layers)
        inputCount += layer->getInputs().size();
    blobIds.reserve(inputCount);
    readerBlob.reserve(inputCount);
    for (std::size_t j = 0; j < count; ++j) {
        auto const& inputs = _layers[j]->getInputs();
        // A layer's count includes inputs that no layer produces, so such a layer never reaches
        // zero.
        pending[j] = static_cast<std::ptrdiff_t>(inputs.size());
        for (auto const& input : inputs)
            readerBlob.push_back(blobIds.try_emplace(input, blobIds.size()).first->second);
    }
    // Counting sort of readers by blob: counts go one slot to the right, then a prefix sum turns
    // them into start offsets. Blob a (id 0) read by layers 1 and 3, and blob b (id 1) read by
    // layer 2, give counts {0, 2, 1} and starts {0, 2, 3}.
    std::vector<std::size_t> readerStart(blobIds.size() + 1, 0);
    for (std::size_t id : readerBlob)
        ++readerStart[id + 1];
    for (std::size_t id = 0; id < blobIds.size(); ++id)
        readerStart[id + 1] += readerStart[id];
    std::vector<std::size_t> readers(readerBlob.size());
    {
        // Next free slot per blob. Since layers are scanned in list order, each blob's reader
        // range ends up in list order; in the example above, readers become {1, 3, 2}.
        std::vector<std::size_t> fill(readerStart.begin(), readerStart.end() - 1);
        std::size_t r = 0;
        for (std::size_t j = 0; j < count; ++j) {
            for (std::size_t k = 0; k < _layers[j]->getInputs().size(); ++k)
                readers[fill[readerBlob[r++]]++] = j;
        }
    }

    std::vector<std::shared_ptr<NNLayer>> ordered;
    ordered.reserve(count);
    std::vector<std::size_t> work;
    // Layers with no inputs are seeded in list order.
    for (std::size_t i = 0; i < count; ++i) {
        if (pending[i] == 0) {
            ordered.push_back(_layers[i]);
            work.push_back(i);
        }
    }

    std::vector<std::size_t> matches;
    std::vector<std::size_t> outputIds;
    // The work list is a stack, so the most recently placed layer is expanded first.
    while (!work.empty()) {
        NNLayer& producer = *_layers[work.back()];
        work.pop_back();

        // The readers of the producer's outputs in list order; an input that
        // names a blob the producer writes twice still counts once.
        matches.clear();
        outputIds.clear();
        for (auto const& output : producer.getOutputs()) {
            auto const it = blobIds.find(output);
            // Outputs that nobody reads are skipped.
            if (it == blobIds.end() ||
                std::find(outputIds.begin(), outputIds.end(), it->second) != outputIds.end())
                continue;
            outputIds.push_back(it->second);
            matches.insert(matches.end(), readers.begin() + readerStart[it->second],
                           readers.begin() + readerStart[it->second + 1]);
        }
        // With several outputs the reader ranges are merged, so they are sorted to make all
        // entries of one reader adjacent.
        if (outputIds.size() > 1)
            std::stable_sort(matches.begin(), matches.end());

        for (std::size_t k = 0; k < matches.size();) {
            std::size_t const j = matches[k];
            std::size_t end = k;
            while (end < matches.size() && matches[end] == j)
                ++end;
            // A reader already at zero has been placed. This happens when two layers write the
            // same blob, and only the first one expanded lists the reader as a consumer. For blob
            // x written by A and B and read once by C, A's pass places C and B's pass skips it.
            if (pending[j] != 0) {
                for (; k < end; ++k) {
                    // One consumer entry per counted input, so a layer reading the producer's blob
                    // twice is listed twice.
                    producer.getConsumers().push_back(_layers[j]->getName());
                    if (--pending[j] == 0) {
                        ordered.push_back(_layers[j]);
                        work.push_back(j);
                    }
                }
            }
            k = end;
        }
    }

    std::size_t const before = _layers.size();
    _layers = std::move(ordered);
    // Layers that never reach zero, through a cycle or an unproduced input, are dropped from the
    // list, and only a log line reports it.
    if (_layers.size() < before)
        logLine("topologySort fail");
    // The Kahn order is then replaced by the depth-first order built from the sinks.
    mulPathsSort();
}

// Works from each layer with no consumers, in the current order, and places every producer before
// its reader. The shared placement map makes a layer reachable from several sinks appear once.
void NNNetwork::mulPathsSort()
{
    std::vector<std::shared_ptr<NNLayer>> result;
    result.reserve(_layers.size());
    PlacementMap placement;
    placement.reserve(_layers.size());
    for (auto const& layer : _layers) {
        if (layer->getConsumers().empty())
            mergedSortFrom(result, layer, placement);
    }
    _layers = std::move(result);
}

// Appends a layer and its not-yet-placed producers to an existing result. It first marks every
// layer already in the result as placed, so none is added twice.
void NNNetwork::mergedSort(std::vector<std::shared_ptr<NNLayer>>& result, std::shared_ptr<NNLayer> const& layer)
{
    PlacementMap placement;
    placement.reserve(result.size());
    for (auto const& placed : result)
        placement[placed.get()] = Placement::Placed;
    mergedSortFrom(result, layer, placement);
}

void NNNetwork::mergedSortFrom(std::vector<std::shared_ptr<NNLayer>>& result, std::shared_ptr<NNLayer> const& layer,
                               PlacementMap& placement)
{
    // Producers first, in input order, then the layer itself.
    struct Producers {
        // The children of a layer are the producers of its inputs, one per input position, and
        // null for a blob that no layer produces.
        NNNetwork const& network;
        std::size_t count(std::shared_ptr<NNLayer> const& layer) const { return layer->getInputs().size(); }
        std::shared_ptr<NNLayer> at(std::shared_ptr<NNLayer> const& layer, std::size_t k) const
        {
            return network.producerOf(layer->getInputs()[k]);
        }
    };
    struct Visitor {
        std::vector<std::shared_ptr<NNLayer>>& result;
        PlacementMap& placement;
        // A layer still in progress can only be met again through a cycle;
        // stopping there keeps a malformed network from looping forever.
        bool enter(std::shared_ptr<NNLayer> const& layer)
        {
            // A null producer, from an unproduced blob, is not visited.
            if (!layer)
                return false;
            Placement& state = placement[layer.get()];
            if (state != Placement::Unvisited)
                return false;
            state = Placement::InProgress;
            return true;
        }
        // Called after a layer's producers, so each layer is appended only once all of them are in
        // the result.
        void leave(std::shared_ptr<NNLayer> const& layer)
        {
            placement[layer.get()] = Placement::Placed;
            result.push_back(layer);
        }
    } visitor{result, placement};
    walkDepthFirst(layer, Producers{*this}, visitor);
}

// Returns one shape per input, taken from the producer's stored copy of that blob, or an empty
// shape when the producer holds none. Throws when no layer produces an input.
std::vector<std::vector<int>> NNNetwork::getInputShape(std::shared_ptr<NNLayer> layer)
{
    std::vector<std::vector<int>> shapes;
    shapes.reserve(layer->getInputs().size());
    for (auto const& input : layer->getInputs()) {
        auto const producer = producerOf(input);
        if (!producer)
            throw std::runtime_error("Layer '" + layer->getName() + "' reads blob '" + input +
                                     "' that no layer produces");
        auto const& shapeMap = producer->getShapeMap();
        auto const it = shapeMap.find(input);
        shapes.push_back(it == shapeMap.end() ? std::vector<int>{} : it->second);
    }
    return shapes;
}

void NNNetwork::computeLayersShape()
{
    for (auto const& layer : _layers) {
        // Input layers keep the shapes they already hold.
        if (layer->getType() == "Input")
            continue;
        layer->computeOutputShape(getInputShape(layer));
    }
}

// While the flag is set, removeLayerInfo only counts the layer in _pendingErase. This keeps
// positions stable during the loop, and the list is compacted once at the end.
template <typename Visit>
void NNNetwork::runRemovalPass(std::size_t first, Visit visit)
{
    // Only the visited layer is ever removed, so visiting the next position
    // is the same as re-examining the current one after an erase.
    _deferListErase = true;
    try {
        for (std::size_t i = first; i < _layers.size(); ++i) {
            // Held by value so the layer stays alive while visit removes it from the maps.
            std::shared_ptr<NNLayer> layer = _layers[i];
            visit(layer);
        }
    } catch (...) {
        // On an exception the flag is cleared and the recorded removals are applied before
        // rethrowing, so the list matches the maps.
        _deferListErase = false;
        erasePendingLayers();
        throw;
    }
    _deferListErase = false;
    erasePendingLayers();
}

// Drops as many occurrences of each recorded object as were counted, starting from the front; an
// object counted once but listed twice keeps its second entry.
void NNNetwork::erasePendingLayers()
{
    if (_pendingErase.empty())
        return;
    std::vector<std::shared_ptr<NNLayer>> kept;
    kept.reserve(_layers.size());
    for (auto& layer : _layers) {
        auto const it = _pendingErase.find(layer.get());
        if (it != _pendingErase.end() && it->second > 0) {
            --it->second;  // the first entries of the same object go
            continue;
        }
        kept.push_back(std::move(layer));
    }
    _layers = std::move(kept);
    _pendingErase.clear();
}

void NNNetwork::mergeIgnoredLayer()
{
    runRemovalPass(0, [this](std::shared_ptr<NNLayer> const& layer) {
        if (layer->getType() == "Ignored")
            removeOneInputLayer(layer);
    });
}

void NNNetwork::mergeReshapeLayer()
{
    runRemovalPass(0, [this](std::shared_ptr<NNLayer> const& layer) {
        // Needs a blob on each side to compare.
        if (layer->getType() != "Reshape" || layer->getInputs().empty() || layer->getOutputs().empty())
            return;
        // Compares the N, C, H, W views: reshaping {1, 64, 1, 1} to {1, 64} gives {1, 64, 1, 1} on
        // both sides, so the layer is bypassed.
        if (layer->getInputShape(0) == layer->getOutputShape(0))
            removeOneInputLayer(layer);
    });
}

void NNNetwork::mergeConcatLayer()
{
    runRemovalPass(0, [this](std::shared_ptr<NNLayer> const& layer) {
        // A Concat whose only consumer is another Concat is folded into it: its inputs take its
        // place in the consumer's input list.
        if (layer->getType() != "Concat" || layer->getConsumers().size() != 1)
            return;
        auto const it = _layerMap.find(layer->getConsumers()[0]);
        if (it != _layerMap.end() && it->second->getType() == "Concat")
            removeOneCustomerLayer(layer);
    });
}

void NNNetwork::removeFake()
{
    // Starting at position 1 leaves the first layer in place even when it is Fake; with fewer than
    // two layers there is nothing to do.
    if (_layers.size() < 2)
        return;
    runRemovalPass(1, [this](std::shared_ptr<NNLayer> const& layer) {
        if (layer->getType() == "Fake")
            removeOneInputLayer(layer);
    });
}

// Bypasses a single-output layer by feeding its first input straight to each consumer. If A writes
// x, R reads x and writes y, and C reads y, then C ends up reading x at y's former position, and A
// lists C instead of R.
void NNNetwork::removeOneInputLayer(std::shared_ptr<NNLayer> removeLayer)
{
    QELM_ASSERT(removeLayer->getOutputs().size() == 1);
    if (removeLayer->getInputs().empty())
        throw std::runtime_error("Layer '" + removeLayer->getName() + "' cannot be bypassed: it has no input");
    std::string const in = removeLayer->getInputs()[0];
    std::string const out = removeLayer->getOutputs()[0];

    auto const producer = producerOf(in);
    if (producer)
        producer->removeCustomer(removeLayer->getName());

    // The shape of the bypassed layer's input; its producer's copy when the
    // layer holds none.
    std::vector<int> inShape;
    if (auto const it = removeLayer->getShapeMap().find(in); it != removeLayer->getShapeMap().end())
        inShape = it->second;
    else if (producer && producer->getShapeMap().count(in))
        inShape = producer->getShapeMap().at(in);

    std::vector<std::string> const consumers = removeLayer->getConsumers();
    for (auto const& name : consumers) {
        auto const found = _layerMap.find(name);
        QELM_ASSERT(found != _layerMap.end());
        NNLayer& consumer = *found->second;
        // When the consumer does not read the output, pos is the input count and the blob is
        // appended.
        unsigned int const pos = consumer.removeInput(out);
        consumer.getInputs().insert(consumer.getInputs().begin() + pos, in);
        // The consumer gets its own copy of the input shape, so its shape getters still work once
        // the bypassed layer is gone.
        consumer.getShapeMap()[in] = inShape;
        if (producer)
            producer->getConsumers().push_back(consumer.getName());
    }
    removeLayerInfo(removeLayer);
}

// Splices all of a layer's inputs into its first consumer in place of its output: for C1 reading
// {a, b} and C2 reading {y, c}, C2 ends up reading {a, b, c}.
void NNNetwork::removeOneCustomerLayer(std::shared_ptr<NNLayer> removeLayer)
{
    QELM_ASSERT(removeLayer->getOutputs().size() == 1);
    QELM_ASSERT(!removeLayer->getConsumers().empty());
    auto const found = _layerMap.find(removeLayer->getConsumers()[0]);
    QELM_ASSERT(found != _layerMap.end());
    std::shared_ptr<NNLayer> const consumer = found->second;

    unsigned int const pos = consumer->removeInput(removeLayer->getOutputs()[0]);
    std::vector<std::string> const inputs = removeLayer->getInputs();
    for (auto const& blob : inputs) {
        auto const producer = producerOf(blob);
        // A blob with no producer is still spliced into the consumer's inputs but gets no consumer
        // entry or shape.
        if (!producer)
            continue;
        producer->removeCustomer(removeLayer->getName());
        producer->getConsumers().push_back(consumer->getName());
        auto const it = producer->getShapeMap().find(blob);
        consumer->getShapeMap()[blob] = it == producer->getShapeMap().end() ? std::vector<int>{} : it->second;
    }
    // One range insert keeps the inputs in order without shifting per blob.
    auto& consumerInputs = consumer->getInputs();
    consumerInputs.insert(consumerInputs.begin() + pos, inputs.begin(), inputs.end());
    removeLayerInfo(removeLayer);
}

// Only the first output's producer entry is removed.
void NNNetwork::removeLayerInfo(std::shared_ptr<NNLayer> layer)
{
    _layerMap.erase(layer->getName());
    if (!layer->getOutputs().empty())
        _producerMap.erase(layer->getOutputs()[0]);
    if (_deferListErase) {
        ++_pendingErase[layer.get()];
        return;
    }
    // Outside a removal pass the list is searched and erased directly, at linear cost per call.
    auto const it = std::find(_layers.begin(), _layers.end(), layer);
    if (it != _layers.end())
        _layers.erase(it);
}

// Fills convolution parameters from the weight tensor shape t = {t0, t1, h, w}. For t = {64, 32,
// 3, 3} under Conv2D this gives kernel {3, 3}, 32 input channels, 64 output channels and group 1.
void NNNetwork::setKernelInfo()
{
    for (auto const& layer : _layers) {
        if (layer->getType() != "Convolution" && layer->getType() != "Deconvolution")
            continue;
        auto* attr = dynamic_cast<ConvAttr*>(layer->getAttr().get());
        if (!attr)
            throw std::runtime_error("Layer '" + layer->getName() + "' of type " + layer->getType() +
                                     " has no convolution parameters");
        auto const it = _tensorShapes.find(attr->kernelBlob);
        // A missing weight shape is logged and the layer left as is, while a tensor of the wrong
        // rank throws.
        if (it == _tensorShapes.end()) {
            logLine("Kernel Info is missing: " + attr->kernelBlob);
            continue;
        }
        std::vector<int> const& t = it->second;
        if (t.size() != 4)
            throw std::runtime_error("Weight tensor '" + attr->kernelBlob + "' of layer '" + layer->getName() +
                                     "' does not have 4 dimensions");
        attr->kernelSize = {t[2], t[3]};
        attr->inputChannels = t[1];
        if (attr->opName == "Conv2DBackpropInput" || attr->opName == "Conv2D") {
            attr->outputChannels = t[0];
            attr->group = 1;
        } else {
            // Depthwise: one group per channel.
            attr->outputChannels = t[1];
            attr->group = t[1];
        }
    }
}

void NNNetwork::printNetwork()
{
    if (!Logging::enabled(0))
        return;
    logLine("Layer Cnt: " + std::to_string(_layers.size()));
    for (auto const& layer : _layers)
        layer->printInfo();
}

void NNNetwork::print2Dmatrix(std::vector<std::vector<int>> matrix, int columns)
{
    if (!Logging::enabled(0))
        return;
    logLine("[");
    for (std::size_t r = 0; r < matrix.size(); ++r) {
        auto const& row = matrix[r];
        // A negative column count shows the whole row; otherwise at most that many leading entries
        // are shown.
        std::size_t const shown =
            columns < 0 ? row.size() : std::min(row.size(), static_cast<std::size_t>(columns));
        logLine("[");
        for (std::size_t c = 0; c < shown; ++c) {
            // Every token, separators included, goes out as its own log line.
            if (c)
                logLine(", ");
            logLine(std::to_string(row[c]));
        }
        logLine("]");
        if (r + 1 < matrix.size())
            logLine(",");
    }
    logLine("]");
}

void NNNetwork::print2Dvector(std::vector<std::vector<int>> rows)
{
    // -1 selects full rows.
    print2Dmatrix(std::move(rows), -1);
}

} // namespace QELM
