/*
 * Applies every registered filler, in registration order, to each node of a vector, and rethrows
 * any non-allocation exception as a layer error tied to the node that failed.
 */
#include <new>
#include <stdexcept>
#include <string>

#include "NNGraphNodeFiller.h"

#include "NNGraph.h"
#include "NNGraph/LayerErrors.h"
#include "QelmAssert.h"
#include "nnmodel/NNLayer.h"

namespace QELM {


NNGraphNodeFillerChain& NNGraphNodeFillerChain::add(std::shared_ptr<NNGraphNodeFiller> const& filler)
{
    QELM_ASSERT(filler != nullptr);
    _fillers.push_back(filler);
    return *this;
}

void NNGraphNodeFillerChain::run(std::shared_ptr<VectorNodes_t> const& nodes) const
{
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        NNGraphNode* node = (*nodes)[i];
        try {
            for (auto const& filler : _fillers)
                filler->run(*node);
        } catch (std::bad_alloc const&) {
            // Out-of-memory passes through unchanged instead of being wrapped as a layer error.
            throw;
        } catch (std::exception const& e) {
            throw layerErrorOf(*node, e);
        }
    }
}

} // namespace QELM
