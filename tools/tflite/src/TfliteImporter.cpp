// Builds an NNNetwork from a .tflite file the way a model loader does: one
// layer per operator plus one "Input" layer per graph input, shapes as the
// file states them (N,H,W,C), constants copied once into the layers.
// Every problem of a file is collected and reported in one ImportError.
#include "TfliteImporter.h"
#include <algorithm>

#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <unordered_set>

#include "CompileOptions.h"
#include "ImportCore.h"
#include "Logging.h"
#include "OperatorTable.h"
#include "TfliteModel.h"
#include "Validation.h"
#include "nnmodel/LayerAttrs.h"

namespace QELM {
namespace tflite {

namespace {

using namespace detail;
using QELM::NNLayer;
using QELM::QuantValues;
using flatbuffers::Table;

// The name of the logging point under which the importer writes its level-0 messages.
constexpr char const* kLogPoint = "TfliteImporter";

using importcore::formatShape;
using importcore::kMaxExtent;
using importcore::kMaxWindow;
using importcore::OperatorRow;

// BuiltinOptions tag of an operator without options; each operator's own tag is in its row.
constexpr uint8_t kNoOptions = 0;

// ActivationFunctionType values the NPU can apply; the others would be
// dropped silently further down, so they are refused here.
enum FusedActivation : int8_t { kActNone = 0, kActRelu = 1, kActReluN1To1 = 2, kActRelu6 = 3 };

// The file states every output shape. The base class would copy the first
// input's shape to the output, which is wrong for concatenation, padding,
// reshapes, deconvolution and fully connected layers.
class FileShapedLayer : public NNLayer {
public:
    using NNLayer::NNLayer;
    // Leaves _shapeMap as addLayer filled it from the file's tensor shapes.
    void computeOutputShape(std::vector<std::vector<int>> const&) override {}
};

// chooseFileKind sets this from the first graph input. It decides whether quant() returns anything
// and which weight and bias types the checks demand.
enum class FileKind { Quantised, Float };

// The padding per side that the file's SAME or VALID choice implies, compared with the network
// model's pads by checkComputedShapes.
struct Pads {
    int top = 0, bottom = 0, left = 0, right = 0;
};

// TFLite padding: the odd pixel of a SAME total goes to the bottom/right.
int samePadTotal(int in, int out, int stride, int kernel, int dilation)
{
    // Example: in 7, out 4, stride 2, kernel 3, dilation 1 gives effective 3 and total 3*2 + 3 - 7
    // = 2, so one pixel on each side; in 8 gives total 1, all of it at the bottom. The arithmetic
    // uses long, and a negative total becomes 0.
    long const effective = static_cast<long>(kernel - 1) * dilation + 1;
    long const total = static_cast<long>(out - 1) * stride + effective - in;
    return total > 0 ? static_cast<int>(total) : 0;
}

// Everything a mapper needs about one operator: its position, its raw record, its builtin code, a
// label for messages and its operator-table row.
struct OpView {
    std::size_t index;
    RawOperator const& raw;
    // It is -1 only for the pseudo-operator that run() uses to check graph inputs; problem() then
    // leaves the operator name empty.
    int32_t code;
    std::string label;  // operator 3 CONV_2D (output "x")
    OperatorRow const* row = nullptr;  // nullptr for an operator no row maps
};

// A convolution or pooling layer whose computed shape is checked against
// the file after the network is set up.
struct ShapeCheck {
    std::shared_ptr<NNLayer> layer;
    std::string label;
    // The file tensor whose stated shape the layer's computed shape must equal.
    int32_t outputTensor;
    // Zero pads for VALID. A difference from the model's pads is only logged, not refused.
    Pads filePads;
};

// Every check runs (each reports its own problem); braced lists evaluate in order.
bool allOf(std::initializer_list<bool> checks)
{
    for (bool c : checks)
        if (!c)
            return false;
    return true;
}

// Holds the state of one import. run() reads the model, checks its tensors and graph, picks the
// file kind, maps each operator to NN layers while collecting problems, and then either throws one
// ImportError or builds the network and sets the compile options.
class Importer {
public:
    // source names the file in messages; importBuffer passes an empty one.
    Importer(uint8_t const* data, std::size_t size, std::string source)
        : _reader(data, size), _source(std::move(source))
    {
    }

    ImportResult run();

private:
    // Checks of the whole file, before mapping.
    void checkTensors();
    void checkGraph();
    // Returns false when the kind cannot be decided; operators are then only screened for support,
    // not mapped.
    bool chooseFileKind();

    using Mapper = void (Importer::*)(OpView const&);
    static Mapper mapperOf(importcore::OperatorKind kind);
    // kindKnown false makes the call only list operators that have no table row.
    void mapOperator(OpView const& op, bool kindKnown);
    void mapConvolution(OpView const& op);
    void mapTransposeConv(OpView const& op);
    void mapFullyConnected(OpView const& op);
    void mapPool(OpView const& op);
    void mapConcatenation(OpView const& op);
    void mapEltwise(OpView const& op);
    void mapReshape(OpView const& op);
    void mapActivation(OpView const& op);
    void mapSoftmax(OpView const& op);
    void mapPad(OpView const& op);
    void mapSplit(OpView const& op);
    void mapMean(OpView const& op);
    void mapQuantize(OpView const& op);
    void mapDequantize(OpView const& op);
    // Layers the importer makes up for operators the NPU computes another way.
    std::shared_ptr<QELM::NNConvLayer> addChannelCopy(OpView const& op, std::string const& name,
                                                      std::string const& inBlob, std::vector<int> const& inShape,
                                                      int firstChannel, int channels, bool depthwise,
                                                      QuantValues const& qin, QuantValues const& qout);
    // Returns base, or base with the first free "_k" suffix, so the name differs from every blob
    // name and every earlier fresh name.
    std::string freshName(std::string const& base);
    void collectReaders();
    int32_t opcodeOf(std::size_t op) const;
    // Reads _readers, so collectReaders must have run.
    bool isHostQuantizedInput(int32_t t) const;
    // depth counts the conversions passed through so far and bounds the recursion.
    bool endsAtHost(int32_t t, int depth = 0) const;
    void resolveHostOutputs();
    std::string npuOutputOf(int32_t t) const;
    void checkComputedShapes();

    // Operand checks; each reports its own problem and returns false.
    bool expectOperands(OpView const& op, std::size_t minInputs, std::size_t maxInputs);
    bool activation(OpView const& op, int32_t t, char const* role);
    bool constant(OpView const& op, int32_t t, char const* role, std::size_t rank);
    bool weights(OpView const& op, int32_t t);
    bool bias(OpView const& op, int32_t t, int32_t count);
    bool options(OpView const& op, Table const*& table);
    bool fusedActivation(OpView const& op, int8_t code, int& out);
    bool padding(OpView const& op, int8_t code, std::string& out);
    bool window(OpView const& op, int value, char const* what);

    template <typename T>
    T option(OpView const& op, Table const* t, int slot, T def, char const* field)
    {
        // With no options table, every field takes def; the Where and the field name let the
        // reader point at the spot in its own errors.
        return t ? _reader.scalar<T>(t, slot, def, FlatReader::Where{"options of operator", int64_t(op.index)}, field)
                 : def;
    }

    // These accessors do no bounds check; callers pass indices that checkGraph or run() has
    // already vetted.
    RawTensor const& tensor(int32_t t) const { return _model.tensors[static_cast<std::size_t>(t)]; }
    bool isConstant(int32_t t) const { return _constant[static_cast<std::size_t>(t)]; }
    // Meaningful only when checkTensors has kept the tensor's buffer index in range.
    RawBuffer const& data(int32_t t) const { return _model.buffers[tensor(t).buffer]; }
    std::string const& blob(int32_t t) const { return _blobNames[static_cast<std::size_t>(t)]; }
    // Widens the file's shape to the int vector the layers' shape maps hold.
    std::vector<int> shape(int32_t t) const { return std::vector<int>(tensor(t).shape.begin(), tensor(t).shape.end()); }
    QuantValues quant(int32_t t) const;
    std::shared_ptr<std::vector<unsigned char>> weightBytes(int32_t t) const;
    std::string tensorLabel(int32_t t) const { return "tensor " + std::to_string(t) + " \"" + tensor(t).name + "\""; }

    // A problem with no layer, operator or label, for faults of the whole file.
    void problem(std::string text) { _problems.push_back(importcore::Problem{"", "", std::move(text), ""}); }
    // Problems of tensors are grouped by their text, so a model with
    // hundreds of tensors of one kind gets one line, not hundreds.
    void tensorProblem(int32_t t, std::string const& text, std::string const& detail = "")
    {
        // Marking the tensor bad makes the later activation and constant checks fail without a
        // second message.
        _bad[static_cast<std::size_t>(t)] = true;
        // A problem text seen before adds this tensor to its group; a new text opens a group at
        // the end, which keeps the order of first appearance.
        auto found = std::find_if(_tensorProblems.begin(), _tensorProblems.end(),
                                  [&text](TensorProblem const& p) { return p.text == text; });
        if (found == _tensorProblems.end())
            found = _tensorProblems.insert(_tensorProblems.end(), TensorProblem{text, {}});
        found->tensors.push_back(tensorLabel(t) + (detail.empty() ? "" : " (" + detail + ")"));
    }
    void reportTensorProblems();
    // An operator's problem is its layer's: the layer is named after the output.
    void problem(OpView const& op, std::string const& text)
    {
        // The output index is bounds-checked here, since this also runs for operators whose
        // indices were found faulty.
        std::string layer;
        if (!op.raw.outputs.empty() && op.raw.outputs[0] >= 0 &&
            static_cast<std::size_t>(op.raw.outputs[0]) < _blobNames.size())
            layer = _blobNames[static_cast<std::size_t>(op.raw.outputs[0])];
        _problems.push_back(importcore::Problem{layer, op.code >= 0 ? opcodeName(op.code) : "", text, op.label});
    }

    // Builds one layer named after the operator's first output and appends it to _layers.
    template <typename LayerT>
    std::shared_ptr<LayerT> addLayer(OpView const& op, char const* type, std::vector<int32_t> const& dataInputs,
                                     std::shared_ptr<QELM::LayerAttr> attr);

    FlatReader _reader;
    std::string _source;
    // The parsed file that run() fills from _reader before any check.
    RawModel _model;
    // One unique name per tensor after checkTensors; mapQuantize may point an identity QUANTIZE's
    // output at its input's name.
    std::vector<std::string> _blobNames;
    // True for a tensor whose in-file buffer holds bytes; every other tensor is filled at run
    // time.
    std::vector<bool> _constant;
    std::vector<bool> _bad;           // tensors with a reported problem
    std::vector<int32_t> _producer;   // operator index per tensor, -1 for none
    std::vector<uint32_t> _consumers; // operators reading each tensor
    // Tensors listed as graph outputs, by index.
    std::vector<bool> _graphOutput;
    std::vector<importcore::Problem> _problems;
    struct TensorProblem {
        std::string text;
        std::vector<std::string> tensors;
    };
    // Grouped tensor problems waiting for reportTensorProblems.
    std::vector<TensorProblem> _tensorProblems;
    // One entry per operator without an operator-table row; all of them lead the final error in
    // one line.
    std::vector<std::string> _unsupported;
    // Layers in operator order, added to the network after its Input layers.
    std::vector<std::shared_ptr<NNLayer>> _layers;
    std::vector<ShapeCheck> _shapeChecks;
    // Kernel blob names with shapes in the compiler's O,I,H,W order, moved into the network's
    // tensor shapes.
    std::vector<std::pair<std::string, std::vector<int>>> _kernelShapes;
    // Operator indices of the mapped softmaxes; resolveHostOutputs accepts at most one.
    std::vector<std::size_t> _softmaxOps;
    // Blob names of the layers the host computes: a softmax output and the reshapes before it.
    std::vector<std::string> _hostLayers;
    // Conversions between float and the quantised edge tensors the host applies.
    std::vector<std::string> _hostConversions;
    // Graph inputs the NPU sees: a float input the host quantises is replaced
    // by the QUANTIZE's output.
    std::vector<int32_t> _npuInputs;
    std::vector<std::vector<std::size_t>> _readers;  // operators reading each tensor
    // Filled lazily by the first call to freshName.
    std::unordered_set<std::string> _usedNames;
    // A running total over every copy kernel made up for this file, compared with
    // kMaxCopyKernelBytes.
    uint64_t _copyKernelBytes = 0;
    // Set by resolveHostOutputs to the blob before the host's softmax; run() passes it on as a
    // compile option.
    std::string _intermediateOutput;
    FileKind _kind = FileKind::Quantised;
    uint32_t _quantMode = 3;
};

// A float file gets empty scales and zero points. Example: an int8 zero point of -5 becomes 123,
// while a uint8 zero point of 128 stays 128. Scales are copied unchanged, because moving the codes
// and the zero point together keeps scale * (q - zp).
QuantValues Importer::quant(int32_t t) const
{
    QuantValues q;
    if (_kind == FileKind::Float)
        return q;
    RawTensor const& rt = tensor(t);
    q.scales = rt.scales;
    q.zeroPoints.reserve(rt.zeroPoints.size());
    // int8 codes move to the unsigned domain: code + 128, and so do their
    // zero points, so the frontend sees what a uint8 model gives it.
    int64_t const offset = rt.type == kInt8 ? 128 : 0;
    for (int64_t zp : rt.zeroPoints)
        q.zeroPoints.push_back(static_cast<unsigned int>(static_cast<int32_t>(zp + offset)));
    return q;
}

std::shared_ptr<std::vector<unsigned char>> copyBytes(RawBuffer const& b)
{
    return std::make_shared<std::vector<unsigned char>>(b.data, b.data + b.size);
}

std::shared_ptr<std::vector<unsigned char>> Importer::weightBytes(int32_t t) const
{
    // Example: the int8 value -1 (0xFF) becomes 0x7F, which is 127, that is -1 + 128.
    auto bytes = copyBytes(data(t));
    // int8 weights + 128, as for feature maps: flipping the top bit adds 128 mod 256.
    if (tensor(t).type == kInt8)
        for (unsigned char& v : *bytes)
            v ^= 0x80u;
    return bytes;
}

// The first pass over every tensor. It assigns blob names, marks constants, and reports shape,
// buffer and quantisation faults through tensorProblem. It runs before checkGraph, which reads
// _constant.
void Importer::checkTensors()
{
    std::size_t const n = _model.tensors.size();
    _blobNames.resize(n);
    _constant.assign(n, false);
    _bad.assign(n, false);
    std::unordered_set<std::string> used;
    used.reserve(n * 2);

    for (std::size_t i = 0; i < n; ++i) {
        RawTensor const& t = _model.tensors[i];
        int32_t const ti = static_cast<int32_t>(i);
        // Blob names must be unique; empty or repeated tensor names get the index.
        std::string name = t.name.empty() ? "tensor" : t.name;
        if (t.name.empty() || used.count(name)) {
            std::string base = name + "#" + std::to_string(i);
            name = base;
            for (int k = 1; used.count(name); ++k)
                name = base + "_" + std::to_string(k);
        }
        used.insert(name);
        _blobNames[i] = std::move(name);

        // Stops at the first negative dimension, which gives one message per tensor.
        for (int32_t d : t.shape) {
            if (d < 0) {
                tensorProblem(ti, "shape " + formatShape(t.shape) + " has a negative (dynamic) dimension");
                break;
            }
        }
        if (t.isVariable)
            tensorProblem(ti, "variable tensors are not supported");
        if (t.sparse)
            tensorProblem(ti, "sparse tensors are not supported");
        // Buffer 0 means "no data" whether or not the sentinel is there.
        if (t.buffer != 0 && t.buffer >= _model.buffers.size()) {
            tensorProblem(ti, "buffer index " + std::to_string(t.buffer) + " is out of range (" +
                    std::to_string(_model.buffers.size()) + " buffers)");
        } else if (t.buffer > 0) {
            RawBuffer const& b = _model.buffers[t.buffer];
            if (b.external)
                tensorProblem(ti, "data stored outside the flatbuffer is not supported");
            else if (b.size > 0) {
                _constant[i] = true;
                // Types whose size tensorTypeSize gives as 0 skip the size check.
                std::size_t const elem = tensorTypeSize(t.type);
                if (elem != 0) {
                    // Overflow-checked element count; a mismatch would make the copy over-read.
                    uint64_t count = 1;
                    bool overflow = false;
                    for (int32_t d : t.shape)
                        overflow = overflow || d < 0 || __builtin_mul_overflow(count, uint64_t(d), &count);
                    uint64_t bytes = 0;
                    overflow = overflow || __builtin_mul_overflow(count, uint64_t(elem), &bytes);
                    if (overflow || bytes != b.size)
                        tensorProblem(ti, "constant data has " + std::to_string(b.size) +
                                " bytes but shape " + formatShape(t.shape) + " of " + tensorTypeName(t.type) +
                                " needs " + (overflow ? std::string("more") : std::to_string(bytes)));
                }
            }
        }

        if (t.customQuantization)
            tensorProblem(ti, "custom quantisation is not supported");
        // Each scale needs its zero point; the branches after this one run only when the counts
        // match.
        if (t.scales.size() != t.zeroPoints.size()) {
            tensorProblem(ti, "" + std::to_string(t.scales.size()) + " scales but " +
                    std::to_string(t.zeroPoints.size()) + " zero points");
        } else if (t.scales.size() > 1 &&
                   (t.quantizedDimension < 0 || std::size_t(t.quantizedDimension) >= t.shape.size() ||
                    t.shape[std::size_t(t.quantizedDimension)] != int32_t(t.scales.size()))) {
            tensorProblem(ti, "per-channel scales do not match the quantised axis",
                          std::to_string(t.scales.size()) + " scales along axis " +
                              std::to_string(t.quantizedDimension) + " of " + formatShape(t.shape));
        } else if (!t.scales.empty()) {
            // Per-channel tensors: every channel's scale and zero point must be sane;
            // the role checks decide whether per-channel is allowed here at all.
            for (std::size_t k = 0; k < t.scales.size(); ++k) {
                float const s = t.scales[k];
                if (!std::isfinite(s) || s <= 0.0f) {
                    std::ostringstream os;
                    os << "scale " << s << " is not a positive finite number";
                    if (t.scales.size() == 1)
                        tensorProblem(ti, os.str());
                    else
                        tensorProblem(ti, "a per-channel scale is not a positive finite number",
                                      "channel " + std::to_string(k) + ": " + os.str());
                    // Only the first bad scale is reported, which keeps one line per tensor.
                    break;
                }
            }
            // Zero points of 8-bit types must fit the type; any other type need only fit int32.
            int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
            if (t.type == kUInt8)
                lo = 0, hi = 255;
            else if (t.type == kInt8)
                lo = -128, hi = 127;
            for (int64_t zp : t.zeroPoints) {
                if (zp < lo || zp > hi) {
                    tensorProblem(ti, "zero point " + std::to_string(zp) + " is out of range for " +
                                          tensorTypeName(t.type));
                    break;
                }
            }
        }
    }
}

// Turns each group into one problem. A single tensor reads 'tensor 4 "w": text'; a larger group
// lists the first 8 labels and counts the rest, so 11 tensors end in "and 3 more". Clearing the
// groups lets run() call this twice without repeats.
void Importer::reportTensorProblems()
{
    constexpr std::size_t kListed = 8;
    for (auto const& p : _tensorProblems) {
        if (p.tensors.size() == 1) {
            problem(p.tensors[0] + ": " + p.text);
            continue;
        }
        std::string list;
        for (std::size_t i = 0; i < p.tensors.size() && i < kListed; ++i)
            list += (i ? ", " : "") + p.tensors[i];
        if (p.tensors.size() > kListed)
            list += " and " + std::to_string(p.tensors.size() - kListed) + " more";
        problem(std::to_string(p.tensors.size()) + " tensors: " + p.text + ": " + list);
    }
    _tensorProblems.clear();
}

// Indices, execution order, producers and consumers.
void Importer::checkGraph()
{
    // Walks the operators in file order. A tensor becomes available once it is a graph input or an
    // earlier operator's output; constants count as available throughout. This requires the file's
    // order to be an execution order.
    std::size_t const n = _model.tensors.size();
    _producer.assign(n, -1);
    _consumers.assign(n, 0);
    _graphOutput.assign(n, false);
    std::vector<bool> available(n, false);
    std::vector<bool> isInput(n, false);
    auto inRange = [n](int32_t t) { return t >= 0 && static_cast<std::size_t>(t) < n; };

    if (_model.subgraphCount != 1)
        problem("the model has " + std::to_string(_model.subgraphCount) +
                " subgraphs; only single-graph models can be imported");
    // With no subgraph at all, the count problem above already covers the missing inputs.
    if (_model.inputs.empty() && _model.subgraphCount > 0)
        problem("the graph has no inputs");
    for (int32_t t : _model.inputs) {
        if (!inRange(t)) {
            problem("graph input index " + std::to_string(t) + " is out of range (" + std::to_string(n) + " tensors)");
            continue;
        }
        if (isInput[t])
            problem(tensorLabel(t) + " is listed twice as a graph input");
        if (isConstant(t))
            problem(tensorLabel(t) + " is a graph input but holds constant data");
        isInput[t] = true;
        available[t] = true;
    }

    for (std::size_t i = 0; i < _model.operators.size(); ++i) {
        RawOperator const& op = _model.operators[i];
        std::string const where = "operator " + std::to_string(i);
        for (int32_t t : op.inputs) {
            // Index -1 marks an optional operand that is left out.
            if (t == -1)
                continue;
            if (!inRange(t)) {
                problem(where + ": input tensor index " + std::to_string(t) + " is out of range (" +
                        std::to_string(n) + " tensors)");
                continue;
            }
            // Reads are counted even for constants.
            ++_consumers[t];
            if (!available[t] && !isConstant(t))
                problem(where + " reads " + tensorLabel(t) + " before any operator produces it");
        }
        for (int32_t t : op.outputs) {
            if (!inRange(t)) {
                problem(where + ": output tensor index " + std::to_string(t) + " is out of range (" +
                        std::to_string(n) + " tensors)");
                continue;
            }
            // A tensor may be written only once and never over a graph input or a constant.
            if (available[t] || isConstant(t))
                problem(where + " writes " + tensorLabel(t) + ", which is a graph input, a constant or "
                                "written by an earlier operator");
            available[t] = true;
            // A tensor written twice keeps its first producer.
            if (_producer[t] < 0)
                _producer[t] = static_cast<int32_t>(i);
        }
    }

    for (int32_t t : _model.outputs) {
        if (!inRange(t)) {
            problem("graph output index " + std::to_string(t) + " is out of range (" + std::to_string(n) + " tensors)");
            continue;
        }
        _graphOutput[t] = true;
        if (_producer[t] < 0)
            problem(tensorLabel(t) + " is a graph output that no operator produces");
    }
}

// Quantised files carry 8-bit weights of one type; both compile as uint8.
bool Importer::chooseFileKind()
{
    // The kind comes from the first graph input alone; activation() checks the other inputs
    // against it later.
    if (_model.inputs.empty())
        return false;
    int32_t const first = _model.inputs[0];
    if (first < 0 || static_cast<std::size_t>(first) >= _model.tensors.size())
        return false;
    // Example: a float input read only by a QUANTIZE to int8 makes the file quantised.
    int8_t type = tensor(first).type;
    // A float input read only by QUANTIZE operators is quantised by the host;
    // the NPU starts at their 8-bit outputs.
    if (isHostQuantizedInput(first)) {
        int32_t const q = _model.operators[_readers[first][0]].outputs[0];
        if (q >= 0 && static_cast<std::size_t>(q) < _model.tensors.size())
            type = tensor(q).type;
    }
    if (type == kFloat32) {
        _kind = FileKind::Float;
        return true;
    }
    if (type != kUInt8 && type != kInt8) {
        problem(tensorLabel(first) + ": graph inputs of type " + tensorTypeName(type) + " are not supported");
        return false;
    }
    _kind = FileKind::Quantised;
    bool seenUInt8 = false, seenInt8 = false;
    // Only the weights of the four operators that carry kernels are inspected. Bad indices and
    // short operand lists are skipped here, since other checks report them.
    for (RawOperator const& op : _model.operators) {
        if (op.opcodeIndex >= _model.opcodes.size() || op.inputs.size() < 2)
            continue;
        int32_t const code = _model.opcodes[op.opcodeIndex].code;
        int32_t w;
        if (code == kConv2D || code == kDepthwiseConv2D || code == kFullyConnected || code == kTransposeConv)
            w = op.inputs[1];
        else
            continue;
        if (w < 0 || static_cast<std::size_t>(w) >= _model.tensors.size())
            continue;
        seenUInt8 = seenUInt8 || tensor(w).type == kUInt8;
        seenInt8 = seenInt8 || tensor(w).type == kInt8;
    }
    if (seenUInt8 && seenInt8) {
        problem("the model mixes uint8 and int8 weights; the compiler takes one quantisation mode per model");
        return false;
    }
    // int8 files move to the unsigned domain (quant()), so every quantised
    // model compiles with uint8 weights.
    _quantMode = 3;
    return true;
}

// Reports every count fault at once. Optional operands given as -1 still count toward
// inputs.size().
bool Importer::expectOperands(OpView const& op, std::size_t minInputs, std::size_t maxInputs)
{
    bool ok = true;
    if (op.raw.inputs.size() < minInputs || op.raw.inputs.size() > maxInputs) {
        problem(op, "has " + std::to_string(op.raw.inputs.size()) + " inputs; expected " +
                        (minInputs == maxInputs ? std::to_string(minInputs)
                                                : std::to_string(minInputs) + " to " + std::to_string(maxInputs)));
        ok = false;
    }
    if (op.raw.outputs.size() != 1) {
        problem(op, "has " + std::to_string(op.raw.outputs.size()) + " outputs; expected 1");
        ok = false;
    }
    // A second options table is refused, since no field of it is read.
    if (op.raw.hasSecondOptions) {
        problem(op, "carries a second options table, which this importer does not know");
        ok = false;
    }
    return ok;
}

// A feature map: produced at run time, rank 2 or 4, of the file's data type.
bool Importer::activation(OpView const& op, int32_t t, char const* role)
{
    if (t < 0) {
        problem(op, std::string("the ") + role + " is missing");
        return false;
    }
    // A tensor already reported by checkTensors fails silently, so it is not blamed twice.
    if (_bad[static_cast<std::size_t>(t)])
        return false;
    RawTensor const& rt = tensor(t);
    std::string const what = std::string(role) + " " + tensorLabel(t);
    if (isConstant(t)) {
        problem(op, what + " is a constant; only feature maps are supported here");
        return false;
    }
    if (rt.shape.size() != 2 && rt.shape.size() != 4) {
        problem(op, what + " has shape " + formatShape(rt.shape) + "; only rank 2 and 4 are supported");
        return false;
    }
    // Each extent is at most INT32_MAX, and count is at most INT32_MAX before each product, so
    // int64 never overflows; the test after every factor stops at the first excess.
    int64_t count = 1;
    for (int32_t d : rt.shape) {
        if (d <= 0) {
            problem(op, what + " has shape " + formatShape(rt.shape) + " with an empty or dynamic dimension");
            return false;
        }
        if (d > kMaxExtent) {
            problem(op, what + " of shape " + formatShape(rt.shape) + " has an extent above " +
                            std::to_string(kMaxExtent));
            return false;
        }
        count *= d;
        if (count > std::numeric_limits<int32_t>::max()) {
            problem(op, what + " of shape " + formatShape(rt.shape) + " is too large for the NPU");
            return false;
        }
    }
    if (_kind == FileKind::Float) {
        if (rt.type != kFloat32) {
            problem(op, what + " is " + tensorTypeName(rt.type) + " in a float model");
            return false;
        }
        return true;
    }
    if (rt.type != kUInt8 && rt.type != kInt8) {
        problem(op, what + " is " + tensorTypeName(rt.type) + "; quantised models need uint8 or int8 feature maps");
        return false;
    }
    // Goes through tensorProblem, so every operator reading the tensor yields one grouped line.
    if (rt.scales.size() > 1) {
        tensorProblem(t, "per-channel quantisation of feature maps is not supported; one scale per tensor is needed",
                      std::to_string(rt.scales.size()) + " scales");
        return false;
    }
    // No scale at all means the tensor is not quantised.
    if (rt.scales.size() != 1) {
        problem(op, what + " is not quantised");
        return false;
    }
    return true;
}

bool Importer::constant(OpView const& op, int32_t t, char const* role, std::size_t rank)
{
    if (t < 0) {
        problem(op, std::string("the ") + role + " is missing");
        return false;
    }
    if (_bad[static_cast<std::size_t>(t)])
        return false;
    std::string const what = std::string(role) + " " + tensorLabel(t);
    if (!isConstant(t)) {
        problem(op, what + " is not a constant; computed " + role + "s are not supported");
        return false;
    }
    // The rank must match exactly: 4 for convolution weights, 2 for fully connected weights, 1 for
    // biases.
    if (tensor(t).shape.size() != rank) {
        problem(op, what + " has shape " + formatShape(tensor(t).shape) + "; rank " + std::to_string(rank) +
                        " expected");
        return false;
    }
    return true;
}

// Checks only type and quantisation; the caller runs constant() first for presence and rank.
bool Importer::weights(OpView const& op, int32_t t)
{
    RawTensor const& rt = tensor(t);
    std::string const what = "weights " + tensorLabel(t);
    if (_kind == FileKind::Float) {
        if (rt.type != kFloat32) {
            problem(op, what + " are " + tensorTypeName(rt.type) + " in a float model");
            return false;
        }
        return true;
    }
    if (rt.type != kUInt8 && rt.type != kInt8) {
        problem(op, what + " are " + tensorTypeName(rt.type) + "; 8-bit weights expected");
        return false;
    }
    if (rt.scales.empty()) {
        problem(op, what + " are not quantised");
        return false;
    }
    // int8 weights are symmetric: after the move to uint8 they share zero point 128.
    if (rt.type == kInt8) {
        for (int64_t zp : rt.zeroPoints) {
            if (zp != 0) {
                tensorProblem(t, "int8 weights with a zero point other than 0 are not supported",
                              "zero point " + std::to_string(zp));
                return false;
            }
        }
    }
    if (rt.scales.size() > 1) {
        // One scale per output channel: axis 0 of O,H,W,I kernels, axis 3 of depthwise [1,H,W,C].
        int32_t const axis = op.code == kDepthwiseConv2D ? 3 : 0;
        if (rt.quantizedDimension != axis) {
            tensorProblem(t, "per-channel weight scales must run along the output channels",
                          "axis " + std::to_string(rt.quantizedDimension) + ", expected " + std::to_string(axis));
            return false;
        }
        // Per-channel weights must be int8.
        if (rt.type != kInt8) {
            tensorProblem(t, "per-channel uint8 weights are not supported (only int8)",
                          std::to_string(rt.scales.size()) + " scales");
            return false;
        }
    }
    return true;
}

// Quantised models need int32 biases and float models need float32 ones, one value per output
// channel.
bool Importer::bias(OpView const& op, int32_t t, int32_t count)
{
    if (!constant(op, t, "bias", 1))
        return false;
    RawTensor const& rt = tensor(t);
    int8_t const expected = _kind == FileKind::Float ? kFloat32 : kInt32;
    if (rt.type != expected) {
        problem(op, "bias " + tensorLabel(t) + " is " + tensorTypeName(rt.type) + "; " + tensorTypeName(expected) +
                        " expected");
        return false;
    }
    // shape[0] exists, because constant() has checked rank 1.
    if (rt.shape[0] != count) {
        problem(op, "bias " + tensorLabel(t) + " has " + std::to_string(rt.shape[0]) + " values for " +
                        std::to_string(count) + " output channels");
        return false;
    }
    return true;
}

// Tag 0 means "all defaults"; any other tag must be the opcode's own.
bool Importer::options(OpView const& op, Table const*& table)
{
    // With no table row, any non-zero tag counts as foreign.
    uint8_t const tag = op.row ? op.row->tfliteOptions : kNoOptions;
    table = nullptr;
    if (op.raw.optionsType == kNoOptions)
        return true;
    if (op.raw.optionsType != tag) {
        problem(op, "options of type " + std::to_string(op.raw.optionsType) + " do not belong to this operator");
        return false;
    }
    table = op.raw.options;
    return true;
}

bool Importer::fusedActivation(OpView const& op, int8_t code, int& out)
{
    if (code == kActNone || code == kActRelu || code == kActRelu6) {
        // The ActivationFunctionType code is stored unchanged in the layer attribute.
        out = code;
        return true;
    }
    // Indexed by the code 0 to 5.
    static char const* const names[] = {"NONE", "RELU", "RELU_N1_TO_1", "RELU6", "TANH", "SIGN_BIT"};
    if (code >= 0 && code <= 5)
        problem(op, std::string("fused activation ") + names[code] + " is not supported by the NPU");
    else
        problem(op, "unknown fused activation code " + std::to_string(code));
    return false;
}

bool Importer::padding(OpView const& op, int8_t code, std::string& out)
{
    // TFLite Padding: 0 is SAME, 1 is VALID.
    if (code == 0 || code == 1) {
        out = code == 0 ? "SAME" : "VALID";
        return true;
    }
    problem(op, "unknown padding code " + std::to_string(code));
    return false;
}

bool Importer::window(OpView const& op, int value, char const* what)
{
    // The same bound holds for strides, dilations and window extents; 0 and negative values fail.
    if (value > 0 && value <= kMaxWindow)
        return true;
    problem(op, std::string(what) + " " + std::to_string(value) + " is out of range (1 to " +
                    std::to_string(kMaxWindow) + ")");
    return false;
}

// The layer is named after its output blob and lists only the feature-map operands as inputs;
// weights and biases travel in attr. Shapes come from the file.
template <typename LayerT>
std::shared_ptr<LayerT> Importer::addLayer(OpView const& op, char const* type, std::vector<int32_t> const& dataInputs,
                                           std::shared_ptr<QELM::LayerAttr> attr)
{
    int32_t const out = op.raw.outputs[0];
    std::vector<std::string> inputs;
    inputs.reserve(dataInputs.size());
    for (int32_t t : dataInputs)
        inputs.push_back(blob(t));
    auto layer = std::make_shared<LayerT>(blob(out), type, std::move(inputs), std::vector<std::string>{blob(out)},
                                          std::move(attr));
    for (int32_t t : dataInputs)
        layer->_shapeMap[blob(t)] = shape(t);
    layer->_shapeMap[blob(out)] = shape(out);
    _layers.push_back(layer);
    return layer;
}

// Float weights go to the layout the fixed-point path reads (O,I,H,W; I,O,H,W
// for deconvolution). `index(o, h, w, i)` gives the file position.
template <typename Index>
std::shared_ptr<std::vector<float>> reorderFloats(RawBuffer const& b, int O, int H, int W, int I, bool inputMajor,
                                                  Index index)
{
    std::vector<float> src(b.size / sizeof(float));
    std::memcpy(src.data(), b.data, src.size() * sizeof(float));
    auto dst = std::make_shared<std::vector<float>>(src.size());
    std::size_t k = 0;
    for (int a = 0; a < (inputMajor ? I : O); ++a)
        for (int c = 0; c < (inputMajor ? O : I); ++c)
            for (int h = 0; h < H; ++h)
                for (int w = 0; w < W; ++w) {
                    int const o = inputMajor ? c : a;
                    int const i = inputMajor ? a : c;
                    (*dst)[k++] = src[index(o, h, w, i)];
                }
    return dst;
}

// Copies the whole buffer; the element count comes from its byte size.
std::shared_ptr<std::vector<float>> copyFloats(RawBuffer const& b)
{
    auto v = std::make_shared<std::vector<float>>(b.size / sizeof(float));
    std::memcpy(v->data(), b.data, v->size() * sizeof(float));
    return v;
}

std::shared_ptr<std::vector<int32_t>> copyInt32(RawBuffer const& b)
{
    auto v = std::make_shared<std::vector<int32_t>>(b.size / sizeof(int32_t));
    std::memcpy(v->data(), b.data, v->size() * sizeof(int32_t));
    return v;
}

// Handles CONV_2D and DEPTHWISE_CONV_2D, returning after the first group of checks that fails. The
// layer computes its own output shape, which checkComputedShapes later compares with the file.
void Importer::mapConvolution(OpView const& op)
{
    bool const depthwise = op.code == kDepthwiseConv2D;
    if (!expectOperands(op, 2, 3))
        return;
    int32_t const in = op.raw.inputs[0], w = op.raw.inputs[1], out = op.raw.outputs[0];
    int32_t const b = op.raw.inputs.size() > 2 ? op.raw.inputs[2] : -1;
    // allOf reports both feature-map faults. The trailing && ok below still runs the weights
    // checks after one of them fails, while constant() short-circuits weights(), which reads the
    // tensor's type.
    bool ok = allOf({activation(op, in, "input"), activation(op, out, "output")});
    ok = constant(op, w, "weights", 4) && weights(op, w) && ok;
    if (!ok)
        return;
    auto const& is = tensor(in).shape;
    auto const& ws = tensor(w).shape;
    auto const& os = tensor(out).shape;
    if (is.size() != 4 || os.size() != 4) {
        problem(op, "input and output must be 4-D feature maps");
        return;
    }
    int const cin = is[3], kh = ws[1], kw = ws[2];
    if (!allOf({window(op, kh, "kernel height"), window(op, kw, "kernel width")}))
        return;
    int cout;
    if (depthwise) {
        // Example: 16 input channels with depthwise weights [1,3,3,32] give multiplier 2, which is
        // refused.
        if (ws[0] != 1 || ws[3] % cin != 0) {
            problem(op, "weights shape " + formatShape(ws) + " does not fit " + std::to_string(cin) + " input channels");
            return;
        }
        int const multiplier = ws[3] / cin;
        if (multiplier != 1) {
            problem(op, "depth multiplier " + std::to_string(multiplier) + " is not supported (only 1)");
            return;
        }
        cout = ws[3];
    } else {
        cout = ws[0];
        if (ws[3] != cin) {
            problem(op, "weights shape " + formatShape(ws) + " does not match " + std::to_string(cin) +
                            " input channels (grouped convolution is not supported)");
            return;
        }
    }
    if (os[3] != cout) {
        problem(op, "output has " + std::to_string(os[3]) + " channels; the weights give " + std::to_string(cout));
        return;
    }
    if (b >= 0 && !bias(op, b, cout))
        return;

    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    // Depthwise options carry depth_multiplier in slot 3 and shift the rest by one.
    int const shift = depthwise ? 1 : 0;
    auto attr = std::make_shared<QELM::ConvAttr>();
    // The strides default to 0, so a table without them, or no table at all, is refused by
    // window().
    int const sw = option<int32_t>(op, opt, 1, 0, "stride_w");
    int const sh = option<int32_t>(op, opt, 2, 0, "stride_h");
    int const dw = option<int32_t>(op, opt, 4 + shift, 1, "dilation_w_factor");
    int const dh = option<int32_t>(op, opt, 5 + shift, 1, "dilation_h_factor");
    ok = padding(op, option<int8_t>(op, opt, 0, 0, "padding"), attr->padType);
    ok = fusedActivation(op, option<int8_t>(op, opt, 3 + shift, 0, "fused_activation_function"),
                         attr->fusedActivation) && ok;
    ok = allOf({window(op, sw, "stride_w"), window(op, sh, "stride_h"), window(op, dw, "dilation_w_factor"),
                window(op, dh, "dilation_h_factor")}) && ok;
    if (!ok)
        return;

    // Strides and dilations are stored in N,H,W,C order.
    attr->strides = {1, sh, sw, 1};
    attr->dilations = {1, dh, dw, 1};
    attr->kernelSize = {kh, kw};
    attr->inputChannels = cin;
    attr->outputChannels = cout;
    // A depthwise convolution is a grouped one with one group per input channel.
    attr->group = depthwise ? cin : 1;
    attr->opName = depthwise ? "DepthwiseConv2dNative" : "Conv2D";
    attr->kernelBlob = blob(w);
    attr->biasBlob = b >= 0 ? blob(b) : std::string();
    if (_kind == FileKind::Quantised) {
        QuantValues const qi = quant(in), qo = quant(out), qw = quant(w);
        attr->inputScales = qi.scales;
        attr->inputZeroPoints = qi.zeroPoints;
        attr->outputScales = qo.scales;
        attr->outputZeroPoints = qo.zeroPoints;
        attr->weightScales = qw.scales;
        attr->weightZeroPoints = qw.zeroPoints;
        if (b >= 0) {
            QuantValues const qb = quant(b);
            attr->biasScales = qb.scales;
            attr->biasZeroPoints = qb.zeroPoints;
            attr->biases = copyInt32(data(b));
        }
        attr->weights = weightBytes(w);
    } else {
        if (depthwise) {
            // [1,H,W,C] to [C,1,H,W]
            attr->floatWeights = reorderFloats(data(w), cout, kh, kw, 1, false,
                                               [&](int o, int h, int x, int) { return (h * kw + x) * cout + o; });
        } else {
            attr->floatWeights = reorderFloats(data(w), cout, kh, kw, cin, false, [&](int o, int h, int x, int i) {
                return ((static_cast<std::size_t>(o) * kh + h) * kw + x) * cin + i;
            });
        }
        if (b >= 0)
            attr->floatBiases = copyFloats(data(b));
    }
    // The compiler's kernel shape: {1,cin,kh,kw} for depthwise, {cout,cin,kh,kw} otherwise.
    _kernelShapes.emplace_back(blob(w), depthwise ? std::vector<int>{1, cin, kh, kw} : std::vector<int>{cout, cin, kh, kw});

    Pads p;
    if (attr->padType == "SAME") {
        // Example from samePadTotal: a total of 3 splits as 1 before and 2 after.
        int const th = samePadTotal(is[1], os[1], sh, kh, dh), tw = samePadTotal(is[2], os[2], sw, kw, dw);
        p = Pads{th / 2, th - th / 2, tw / 2, tw - tw / 2};
    }
    auto layer = addLayer<QELM::NNConvLayer>(op, "Convolution", {in}, attr);
    _shapeChecks.push_back(ShapeCheck{layer, op.label, out, p});
}

// The operands come in the order output shape, weights, input and optional bias.
void Importer::mapTransposeConv(OpView const& op)
{
    if (!expectOperands(op, 3, 4))
        return;
    int32_t const shapeT = op.raw.inputs[0], w = op.raw.inputs[1], in = op.raw.inputs[2], out = op.raw.outputs[0];
    int32_t const b = op.raw.inputs.size() > 3 ? op.raw.inputs[3] : -1;
    bool ok = allOf({activation(op, in, "input"), activation(op, out, "output"),
                     constant(op, shapeT, "output shape", 1)});
    ok = constant(op, w, "weights", 4) && weights(op, w) && ok;
    if (!ok)
        return;
    auto const& is = tensor(in).shape;
    auto const& ws = tensor(w).shape;
    auto const& os = tensor(out).shape;
    if (is.size() != 4 || os.size() != 4) {
        problem(op, "input and output must be 4-D feature maps");
        return;
    }
    RawTensor const& st = tensor(shapeT);
    // shape[0] exists, because constant() has checked rank 1.
    if (st.type != kInt32 || st.shape[0] != 4) {
        problem(op, "output shape " + tensorLabel(shapeT) + " must hold 4 INT32 values");
        return;
    }
    std::vector<int32_t> stated(4);
    // checkTensors has matched the buffer with its [4] int32 shape, so these 16 bytes are present.
    std::memcpy(stated.data(), data(shapeT).data, sizeof(int32_t) * 4);
    if (stated != os) {
        problem(op, "output shape " + formatShape(stated) + " differs from the output tensor's " + formatShape(os));
        return;
    }
    // Weights are O,H,W,I, so the output channels come first.
    int const cout = ws[0], kh = ws[1], kw = ws[2], cin = ws[3];
    if (!allOf({window(op, kh, "kernel height"), window(op, kw, "kernel width")}))
        return;
    if (cin != is[3] || cout != os[3]) {
        problem(op, "weights shape " + formatShape(ws) + " does not match input " + formatShape(is) + " and output " +
                        formatShape(os));
        return;
    }
    if (b >= 0 && !bias(op, b, cout))
        return;
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    auto attr = std::make_shared<QELM::ConvAttr>();
    int const sw = option<int32_t>(op, opt, 1, 0, "stride_w");
    int const sh = option<int32_t>(op, opt, 2, 0, "stride_h");
    ok = padding(op, option<int8_t>(op, opt, 0, 0, "padding"), attr->padType);
    ok = fusedActivation(op, option<int8_t>(op, opt, 3, 0, "fused_activation_function"), attr->fusedActivation) && ok;
    ok = allOf({window(op, sw, "stride_w"), window(op, sh, "stride_h")}) && ok;
    if (!ok)
        return;

    attr->strides = {1, sh, sw, 1};
    attr->kernelSize = {kh, kw};
    attr->inputChannels = cin;
    attr->outputChannels = cout;
    attr->opName = "Conv2DBackpropInput";
    attr->kernelBlob = blob(w);
    attr->biasBlob = b >= 0 ? blob(b) : std::string();
    // The padding refers to the output: the input is the "convolved" side.
    int const th = samePadTotal(os[1], is[1], sh, kh, 1), tw = samePadTotal(os[2], is[2], sw, kw, 1);
    if (attr->padType == "SAME")
        attr->pads = {th / 2, th - th / 2, tw / 2, tw - tw / 2};
    if (_kind == FileKind::Quantised) {
        QuantValues const qi = quant(in), qo = quant(out), qw = quant(w);
        attr->inputScales = qi.scales;
        attr->inputZeroPoints = qi.zeroPoints;
        attr->outputScales = qo.scales;
        attr->outputZeroPoints = qo.zeroPoints;
        attr->weightScales = qw.scales;
        attr->weightZeroPoints = qw.zeroPoints;
        if (b >= 0) {
            QuantValues const qb = quant(b);
            attr->biasScales = qb.scales;
            attr->biasZeroPoints = qb.zeroPoints;
            attr->biases = copyInt32(data(b));
        }
        attr->weights = weightBytes(w);
    } else {
        // [O,H,W,I] to [I,O,H,W]
        attr->floatWeights = reorderFloats(data(w), cout, kh, kw, cin, true, [&](int o, int h, int x, int i) {
            return ((static_cast<std::size_t>(o) * kh + h) * kw + x) * cin + i;
        });
        if (b >= 0)
            attr->floatBiases = copyFloats(data(b));
    }
    // Recorded as {cout,cin,kh,kw} whatever order the float weights were written in.
    _kernelShapes.emplace_back(blob(w), std::vector<int>{cout, cin, kh, kw});
    // FileShapedLayer keeps the file's output shape; the base class would copy the input's.
    addLayer<FileShapedLayer>(op, "Deconvolution", {in}, attr);
}

// Weights are [outputs, inputs], and the input must hold exactly inputs values.
void Importer::mapFullyConnected(OpView const& op)
{
    if (!expectOperands(op, 2, 3))
        return;
    int32_t const in = op.raw.inputs[0], w = op.raw.inputs[1], out = op.raw.outputs[0];
    int32_t const b = op.raw.inputs.size() > 2 ? op.raw.inputs[2] : -1;
    bool ok = allOf({activation(op, in, "input"), activation(op, out, "output")});
    ok = constant(op, w, "weights", 2) && weights(op, w) && ok;
    if (!ok)
        return;
    auto const& is = tensor(in).shape;
    auto const& os = tensor(out).shape;
    int const outputs = tensor(w).shape[0], inputs = tensor(w).shape[1];
    int64_t inCount = 1, outCount = 1;
    for (int32_t d : is)
        inCount *= d;
    for (int32_t d : os)
        outCount *= d;
    // Example: input [1,7,7,64] needs 3136 inputs, and the output must hold exactly outputs values
    // with that count as its last extent.
    if (inCount != inputs || outCount != outputs || os.back() != outputs) {
        problem(op, "weights shape " + formatShape(tensor(w).shape) + " does not fit input " + formatShape(is) +
                        " and output " + formatShape(os) + " (batch 1 only)");
        return;
    }
    if (b >= 0 && !bias(op, b, outputs))
        return;
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    auto attr = std::make_shared<QELM::InnerProductAttr>();
    ok = fusedActivation(op, option<int8_t>(op, opt, 0, 0, "fused_activation_function"), attr->fusedActivation);
    int8_t const format = option<int8_t>(op, opt, 1, 0, "weights_format");
    if (format != 0) {
        problem(op, "weights format " + std::to_string(format) + " is not supported (only the default)");
        ok = false;
    }
    if (!ok)
        return;

    attr->outputCount = outputs;
    attr->biasTerm = b >= 0;
    bool const spatial = is.size() == 4;
    // A rank-2 input counts as a 1x1 plane of inputs channels.
    int const H = spatial ? is[1] : 1, W = spatial ? is[2] : 1, C = spatial ? is[3] : inputs;
    if (_kind == FileKind::Quantised) {
        attr->input = quant(in);
        attr->output = quant(out);
        attr->weight = quant(w);
        if (b >= 0) {
            attr->bias = quant(b);
            attr->biases = copyInt32(data(b));
        }
        attr->weights = weightBytes(w);
    } else {
        // The file flattens the input as H,W,C; the fixed-point path reads C,H,W.
        attr->floatWeights = reorderFloats(data(w), outputs, H, W, C, false, [&](int o, int h, int x, int c) {
            return static_cast<std::size_t>(o) * inputs + (static_cast<std::size_t>(h) * W + x) * C + c;
        });
        if (b >= 0)
            attr->floatBiases = copyFloats(data(b));
    }
    _kernelShapes.emplace_back(blob(w), std::vector<int>{outputs, C, H, W});
    addLayer<FileShapedLayer>(op, "InnerProduct", {in}, attr);
}

// Handles MAX_POOL_2D and AVERAGE_POOL_2D. Their options hold padding, stride_w, stride_h,
// filter_width, filter_height and the fused activation in slots 0 to 5.
void Importer::mapPool(OpView const& op)
{
    if (!expectOperands(op, 1, 1))
        return;
    int32_t const in = op.raw.inputs[0], out = op.raw.outputs[0];
    if (!allOf({activation(op, in, "input"), activation(op, out, "output")}))
        return;
    auto const& is = tensor(in).shape;
    auto const& os = tensor(out).shape;
    if (is.size() != 4 || os.size() != 4 || is[3] != os[3]) {
        problem(op, "input " + formatShape(is) + " and output " + formatShape(os) +
                        " must be 4-D with the same channels");
        return;
    }
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    auto attr = std::make_shared<QELM::PoolAttr>();
    int const sw = option<int32_t>(op, opt, 1, 0, "stride_w");
    int const sh = option<int32_t>(op, opt, 2, 0, "stride_h");
    int const fw = option<int32_t>(op, opt, 3, 0, "filter_width");
    int const fh = option<int32_t>(op, opt, 4, 0, "filter_height");
    bool ok = padding(op, option<int8_t>(op, opt, 0, 0, "padding"), attr->padType);
    ok = fusedActivation(op, option<int8_t>(op, opt, 5, 0, "fused_activation_function"), attr->fusedActivation) && ok;
    ok = allOf({window(op, sw, "stride_w"), window(op, sh, "stride_h"), window(op, fw, "filter_width"),
                window(op, fh, "filter_height")}) && ok;
    if (!ok)
        return;
    attr->strides = {1, sh, sw, 1};
    attr->kernel = {1, fh, fw, 1};
    // The file's average leaves padding out of both the sum and the count.
    attr->poolType = op.code == kMaxPool2D ? "MaxPool" : "AvgPoolInImage";
    Pads p;
    if (attr->padType == "SAME") {
        int const th = samePadTotal(is[1], os[1], sh, fh, 1), tw = samePadTotal(is[2], os[2], sw, fw, 1);
        p = Pads{th / 2, th - th / 2, tw / 2, tw - tw / 2};
        // The network model keeps these when the window needs asymmetric pads.
        attr->pads = {p.top, p.bottom, p.left, p.right};
    }
    // Pooling keeps separate input and output quantisation.
    if (_kind == FileKind::Quantised) {
        QuantValues const qi = quant(in), qo = quant(out);
        attr->inputScales = qi.scales;
        attr->inputZeroPoints = qi.zeroPoints;
        attr->outputScales = qo.scales;
        attr->outputZeroPoints = qo.zeroPoints;
    }
    auto layer = addLayer<QELM::NNPoolLayer>(op, "Pooling", {in}, attr);
    _shapeChecks.push_back(ShapeCheck{layer, op.label, out, p});
}

// Takes one or more inputs; every one must be a quantised or float feature map.
void Importer::mapConcatenation(OpView const& op)
{
    if (!expectOperands(op, 1, std::numeric_limits<std::size_t>::max()))
        return;
    int32_t const out = op.raw.outputs[0];
    bool ok = activation(op, out, "output");
    // The trailing && ok checks every input even after one fails.
    for (int32_t t : op.raw.inputs)
        ok = activation(op, t, "input") && ok;
    if (!ok)
        return;
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    auto attr = std::make_shared<QELM::ConcatAttr>();
    auto const& os = tensor(out).shape;
    int const rank = static_cast<int>(os.size());
    int axis = option<int32_t>(op, opt, 0, 0, "axis");
    if (!fusedActivation(op, option<int8_t>(op, opt, 1, 0, "fused_activation_function"), attr->fusedActivation))
        return;
    // Example: axis -1 of a rank-4 output becomes 3.
    if (axis < 0)
        axis += rank;
    if (axis != rank - 1) {
        problem(op, "concatenation along axis " + std::to_string(axis) + " of " + formatShape(os) +
                        " is not supported (channel axis only)");
        return;
    }
    int64_t channels = 0;
    // Every extent but the last must equal the output's, and the last extents must add up to the
    // output's.
    for (int32_t t : op.raw.inputs) {
        auto const& s = tensor(t).shape;
        bool same = s.size() == os.size();
        for (std::size_t k = 0; same && k + 1 < s.size(); ++k)
            same = s[k] == os[k];
        if (!same) {
            problem(op, "input " + tensorLabel(t) + " " + formatShape(s) + " does not fit output " + formatShape(os));
            return;
        }
        channels += s.back();
    }
    if (channels != os.back()) {
        problem(op, "inputs have " + std::to_string(channels) + " channels in all; the output has " +
                        std::to_string(os.back()));
        return;
    }
    // Axis 1 is the channel axis in the compiler's channel-first numbering.
    attr->axis = 1;
    if (_kind == FileKind::Quantised) {
        // One scale and zero point per input, in input order.
        for (int32_t t : op.raw.inputs) {
            QuantValues const q = quant(t);
            // activation() has ensured exactly one scale per input.
            attr->input.scales.push_back(q.scales[0]);
            attr->input.zeroPoints.push_back(q.zeroPoints[0]);
        }
        attr->output = quant(out);
    }
    addLayer<FileShapedLayer>(op, "Concat", op.raw.inputs, attr);
}

// Handles ADD, MUL and MAXIMUM on two inputs of identical shape.
void Importer::mapEltwise(OpView const& op)
{
    if (!expectOperands(op, 2, 2))
        return;
    int32_t const a = op.raw.inputs[0], b = op.raw.inputs[1], out = op.raw.outputs[0];
    if (!allOf({activation(op, a, "first input"), activation(op, b, "second input"), activation(op, out, "output")}))
        return;
    if (tensor(a).shape != tensor(out).shape || tensor(b).shape != tensor(out).shape) {
        problem(op, "inputs " + formatShape(tensor(a).shape) + " and " + formatShape(tensor(b).shape) +
                        " must both have the output's shape " + formatShape(tensor(out).shape) +
                        " (broadcasting is not supported)");
        return;
    }
    auto attr = std::make_shared<QELM::EltwiseAttr>();
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    attr->operation = op.code == kMaximum ? "Maximum" : op.code == kAdd ? "Add" : "Multiply";
    // op.row is set here, since a mapper is reached only through a table row. Operators whose
    // options carry no fused activation keep the attribute's default.
    if (op.row->fusesActivation &&
        !fusedActivation(op, option<int8_t>(op, opt, 0, 0, "fused_activation_function"), attr->fusedActivation))
        return;
    if (_kind == FileKind::Quantised) {
        attr->input = quant(a);
        attr->input2 = quant(b);
        attr->output = quant(out);
    }
    addLayer<FileShapedLayer>(op, "Eltwise", {a, b}, attr);
}

// Handles RESHAPE, with an optional shape operand, and SQUEEZE, with none.
void Importer::mapReshape(OpView const& op)
{
    bool const squeeze = op.code == kSqueeze;
    if (!expectOperands(op, 1, squeeze ? 1 : 2))
        return;
    int32_t const in = op.raw.inputs[0], out = op.raw.outputs[0];
    if (!allOf({activation(op, in, "input"), activation(op, out, "output")}))
        return;
    // The network model's reshape removal reads both shapes as one element count.
    int64_t inCount = 1, outCount = 1;
    for (int32_t d : tensor(in).shape)
        inCount *= d;
    for (int32_t d : tensor(out).shape)
        outCount *= d;
    if (inCount != outCount) {
        problem(op, "input " + formatShape(tensor(in).shape) + " and output " + formatShape(tensor(out).shape) +
                        " differ in size");
        return;
    }
    // The target shape is the output tensor's; new_shape and the shape operand repeat it.
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    auto attr = std::make_shared<QELM::ReshapeAttr>();
    attr->dims = shape(out);
    if (_kind == FileKind::Quantised) {
        attr->input = quant(in);
        attr->output = quant(out);
    }
    addLayer<FileShapedLayer>(op, "Reshape", {in}, attr);
}

// Handles RELU, RELU6, LOGISTIC and TANH; the layer type comes from the operator's table row.
void Importer::mapActivation(OpView const& op)
{
    if (!expectOperands(op, 1, 1))
        return;
    int32_t const in = op.raw.inputs[0], out = op.raw.outputs[0];
    if (!allOf({activation(op, in, "input"), activation(op, out, "output")}))
        return;
    if (tensor(in).shape != tensor(out).shape) {
        problem(op, "input " + formatShape(tensor(in).shape) + " and output " + formatShape(tensor(out).shape) +
                        " differ");
        return;
    }
    Table const* opt = nullptr;
    if (!options(op, opt))  // these operators have no options table
        return;
    auto attr = std::make_shared<QELM::BasicAttr>();
    if (_kind == FileKind::Quantised) {
        attr->input = quant(in);
        attr->output = quant(out);
    }
    addLayer<FileShapedLayer>(op, op.row->layerType, {in}, attr);
}

void Importer::mapSoftmax(OpView const& op)
{
    if (!expectOperands(op, 1, 1))
        return;
    int32_t const in = op.raw.inputs[0], out = op.raw.outputs[0];
    if (!allOf({activation(op, in, "input"), activation(op, out, "output")}))
        return;
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    // beta defaults to 0 here, so a softmax without it is refused.
    float const beta = option<float>(op, opt, 0, 0.0f, "beta");
    if (beta != 1.0f) {
        std::ostringstream os;
        os << "softmax beta " << beta << " is not supported (only 1)";
        problem(op, os.str());
        return;
    }
    // The softmax is not computed by the NPU; its output must lead only to the graph's edge.
    if (!endsAtHost(out)) {
        problem(op, "a softmax is left to the host, so it must produce a graph output and feed no operator "
                    "(other than conversions the host applies)");
        return;
    }
    auto attr = std::make_shared<QELM::BasicAttr>();
    if (_kind == FileKind::Quantised) {
        attr->input = quant(in);
        attr->output = quant(out);
    }
    addLayer<FileShapedLayer>(op, "Softmax", {in}, attr);
    // Recorded for resolveHostOutputs, which accepts at most one.
    _softmaxOps.push_back(op.index);
}

// Paddings are an INT32 [4,2] constant with one before/after row per dimension N, H, W, C.
void Importer::mapPad(OpView const& op)
{
    if (!expectOperands(op, 2, 2))
        return;
    int32_t const in = op.raw.inputs[0], pads = op.raw.inputs[1], out = op.raw.outputs[0];
    if (!allOf({activation(op, in, "input"), activation(op, out, "output"), constant(op, pads, "paddings", 2)}))
        return;
    auto const& is = tensor(in).shape;
    auto const& os = tensor(out).shape;
    RawTensor const& pt = tensor(pads);
    if (is.size() != 4 || pt.type != kInt32 || pt.shape[0] != 4 || pt.shape[1] != 2) {
        problem(op, "paddings " + tensorLabel(pads) + " must be INT32 [4,2] for a 4-D input");
        return;
    }
    int32_t p[8];
    std::memcpy(p, data(pads).data, sizeof(p));
    // The rows for batch (p[0], p[1]) and channels (p[6], p[7]) must be zero.
    bool valid = p[0] == 0 && p[1] == 0 && p[6] == 0 && p[7] == 0;
    for (int k = 0; k < 8; ++k)
        valid = valid && p[k] >= 0;
    if (!valid) {
        problem(op, "only non-negative padding of height and width is supported");
        return;
    }
    // Example: input [1,5,5,8] padded 1 above and 2 below needs output height 8. The sums are
    // taken in int64.
    if (os.size() != 4 || os[0] != is[0] || int64_t(os[1]) != int64_t(is[1]) + p[2] + p[3] ||
        int64_t(os[2]) != int64_t(is[2]) + p[4] + p[5] || os[3] != is[3]) {
        problem(op, "output " + formatShape(os) + " does not match the padded input");
        return;
    }
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    auto attr = std::make_shared<QELM::AsymmetricPadAttr>();
    attr->top = p[2];
    attr->bottom = p[3];
    attr->left = p[4];
    attr->right = p[5];
    if (_kind == FileKind::Quantised) {
        attr->input = quant(in);
        attr->output = quant(out);
    }
    addLayer<FileShapedLayer>(op, "AsymmetricPad", {in}, attr);
}

// ---- operators the NPU computes through layers it already has ----

// Zero point in the unsigned domain the NPU works in, where int8 codes sit
// 128 higher than in the file.
int64_t unsignedZeroPoint(RawTensor const& t)
{
    // Example: an int8 zero point of -128 becomes 0.
    return t.zeroPoints.empty() ? 0 : t.zeroPoints[0] + (t.type == kInt8 ? 128 : 0);
}

// Both 8-bit and per tensor, and every byte the NPU holds means the same
// real value in both.
bool sameQuantisation(RawTensor const& a, RawTensor const& b)
{
    // Example: uint8 scale 0.5 with zero point 128 and int8 scale 0.5 with zero point 0 count as
    // the same.
    auto perTensor8 = [](RawTensor const& t) {
        return (t.type == kUInt8 || t.type == kInt8) && t.scales.size() == 1 && t.zeroPoints.size() == 1;
    };
    return perTensor8(a) && perTensor8(b) && a.scales[0] == b.scales[0] && unsignedZeroPoint(a) == unsignedZeroPoint(b);
}

// Used only in messages; a per-channel tensor shows just its type.
std::string describeQuantisation(RawTensor const& t)
{
    std::ostringstream os;
    os << tensorTypeName(t.type);
    if (t.scales.size() == 1 && t.zeroPoints.size() == 1)
        os << " scale " << t.scales[0] << " zero point " << t.zeroPoints[0];
    return os.str();
}

// The made-up copy kernels may not grow past this; a hostile file could
// otherwise ask for a split of a huge channel count.
constexpr uint64_t kMaxCopyKernelBytes = uint64_t(64) << 20;

// Consecutive repeats are skipped, so an operator that reads a tensor twice, as in ADD x,x, is
// listed once. Comparing with the last entry is enough, since i only grows.
void Importer::collectReaders()
{
    _readers.assign(_model.tensors.size(), {});
    for (std::size_t i = 0; i < _model.operators.size(); ++i)
        for (int32_t t : _model.operators[i].inputs)
            if (t >= 0 && static_cast<std::size_t>(t) < _readers.size() &&
                (_readers[t].empty() || _readers[t].back() != i))
                _readers[t].push_back(i);
}

int32_t Importer::opcodeOf(std::size_t op) const
{
    // -1 for an operator whose opcode index is out of range.
    uint32_t const index = _model.operators[op].opcodeIndex;
    return index < _model.opcodes.size() ? _model.opcodes[index].code : -1;
}

std::string Importer::freshName(std::string const& base)
{
    // Seeded with every blob name on the first call; later changes to _blobNames are not added.
    if (_usedNames.empty())
        _usedNames.insert(_blobNames.begin(), _blobNames.end());
    std::string name = base;
    for (int k = 1; _usedNames.count(name); ++k)
        name = base + "_" + std::to_string(k);
    _usedNames.insert(name);
    return name;
}

// True for a float graph input that has at least one reader, where every reader is a QUANTIZE with
// one input and one in-range output.
bool Importer::isHostQuantizedInput(int32_t t) const
{
    if (t < 0 || static_cast<std::size_t>(t) >= _model.tensors.size() || tensor(t).type != kFloat32 ||
        _readers[t].empty() || std::find(_model.inputs.begin(), _model.inputs.end(), t) == _model.inputs.end())
        return false;
    for (std::size_t k : _readers[t]) {
        RawOperator const& op = _model.operators[k];
        if (opcodeOf(k) != kQuantize || op.inputs.size() != 1 || op.outputs.size() != 1 || op.outputs[0] < 0 ||
            static_cast<std::size_t>(op.outputs[0]) >= _model.tensors.size())
            return false;
    }
    return true;
}

// A graph output nothing reads, or a tensor read only by conversions the host
// applies (DEQUANTIZE, or an identity QUANTIZE) that end there themselves.
bool Importer::endsAtHost(int32_t t, int depth) const
{
    // A tensor nothing reads ends at the host only if it is a graph output.
    if (_readers[t].empty())
        return _graphOutput[t];
    // Chains of more than five conversions are refused.
    if (depth > 4)
        return false;
    for (std::size_t k : _readers[t]) {
        RawOperator const& op = _model.operators[k];
        int32_t const code = opcodeOf(k);
        if ((code != kDequantize && code != kQuantize) || op.outputs.size() != 1 || op.outputs[0] < 0 ||
            static_cast<std::size_t>(op.outputs[0]) >= _model.tensors.size())
            return false;
        // A QUANTIZE passes only as an identity, where both sides have the same quantisation.
        if (code == kQuantize && !sameQuantisation(tensor(t), tensor(op.outputs[0])))
            return false;
        if (!endsAtHost(op.outputs[0], depth + 1))
            return false;
    }
    return true;
}

// A 1x1 convolution copying `channels` channels from `firstChannel` on:
// weights one step above their zero point where an output channel takes its
// input channel, zero bias, weight scale 1, so the multiplier is
// s_in / s_out (exactly 1 for equal scales). Depthwise copies every channel.
std::shared_ptr<QELM::NNConvLayer> Importer::addChannelCopy(OpView const& op, std::string const& name,
                                                            std::string const& inBlob, std::vector<int> const& inShape,
                                                            int firstChannel, int channels, bool depthwise,
                                                            QuantValues const& qin, QuantValues const& qout)
{
    // inShape is N,H,W,C, so its last extent is the input channel count.
    int const cin = inShape[3];
    // A depthwise copy has one weight per channel; otherwise one per pair of output and input
    // channel. Example: half of 64 channels needs 32 * 64 = 2048 values.
    std::size_t const kernelValues = depthwise ? std::size_t(cin) : std::size_t(channels) * std::size_t(cin);
    // Float kernels count 4 bytes per value.
    _copyKernelBytes += kernelValues * (_kind == FileKind::Quantised ? 1 : sizeof(float));
    if (_copyKernelBytes > kMaxCopyKernelBytes) {
        problem(op, "the copying convolutions it becomes need more than " +
                        std::to_string(kMaxCopyKernelBytes >> 20) + " MiB of weights");
        return nullptr;
    }
    auto attr = std::make_shared<QELM::ConvAttr>();
    attr->kernelSize = {1, 1};
    attr->inputChannels = cin;
    attr->outputChannels = channels;
    attr->group = depthwise ? cin : 1;
    attr->opName = depthwise ? "DepthwiseConv2dNative" : "Conv2D";
    attr->padType = "VALID";
    attr->kernelBlob = freshName(name + "/copy_weights");
    attr->biasBlob = freshName(name + "/copy_bias");
    // Example: without depthwise, with firstChannel 32 and cin 64, output 0 takes weight index 32.
    auto weightAt = [&](int o) { return depthwise ? std::size_t(o) : std::size_t(o) * cin + std::size_t(firstChannel + o); };
    if (_kind == FileKind::Quantised) {
        attr->weights = std::make_shared<std::vector<unsigned char>>(kernelValues, 0);
        for (int o = 0; o < channels; ++o)
            (*attr->weights)[weightAt(o)] = 1;
        attr->weightScales = {1.0f};
        attr->weightZeroPoints = {0};
        // Zero biases, one per output channel.
        attr->biases = std::make_shared<std::vector<int32_t>>(std::size_t(channels), 0);
        attr->inputScales = qin.scales;
        attr->inputZeroPoints = qin.zeroPoints;
        attr->outputScales = qout.scales;
        attr->outputZeroPoints = qout.zeroPoints;
    } else {
        // O,I,H,W, which for 1x1 kernels is the same index as the bytes above.
        attr->floatWeights = std::make_shared<std::vector<float>>(kernelValues, 0.0f);
        for (int o = 0; o < channels; ++o)
            (*attr->floatWeights)[weightAt(o)] = 1.0f;
        attr->floatBiases = std::make_shared<std::vector<float>>(std::size_t(channels), 0.0f);
    }
    _kernelShapes.emplace_back(attr->kernelBlob, depthwise ? std::vector<int>{1, cin, 1, 1}
                                                           : std::vector<int>{channels, cin, 1, 1});
    // The layer is not shape-checked here; mapQuantize adds that check itself.
    auto layer = std::make_shared<QELM::NNConvLayer>(name, "Convolution", std::vector<std::string>{inBlob},
                                                     std::vector<std::string>{name}, attr);
    layer->_shapeMap[inBlob] = inShape;
    // The copy keeps batch and plane and yields channels channels.
    layer->_shapeMap[name] = {inShape[0], inShape[1], inShape[2], channels};
    _layers.push_back(layer);
    return layer;
}

// SPLIT along channels: the NPU writes slices only as the targets of a
// concatenation, so each used output is its own copying 1x1 convolution.
void Importer::mapSplit(OpView const& op)
{
    // The operands are the axis tensor first, then the data.
    bool ok = true;
    if (op.raw.inputs.size() != 2) {
        problem(op, "has " + std::to_string(op.raw.inputs.size()) + " inputs; expected 2 (axis, data)");
        ok = false;
    }
    if (op.raw.outputs.empty()) {
        problem(op, "has no outputs");
        ok = false;
    }
    if (op.raw.hasSecondOptions) {
        problem(op, "carries a second options table, which this importer does not know");
        ok = false;
    }
    if (!ok)
        return;
    int32_t const axisT = op.raw.inputs[0], in = op.raw.inputs[1];
    if (!activation(op, in, "input"))
        return;
    for (int32_t t : op.raw.outputs)
        ok = activation(op, t, "output") && ok;
    if (!ok)
        return;
    // The axis must be one stored INT32, exactly 4 bytes.
    if (axisT < 0 || _bad[static_cast<std::size_t>(axisT)] || !isConstant(axisT) || tensor(axisT).type != kInt32 ||
        data(axisT).size != sizeof(int32_t)) {
        problem(op, "the axis must be one constant INT32 value");
        return;
    }
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    int32_t const splits = option<int32_t>(op, opt, 0, 0, "num_splits");
    std::size_t const n = op.raw.outputs.size();
    // num_splits is compared only when the field is present.
    if (opt != nullptr && _reader.present(opt, 0) && splits != static_cast<int64_t>(n)) {
        problem(op, "num_splits " + std::to_string(splits) + " differs from its " + std::to_string(n) + " outputs");
        return;
    }
    int32_t axis;
    std::memcpy(&axis, data(axisT).data, sizeof(axis));
    auto const& is = tensor(in).shape;
    int64_t const rank = static_cast<int64_t>(is.size());
    int64_t const a = axis < 0 ? int64_t(axis) + rank : int64_t(axis);
    if (rank != 4 || a != 3) {
        problem(op, "SPLIT along axis " + std::to_string(axis) + " of " + formatShape(is) +
                        " is not supported (the channel axis of a 4-D tensor only)");
        return;
    }
    // Example: 64 channels cannot split into 3 parts, so that is refused.
    if (is[3] % static_cast<int64_t>(n) != 0) {
        problem(op, std::to_string(is[3]) + " channels do not split into " + std::to_string(n) + " equal parts");
        return;
    }
    int const part = is[3] / static_cast<int>(n);
    for (int32_t t : op.raw.outputs) {
        std::vector<int32_t> expected = is;
        expected[3] = part;
        if (tensor(t).shape != expected) {
            problem(op, "output " + tensorLabel(t) + " " + formatShape(tensor(t).shape) + " is not " +
                            formatShape(expected));
            ok = false;
        } else if (_kind == FileKind::Quantised && !sameQuantisation(tensor(in), tensor(t))) {
            // The runtime copies bytes; a different output quantisation would change their meaning.
            problem(op, "output " + tensorLabel(t) + " (" + describeQuantisation(tensor(t)) +
                            ") must keep the input's quantisation (" + describeQuantisation(tensor(in)) + ")");
            ok = false;
        }
    }
    if (!ok)
        return;
    for (std::size_t k = 0; k < n; ++k) {
        int32_t const out = op.raw.outputs[k];
        // An output nothing reads would become an output of the NPU graph.
        if (_readers[out].empty() && !_graphOutput[out])
            continue;
        QuantValues const q = quant(in);
        // The k-th output takes channels k * part onward. A null return means the problem has been
        // reported, so mapping stops.
        if (!addChannelCopy(op, blob(out), blob(in), shape(in), static_cast<int>(k) * part, part, false, q, quant(out)))
            return;
    }
}

// MEAN over height and width: a global average pool, which keeps the input's
// quantisation, then a requantising depthwise 1x1 convolution where the
// output's differs, then a reshape where the output drops those axes.
void Importer::mapMean(OpView const& op)
{
    if (!expectOperands(op, 2, 2))
        return;
    int32_t const in = op.raw.inputs[0], axesT = op.raw.inputs[1], out = op.raw.outputs[0];
    if (!allOf({activation(op, in, "input"), activation(op, out, "output"), constant(op, axesT, "axes", 1)}))
        return;
    RawTensor const& at = tensor(axesT);
    if (at.type != kInt32) {
        problem(op, "axes " + tensorLabel(axesT) + " are " + tensorTypeName(at.type) + "; INT32 expected");
        return;
    }
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    // keep_dims defaults to false, which drops the height and width axes.
    bool const keepDims = option<uint8_t>(op, opt, 0, 0, "keep_dims") != 0;
    std::vector<int32_t> axes(data(axesT).size / sizeof(int32_t));
    std::memcpy(axes.data(), data(axesT).data, axes.size() * sizeof(int32_t));
    auto const& is = tensor(in).shape;
    int64_t const rank = static_cast<int64_t>(is.size());
    std::vector<int64_t> normal;
    // Axes are normalised, sorted and deduplicated; {-2, 1} on rank 4 becomes {1, 2}.
    for (int32_t a : axes)
        normal.push_back(a < 0 ? int64_t(a) + rank : int64_t(a));
    std::sort(normal.begin(), normal.end());
    normal.erase(std::unique(normal.begin(), normal.end()), normal.end());
    if (rank != 4 || normal != std::vector<int64_t>{1, 2}) {
        problem(op, "MEAN over axes " + formatShape(axes) + " of " + formatShape(is) +
                        " is not supported (height and width of a 4-D tensor only)");
        return;
    }
    std::vector<int32_t> const expected =
        keepDims ? std::vector<int32_t>{is[0], 1, 1, is[3]} : std::vector<int32_t>{is[0], is[3]};
    if (tensor(out).shape != expected) {
        problem(op, "output " + formatShape(tensor(out).shape) + " is not " + formatShape(expected) + " (keep_dims " +
                        (keepDims ? "true" : "false") + ")");
        return;
    }
    // The pool window spans the whole plane, so each extent must be a valid window.
    if (!allOf({window(op, is[1], "height"), window(op, is[2], "width")}))
        return;

    bool const requantise = _kind == FileKind::Quantised && !sameQuantisation(tensor(in), tensor(out));
    std::vector<int> const pooled = {is[0], 1, 1, is[3]};
    auto pool = std::make_shared<QELM::PoolAttr>();
    pool->kernel = {1, is[1], is[2], 1};
    pool->padType = "VALID";
    pool->poolType = "AvgPoolInImage";
    if (_kind == FileKind::Quantised) {
        QuantValues const q = quant(in);
        // The average pool keeps the input's quantisation; any change is left to the copy below.
        pool->inputScales = pool->outputScales = q.scales;
        pool->inputZeroPoints = pool->outputZeroPoints = q.zeroPoints;
    }
    // Whichever layer comes last takes the output blob: the pool alone with keep_dims and equal
    // quantisation, the requantising copy with keep_dims, and otherwise the reshape.
    std::string const poolName = requantise || !keepDims ? freshName(blob(out) + "/mean_pool") : blob(out);
    auto poolLayer = std::make_shared<QELM::NNPoolLayer>(poolName, "Pooling", std::vector<std::string>{blob(in)},
                                                         std::vector<std::string>{poolName}, pool);
    poolLayer->_shapeMap[blob(in)] = shape(in);
    poolLayer->_shapeMap[poolName] = pooled;
    _layers.push_back(poolLayer);
    std::string last = poolName;
    if (requantise) {
        std::string const name = keepDims ? blob(out) : freshName(blob(out) + "/mean_requantise");
        if (!addChannelCopy(op, name, poolName, pooled, 0, is[3], true, quant(in), quant(out)))
            return;
        last = name;
    }
    if (!keepDims) {
        auto attr = std::make_shared<QELM::ReshapeAttr>();
        attr->dims = shape(out);
        // The data entering the reshape already carries the output's quantisation, either after
        // the copy or because the two quantisations match.
        if (_kind == FileKind::Quantised)
            attr->input = attr->output = quant(out);
        auto reshape = std::make_shared<FileShapedLayer>(blob(out), "Reshape", std::vector<std::string>{last},
                                                         std::vector<std::string>{blob(out)}, attr);
        reshape->_shapeMap[last] = pooled;
        reshape->_shapeMap[blob(out)] = shape(out);
        _layers.push_back(reshape);
    }
}

// QUANTIZE: from a float graph input it is the host's; between equal
// quantisations (the uint8 <-> int8 wrapper, once int8 sits 128 higher) it is
// nothing and its output is its input; otherwise a requantising depthwise
// 1x1 convolution.
void Importer::mapQuantize(OpView const& op)
{
    if (!expectOperands(op, 1, 1))
        return;
    int32_t const in = op.raw.inputs[0], out = op.raw.outputs[0];
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    if (in < 0) {
        problem(op, "the input is missing");
        return;
    }
    if (_kind == FileKind::Float) {
        problem(op, "QUANTIZE is supported only in quantised models");
        return;
    }
    RawTensor const& it = tensor(in);
    // No layer is added here. run() makes this QUANTIZE's output an NPU input, and the host
    // conversion is only described.
    if (it.type == kFloat32) {
        if (!isHostQuantizedInput(in)) {
            problem(op, "a QUANTIZE from float is left to the host only where it reads a float graph input that "
                        "only QUANTIZE operators read");
            return;
        }
        if (!activation(op, out, "output"))
            return;
        RawTensor const& ot = tensor(out);
        std::ostringstream os;
        os << "input \"" << ot.name << "\" from float \"" << it.name << "\": q = round(x / " << ot.scales[0] << ") + "
           << unsignedZeroPoint(ot) << ", clamped to 0..255";
        if (ot.type == kInt8)
            os << " (the int8 zero point " << ot.zeroPoints[0] << " plus 128)";
        _hostConversions.push_back(os.str());
        return;
    }
    if (!allOf({activation(op, in, "input"), activation(op, out, "output")}))
        return;
    if (it.shape != tensor(out).shape) {
        problem(op, "input " + formatShape(it.shape) + " and output " + formatShape(tensor(out).shape) + " differ");
        return;
    }
    if (sameQuantisation(it, tensor(out))) {
        // No layer is added: later readers of out read in's blob. This holds because operators are
        // mapped in file order, after their producers.
        _blobNames[static_cast<std::size_t>(out)] = blob(in);
        return;
    }
    if (it.shape.size() != 4) {
        problem(op, "a QUANTIZE that changes scale or zero point needs a 4-D feature map, not " +
                        formatShape(it.shape));
        return;
    }
    auto layer = addChannelCopy(op, blob(out), blob(in), shape(in), 0, it.shape[3], true, quant(in), quant(out));
    // A requantising copy is checked like a convolution, with zero pads.
    if (layer)
        _shapeChecks.push_back(ShapeCheck{layer, op.label, out, Pads{}});
}

// DEQUANTIZE to a float graph output is the host's: the NPU graph ends at its
// quantised input.
void Importer::mapDequantize(OpView const& op)
{
    if (!expectOperands(op, 1, 1))
        return;
    int32_t const in = op.raw.inputs[0], out = op.raw.outputs[0];
    Table const* opt = nullptr;
    if (!options(op, opt))
        return;
    if (_kind == FileKind::Float) {
        problem(op, "DEQUANTIZE is supported only in quantised models");
        return;
    }
    if (!activation(op, in, "input"))
        return;
    RawTensor const& it = tensor(in);
    RawTensor const& ot = tensor(out);
    // No layer is added: the float output, read by nothing else, is the host's. The quantised
    // input must have no other reader.
    if (ot.type != kFloat32 || !endsAtHost(out) || _readers[in].size() != 1) {
        problem(op, "a DEQUANTIZE is left to the host only where it writes a float graph output that nothing "
                    "reads, from a tensor nothing else reads");
        return;
    }
    std::ostringstream os;
    os << "output \"" << ot.name << "\" to float from \"" << it.name << "\": x = " << it.scales[0] << " * (q - "
       << unsignedZeroPoint(it) << ")";
    if (it.type == kInt8)
        os << " (the int8 zero point " << it.zeroPoints[0] << " plus 128)";
    _hostConversions.push_back(os.str());
}

// The mapper of each operator kind; a kind without one does not compile.
Importer::Mapper Importer::mapperOf(importcore::OperatorKind kind)
{
    using K = importcore::OperatorKind;
    switch (kind) {
    case K::Convolution:
    case K::DepthwiseConvolution:
        return &Importer::mapConvolution;
    case K::TransposedConvolution:
        return &Importer::mapTransposeConv;
    case K::FullyConnected:
        return &Importer::mapFullyConnected;
    case K::MaxPool:
    case K::AveragePool:
        return &Importer::mapPool;
    case K::Concatenation:
        return &Importer::mapConcatenation;
    case K::Add:
    case K::Multiply:
    case K::Maximum:
        return &Importer::mapEltwise;
    case K::Reshape:
    case K::Squeeze:
        return &Importer::mapReshape;
    case K::Softmax:
        return &Importer::mapSoftmax;
    case K::Relu:
    case K::Relu6:
    case K::Logistic:
    case K::Tanh:
        return &Importer::mapActivation;
    case K::Pad:
        return &Importer::mapPad;
    case K::Split:
        return &Importer::mapSplit;
    case K::Mean:
        return &Importer::mapMean;
    case K::Quantize:
        return &Importer::mapQuantize;
    case K::Dequantize:
        return &Importer::mapDequantize;
    }
    return nullptr;
}

void Importer::mapOperator(OpView const& op, bool kindKnown)
{
    // Without a known file kind only the unsupported operators are listed.
    if (op.row) {
        if (kindKnown)
            (this->*mapperOf(op.row->kind))(op);
        return;
    }
    {
        // run() has checked opcodeIndex before calling this.
        RawOpcode const& code = _model.opcodes[op.raw.opcodeIndex];
        std::string entry = "#" + std::to_string(op.index) + " " + opcodeName(op.code);
        // A custom operator is shown with its custom code.
        if (op.code == kCustom)
            entry += " \"" + code.customCode + "\"";
        std::string output = "none";
        if (!op.raw.outputs.empty() && op.raw.outputs[0] >= 0 &&
            static_cast<std::size_t>(op.raw.outputs[0]) < _model.tensors.size())
            output = "\"" + tensor(op.raw.outputs[0]).name + "\"";
        _unsupported.push_back(entry + " (output " + output + ")");
    }
}

// A softmax is left to the host; the NPU's output for it is the last layer
// it computes, reached back through reshapes.
void Importer::resolveHostOutputs()
{
    if (_softmaxOps.empty())
        return;
    // Only one intermediate output can be recorded, so two or more softmaxes are refused.
    if (_softmaxOps.size() > 1) {
        std::string list;
        for (std::size_t i : _softmaxOps)
            list += (list.empty() ? "" : ", ") + std::string("#") + std::to_string(i);
        problem("graph outputs come from " + std::to_string(_softmaxOps.size()) + " softmax operators (" + list +
                "); the compiler can record only one intermediate output");
        return;
    }
    RawOperator const& softmax = _model.operators[_softmaxOps[0]];
    _hostLayers.push_back(blob(softmax.outputs[0]));
    int32_t t = softmax.inputs[0];
    // Walks back through RESHAPE and SQUEEZE producers and adds each to the host layers. Example:
    // CONV -> RESHAPE -> SOFTMAX leaves the CONV's output as the intermediate. Runs only when no
    // problems were found, so the indices are valid.
    while (_producer[t] >= 0) {
        RawOperator const& p = _model.operators[static_cast<std::size_t>(_producer[t])];
        int32_t const code = _model.opcodes[p.opcodeIndex].code;
        if ((code != kReshape && code != kSqueeze) || p.inputs.empty() || p.inputs[0] < 0)
            break;
        _hostLayers.push_back(blob(t));
        t = p.inputs[0];
    }
    _intermediateOutput = blob(t);
}

// The tensor the NPU computes for graph output t: back through what the host
// applies after it (a DEQUANTIZE, a softmax and the reshapes before it).
std::string Importer::npuOutputOf(int32_t t) const
{
    auto const isHostLayer = [this](int32_t u) {
        return std::find(_hostLayers.begin(), _hostLayers.end(), blob(u)) != _hostLayers.end();
    };
    // At most one step per operator. Example: DEQUANTIZE after the softmax above walks back over
    // the dequantize, the softmax and the reshape to the CONV's output.
    for (std::size_t steps = 0; steps < _model.operators.size() && _producer[t] >= 0; ++steps) {
        RawOperator const& p = _model.operators[static_cast<std::size_t>(_producer[t])];
        int32_t const code = _model.opcodes[p.opcodeIndex].code;
        if (p.inputs.empty() || p.inputs[0] < 0 || !(code == kDequantize || isHostLayer(t)))
            break;
        t = p.inputs[0];
    }
    return blob(t);
}

// The network model computes convolution and pooling shapes itself; they
// must agree with the file.
void Importer::checkComputedShapes()
{
    for (ShapeCheck const& c : _shapeChecks) {
        std::vector<int> const stated = shape(c.outputTensor);
        // Reads the shape that setUpNetwork computed for the layer.
        std::vector<int> const& computed = c.layer->_shapeMap[blob(c.outputTensor)];
        if (computed != stated)
            problem(c.label + ": the network model computes output shape " + formatShape(computed) +
                    " but the file states " + formatShape(stated));
        std::vector<int> const* pads = nullptr;
        if (auto* conv = dynamic_cast<QELM::ConvAttr*>(c.layer->getAttr().get()))
            pads = &conv->pads;
        else if (auto* pool = dynamic_cast<QELM::PoolAttr*>(c.layer->getAttr().get()))
            pads = &pool->pads;
        std::vector<int> const file = {c.filePads.top, c.filePads.bottom, c.filePads.left, c.filePads.right};
        // A pad difference is only logged at level 0.
        if (pads && *pads != file && Logging::enabled(0)) {
            Logging::NamedPoint np(kLogPoint);
            np.stream(0) << c.label << ": pads " << formatShape(*pads) << " differ from the file's padding "
                         << formatShape(file) << std::endl;
        }
    }
}

ImportResult Importer::run()
{
    // checkTensors must run before checkGraph, which reads _constant, and collectReaders before
    // chooseFileKind, which needs _readers.
    _model = readModel(_reader);
    checkTensors();
    checkGraph();
    collectReaders();
    bool const kindKnown = chooseFileKind();
    for (int32_t t : _model.inputs) {
        // A host-quantised float input is replaced by the outputs of its QUANTIZE readers.
        if (kindKnown && _kind == FileKind::Quantised && isHostQuantizedInput(t)) {
            for (std::size_t k : _readers[t])
                _npuInputs.push_back(_model.operators[k].outputs[0]);
        } else {
            _npuInputs.push_back(t);
        }
    }

    for (std::size_t i = 0; i < _model.operators.size(); ++i) {
        RawOperator const& raw = _model.operators[i];
        if (raw.opcodeIndex >= _model.opcodes.size()) {
            problem("operator " + std::to_string(i) + ": opcode index " + std::to_string(raw.opcodeIndex) +
                    " is out of range (" + std::to_string(_model.opcodes.size()) + " operator codes)");
            continue;
        }
        int32_t const code = _model.opcodes[raw.opcodeIndex].code;
        std::string output = "none";
        bool indicesOk = true;
        // Inputs may be -1 for an absent operand; outputs must be real tensors.
        for (int32_t t : raw.inputs)
            indicesOk = indicesOk && t >= -1 && static_cast<int64_t>(t) < int64_t(_model.tensors.size());
        for (int32_t t : raw.outputs)
            indicesOk = indicesOk && t >= 0 && static_cast<std::size_t>(t) < _model.tensors.size();
        if (!raw.outputs.empty() && indicesOk)
            output = "\"" + tensor(raw.outputs[0]).name + "\"";
        OpView const op{i, raw, code, "operator " + std::to_string(i) + " " + opcodeName(code) + " (output " + output + ")",
                        importcore::findTfliteOperator(code)};
        // Index faults are already reported; mapping would read out of range.
        if (indicesOk)
            mapOperator(op, kindKnown);
    }
    if (kindKnown) {
        // An empty operator, so problems about graph inputs carry no layer name.
        static RawOperator const none;
        for (int32_t t : _npuInputs) {
            if (t >= 0 && static_cast<std::size_t>(t) < _model.tensors.size() && !isConstant(t))
                activation(OpView{0, none, -1, "the model"}, t, "graph input");
        }
    }
    // Flushed before the emptiness test so grouped tensor problems count, and again after so any
    // group added since also reaches _problems.
    reportTensorProblems();
    if (_problems.empty() && _unsupported.empty())
        resolveHostOutputs();
    reportTensorProblems();

    if (!_unsupported.empty()) {
        std::string list;
        for (auto const& u : _unsupported)
            list += (list.empty() ? "" : ", ") + u;
        std::string const plural = _unsupported.size() > 1 ? "s" : "";
        // The unsupported operators lead the list of problems.
        _problems.insert(_problems.begin(), importcore::Problem{"", "", "unsupported operator" + plural + ": " + list, ""});
    }

    auto fail = [this]() { throw ImportError(_source, _problems); };
    if (!_problems.empty())
        fail();

    // The guard is committed only at the end, after every check has passed.
    importcore::CompileOptionsGuard guard;
    auto& co = QELM::CompileOptions::GetInstance();
    co.framework = "qtensorflow";
    // 1 means N,H,W,C tensors, as refuseContradictingOptions states.
    co.shapeLayout = 1;
    co.dataBitWidth = 8;
    co.dataPath.clear();
    co.intermediateOutputName = _intermediateOutput;
    if (_kind == FileKind::Quantised) {
        co.inputKind = 1;
        co.kernelLayout = 1;
        co.quantizationType = 2;
        co.quantizationMode = _quantMode;
    } else {
        // Float weights are handed over as O,I,H,W.
        co.inputKind = 0;
        co.kernelLayout = 0;
        co.quantizationType = 0;
    }

    auto network = std::make_shared<QELM::NNNetwork>();
    // Input layers come first, in _npuInputs order, then the operator layers.
    for (int32_t t : _npuInputs) {
        auto attr = std::make_shared<QELM::BasicAttr>();
        // Quantisation is attached only to inputs with exactly one scale.
        if (_kind == FileKind::Quantised && tensor(t).scales.size() == 1)
            attr->output = quant(t);
        auto layer = std::make_shared<FileShapedLayer>(blob(t), "Input", std::vector<std::string>{},
                                                       std::vector<std::string>{blob(t)}, attr);
        layer->_shapeMap[blob(t)] = shape(t);
        network->addLayer(layer);
    }
    for (auto const& layer : _layers)
        network->addLayer(layer);
    for (auto& k : _kernelShapes)
        network->tensorShapes()[k.first] = std::move(k.second);

    if (Logging::enabled(0)) {
        Logging::NamedPoint np(kLogPoint);
        std::size_t const ops = _layers.size(), inputs = _model.inputs.size();
        np.stream(0) << "imported " << ops << (ops == 1 ? " operator and " : " operators and ") << inputs
                     << (inputs == 1 ? " input layer" : " input layers") << std::endl;
    }
    // An ImportError passes unchanged; any other exception becomes one more problem of this file.
    try {
        network->setUpNetwork();
        network->setKernelInfo();
    } catch (ImportError const&) {
        throw;
    } catch (std::exception const& e) {
        problem(e.what());
        fail();
    }
    checkComputedShapes();
    for (auto& p : QELM::validationProblems(*network))
        problem(std::move(p));
    if (!_problems.empty())
        fail();

    ImportResult result;
    result.network = network;
    // Host layers that the network does not hold are dropped.
    for (auto const& name : _hostLayers)
        if (network->layerMap().count(name))
            result.hostLayers.push_back(name);
    result.hostConversions = _hostConversions;
    for (int32_t t : _npuInputs)
        result.inputOrder.push_back(blob(t));
    for (int32_t t : _model.outputs)
        result.outputOrder.push_back(npuOutputOf(t));
    // A blob an identity QUANTIZE shares between a uint8 and an int8 tensor
    // holds the uint8 tensor's codes, which the host reads unmoved.
    std::unordered_set<std::string> notInt8;
    // Example: when an int8 tensor shares its blob with a uint8 tensor, that blob is not listed.
    for (std::size_t t = 0; t < _model.tensors.size(); ++t)
        if (_model.tensors[t].type != kInt8)
            notInt8.insert(_blobNames[t]);
    for (std::size_t t = 0; t < _model.tensors.size(); ++t)
        if (_model.tensors[t].type == kInt8 && !isConstant(int32_t(t)) && !notInt8.count(_blobNames[t]))
            result.int8Tensors.push_back(_blobNames[t]);
    guard.commit();
    return result;
}

// uint64_t storage keeps the buffer 8-byte aligned; size / 8 + 1 words always hold size bytes,
// even for size 0.
struct AlignedBytes {
    std::unique_ptr<uint64_t[]> storage;
    std::size_t size = 0;
    uint8_t const* data() const { return reinterpret_cast<uint8_t const*>(storage.get()); }
};

} // namespace

ImportResult importBuffer(uint8_t const* data, std::size_t size)
{
    // Flatbuffer reads assume the buffer start is 8-byte aligned.
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(uint64_t) != 0) {
        AlignedBytes copy;
        // Example: 17 bytes get 3 words, that is 24 bytes.
        copy.storage.reset(new uint64_t[size / 8 + 1]);
        std::memcpy(copy.storage.get(), data, size);
        return Importer(copy.data(), size, "").run();
    }
    return Importer(data, size, "").run();
}

ImportResult importFile(std::string const& path)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f)
        throw ImportError(path + ": cannot be opened: " + std::strerror(errno));
    AlignedBytes bytes;
    if (std::fseek(f.get(), 0, SEEK_END) != 0)
        throw ImportError(path + ": cannot read the file");
    // The length comes from seeking to the end; a negative ftell is refused.
    long const length = std::ftell(f.get());
    if (length < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0)
        throw ImportError(path + ": cannot read the file");
    bytes.size = static_cast<std::size_t>(length);
    bytes.storage.reset(new uint64_t[bytes.size / 8 + 1]);
    // A short read is refused rather than parsed.
    if (std::fread(bytes.storage.get(), 1, bytes.size, f.get()) != bytes.size)
        throw ImportError(path + ": cannot read the file");
    try {
        return Importer(bytes.data(), bytes.size, path).run();
    } catch (ImportError const& e) {
        // Structural faults come without the file name.
        if (!e.file().empty())
            throw;
        throw ImportError(path, e.problems());
    }
}

void refuseContradictingOptions(QELM::CompileOptions const& fileOptions)
{
    QELM::CompileOptions const& now = QELM::CompileOptions::GetInstance();
    std::vector<std::string> problems;
    // Adds one line per option whose current value differs from the one the file implies.
    auto same = [&problems](char const* flag, uint32_t given, uint32_t file, char const* why) {
        if (given != file)
            problems.push_back(std::string(flag) + " " + std::to_string(given) + " contradicts the file, which needs " +
                               std::to_string(file) + " (" + why + ")");
    };
    bool const quantised = fileOptions.inputKind == 1;
    same("--input-kind", now.inputKind, fileOptions.inputKind,
         quantised ? "its feature maps are quantised" : "its feature maps are float");
    same("--shape-layout", now.shapeLayout, fileOptions.shapeLayout, "its tensors are N,H,W,C");
    same("--kernel-layout", now.kernelLayout, fileOptions.kernelLayout,
         quantised ? "its kernels are stored O,H,W,I" : "its float kernels are handed over as O,I,H,W");
    same("--quant-type", now.quantizationType, fileOptions.quantizationType,
         quantised ? "its tensors carry zero points" : "it is not quantised");
    // The quantisation mode is compared only for a quantised file.
    if (quantised)
        same("--quant-mode", now.quantizationMode, fileOptions.quantizationMode,
             fileOptions.quantizationMode == 1 ? "its weights are int8" : "its weights are uint8");
    same("--bit-width", now.dataBitWidth, fileOptions.dataBitWidth, "its data are 8-bit");
    if (problems.empty())
        return;
    std::string text = "options contradict the model file:";
    for (auto const& p : problems)
        text += "\n  " + p;
    // Every contradiction is reported in one error, one indented line each.
    throw ImportError(text);
}

} // namespace tflite
} // namespace QELM
