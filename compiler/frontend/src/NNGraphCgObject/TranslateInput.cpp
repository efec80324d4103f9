// Network inputs. An input layer names the buffer the caller fills; when the
// caller asks for an input format, a Format operation converts it on the NPU.
#include "NNGraphCgObject.h"
#include "NNGraphCgObject/NNGraphCgTranslate.h"

namespace QELM {

using namespace cgtranslate;

void NNGraphCgObject::addInputGraphNode(NNGraphNode* node)
{
    auto& attr = node->attr();
    std::string const name = layerName(node);
    OpID id = opId(node);
    bool const formatted = _inputFormat != "NO_FORMAT";

    if (attr.inDataNodes().empty()) {
        auto d = attr.getFirstOutDataNodes();
        DataID dataId = d->id();
        recordInput(dataId, node);
        if (formatted) {
            // Applied in place: the format reads and writes the same buffer.
            NNGraphCgFormatParam param;
            param.setFormat(_inputFormat);
            appendNewOp(id, param, dataId, dataId, name);
        }
        appendNewData(d);
        return;
    }

    auto in = attr.getFirstInDataNodes();
    appendNewData(in);
    DataID inId = in->id();
    recordInput(inId, node);
    auto out = attr.getFirstOutDataNodes();
    DataID outId = out->id();
    if (formatted) {
        NNGraphCgFormatParam param;
        param.setFormat(_inputFormat);
        appendNewOp(id, param, inId, outId, name);
    } else {
        NNGraphCgInputParam param;
        appendNewOp(id, param, inId, outId, name);
    }
    appendNewOutData(out, node);
}

} // namespace QELM
