// Completeness check of the compiled graph, run after translation and before
// the backend. The fillers and translation routines leave a field empty where
// they have nothing for it; the backend would compile that into a graph that
// computes something else, so each operation is held against what its kind
// needs on the compile's path, and buffers against the order of writes.
#include "CompletenessCheck.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChannelRange.h"
#include "CompileOptions.h"
#include "NPUData.h"
#include "NPUMemoryData.h"

namespace QELM {

namespace {

namespace G = NPU::Graph;

// Channels of one base buffer and which of them some operation (or the
// caller, for network inputs) has written so far.
struct Region {
    // Id value of the node's base buffer; nodes over the same base share one written-channel map
    // through this key.
    uint32_t base = 0;
    // First channel of the base that this node covers.
    uint32_t offset = 0;
    // Number of channels covered; channels() hands this back as an operation's output channel
    // count.
    uint32_t length = 0;
    // Only describeRegion reads this, to choose between the buffer and the slice wording.
    bool whole = true;  // the base itself rather than a slice of it
};

// Holds, for each data node, the channels of its base that it covers, and for each base a flag per
// channel telling whether it has been written. checkCompleteness uses it to follow the order of
// writes, and Requirements uses it for output channel counts.
class Regions {
public:
    explicit Regions(G::View const& graph)
    {
        // Runs over every data node once; a slice and its base both resolve to the same base id,
        // so they share one flag vector.
        graph.iter([this](G::Data::Node const& node) {
            G::Data::ChannelRange const r = G::Data::channelRange(node);
            // The backend refuses slices without a base; nothing to track.
            if (!r.base)
                return;
            uint32_t const base = r.base->id().value;
            // Nodes without a base get no entry, so find() returns null for them and the checker
            // later reports them as not a data node.
            _regions[node.id().value] = Region{base, r.offset, r.length, !r.slice};
            // emplace leaves an existing vector alone, so the second node on a base does not reset
            // it; the size is the base's channel axis s1.
            _written.emplace(base, std::vector<bool>(r.base->shape().s1, false));
        });
    }

    // Returns null for an id with no region; the pointer stays valid while this object lives, as
    // map nodes do not move.
    Region const* find(G::Data::ID const& id) const
    {
        auto found = _regions.find(id.value);
        return found == _regions.end() ? nullptr : &found->second;
    }

    // Marks channels offset..offset+length-1, e.g. offset 4, length 4 marks 4..7. Channels past
    // the end of the vector are not marked, and operator[] creates an empty vector for an unknown
    // base, so then nothing is marked.
    void write(Region const& r)
    {
        std::vector<bool>& channels = _written[r.base];
        for (uint32_t c = r.offset; c < r.offset + r.length && c < channels.size(); ++c)
            channels[c] = true;
    }

    // The first channel of the region nobody has written, or -1.
    long firstUnwritten(Region const& r) const
    {
        // A base with no flag vector counts as unwritten from channel 0.
        auto found = _written.find(r.base);
        if (found == _written.end())
            return 0;
        // Channels past the end of the base count as unwritten: a slice at offset 6, length 4 over
        // an 8-channel base reports 8 even when 0..7 are written. A length of 0 returns -1.
        for (uint32_t c = r.offset; c < r.offset + r.length; ++c)
            if (c >= found->second.size() || !found->second[c])
                return c;
        return -1;
    }

    // The channel count of an operation's output (slice length or base channels).
    uint32_t channels(G::Data::ID const& id) const
    {
        // An unknown id yields 0 channels, so the per-channel checks then expect zero values.
        Region const* r = find(id);
        return r ? r->length : 0;
    }

private:
    // Keyed by data node id value.
    std::map<uint32_t, Region> _regions;
    // Keyed by base id value; one flag per channel of that base.
    std::map<uint32_t, std::vector<bool>> _written;
};

// Slice ranges are inclusive, e.g. offset 4, length 4 of base 2 reads "slice 9 (channels 4..7 of
// buffer 2)".
std::string describeRegion(Region const& r, G::Data::ID const& id)
{
    if (r.whole)
        return "buffer " + std::to_string(id.value);
    return "slice " + std::to_string(id.value) + " (channels " + std::to_string(r.offset) + ".." +
           std::to_string(r.offset + r.length - 1) + " of buffer " + std::to_string(r.base) + ")";
}

// What one operation lacks on the path, as a phrase ("lacks its bias"), or
// empty when it has everything its kind needs.
class Requirements : public G::Op::Visitor {
public:
    // Built fresh for each operation; the caller reads kind and lack after accept. It keeps a
    // reference to regions, which must outlive it.
    Requirements(CompilePath path, Regions const& regions) : _path(path), _regions(regions) {}

    // Kind name for messages; each visit sets it before any check.
    std::string kind;
    // Stays empty when the operation passes; otherwise holds a phrase that starts with "lacks".
    std::string lack;

    // Checks run in a fixed order and stop at the first failure: kernel, bias, shift, then the
    // PReLU data, then, on the quantised path only, slope, slope shift, non-zero slopes, zero
    // points and the weight zero point.
    void visit(G::Op::ConvolutionNode const& op) override
    {
        kind = "Convolution";
        NPU::Op::Convolution const& p = op.param();
        // Taken from the output's region, so an output written into a slice counts the slice's
        // length, not the base's.
        uint32_t const outChannels = _regions.channels(op.into());
        if (!needKernel(p.kernel.get(), outChannels) || !needPerChannel(p.bias.get(), "bias", outChannels) ||
            !needShift(p.shift.get(), outChannels))
            return;
        // A merged PReLU scales negative values by its per-channel slopes.
        if (p.activationType == NPU::Op::Activation::ACTIVATION_TYPE_PRELU)
            if (!needPerChannel(p.slope.get(), "PReLU slope", outChannels) ||
                !needSlopeShift(p.slopeShift.get(), outChannels))
                return;
        // The fixed-point path needs nothing past the kernel, bias, shift and PReLU data.
        if (_path != CompilePath::Quantised)
            return;
        // On the quantised path a slope is required even without PReLU, since it carries the
        // requantisation.
        if (!needPerChannel(p.slope.get(), "slope", outChannels) || !needSlopeShift(p.slopeShift.get(), outChannels))
            return;
        // slope->size() equals outChannels here, because needPerChannel has just checked it.
        for (std::size_t c = 0; c < p.slope->size(); ++c)
            if (p.slope->value(static_cast<unsigned int>(c)) == 0)
                return lacking("a requantisation: its slope in output channel " + std::to_string(c) +
                               " is 0, so every value would become the output zero point");
        // Only the upper bound is tested here.
        if (p.getInputZeroPoint() > 255 || p.getOutputZeroPoint() > 255)
            return lacking("valid zero points: input " + std::to_string(p.getInputZeroPoint()) + ", output " +
                           std::to_string(p.getOutputZeroPoint()) + " (each must lie in 0..255)");
        // uint8 weights carry their zero point in 0..255, int8 weights in -128..127.
        int32_t const zw = static_cast<int32_t>(p.getWeightZeroPoint());
        // An encoding offset of 128 is read as uint8 weights and any other offset as int8, e.g. a
        // zero point of 200 passes with offset 128 and fails otherwise.
        bool const uint8Weights = p.kernel->encoding().offset == 128;
        if (uint8Weights ? (zw < 0 || zw > 255) : (zw < -128 || zw > 127))
            return lacking("a valid weight zero point: " + std::to_string(zw));
    }
    // Same kernel, bias and shift checks as Convolution; once they pass, the quantised path always
    // fails.
    void visit(G::Op::DeconvolutionNode const& op) override
    {
        kind = "Deconvolution";
        NPU::Op::Deconvolution const& p = op.param();
        uint32_t const outChannels = _regions.channels(op.into());
        if (!needKernel(p.kernel.get(), outChannels) || !needPerChannel(p.bias.get(), "bias", outChannels) ||
            !needShift(p.shift.get(), outChannels))
            return;
        if (_path == CompilePath::Quantised)
            lacking("zero points: the deconvolution record carries none, so it has no quantised arithmetic");
    }
    // Same kernel, bias and shift checks; once they pass, the quantised path always fails.
    void visit(G::Op::FCNode const& op) override
    {
        kind = "FC";
        NPU::Op::FullyConnected const& p = op.param();
        uint32_t const outChannels = _regions.channels(op.into());
        if (!needKernel(p.kernel.get(), outChannels) || !needPerChannel(p.bias.get(), "bias", outChannels) ||
            !needShift(p.shift.get(), outChannels))
            return;
        if (_path == CompilePath::Quantised)
            lacking("a requantisation: the FC record carries no slope and no zero points");
    }
    // The type must lie in the enum range POOL_MAX..POOL_PAD, every window size and stride must be
    // non-zero, and only the quantised path checks the zero point.
    void visit(G::Op::PoolingNode const& op) override
    {
        kind = "Pooling";
        NPU::Op::Pooling const& p = op.param();
        if (p.poolType < NPU::Op::POOL_MAX || p.poolType > NPU::Op::POOL_PAD)
            return lacking("a pool type (it has " + std::to_string(p.poolType) + ")");
        if (p.kernelShape.height == 0 || p.kernelShape.width == 0 || p.verticalStride == 0 ||
            p.horizontalStride == 0)
            return lacking("a window: kernel " + std::to_string(p.kernelShape.height) + "x" +
                           std::to_string(p.kernelShape.width) + ", strides " + std::to_string(p.verticalStride) +
                           "x" + std::to_string(p.horizontalStride));
        if (_path == CompilePath::Quantised && p.zeroPoint > 255)
            lacking("a valid zero point: " + std::to_string(p.zeroPoint) + " (must lie in 0..255)");
    }
    // Fixed-point needs only the fractional lengths. On any other path only the look-up table type
    // passes.
    void visit(G::Op::ActivationNode const& op) override
    {
        kind = "Activation";
        NPU::Op::Activation const& p = op.param();
        if (_path == CompilePath::FixedPoint) {
            if (!p.fractionalLength)
                lacking("its fractional lengths");
            return;
        }
        // A look-up table with no table passes the codes on; every other
        // activation needs data the record cannot carry on uint8 codes.
        if (p.actType != NPU::Op::Activation::ACTIVATION_TYPE_LUT)
            lacking("a quantised form of activation type " + std::to_string(p.actType) +
                    ": the activation record carries no table");
    }
    // A set operation is required on every path. After that, fixed-point checks the per-channel
    // fractional lengths, and the quantised path accepts only an add with a rescale whose slopes
    // are non-zero and whose zero points are at most 255.
    void visit(G::Op::EltwiseNode const& op) override
    {
        kind = "Eltwise";
        NPU::Op::Eltwise const& p = op.param();
        if (p.eltOp == NPU::Op::Eltwise::ELTOP_NONE)
            return lacking("an operation (add, multiply or maximum)");
        if (_path == CompilePath::FixedPoint)
            return needMultipleInput(op);
        if (p.eltOp != NPU::Op::Eltwise::ELTOP_ADD)
            return lacking("a quantised form: only an add carries a rescale on the quantised path");
        if (!p.rescale)
            return lacking("the rescale of its inputs to the output's scale and zero point");
        auto const& r = *p.rescale;
        // Index 0 belongs to the first input and index 1 to the second.
        if (r.inputSlope[0] == 0 || r.inputSlope[1] == 0 || r.outputSlope == 0)
            return lacking("a non-zero slope in its rescale");
        if (r.inputZeroPoint[0] > 255 || r.inputZeroPoint[1] > 255 || r.outputZeroPoint > 255)
            lacking("zero points within 0..255 in its rescale");
    }
    // Crop needs only its offsets here; its second input is checked for writes by
    // checkCompleteness.
    void visit(G::Op::CropNode const& op) override
    {
        kind = "Crop";
        if (!op.param().offset)
            lacking("its offsets");
    }
    // Every one of the four axes must be non-zero; one zero axis fails the whole shape.
    void visit(G::Op::ReshapeNode const& op) override
    {
        kind = "Reshape";
        NN::Feature::Shape const& s = op.param().shape;
        if (s.s0 == 0 || s.s1 == 0 || s.s2 == 0 || s.s3 == 0)
            lacking("a target shape");
    }
    // Input, Flatten and Unflatten carry nothing to check; only the write order in
    // checkCompleteness applies to them.
    void visit(G::Op::InputNode const&) override { kind = "Input"; }
    void visit(G::Op::FlattenNode const&) override { kind = "Flatten"; }
    void visit(G::Op::UnflattenNode const&) override { kind = "Unflatten"; }
    // A null order and an empty order both fail.
    void visit(G::Op::PermuteNode const& op) override
    {
        kind = "Permute";
        if (!op.param().order || op.param().order->empty())
            lacking("its order");
    }
    // Fails if any one of the three is null; their contents are not inspected.
    void visit(G::Op::PriorBoxNode const& op) override
    {
        kind = "PriorBox";
        NPU::Op::PriorBox const& p = op.param();
        if (!p.minSizes || !p.aspectRatios || !p.variances)
            lacking("its sizes, aspect ratios or variances");
    }
    void visit(G::Op::FormatNode const& op) override
    {
        kind = "Format";
        if (op.param().format.empty())
            lacking("a format");
    }
    void visit(G::Op::SliceNode const& op) override
    {
        kind = "Slice";
        if (!op.param().points)
            lacking("its slice points");
    }
    // Always fails, so any ArgMax operation refuses the whole graph.
    void visit(G::Op::ArgMaxNode const&) override
    {
        kind = "ArgMax";
        lacking("a parameter record (the frontend never builds one)");
    }

private:
    // Each call overwrites lack; the visitors return after their first failure, so the first
    // reason found is the one reported.
    void lacking(std::string what) { lack = "lacks " + std::move(what); }

    // Fails when the kernel is null, has no elements, or has an o axis other than the output
    // channels, e.g. 64 output channels against a 32x3x3x3 kernel. On the quantised path the
    // kernel must also state a quantised encoding.
    bool needKernel(NN::Kernel::View<signed char> const* kernel, uint32_t outChannels)
    {
        if (!kernel) {
            lacking("its kernel");
            return false;
        }
        if (kernel->shape().count() == 0 || kernel->shape().o != outChannels) {
            NN::Kernel::Shape const& s = kernel->shape();
            lacking("a kernel for its " + std::to_string(outChannels) + " output channels (the kernel is " +
                    std::to_string(s.o) + "x" + std::to_string(s.i) + "x" + std::to_string(s.h) + "x" +
                    std::to_string(s.w) + ")");
            return false;
        }
        if (_path == CompilePath::Quantised && !kernel->encoding().quantised) {
            lacking("a quantised kernel (its kernel states no quantised encoding)");
            return false;
        }
        return true;
    }

    // Works for any view with size(); what names the value in the message, e.g. "bias" gives
    // "lacks one bias per output channel (64 channels, 32 values)".
    template <typename View>
    bool needPerChannel(View const* values, char const* what, uint32_t outChannels)
    {
        if (!values) {
            lacking(std::string("its ") + what);
            return false;
        }
        if (values->size() != outChannels) {
            lacking(std::string("one ") + what + " per output channel (" + std::to_string(outChannels) +
                    " channels, " + std::to_string(values->size()) + " values)");
            return false;
        }
        return true;
    }

    // Fixed-point: one value of the data bit width per input of each
    // channel, and the output's per channel. Shapes cannot tell the two
    // inputs' depths apart from the output's, so both are checked.
    void needMultipleInput(G::Op::EltwiseNode const& op)
    {
        // The multiple-input data must be present and hold one fractional length per channel of
        // each input; the output's count is checked only when the data is one of the two concrete
        // kinds below.
        NPUMultipleInputData* data = op.param().multipleInput.get();
        if (!data)
            return lacking("its multiple-input data");
        // Element k pairs with getFractionalLengthData(k): first input, then second.
        G::Data::ID const inputs[2] = {op.from(), op.from2()};
        for (unsigned int k = 0; k < 2; ++k) {
            std::size_t const have = data->getFractionalLengthData(k).size();
            uint32_t const channels = _regions.channels(inputs[k]);
            if (have != channels)
                return lacking("one fractional length per channel of input " + std::to_string(k) + " (" +
                               std::to_string(channels) + " channels, " + std::to_string(have) + " values)");
        }
        std::vector<unsigned char> const* out = nullptr;
        // The output fractional lengths live on the concrete types; for any other kind out stays
        // null and the output check is skipped.
        if (auto* memory = dynamic_cast<NPUMultipleInputMemoryData*>(data))
            out = &memory->getOutputFractionalLength();
        else if (auto* file = dynamic_cast<NPUMultipleInputFileData*>(data))
            out = &file->getOutputFractionalLength();
        uint32_t const outChannels = _regions.channels(op.into());
        if (out && out->size() != outChannels)
            lacking("one output fractional length per channel (" + std::to_string(outChannels) + " channels, " +
                    std::to_string(out->size()) + " values)");
    }

    // At least one byte per output channel, the same number for each; on the
    // fixed-point path exactly one value of the data bit width each.
    bool needShift(NPUShiftData const* shift, uint32_t outChannels)
    {
        if (!shift) {
            lacking("its shift");
            return false;
        }
        std::size_t const bytes = shift->data().size();
        // Bytes per value from the global options, by integer division: 8 bits gives 1 and 16
        // gives 2.
        std::size_t const width = CompileOptions::GetInstance().dataBitWidth / 8;
        // Fixed-point needs exactly channels times width, e.g. 64 channels at 16 bits need 128
        // bytes. The quantised path goes on to the looser test below, where 256 bytes for 64
        // channels also pass.
        if (_path == CompilePath::FixedPoint && bytes != std::size_t(outChannels) * width) {
            lacking("one shift of " + std::to_string(width) + " byte(s) for each of its " +
                    std::to_string(outChannels) + " output channels (it has " + std::to_string(bytes) + " bytes)");
            return false;
        }
        // The zero-channel test comes first, so the modulo never divides by zero.
        if (outChannels == 0 || bytes == 0 || bytes % outChannels != 0) {
            lacking("a shift for each of its " + std::to_string(outChannels) + " output channels (it has " +
                    std::to_string(bytes) + " bytes)");
            return false;
        }
        return true;
    }

    // Needs exactly one byte per output channel; the bytes themselves are not inspected.
    bool needSlopeShift(NPUShiftData const* slopeShift, uint32_t outChannels)
    {
        if (!slopeShift) {
            lacking("its slope shift");
            return false;
        }
        if (slopeShift->data().size() != outChannels) {
            lacking("one slope shift per output channel (" + std::to_string(outChannels) + " channels, " +
                    std::to_string(slopeShift->data().size()) + " values)");
            return false;
        }
        return true;
    }

    CompilePath _path;
    Regions const& _regions;
};

// Always throws; the path argument is not read.
[[noreturn]] void refuse(CompilePath, std::string message)
{
    throw std::runtime_error("incomplete graph: " + message + "; nothing was handed to the backend");
}

} // namespace

// Marks the network inputs as written, then walks the operations in view order. Each operation
// must pass its kind's Requirements, and every buffer it reads must already be fully written. The
// first failure stops the checks and throws. Last, every network output must exist and be fully
// written.
void checkCompleteness(G::View const& graph, CompilePath path)
{
    Regions regions(graph);

    // An input with no region is skipped, so any operation that reads it fails as reading a data
    // node that is not in the graph.
    for (unsigned int i = 0; i < graph.numInput(); ++i)
        if (Region const* r = regions.find(graph.getInputID(i)))
            regions.write(*r);

    // Operations run in the view's order: each reads what earlier ones wrote.
    std::string failure;
    graph.iter([&](G::Op::Node const& op) {
        // iter has no early exit, so once a failure is recorded every later operation returns here
        // without being checked.
        if (!failure.empty())
            return;
        // A fresh visitor for each operation, so kind and lack never carry over from the previous
        // one.
        Requirements needs(path, regions);
        op.accept(needs);
        // Built after accept, because kind is only filled in by the visit.
        std::string const who = "layer '" + op.name() + "' (" + needs.kind + ")";
        if (!needs.lack.empty()) {
            failure = who + " " + needs.lack;
            return;
        }
        // Every operation reads from(); a second read is added only when hasFrom2 says so.
        std::vector<G::Data::ID> reads{op.from()};
        if (op.hasFrom2()) {
            // Only Eltwise, Crop and PriorBox yield a second id; for every other kind id keeps its
            // default value.
            struct SecondInput : G::Op::Visitor {
                G::Data::ID id;
                void visit(G::Op::EltwiseNode const& n) override { id = n.from2(); }
                void visit(G::Op::CropNode const& n) override { id = n.from2(); }
                void visit(G::Op::PriorBoxNode const& n) override { id = n.from2(); }
                void visit(G::Op::ArgMaxNode const&) override {}
                void visit(G::Op::ConvolutionNode const&) override {}
                void visit(G::Op::PoolingNode const&) override {}
                void visit(G::Op::FCNode const&) override {}
                void visit(G::Op::ReshapeNode const&) override {}
                void visit(G::Op::ActivationNode const&) override {}
                void visit(G::Op::InputNode const&) override {}
                void visit(G::Op::FlattenNode const&) override {}
                void visit(G::Op::UnflattenNode const&) override {}
                void visit(G::Op::PermuteNode const&) override {}
                void visit(G::Op::FormatNode const&) override {}
                void visit(G::Op::SliceNode const&) override {}
                void visit(G::Op::DeconvolutionNode const&) override {}
            } second;
            op.accept(second);
            reads.push_back(second.id);
        }
        // A read passes only when every channel it covers is written. E.g. a 64-channel buffer
        // filled by two writes to slices 0..31 and 32..63 can be read whole only after both
        // writes.
        for (G::Data::ID const& id : reads) {
            Region const* r = regions.find(id);
            if (!r) {
                failure = who + " reads data " + std::to_string(id.value) + ", which is not a data node of the graph";
                return;
            }
            long const channel = regions.firstUnwritten(*r);
            if (channel >= 0) {
                failure = who + " reads " + describeRegion(*r, id) + " before anything writes it (channel " +
                          std::to_string(channel) + " of buffer " + std::to_string(r->base) + " is never written)";
                return;
            }
        }
        // The output is marked only after its reads pass, so an operation that reads its own
        // output is refused.
        Region const* out = regions.find(op.into());
        if (!out) {
            failure = who + " writes data " + std::to_string(op.into().value) + ", which is not a data node of the graph";
            return;
        }
        // Marks the output region's channels in the shared base flags, so later reads of the base
        // or of any slice over these channels see them.
        regions.write(*out);
    });
    if (!failure.empty())
        refuse(path, failure);

    // A graph with no outputs is refused even when every operation passed.
    if (graph.numOutput() == 0)
        refuse(path, "the network has no output: no layer's result leaves the graph");
    for (unsigned int i = 0; i < graph.numOutput(); ++i) {
        G::Data::ID const& id = graph.getOutputID(i);
        Region const* r = regions.find(id);
        if (!r)
            refuse(path, "network output " + std::to_string(i) + " (data " + std::to_string(id.value) +
                             ") is not a data node of the graph");
        // Checked after the whole walk, so any operation anywhere in the order may complete the
        // output.
        long const channel = regions.firstUnwritten(*r);
        if (channel >= 0)
            refuse(path, "network output " + std::to_string(i) + ", " + describeRegion(*r, id) +
                             ", is never completely written (channel " + std::to_string(channel) + " of buffer " +
                             std::to_string(r->base) + ")");
    }
}

} // namespace QELM
