// Concatenations produce no operation: their producers write straight into
// channel slices of the concatenation's buffer. Only the buffer is
// registered, and behind a prior box it is copied into a buffer of its own.
#include <stdexcept>

#include "Logging.h"
#include "NNGraphCgObject.h"
#include "NNGraphCgObject/NNGraphCgTranslate.h"

namespace QELM {

using namespace cgtranslate;

void NNGraphCgObject::addConcatGraphNode(NNGraphNode* node)
{
    NNGraphNode* priorBox = nullptr;
    for (NNGraphNode* producer : node->prev()) {
        if (producer != nullptr && producer->attr().type() == LT_PriorBox) {
            priorBox = producer;
            break;
        }
    }

    if (priorBox == nullptr) {
        {
            Logging::NamedPoint np("NNGraphCgObject");
            np.stream(0) << "addConcatGraphNode" << " Node Name " << node->graphName() << std::endl;
        }
        // A concatenation feeding only another one shares that one's buffer,
        // which the outer concatenation registers (it has no buffer of its own).
        if (node->next().size() == 1 && node->next()[0]->attr().type() == LT_Concat)
            return;
        auto out = node->attr().getFirstOutDataNodes();
        appendNewOutData(out, node);
        return;
    }

    auto out = node->attr().getFirstOutDataNodes();

    DataID outId = out->id();
    if (_dataMap.find(outId) != _dataMap.end())
        return;
    registerDataNode(out->cgNode());

    DataID newId = registerLayoutCopy(getNewDataId(), featureShape(*out), "addConcatGraphNode");
    OpID id = opId(node);
    std::string const name = layerName(node);
    NNGraphCgInputParam param;
    appendNewOp(id, param, outId, newId, name);

    // The copy, not the concatenation's own buffer, is what the caller reads.
    if (isIntermediateOutput(node) || node->next().empty()) {
        if (!isOutput(newId))
            recordOutput(newId, name);
    }
}

} // namespace QELM
