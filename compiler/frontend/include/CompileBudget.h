// The memory one compile may spend on constant data the compiler makes
// itself (kernels, their compact diagonals, padded and widened kernels, and
// the biases, slopes, shifts and other per-channel data beside them): a
// fixed multiple of the model's own constant bytes plus a floor, so that a
// small file cannot make the compiler allocate gigabytes. docs/capabilities.md
// states the figures.
#pragma once

#include <cstdint>
#include <string>

namespace QELM {

class NNNetwork;

class CompileBudget {
public:
    static constexpr uint64_t kFloorBytes = uint64_t(64) << 20;
    static constexpr uint64_t kMultiple = 4;

    // The cap for this network: kMultiple times its constants' bytes plus the floor.
    static uint64_t capFor(NNNetwork const& network);

    // Charges `count` values of `valueBytes` bytes each against the budget of
    // the compile running now, before they are allocated. Throws a
    // std::runtime_error naming the layer and `what` when the compile would
    // exceed its cap (or the size overflows). Outside a compile nothing is
    // counted.
    static void charge(uint64_t count, uint64_t valueBytes, std::string const& layer, char const* what);

    // Makes a budget the one charged while it lives (one compile at a time).
    class Scope {
    public:
        explicit Scope(uint64_t capBytes);
        ~Scope();
        Scope(Scope const&) = delete;
        Scope& operator=(Scope const&) = delete;
    };

    // Bytes charged so far in the compile running now (0 outside one).
    static uint64_t spent();

    // What the last compile charged and its cap, for reports and benchmarks.
    struct Usage {
        uint64_t spent = 0;
        uint64_t cap = 0;
    };
    static Usage lastCompile();
};

} // namespace QELM
