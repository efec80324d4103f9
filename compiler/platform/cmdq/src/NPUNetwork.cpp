// The stand-in backend: checks the graph view and writes a deterministic JSON
// listing of it into the NPU code (format in docs/backend-listing.md). It reads
// the view only through the graph interface and its visitors.
#include "NPUNetwork.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "Logging.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

// Starts out as an empty shared_ptr until something assigns a device to it.
std::shared_ptr<NPUDevice> NPUDevice::device;

// Takes ownership of the configuration. configuration() dereferences it without a check, so it
// needs a non-null pointer.
NPUNetwork::NPUNetwork(std::unique_ptr<NPUConfiguration>&& config) : _config(std::move(config)) {}

NPUNetwork::~NPUNetwork() = default;

namespace {

using NPU::Graph::Data::ID;

// ---- JSON text -------------------------------------------------------------

std::string jsonString(std::string const& s)
{
    static char const hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : s) {
        // The comparison uses the unsigned value, so bytes of 0x80 and above are copied. Where
        // char is signed those bytes are negative and would otherwise pass the < 0x20 test.
        unsigned char const u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

// Shortest text that reads back as the same float; JSON has no NaN or
// infinities, so those become strings.
std::string jsonFloat(float v)
{
    if (std::isnan(v))
        return "\"NaN\"";
    if (std::isinf(v))
        return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    char buf[32];
    // to_chars without a precision writes the shortest text that reads back as the same float, so
    // 0.1f prints as 0.1 rather than 0.100000001. Any such text fits in 32 bytes.
    auto const result = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, result.ptr);
}

std::string jsonBool(bool v) { return v ? "true" : "false"; }

template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
std::string jsonNumber(T v)
{
    // to_string promotes char-sized integers to int, so they print as decimal numbers, not
    // characters.
    return std::to_string(v);
}

// ---- checksums of constant data ---------------------------------------------

std::string hex16(uint64_t hash)
{
    // Digit k takes bits 63-4k down to 60-4k, so the most significant nibble comes first and
    // leading zeros are kept. A hash of 1 prints as fifteen zeros followed by 1.
    char hex[17];
    for (int k = 0; k < 16; ++k)
        hex[k] = "0123456789abcdef"[(hash >> (60 - 4 * k)) & 0xF];
    hex[16] = '\0';
    return hex;
}

// {"count": n, "checksum": "<16 hex digits>"}, with optional fields before
// and after the count.
std::string checksumBlock(uint64_t count, uint64_t hash, std::string const& before = "",
                          std::string const& after = "")
{
    // Callers pass before and after with their own trailing ", " separators. Extra fields
    // therefore sit around the count, and the checksum always comes last.
    return "{" + before + "\"count\": " + std::to_string(count) + ", " + after + "\"checksum\": \"" +
           hex16(hash) + "\"}";
}

// XXH3-64 (seed 0) over the little-endian bytes of each value.
class Checksum {
public:
    // Appends the low width bytes of v, least significant first, and counts one value per call
    // whatever the width. For example, 0x0102 with width 2 adds 0x02 and then 0x01.
    void addBytes(uint64_t v, unsigned int width)
    {
        for (unsigned int k = 0; k < width; ++k)
            _bytes.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
        ++_count;
    }
    template <typename T>
    void add(T v)
    {
        static_assert(std::is_integral<T>::value, "integral values only");
        // Only sizeof(T) bytes are taken, so an int16_t of -1 adds exactly two 0xFF bytes.
        addBytes(static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v)), sizeof(T));
    }
    void add(float v)
    {
        // The float's bit pattern is hashed, not its value. So 0.0f and -0.0f, or NaNs with
        // different payloads, produce different checksums.
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        addBytes(bits, 4);
    }

    // The bytes are buffered and hashed in one call when the block is made. The count is the
    // number of values added, not the number of bytes.
    std::string block() const { return checksumBlock(_count, XXH3_64bits(_bytes.data(), _bytes.size())); }

private:
    std::string _bytes;
    uint64_t _count = 0;
};

template <typename T>
std::string vectorBlock(std::vector<T> const& values)
{
    // add has no overload that accepts double. An empty vector still yields a block with count 0
    // and the hash of zero bytes.
    Checksum sum;
    for (T const& v : values)
        sum.add(v);
    return sum.block();
}

template <typename T>
std::string vectorBlock(std::shared_ptr<std::vector<T>> const& values)
{
    // A missing vector prints as JSON null, which is distinct from an empty vector's count-0
    // block.
    return values ? vectorBlock(*values) : "null";
}

// Kernel values are bytes, hashed as they lie: all of them in O,I,H,W order,
// or for a diagonal kernel its fill value and the C·H·W diagonal values alone,
// so that the listing costs what the kernel holds.
std::string kernelBlock(std::shared_ptr<NN::Kernel::View<signed char>> const& kernel)
{
    if (!kernel)
        return "null";
    NN::Kernel::Shape const s = kernel->shape();
    std::string const fields = "\"shape\": [" + std::to_string(s.o) + ", " + std::to_string(s.i) + ", " +
                               std::to_string(s.h) + ", " + std::to_string(s.w) + "], ";
    NN::Kernel::Diagonal<signed char> const diagonal = kernel->diagonal();
    // For a diagonal kernel, count stays the full O·I·H·W of the shape, while only the stored
    // diagonal bytes are hashed. The fill value and the stored count appear between the count and
    // the checksum.
    if (diagonal.values)
        return checksumBlock(s.count(), XXH3_64bits(diagonal.values->data(), diagonal.values->size()), fields,
                             "\"diagonal\": {\"fill\": " + std::to_string(diagonal.fill) + ", \"count\": " +
                                 std::to_string(diagonal.values->size()) + "}, ");
    // A contiguous view is hashed in place over shape.count() bytes, without reading the values
    // out.
    if (signed char const* values = kernel->contiguous())
        return checksumBlock(s.count(), XXH3_64bits(values, static_cast<std::size_t>(s.count())), fields);
    // Otherwise the values are read into a vector, and the printed count is the number of values
    // actually read rather than the shape's product.
    std::vector<signed char> values;
    kernel->readAll(values);
    return checksumBlock(values.size(), XXH3_64bits(values.data(), values.size()), fields);
}

// Bias and slope views have a size but no shape.
template <typename View>
std::string valueViewBlock(std::shared_ptr<View> const& view)
{
    if (!view)
        return "null";
    Checksum sum;
    // Values are fetched one by one through value(i), so each is hashed at the width of the type
    // value() returns, with floats going through their bit pattern.
    for (std::size_t i = 0; i < view->size(); ++i)
        sum.add(view->value(static_cast<unsigned int>(i)));
    return sum.block();
}

std::string shiftBlock(std::shared_ptr<NPUShiftData> const& shift)
{
    return shift ? vectorBlock(shift->data()) : "null";
}

// An array of byte vectors, trailing empty ones left out.
template <typename Get>
std::string byteVectorArray(unsigned int slots, Get get)
{
    // Only trailing empty slots are dropped. An empty slot between used ones still prints as a
    // count-0 block, so slots of sizes 3,0,2,0 print three blocks.
    unsigned int used = slots;
    while (used > 0 && get(used - 1).empty())
        --used;
    std::string out = "[";
    for (unsigned int k = 0; k < used; ++k)
        out += (k ? ", " : "") + vectorBlock(get(k));
    return out + "]";
}

std::string paddingObject(NN::Channel::Padding const& p)
{
    return "{\"top\": " + jsonNumber(p.top()) + ", \"bottom\": " + jsonNumber(p.bottom()) +
           ", \"left\": " + jsonNumber(p.left()) + ", \"right\": " + jsonNumber(p.right()) + "}";
}

std::string extentsArray(NN::Feature::Shape const& s)
{
    return "[" + jsonNumber(s.s0) + ", " + jsonNumber(s.s1) + ", " + jsonNumber(s.s2) + ", " + jsonNumber(s.s3) + "]";
}

std::string featureShapeObject(NN::Feature::Shape const& s)
{
    return "{\"extents\": " + extentsArray(s) + ", \"layout\": " + jsonBool(s.layout) + "}";
}

// ---- parameters ---------------------------------------------------------------

// Writes the fields of one parameter object as "key": value lines.
class ParamWriter : public NPU::Op::Visitor {
public:
    // One writer serves one parameter object. The object's accept call picks the matching visit
    // overload, which fills _fields, and object() then renders them with each field line prefixed
    // by the indent.
    explicit ParamWriter(std::string indent) : _indent(std::move(indent)) {}

    // The fields as an object whose closing brace is indented by `outer`.
    std::string object(std::string const& outer) const
    {
        // A parameter that adds no fields, such as Input, renders as {} on one line.
        if (_fields.empty())
            return "{}";
        std::string out = "{\n";
        // Fields render in the order the visit body added them, with a comma after each one except
        // the last.
        for (std::size_t k = 0; k < _fields.size(); ++k)
            out += _indent + jsonString(_fields[k].first) + ": " + _fields[k].second +
                   (k + 1 < _fields.size() ? ",\n" : "\n");
        return out + outer + "}";
    }

    void visit(NPU::Op::Input const&) override {}
    // Writes the fields shared with Deconvolution first, then the convolution-only group and
    // zero-point fields.
    void visit(NPU::Op::Convolution const& p) override
    {
        convolutionRecord(p);
        field("groupVal", jsonNumber(p.getGroupVal()));
        field("inputZeroPoint", jsonNumber(p.getInputZeroPoint()));
        field("weightZeroPoint", jsonNumber(p.getWeightZeroPoint()));
        field("outputZeroPoint", jsonNumber(p.getOutputZeroPoint()));
        field("dwConvolution", jsonBool(p.isDwConvolution()));
    }
    void visit(NPU::Op::Deconvolution const& p) override { convolutionRecord(p); }
    // Takes the same leading fields as a convolution record, but without slope, slopeShift,
    // padSame, depthwise or the dilations.
    void visit(NPU::Op::FullyConnected const& p) override
    {
        field("activationType", jsonNumber(p.activationType));
        field("padding", paddingObject(p.padding));
        field("kernel", kernelBlock(p.kernel));
        field("verticalStride", jsonNumber(p.verticalStride));
        field("horizontalStride", jsonNumber(p.horizontalStride));
        field("bias", valueViewBlock(p.bias));
        field("shift", shiftBlock(p.shift));
    }
    void visit(NPU::Op::Pooling const& p) override
    {
        field("poolType", jsonNumber(p.poolType));
        field("padding", paddingObject(p.paddingShape));
        field("kernelShape", "{\"height\": " + jsonNumber(p.kernelShape.height) +
                                 ", \"width\": " + jsonNumber(p.kernelShape.width) + "}");
        field("verticalStride", jsonNumber(p.verticalStride));
        field("horizontalStride", jsonNumber(p.horizontalStride));
        field("zeroPoint", jsonNumber(p.zeroPoint));
    }
    void visit(NPU::Op::Activation const& p) override
    {
        // The enum is written as its number, so renumbering the enum changes the listing.
        field("actType", jsonNumber(static_cast<uint32_t>(p.actType)));
        std::string fl = "null";
        // Without fractional lengths the field is null. Input lengths come from four slots, with
        // trailing empty slots dropped.
        if (NPUFractionalLength* f = p.fractionalLength.get()) {
            fl = "{\"in\": " + byteVectorArray(4, [f](unsigned int k) -> auto& { return f->getInFractionalLength(k); }) +
                 ", \"out\": " + vectorBlock(f->getOutFractionalLength()) +
                 ", \"weight\": " + vectorBlock(f->getWeightFractionalLength()) +
                 ", \"bias\": " + vectorBlock(f->getBiasFractionalLength()) + "}";
        }
        field("fractionalLength", fl);
    }
    void visit(NPU::Op::Eltwise const& p) override
    {
        field("eltOp", jsonNumber(static_cast<uint32_t>(p.eltOp)));
        std::string mi = "null";
        if (NPUMultipleInputData* m = p.multipleInput.get()) {
            // The inputs and their fractional lengths each use eight slots and are trimmed
            // independently, so the two arrays can differ in length.
            mi = "{\"inputs\": " + byteVectorArray(8, [m](unsigned int k) -> auto& { return m->getInputData(k); }) +
                 ", \"fractionalLengths\": " +
                 byteVectorArray(8, [m](unsigned int k) -> auto& { return m->getFractionalLengthData(k); }) +
                 ", \"outputFractionalLength\": " + vectorBlock(m->getOutputFractionalLength()) + "}";
        }
        field("multipleInput", mi);
        std::string rs = "null";
        // Rescale is optional and prints as null when absent. Its per-input values print as
        // two-entry arrays.
        if (NPU::Op::Eltwise::Rescale const* r = p.rescale.get()) {
            auto pair = [](uint32_t const (&v)[2]) { return "[" + jsonNumber(v[0]) + ", " + jsonNumber(v[1]) + "]"; };
            rs = "{\"leftShift\": " + jsonNumber(r->leftShift) + ", \"inputZeroPoint\": " + pair(r->inputZeroPoint) +
                 ", \"inputSlope\": " + pair(r->inputSlope) + ", \"inputSlopeShift\": " + pair(r->inputSlopeShift) +
                 ", \"outputZeroPoint\": " + jsonNumber(r->outputZeroPoint) +
                 ", \"outputSlope\": " + jsonNumber(r->outputSlope) +
                 ", \"outputSlopeShift\": " + jsonNumber(r->outputSlopeShift) +
                 ", \"outputMin\": " + jsonNumber(r->outputMin) + ", \"outputMax\": " + jsonNumber(r->outputMax) + "}";
        }
        field("rescale", rs);
    }
    void visit(NPU::Op::Crop const& p) override
    {
        field("axis", jsonNumber(p.axis));
        field("offset", vectorBlock(p.offset));
    }
    void visit(NPU::Op::Reshape const& p) override
    {
        field("shape", featureShapeObject(p.shape));
        field("axis", jsonNumber(p.axis));
        field("numAxes", jsonNumber(p.numAxes));
    }
    void visit(NPU::Op::Flatten const& p) override
    {
        field("axis", jsonNumber(p.axis));
        field("endAxis", jsonNumber(p.endAxis));
    }
    void visit(NPU::Op::Unflatten const& p) override
    {
        field("axis", jsonNumber(p.axis));
        field("endAxis", jsonNumber(p.endAxis));
    }
    void visit(NPU::Op::Permute const& p) override { field("order", vectorBlock(p.order)); }
    void visit(NPU::Op::PriorBox const& p) override
    {
        field("minSizes", vectorBlock(p.minSizes));
        field("maxSizes", vectorBlock(p.maxSizes));
        field("aspectRatios", vectorBlock(p.aspectRatios));
        field("variances", vectorBlock(p.variances));
        field("flip", jsonBool(p.flip));
        field("clip", jsonBool(p.clip));
        // Float fields go through jsonFloat, so NaN and infinities still give valid JSON.
        field("offset", jsonFloat(p.offset));
        field("imgW", jsonNumber(p.imgW));
        field("imgH", jsonNumber(p.imgH));
        field("stepW", jsonFloat(p.stepW));
        field("stepH", jsonFloat(p.stepH));
        field("offsetInArray", jsonNumber(p.offsetInArray));
        field("isSliced", jsonBool(p.isSliced));
        field("ofmShape", featureShapeObject(p.ofmShape));
    }
    // The format text is escaped because it is written into the listing as a JSON string.
    void visit(NPU::Op::Format const& p) override { field("format", jsonString(p.format)); }
    void visit(NPU::Op::Slice const& p) override
    {
        field("axis", jsonNumber(p.axis));
        field("points", vectorBlock(p.points));
    }

private:
    // Keys are not checked for duplicates; each call appends one more line.
    void field(std::string key, std::string value) { _fields.emplace_back(std::move(key), std::move(value)); }

    // The order of these calls fixes the key order in the listing for both convolution kinds.
    void convolutionRecord(NPU::Op::ConvolutionRecord const& p)
    {
        field("activationType", jsonNumber(p.activationType));
        field("padding", paddingObject(p.padding));
        field("kernel", kernelBlock(p.kernel));
        field("verticalStride", jsonNumber(p.verticalStride));
        field("horizontalStride", jsonNumber(p.horizontalStride));
        field("bias", valueViewBlock(p.bias));
        field("shift", shiftBlock(p.shift));
        field("slope", valueViewBlock(p.slope));
        field("slopeShift", shiftBlock(p.slopeShift));
        field("padSame", jsonBool(p.padSame));
        field("depthwise", jsonBool(p.depthwise));
        field("verticalDilation", jsonNumber(p.verticalDilation));
        field("horizontalDilation", jsonNumber(p.horizontalDilation));
    }

    std::string _indent;
    std::vector<std::pair<std::string, std::string>> _fields;
};

// ---- data nodes -----------------------------------------------------------------

struct DataEntry {
    // Fields that the visited node kind does not set keep these zero defaults. dataLine prints
    // only the fields that belong to the entry's kind.
    uint32_t id = 0;
    bool sliced = false;
    NN::Feature::Shape shape;          // feature nodes
    // hasBase separates a missing base from a base whose id is 0.
    bool hasBase = false;              // sliced nodes
    uint32_t base = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// Use a fresh reader for each node. The node's accept picks the overload that fills entry.
class DataReader : public NPU::Graph::Data::Visitor {
public:
    DataEntry entry;

    void visit(NPU::Graph::Data::FeatureNode const& node) override
    {
        entry.id = node.id();
        entry.shape = node.shape();
    }
    void visit(NPU::Graph::Data::ChannelSlicedFeatureNode const& node) override
    {
        entry.id = node.id();
        entry.sliced = true;
        // A null base leaves hasBase false. readData reports that case only after all nodes have
        // been collected.
        if (auto const& base = node.base()) {
            entry.hasBase = true;
            entry.base = base->id();
        }
        entry.offset = node.offset();
        entry.length = node.length();
    }
};

std::string dataLine(DataEntry const& d)
{
    // An absent base would print as 0 here, but build returns no listing once readData has
    // rejected a slice without a base.
    if (d.sliced)
        return "{\"id\": " + jsonNumber(d.id) + ", \"kind\": \"ChannelSlicedFeature\", \"base\": " + jsonNumber(d.base) +
               ", \"offset\": " + jsonNumber(d.offset) + ", \"length\": " + jsonNumber(d.length) + "}";
    return "{\"id\": " + jsonNumber(d.id) + ", \"kind\": \"Feature\", \"extents\": " + extentsArray(d.shape) +
           ", \"layout\": " + jsonBool(d.shape.layout) + "}";
}

// ---- operation nodes --------------------------------------------------------------

struct OpEntry {
    std::string kind;
    bool hasFrom2 = false;
    uint32_t from2 = 0;
};

// Only Crop, Eltwise and PriorBox record a second input. For every other kind from2 is neither
// checked nor printed.
class OpReader : public NPU::Graph::Op::Visitor {
public:
    OpEntry entry;

    void visit(NPU::Graph::Op::ArgMaxNode const&) override { entry.kind = "ArgMax"; }
    void visit(NPU::Graph::Op::ConvolutionNode const&) override { entry.kind = "Convolution"; }
    void visit(NPU::Graph::Op::PoolingNode const&) override { entry.kind = "Pooling"; }
    void visit(NPU::Graph::Op::FCNode const&) override { entry.kind = "FC"; }
    void visit(NPU::Graph::Op::CropNode const& node) override { twoInputs("Crop", node.from2()); }
    void visit(NPU::Graph::Op::ReshapeNode const&) override { entry.kind = "Reshape"; }
    void visit(NPU::Graph::Op::EltwiseNode const& node) override { twoInputs("Eltwise", node.from2()); }
    void visit(NPU::Graph::Op::ActivationNode const&) override { entry.kind = "Activation"; }
    void visit(NPU::Graph::Op::InputNode const&) override { entry.kind = "Input"; }
    void visit(NPU::Graph::Op::FlattenNode const&) override { entry.kind = "Flatten"; }
    void visit(NPU::Graph::Op::UnflattenNode const&) override { entry.kind = "Unflatten"; }
    void visit(NPU::Graph::Op::PermuteNode const&) override { entry.kind = "Permute"; }
    void visit(NPU::Graph::Op::PriorBoxNode const& node) override { twoInputs("PriorBox", node.from2()); }
    void visit(NPU::Graph::Op::FormatNode const&) override { entry.kind = "Format"; }
    void visit(NPU::Graph::Op::SliceNode const&) override { entry.kind = "Slice"; }
    void visit(NPU::Graph::Op::DeconvolutionNode const&) override { entry.kind = "Deconvolution"; }

private:
    void twoInputs(char const* kind, ID const& from2)
    {
        entry.kind = kind;
        entry.hasFrom2 = true;
        entry.from2 = from2;
    }
};

// ---- the listing --------------------------------------------------------------------

class ListingBuilder {
public:
    // Keeps a reference to the view, so the view must outlive the builder. _data and _ops are
    // never cleared, so build is meant to run once per builder.
    explicit ListingBuilder(NPU::Graph::View const& view) : _view(view) {}

    // Empty on success; otherwise the first inconsistency found.
    std::string const& error() const { return _error; }

    // The stages run in the order data, ops, inputs, outputs. Each later stage is skipped once an
    // error is recorded, since op and end checks look ids up in _kinds, which readData fills. On
    // any error the result is an empty string.
    std::string build(std::string const& inputFile, std::string const& outputFile)
    {
        readData();
        if (_error.empty())
            readOps();
        std::vector<uint32_t> inputs, outputs;
        if (_error.empty())
            inputs = readEnds("network input", _view.numInput(), [this](unsigned int i) { return _view.getInputID(i); });
        if (_error.empty())
            outputs =
                readEnds("network output", _view.numOutput(), [this](unsigned int i) { return _view.getOutputID(i); });
        if (!_error.empty())
            return "";

        std::string out = "{\n";
        // An empty file name leaves its key out of the listing entirely.
        if (!inputFile.empty())
            out += "  \"inputFile\": " + jsonString(inputFile) + ",\n";
        if (!outputFile.empty())
            out += "  \"outputFile\": " + jsonString(outputFile) + ",\n";
        out += "  \"data\": [";
        // Data entries print one per line. An empty list prints as [] on the key's own line.
        for (std::size_t k = 0; k < _data.size(); ++k)
            out += (k ? ",\n    " : "\n    ") + dataLine(_data[k]);
        out += _data.empty() ? "],\n" : "\n  ],\n";
        out += "  \"ops\": [";
        // Each op string already carries its indentation and closing brace from readOps.
        for (std::size_t k = 0; k < _ops.size(); ++k)
            out += (k ? ",\n" : "\n") + _ops[k];
        out += _ops.empty() ? "],\n" : "\n  ],\n";
        out += "  \"inputs\": " + idArray(inputs) + ",\n";
        out += "  \"outputs\": " + idArray(outputs) + "\n";
        return out + "}\n";
    }

private:
    // Only the first message is kept, so error() reports the earliest inconsistency found.
    void fail(std::string message)
    {
        if (_error.empty())
            _error = std::move(message);
    }

    void readData()
    {
        // The view calls this once per data node. After an error, later nodes are ignored even
        // though the walk itself continues.
        NPU::Graph::View::data_fn_t const collect = [this](NPU::Graph::Data::Node const& node) {
            if (!_error.empty())
                return;
            DataReader reader;
            node.accept(reader);
            DataEntry const& d = reader.entry;
            // A duplicate id is reported, but the entry is still appended; the listing is
            // abandoned anyway because _error is now set.
            if (!_kinds.emplace(d.id, d.sliced).second)
                fail("data id " + std::to_string(d.id) + " is registered twice");
            _data.push_back(d);
        };
        // The callback's declared type, data_fn_t here and op_fn_t in readOps, decides which nodes
        // iter visits.
        _view.iter(collect);
        // Slices may be registered before their base, so bases are checked last.
        for (DataEntry const& d : _data) {
            if (!_error.empty() || !d.sliced)
                continue;
            std::string const what = "channel-sliced data id " + std::to_string(d.id);
            // Three checks run in order: base present, base registered, base not itself a slice.
            // For example, slice 5 over slice 3 fails on the third check.
            if (!d.hasBase)
                fail(what + " has no base");
            else if (!_kinds.count(d.base))
                fail(what + ": base data id " + std::to_string(d.base) + " is not registered");
            else if (_kinds.at(d.base))
                fail(what + ": base data id " + std::to_string(d.base) + " is itself a slice");
        }
    }

    // Builds messages such as: op 7 (conv1): input data id 12 is not registered.
    void checkRegistered(NPU::Graph::Op::Node const& node, char const* role, uint32_t id)
    {
        if (!_kinds.count(id))
            fail("op " + std::to_string(static_cast<uint32_t>(node.id())) + " (" + node.name() + "): " + role +
                 " data id " + std::to_string(id) + " is not registered");
    }

    void readOps()
    {
        // An op's from and into, plus from2 when its kind has one, must all be registered data ids
        // before its text is built. The first failure stops all later ops.
        NPU::Graph::View::op_fn_t const collect = [this](NPU::Graph::Op::Node const& node) {
            if (!_error.empty())
                return;
            OpReader reader;
            node.accept(reader);
            OpEntry const& e = reader.entry;
            uint32_t const from = node.from();
            uint32_t const into = node.into();
            checkRegistered(node, "input", from);
            if (e.hasFrom2)
                checkRegistered(node, "second input", e.from2);
            checkRegistered(node, "output", into);
            if (!_error.empty())
                return;

            // Parameter fields sit at eight spaces, two deeper than the op's own keys, and their
            // closing brace lines up with those keys at six.
            ParamWriter params("        ");
            node.param().accept(params);
            std::string out = "    {\n";
            out += "      \"id\": " + jsonNumber(static_cast<uint32_t>(node.id())) + ",\n";
            out += "      \"kind\": " + jsonString(e.kind) + ",\n";
            out += "      \"name\": " + jsonString(node.name()) + ",\n";
            out += "      \"from\": " + jsonNumber(from) + ",\n";
            if (e.hasFrom2)
                out += "      \"from2\": " + jsonNumber(e.from2) + ",\n";
            out += "      \"into\": " + jsonNumber(into) + ",\n";
            // param is the last key, so it takes no trailing comma.
            out += "      \"param\": " + params.object("      ") + "\n";
            _ops.push_back(out + "    }");
        };
        _view.iter(collect);
    }

    // Each id is checked against registered data and against earlier ids of this same list only,
    // so one id may be both a network input and a network output. A failing id is still pushed,
    // but build then discards the list.
    template <typename Get>
    std::vector<uint32_t> readEnds(std::string const& what, unsigned int count, Get get)
    {
        std::vector<uint32_t> ids;
        std::set<uint32_t> seen;
        for (unsigned int i = 0; i < count && _error.empty(); ++i) {
            uint32_t const id = get(i);
            if (!_kinds.count(id))
                fail(what + " " + std::to_string(i) + ": data id " + std::to_string(id) + " is not registered");
            else if (!seen.insert(id).second)
                fail(what + " " + std::to_string(i) + ": data id " + std::to_string(id) + " is listed twice");
            ids.push_back(id);
        }
        return ids;
    }

    static std::string idArray(std::vector<uint32_t> const& ids)
    {
        std::string out = "[";
        for (std::size_t k = 0; k < ids.size(); ++k)
            out += (k ? ", " : "") + std::to_string(ids[k]);
        return out + "]";
    }

    NPU::Graph::View const& _view;
    std::string _error;
    std::map<uint32_t, bool> _kinds;  // registered data ids; true for slices
    // Both lists keep the view's iteration order, which fixes the order of the listing.
    std::vector<DataEntry> _data;
    std::vector<std::string> _ops;
};

} // namespace

// Clears the previous error first, so lastError() reflects only this call.
int NPUNetwork::inference(NPU::Code* code, std::string inputFile, std::string outputFile)
{
    _lastError.clear();
    std::string listing;
    if (!code) {
        _lastError = "backend: no code object to fill";
    } else if (!graph) {
        _lastError = "backend: no graph view to compile";
    } else {
        // Exceptions thrown while the view is walked become the error message instead of leaving
        // inference.
        try {
            ListingBuilder builder(*graph);
            listing = builder.build(inputFile, outputFile);
            if (!builder.error().empty())
                _lastError = "backend: inconsistent graph view: " + builder.error();
        } catch (std::exception const& e) {
            _lastError = std::string("backend: cannot read the graph view: ") + e.what();
        }
    }
    // On failure the message is logged under the NPUNetwork name and *code is left untouched.
    if (!_lastError.empty()) {
        Logging::NamedPoint np("NPUNetwork");
        np.stream(Logging::kMaxLevel) << _lastError << std::endl;
        return 1;
    }
    // Only a successful build replaces the code's listing.
    code->listing = std::move(listing);
    return 0;
}
