// The codegen graph object: the graph view the backend compiles. The driver
// feeds it the final linear order one node at a time; each node is
// translated into operation nodes and the data nodes they read and write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "NNGraphCgNodes.h"
#include "NPUGraph.h"
#include "nnmodel/NNLayer.h"

namespace QELM {

class NNGraphNode;
class NNGraphDataNode;
class NNGraphCgObject;

// Value types that print the object's data or operation nodes with operator<<.
struct NNGraphCgObjectDataDumper {
    NNGraphCgObject const* object;
};
struct NNGraphCgObjectOpDumper {
    NNGraphCgObject const* object;
};

// Which node the walk stopped at, and why; kept so that tools can name the
// layer in their own messages.
struct NNGraphCgFailure {
    uint32_t result = 0;      // addGraphNode's code: 3 null node, 4 unsupported type; 0 for an exception
    uint32_t nodeId = 0;      // graph node id, 0 for a null node
    std::string layerName;    // empty for a null node
    std::string layerType;    // the layer's type string as the network gave it
    NodeLayerType nodeType = LT_Unknown;
    std::string reason;       // the exception text, or the logged error
};

class NNGraphCgObject : public NPU::Graph::View {
public:
    using data_fn_t = NPU::Graph::View::data_fn_t;
    using op_fn_t = NPU::Graph::View::op_fn_t;

    // Process-wide counters shared by every object: each call returns the
    // current value and then advances it. They are never reset, so numbering
    // continues across compilations in one process.
    static NPU::Graph::Data::ID getNewDataId();
    static NPU::Graph::Op::ID getNewOpId();

    // A layer shape (NCHW, 2 to 4 or more entries) as a feature shape with the
    // layout flag clear; missing trailing extents become 1.
    static NN::Feature::Shape getShape(std::vector<int> const& shape);

    NNGraphCgObject();
    ~NNGraphCgObject() override;
    NNGraphCgObject(NNGraphCgObject const&) = delete;
    NNGraphCgObject& operator=(NNGraphCgObject const&) = delete;

    // -- NPU::Graph::View
    NPU::Graph::Data::ID const& getInputID(unsigned int i) const override;
    NPU::Graph::Data::ID const& getOutputID(unsigned int i) const override;
    unsigned int numInput() const override;
    unsigned int numOutput() const override;
    NPU::Graph::Data::ID getDataID(NPU::Graph::Data::FeatureID const& fid) const override;
    unsigned int getDataCount() const override;
    NPU::Graph::Data::Node const& getDataNode(NPU::Graph::Data::ID const& id) const override;
    void iter(data_fn_t const& data_fn) const override;
    unsigned int getOpCount() const override;
    std::vector<std::shared_ptr<NPU::Graph::Op::Node>> getOpNode(NPU::Graph::Op::ID const& id) const override;
    void iter(op_fn_t const& op_fn) const override;

    // -- settings copied from the compile options by the driver
    void setIntermediateOutputName(std::string name) { _intermediateOutputName = std::move(name); }
    std::string const& intermediateOutputName() const { return _intermediateOutputName; }
    void setInputFormat(std::string format) { _inputFormat = std::move(format); }
    std::string const& inputFormat() const { return _inputFormat; }

    // Distinct op IDs registered so far, and the layer names of the network
    // inputs and outputs in order (driver reports).
    std::size_t opMapSize() const { return _opMap.size(); }
    std::vector<std::string> const& inputNames() const { return _inputNames; }
    std::vector<std::string> const& outputNames() const { return _outputNames; }

    // -- building
    // 0 on success, 3 for a null node, 4 for a layer type without translation.
    // Exceptions of the translation routines pass through.
    uint32_t addGraphNode(NNGraphNode* node);
    // Set when addGraphNode returned non-zero or let an exception through.
    std::optional<NNGraphCgFailure> const& failure() const { return _failure; }

    void appendNewData(std::shared_ptr<NNGraphDataNode>& dn);
    void appendNewOutData(std::shared_ptr<NNGraphDataNode>& dn, NNGraphNode* node);
    NPU::Graph::Data::ID appendInputDataNode(NNGraphNode* node);
    NPU::Graph::Data::ID appendSecondInputDataNode(NNGraphNode* node);
    NPU::Graph::Data::ID appendOutputDataNode(NNGraphNode* node);

    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgInputParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgConvolutionParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgDeconvolutionParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgFCParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgPoolingParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgActivationParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgReshapeParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgFlattenParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgUnflattenParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgFormatParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgPermuteParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgSliceParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgEltwiseParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& from2, NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgCropParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& from2, NPU::Graph::Data::ID& into, std::string const& name);
    void appendNewOp(NPU::Graph::Op::ID& id, NNGraphCgPriorBoxParam& param, NPU::Graph::Data::ID& from,
                     NPU::Graph::Data::ID& from2, NPU::Graph::Data::ID& into, std::string const& name);

    bool isIntermediateOutput(NNGraphNode* node);

    // Writes dir + "/order.json" (dir as given) listing the input and output
    // buffers in view order; silent when the file cannot be opened.
    // False when order.json could not be written.
    bool dumpOrder(std::string dir);

    // -- translation routines, one per layer family
    void addInputGraphNode(NNGraphNode* node);
    void addConvolutionGraphNode(NNGraphNode* node);
    void addDeconvolutionGraphNode(NNGraphNode* node);
    void addInnerProductGraphNode(NNGraphNode* node);
    void addPoolingGraphNode(NNGraphNode* node);
    void addConcatGraphNode(NNGraphNode* node);
    void addElemtWiseGraphNode(NNGraphNode* node);
    void addReshapeGraphNode(NNGraphNode* node);
    void addActivationGraphNode(NNGraphNode* node);
    void addReLUGraphNode(NNGraphNode* node, NodeLayerType type);
    void addUnflattenGraphNode(NNGraphNode* node);
    void addCropGraphNode(NNGraphNode* node);
    void addFlattenGraphNode(NNGraphNode* node);
    void addSliceGraphNode(NNGraphNode* node);
    void addPermuteGraphNode(NNGraphNode* node);
    void addPriorBoxGraphNode(NNGraphNode* node);

private:
    template <typename CgNode, typename... Args>
    void appendOpNode(NPU::Graph::Op::ID const& id, Args const&... args);
    // Registers a codegen data node under its id; the id must be new.
    void registerDataNode(std::shared_ptr<NPU::Graph::Data::Node> const& cg);
    // A new feature node with a fresh-drawn id, the given extents and the
    // layout flag set, registered here; `who` names the routine in the
    // collision error.
    NPU::Graph::Data::ID registerLayoutCopy(NPU::Graph::Data::ID const& newId, NN::Feature::Shape const& shape,
                                            char const* who);
    void recordInput(NPU::Graph::Data::ID const& id, NNGraphNode* node);
    void recordOutput(NPU::Graph::Data::ID const& id, std::string const& name);
    bool isOutput(NPU::Graph::Data::ID const& id) const;
    void recordFailure(uint32_t result, NNGraphNode* node, std::string reason);

    static uint32_t s_nextDataId;
    static uint32_t s_nextOpId;

    std::vector<std::shared_ptr<NPU::Graph::Data::Node>> _dataList;
    std::map<NPU::Graph::Data::ID, std::shared_ptr<NPU::Graph::Data::Node>> _dataMap;
    std::vector<std::shared_ptr<NPU::Graph::Op::Node>> _opList;
    std::map<NPU::Graph::Op::ID, std::vector<std::shared_ptr<NPU::Graph::Op::Node>>> _opMap;
    std::vector<std::shared_ptr<NPU::Graph::Data::ID>> _inputIds;
    std::vector<std::shared_ptr<NPU::Graph::Data::ID>> _outputIds;
    std::vector<std::string> _inputNames;
    std::vector<std::string> _outputNames;
    std::string _intermediateOutputName;
    std::string _inputFormat = "NO_FORMAT";
    std::optional<NNGraphCgFailure> _failure;
};

std::ostream& operator<<(std::ostream& os, NNGraphCgObjectDataDumper const& dumper);
std::ostream& operator<<(std::ostream& os, NNGraphCgObjectOpDumper const& dumper);

} // namespace QELM
