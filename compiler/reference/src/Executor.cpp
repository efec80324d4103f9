// The executor proper: maps data nodes onto host buffers (one per feature
// base; a channel slice is a window of its base), checks every operation once
// and compiles it into a step, then runs the steps in the view's order.
#include "ReferenceExecutor.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

#include "ChannelRange.h"
#include "Steps.h"

namespace QELM {
namespace Reference {

using namespace detail;
namespace G = NPU::Graph;

namespace detail {

// Names an op in refusal messages, for example "op 7 'conv1' (Convolution)".
std::string describeOp(G::Op::Node const& op, char const* kind)
{
    return "op " + std::to_string(op.id().value) + " '" + op.name() + "' (" + kind + ")";
}

// Writes extents in N, C, H, W order, for example "1x3x224x224".
std::string extentsText(NN::Feature::Shape const& s)
{
    std::ostringstream os;
    os << s.s0 << "x" << s.s1 << "x" << s.s2 << "x" << s.s3;
    return os.str();
}

} // namespace detail

namespace {

// Returns a base's shape narrowed to a channel slice, with layout cleared to false.
NN::Feature::Shape withChannels(NN::Feature::Shape s, uint32_t channels)
{
    s.s1 = channels;
    s.layout = false;
    return s;
}

// Compares the four extents only and ignores layout, so a shape built by withChannels matches a
// base shape with the same numbers.
bool sameExtents(NN::Feature::Shape const& a, NN::Feature::Shape const& b)
{
    return a.s0 == b.s0 && a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3;
}

// Channels of each base written so far while the operations are checked in
// order; reading a channel nobody wrote is refused.
class WriteTracker {
public:
    // Keeps one flag per channel of each base buffer, all false at first. The outer index is the
    // buffer number assigned by mapData.
    explicit WriteTracker(std::vector<uint32_t> const& channelsPerBuffer)
    {
        for (uint32_t c : channelsPerBuffer)
            _written.emplace_back(c, false);
    }
    // Marks channels offset..offset+s1−1 of the slot's base as written.
    void write(Slot const& s)
    {
        for (uint32_t c = 0; c < s.extents.s1; ++c)
            _written[s.buffer][s.offset + c] = true;
    }
    // True only when every channel of the window has been written, so a partly written slice
    // counts as unwritten.
    bool isWritten(Slot const& s) const
    {
        for (uint32_t c = 0; c < s.extents.s1; ++c)
            if (!_written[s.buffer][s.offset + c])
                return false;
        return true;
    }

private:
    std::vector<std::vector<bool>> _written;
};

} // namespace

// Built once by the constructor. mapData fills slots, bufferSizes, inputs and outputs; compileOps
// then fills steps, and through planMemory also arenaOf and arenaSizes. run reads all of it
// without changing it.
struct Executor::Impl {
    Arithmetic arithmetic = Arithmetic::Quantised;
    std::map<uint32_t, Slot> slots;           // by data id
    std::vector<std::size_t> bufferSizes;     // values per base buffer
    std::vector<Slot> inputs, outputs;
    std::vector<std::unique_ptr<Step>> steps;
    // Base buffers share memory when their lifetimes do not overlap: each
    // lives in one of the arenas, from the step that first writes it to the
    // last that reads it.
    std::vector<std::size_t> arenaOf;      // by base buffer
    std::vector<std::size_t> arenaSizes;

    void mapData(G::View const& graph);
    void compileOps(G::View const& graph);
    void planMemory(std::vector<std::pair<std::size_t, std::size_t>> const& access);
};

namespace {
// Looks up a data id among the slots and refuses an id that mapData did not record; role names the
// id in the message.
Slot const& slotOf(std::map<uint32_t, Slot> const& slots, std::string const& who, G::Data::ID const& id,
                   char const* role)
{
    auto found = slots.find(id.value);
    if (found == slots.end())
        refuse(who, std::string(role) + " " + std::to_string(id.value) + " is not a data node of the graph");
    return found->second;
}
} // namespace

// Gives each data node a Slot holding its base buffer, the base's channel count, and the window's
// offset and extents. Slices of one base share one buffer, which is allocated the first time that
// base is seen.
void Executor::Impl::mapData(G::View const& graph)
{
    std::map<uint32_t, std::size_t> bufferOfBase;
    auto baseBuffer = [&](G::Data::FeatureNode const& base) {
        auto found = bufferOfBase.find(base.id().value);
        if (found != bufferOfBase.end())
            return found->second;
        NN::Feature::Shape const& s = base.shape();
        // A zero extent would give an empty buffer, so it is refused.
        if (s.s0 == 0 || s.s1 == 0 || s.s2 == 0 || s.s3 == 0)
            refuse("data " + std::to_string(base.id().value), "empty extents " + extentsText(s));
        std::size_t const index = bufferSizes.size();
        // The size counts values at one byte each, so a 1x3x4x4 base takes 48.
        bufferSizes.push_back(std::size_t(s.s0) * s.s1 * s.s2 * s.s3);
        bufferOfBase.emplace(base.id().value, index);
        return index;
    };

    graph.iter([&](G::Data::Node const& node) {
        G::Data::ChannelRange const r = G::Data::channelRange(node);
        std::string const who = "data " + std::to_string(node.id().value);
        if (!r.base)
            refuse(who, "channel slice without a base");
        // A whole feature's extents are checked with its buffer.
        if (r.slice && !r.withinBase())
            refuse(who, "channels " + std::to_string(r.offset) + ".." + std::to_string(uint64_t(r.offset) + r.length) +
                            " do not lie within base " + std::to_string(r.base->id().value) + " of extents " +
                            extentsText(r.base->shape()));
        Slot slot;
        slot.buffer = baseBuffer(*r.base);
        slot.baseChannels = r.base->shape().s1;
        slot.offset = r.offset;
        slot.extents = withChannels(r.base->shape(), r.length);
        slots[node.id().value] = slot;
    });

    // Inputs and outputs are taken in the graph's order, which is the order run expects its input
    // tensors and returns its outputs.
    for (unsigned int i = 0; i < graph.numInput(); ++i)
        inputs.push_back(slotOf(slots, "network input " + std::to_string(i), graph.getInputID(i), "data"));
    for (unsigned int i = 0; i < graph.numOutput(); ++i)
        outputs.push_back(slotOf(slots, "network output " + std::to_string(i), graph.getOutputID(i), "data"));
}

namespace {

// Checks one operation against the data written so far and compiles it.
class OpCompiler : public G::Op::Visitor {
public:
    // A new compiler is made for each operation. It shares the write tracker across operations and
    // leaves step and touched for compileOps to collect.
    OpCompiler(std::map<uint32_t, Slot> const& slots, WriteTracker& written, Arithmetic arithmetic)
        : _slots(slots), _written(written), _arithmetic(arithmetic)
    {
    }

    std::unique_ptr<Step> step;
    // A buffer may be listed more than once; planMemory only takes minima and maxima, so repeats
    // change nothing.
    std::vector<std::size_t> touched;  // base buffers read or written

    void visit(G::Op::ConvolutionNode const& op) override
    {
        auto io = oneInput(op, "Convolution");
        step = makeConvolution(_who, _arithmetic, op.param(), io.first, io.second);
    }
    void visit(G::Op::PoolingNode const& op) override
    {
        auto io = oneInput(op, "Pooling");
        step = makePooling(_who, _arithmetic, op.param(), io.first, io.second);
    }
    void visit(G::Op::InputNode const& op) override { copy(op, "Input"); }
    void visit(G::Op::FlattenNode const& op) override { copy(op, "Flatten"); }
    void visit(G::Op::UnflattenNode const& op) override { copy(op, "Unflatten"); }
    void visit(G::Op::ReshapeNode const& op) override
    {
        auto io = oneInput(op, "Reshape");
        NN::Feature::Shape const& target = op.param().shape;
        // The target must equal the output node's own extents; copyChecked then decides whether
        // the order of values is defined.
        if (!sameExtents(target, io.second.extents))
            refuse(_who, "target extents " + extentsText(target) + " disagree with the output's " +
                             extentsText(io.second.extents));
        copyChecked(io.first, io.second);
    }
    void visit(G::Op::ActivationNode const& op) override
    {
        auto io = oneInput(op, "Activation");
        // On the fixed-point path every activation operation is a function
        // (ReLU6, sigmoid, ...) the NPU computes by a table the graph does
        // not carry.
        if (_arithmetic == Arithmetic::FixedPoint8)
            refuse(_who, "activation type " + std::to_string(op.param().actType) +
                             " is not defined on the fixed-point path: the graph carries no look-up table");
        // A look-up table with no table passes values on; the rest have no
        // integer definition on uint8 feature maps.
        if (op.param().actType != NPU::Op::Activation::ACTIVATION_TYPE_LUT)
            refuse(_who, "activation type " + std::to_string(op.param().actType) + " is not defined");
        copyChecked(io.first, io.second);
    }
    void visit(G::Op::EltwiseNode const& op) override
    {
        name(op, "Eltwise");
        // The second input gets the same checks oneInput gives the first: it must already be
        // written and must not share channels with the output.
        Slot const& second = slotOf(_slots, _who, op.from2(), "second input");
        if (!_written.isWritten(second))
            refuse(_who, "second input data " + std::to_string(op.from2().value) +
                             " is read before any operation writes it");
        touched.push_back(second.buffer);
        auto io = oneInput(op, "Eltwise");
        bool const overlap = second.buffer == io.second.buffer &&
                             second.offset < io.second.offset + io.second.extents.s1 &&
                             io.second.offset < second.offset + second.extents.s1;
        if (overlap)
            refuse(_who, "input and output share channels of one buffer; operations in place are not defined");
        step = makeEltwise(_who, _arithmetic, op.param(), io.first, second, io.second);
    }
    void visit(G::Op::FCNode const& op) override
    {
        name(op, "FC");
        // Because the quantised path refuses FC here, makeFullyConnected is reached only on the
        // fixed-point path and takes no arithmetic.
        if (_arithmetic == Arithmetic::Quantised)
            refuse(_who, "not defined: a fully connected operation carries no zero points and no requantisation");
        auto io = oneInput(op, "FC");
        step = makeFullyConnected(_who, op.param(), io.first, io.second);
    }
    void visit(G::Op::DeconvolutionNode const& op) override
    {
        name(op, "Deconvolution");
        refuse(_who, _arithmetic == Arithmetic::Quantised
                         ? "not defined: a deconvolution carries no zero points"
                         : "not defined: a deconvolution's scatter has no integer definition on the fixed-point path");
    }
    void visit(G::Op::FormatNode const& op) override { notDefined(op, "Format"); }
    void visit(G::Op::CropNode const& op) override { notDefined(op, "Crop"); }
    void visit(G::Op::PermuteNode const& op) override { notDefined(op, "Permute"); }
    void visit(G::Op::PriorBoxNode const& op) override { notDefined(op, "PriorBox"); }
    void visit(G::Op::SliceNode const& op) override { notDefined(op, "Slice"); }
    void visit(G::Op::ArgMaxNode const& op) override { notDefined(op, "ArgMax"); }

private:
    void name(G::Op::Node const& op, char const* kind) { _who = describeOp(op, kind); }

    void notDefined(G::Op::Node const& op, char const* kind)
    {
        name(op, kind);
        refuse(_who, "the operation kind is not defined");
    }

    // Shared checks for an op with one input. Both ids must resolve, and the input must come from
    // an earlier op or be a network input. The two channel windows must not intersect. Only then
    // is the output marked written and both buffers recorded.
    std::pair<Slot, Slot> oneInput(G::Op::Node const& op, char const* kind)
    {
        name(op, kind);
        Slot const& from = slotOf(_slots, _who, op.from(), "input");
        Slot const& into = slotOf(_slots, _who, op.into(), "output");
        if (!_written.isWritten(from))
            refuse(_who, "input data " + std::to_string(op.from().value) + " is read before any operation writes it");
        // The half-open windows [offset, offset+s1) overlap when each starts before the other
        // ends. Offsets 0 and 2 with 4 channels each overlap, since 0 < 6 and 2 < 4.
        bool const overlap = from.buffer == into.buffer && from.offset < into.offset + into.extents.s1 &&
                             into.offset < from.offset + from.extents.s1;
        if (overlap)
            refuse(_who, "input and output share channels of one buffer; operations in place are not defined");
        // The output is marked only after the input check, so an op can never satisfy its own
        // read.
        _written.write(into);
        touched.push_back(from.buffer);
        touched.push_back(into.buffer);
        return {from, into};
    }

    void copy(G::Op::Node const& op, char const* kind)
    {
        auto io = oneInput(op, kind);
        copyChecked(io.first, io.second);
    }

    void copyChecked(Slot const& from, Slot const& into)
    {
        if (from.count() != into.count())
            refuse(_who, "input extents " + extentsText(from.extents) + " and output extents " +
                             extentsText(into.extents) + " hold different numbers of values");
        // Values that move between channels and positions land in different
        // places when read channel-first or channel-last, and the graph does
        // not say which the source model meant.
        auto const spatial = [](NN::Feature::Shape const& s) { return uint64_t(s.s2) * s.s3; };
        // Three cases are allowed: identical extents, both sides holding only channels, or both
        // sides single-channel. 1x1x4x4 to 1x1x2x8 passes, while 1x8x1x1 to 1x1x2x4 is refused.
        bool const orderFree = sameExtents(from.extents, into.extents) ||
                               (spatial(from.extents) == 1 && spatial(into.extents) == 1) ||
                               (from.extents.s1 == 1 && into.extents.s1 == 1);
        if (!orderFree)
            refuse(_who, "extents " + extentsText(from.extents) + " to " + extentsText(into.extents) +
                             " move values between channels and positions; the graph does not say in which order "
                             "they are read");
        step = makeCopy(from, into);
    }

    std::map<uint32_t, Slot> const& _slots;
    WriteTracker& _written;
    Arithmetic _arithmetic;
    std::string _who;
};

} // namespace

// Replays the ops in view order with a WriteTracker seeded by the network inputs. Each op becomes
// one step, and the buffers it touches are logged. It then checks that every output was written
// before memory is planned.
void Executor::Impl::compileOps(G::View const& graph)
{
    // Every slot repeats its base's channel count, so any slot of a buffer gives the tracker the
    // right size.
    std::vector<uint32_t> channels(bufferSizes.size(), 0);
    for (auto const& entry : slots)
        channels[entry.second.buffer] = entry.second.baseChannels;
    WriteTracker written(channels);
    for (Slot const& in : inputs)
        written.write(in);

    // (step, base buffer) for every buffer a step reads or writes.
    std::vector<std::pair<std::size_t, std::size_t>> access;
    graph.iter([&](G::Op::Node const& op) {
        OpCompiler compiler(slots, written, arithmetic);
        op.accept(compiler);
        for (std::size_t b : compiler.touched)
            access.emplace_back(steps.size(), b);
        steps.push_back(std::move(compiler.step));
    });

    for (std::size_t i = 0; i < outputs.size(); ++i)
        if (!written.isWritten(outputs[i]))
            refuse("network output " + std::to_string(i), "no operation writes it");
    planMemory(access);
}

// Assigns each base buffer an arena, so buffers whose lifetimes do not overlap reuse the same
// memory. A lifetime runs from a buffer's first use to its last, counted in step times.
void Executor::Impl::planMemory(std::vector<std::pair<std::size_t, std::size_t>> const& access)
{
    // Steps are numbered from 1; network inputs are written at 0 and outputs
    // read after the last step.
    std::size_t const end = steps.size() + 1;
    std::size_t const none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> first(bufferSizes.size(), none), last(bufferSizes.size(), 0);
    auto use = [&](std::size_t b, std::size_t at) {
        first[b] = std::min(first[b], at);
        last[b] = std::max(last[b], at);
    };
    for (Slot const& in : inputs)
        use(in.buffer, 0);
    for (Slot const& out : outputs)
        use(out.buffer, end);
    // Step index i becomes time i+1, so one step's reads and writes share a single time.
    for (auto const& [step, b] : access)
        use(b, step + 1);

    std::vector<std::size_t> order;
    // A buffer never used keeps first equal to none, gets no arena, and so receives a null pointer
    // in each workspace.
    for (std::size_t b = 0; b < bufferSizes.size(); ++b)
        if (first[b] != none)
            order.push_back(b);
    // The stable sort keeps buffers with equal first use in index order, so the plan is
    // deterministic.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return first[a] < first[b]; });

    // Greedy: the free arena that fits most tightly, else the largest free
    // one grown, else a new one.
    arenaOf.assign(bufferSizes.size(), none);
    std::vector<std::size_t> busyUntil;
    for (std::size_t b : order) {
        std::size_t best = none;
        for (std::size_t a = 0; a < arenaSizes.size(); ++a) {
            // An arena is free only when its last holder's final use came strictly before this
            // buffer's first use. A buffer a step reads and one it writes share a time, so they
            // never share an arena.
            if (busyUntil[a] >= first[b])
                continue;
            bool const fits = arenaSizes[a] >= bufferSizes[b];
            bool const bestFits = best != none && arenaSizes[best] >= bufferSizes[b];
            // Example: with free arenas of 100 and 300, a buffer of 250 takes the 300 one. A
            // buffer of 400 also takes the 300 one, which is then grown to 400.
            if (best == none || (fits && (!bestFits || arenaSizes[a] < arenaSizes[best])) ||
                (!fits && !bestFits && arenaSizes[a] > arenaSizes[best]))
                best = a;
        }
        if (best == none) {
            best = arenaSizes.size();
            arenaSizes.push_back(0);
            busyUntil.push_back(0);
        }
        arenaSizes[best] = std::max(arenaSizes[best], bufferSizes[b]);
        // The arena stays busy until this buffer's last use. For a network output that is end, so
        // no later buffer can overwrite it.
        busyUntil[best] = last[b];
        arenaOf[b] = best;
    }
}

// The order matters: compileOps relies on the slots, buffer sizes and inputs that mapData builds.
Executor::Executor(G::View const& graph, Arithmetic arithmetic) : _impl(std::make_unique<Impl>())
{
    _impl->arithmetic = arithmetic;
    _impl->mapData(graph);
    _impl->compileOps(graph);
}

Executor::~Executor() = default;

Arithmetic Executor::arithmetic() const { return _impl->arithmetic; }
unsigned int Executor::numInputs() const { return static_cast<unsigned int>(_impl->inputs.size()); }
unsigned int Executor::numOutputs() const { return static_cast<unsigned int>(_impl->outputs.size()); }
NN::Feature::Shape Executor::inputShape(unsigned int i) const { return _impl->inputs.at(i).extents; }
NN::Feature::Shape Executor::outputShape(unsigned int i) const { return _impl->outputs.at(i).extents; }

// Holds the per-run memory: the arenas, one pointer per base buffer into them, and scratch. owner
// ties it to the executor that made it.
struct Executor::Workspace::State {
    Impl const* owner = nullptr;
    std::vector<std::vector<uint8_t>> arenas;
    Buffers buffers;  // into the arenas
    Scratch scratch;
};

Executor::Workspace::Workspace(std::unique_ptr<State> state) : _state(std::move(state)) {}
Executor::Workspace::Workspace(Workspace&&) noexcept = default;
Executor::Workspace& Executor::Workspace::operator=(Workspace&&) noexcept = default;
Executor::Workspace::~Workspace() = default;

// Adds up each step's own count of multiply-accumulates for one run.
uint64_t Executor::multiplyAccumulates() const
{
    uint64_t total = 0;
    for (auto const& step : _impl->steps)
        total += step->multiplyAccumulates();
    return total;
}

// Arenas are zero-filled. Each buffer points at the start of its arena, so buffers assigned the
// same arena alias each other.
Executor::Workspace Executor::makeWorkspace() const
{
    auto state = std::make_unique<Workspace::State>();
    state->owner = _impl.get();
    for (std::size_t size : _impl->arenaSizes)
        state->arenas.emplace_back(size, 0);
    // A buffer no step touches gets no memory.
    state->buffers.assign(_impl->bufferSizes.size(), nullptr);
    for (std::size_t b = 0; b < state->buffers.size(); ++b)
        if (_impl->arenaOf[b] < state->arenas.size())
            state->buffers[b] = state->arenas[_impl->arenaOf[b]].data();
    // Scratch is sized to the largest need of any step, since steps run one after another and
    // reuse it.
    std::size_t codes = 0, sums = 0;
    for (auto const& step : _impl->steps) {
        codes = std::max(codes, step->codesNeeded());
        sums = std::max(sums, step->sumsNeeded());
    }
    state->scratch.codes.assign(codes, 0);
    state->scratch.sums.assign(sums, 0);
    return Workspace(std::move(state));
}

// Makes a fresh workspace for each call; the other overload lets a caller reuse one workspace
// across runs.
std::vector<Tensor> Executor::run(std::vector<Tensor> const& inputs) const
{
    Workspace workspace = makeWorkspace();
    return run(inputs, workspace);
}

std::vector<Tensor> Executor::run(std::vector<Tensor> const& inputs, Workspace& workspace) const
{
    Impl const& impl = *_impl;
    // A workspace from another executor holds arenas laid out for a different plan, so the owner
    // pointers are compared.
    if (!workspace._state || workspace._state->owner != &impl)
        throw std::runtime_error("reference executor: the workspace was made for another executor");
    if (inputs.size() != impl.inputs.size())
        throw std::runtime_error("reference executor: " + std::to_string(inputs.size()) + " inputs given, the graph has " +
                                 std::to_string(impl.inputs.size()));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Slot const& slot = impl.inputs[i];
        // Both the extents and the number of values must match the slot.
        if (!sameExtents(inputs[i].shape, slot.extents) || inputs[i].values.size() != slot.count())
            throw std::runtime_error("reference executor: input " + std::to_string(i) + " has extents " +
                                     extentsText(inputs[i].shape) + " and " + std::to_string(inputs[i].values.size()) +
                                     " values; the graph expects " + extentsText(slot.extents));
    }
    // Every value a step reads was written before in this run (checked when
    // the graph was compiled), so the buffers need no clearing between runs
    // and may hold other buffers' values in between.
    Buffers& buffers = workspace._state->buffers;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        Slot const& slot = impl.inputs[i];
        uint8_t* buffer = buffers[slot.buffer];
        std::size_t const plane = slot.planeSize();
        for (uint32_t n = 0; n < slot.extents.s0; ++n)
            for (uint32_t c = 0; c < slot.extents.s1; ++c)
                std::copy_n(inputs[i].values.data() + (std::size_t(n) * slot.extents.s1 + c) * plane, plane,
                            buffer + slot.plane(n, c));
    }

    // Steps run in compiled order, which is the view order the write tracker checked.
    for (auto const& step : impl.steps)
        step->run(buffers, workspace._state->scratch);

    std::vector<Tensor> outputs;
    for (Slot const& slot : impl.outputs) {
        Tensor t;
        t.shape = slot.extents;
        t.values.resize(slot.count());
        uint8_t const* buffer = buffers[slot.buffer];
        std::size_t const plane = slot.planeSize();
        for (uint32_t n = 0; n < slot.extents.s0; ++n)
            for (uint32_t c = 0; c < slot.extents.s1; ++c)
                std::copy_n(buffer + slot.plane(n, c), plane,
                            t.values.data() + (std::size_t(n) * slot.extents.s1 + c) * plane);
        outputs.push_back(std::move(t));
    }
    return outputs;
}

} // namespace Reference
} // namespace QELM
