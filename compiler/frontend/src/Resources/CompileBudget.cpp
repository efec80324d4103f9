/*
 * Caps the memory the fillers may allocate during one compile. capFor sizes the cap from the
 * network's convolution and fully connected constants. A Scope arms the one process-wide budget
 * with that cap; on destruction it records spent and cap for lastCompile and disarms the budget.
 * In between, each charge adds count × valueBytes to the spent total, or throws std::runtime_error
 * if that would pass the cap. Outside a Scope, charges are ignored. Scopes do not nest, because an
 * inner scope's destructor disarms the outer one.
 */
#include "CompileBudget.h"

#include <memory>
#include <stdexcept>

#include "nnmodel/LayerAttrs.h"
#include "nnmodel/NNNetwork.h"

namespace QELM {

namespace {

struct Budget {
    uint64_t cap = 0;
    uint64_t spent = 0;
    bool active = false;
};

// Compilations are single-threaded and one at a time (see Compilation).
Budget& current()
{
    static Budget budget;
    return budget;
}

template <typename T>
uint64_t bytesOf(std::shared_ptr<std::vector<T>> const& v)
{
    // A null vector counts as zero bytes.
    return v ? uint64_t(v->size()) * sizeof(T) : 0;
}

} // namespace

uint64_t CompileBudget::capFor(NNNetwork const& network)
{
    uint64_t constants = 0;
    for (auto const& layer : network.layers()) {
        // Null layer entries are skipped.
        if (!layer)
            continue;
        auto const* attr = layer->getAttr().get();
        if (auto const* conv = dynamic_cast<ConvAttr const*>(attr)) {
            constants += bytesOf(conv->weights) + bytesOf(conv->biases) + bytesOf(conv->floatWeights) +
                         bytesOf(conv->floatBiases);
        } else if (auto const* fc = dynamic_cast<InnerProductAttr const*>(attr)) {
            constants += bytesOf(fc->weights) + bytesOf(fc->biases) + bytesOf(fc->floatWeights) +
                         bytesOf(fc->floatBiases);
        }
    }
    // The cap is kMultiple times the summed fixed and float weight and bias bytes, plus
    // kFloorBytes. A model without such constants still gets kFloorBytes.
    return kMultiple * constants + kFloorBytes;
}

void CompileBudget::charge(uint64_t count, uint64_t valueBytes, std::string const& layer, char const* what)
{
    Budget& b = current();
    if (!b.active)
        return;
    uint64_t bytes = 0;
    // An overflowing product counts as passing the cap. cap − spent cannot underflow, because
    // spent only grows by amounts that fit under the cap.
    bool const overflow = __builtin_mul_overflow(count, valueBytes, &bytes);
    if (overflow || bytes > b.cap - b.spent)
        throw std::runtime_error("layer '" + layer + "': " + what + " of " + std::to_string(count) +
                                 " values would take the compile past its memory cap of " + std::to_string(b.cap) +
                                 " bytes (" + std::to_string(kMultiple) + " times the model's constants plus " +
                                 std::to_string(kFloorBytes >> 20) + " MiB)");
    // Spent grows only when the charge is accepted, so a refused charge leaves the total
    // unchanged.
    b.spent += bytes;
}

CompileBudget::Scope::Scope(uint64_t capBytes)
{
    current() = Budget{capBytes, 0, true};
}

static CompileBudget::Usage& lastUsage()
{
    static CompileBudget::Usage usage;
    return usage;
}

CompileBudget::Scope::~Scope()
{
    lastUsage() = Usage{current().spent, current().cap};
    current() = Budget{};
}

CompileBudget::Usage CompileBudget::lastCompile()
{
    return lastUsage();
}

uint64_t CompileBudget::spent()
{
    return current().spent;
}

} // namespace QELM
