// How qelmc presents the library's log records. At the error level (the
// default) a compile of a real model repeats the same diagnostic for many
// layers; qelmc then shows each distinct text once, with its count, when the
// compile ends. At lower levels every record is shown as it comes.
//
// At the error level the convolutions' activation records are held apart:
// once the compile has ended, those about an activation the compile computed
// exactly after all can be left out (ResolvedRecords.h).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "Logging.h"

namespace qelm {
namespace qelmc {

// A record the translation of a convolution writes at level 4 when it gives
// the layer the look-up-table activation; its text names no layer.
bool isConvolutionActivationRecord(Logging::Record const& record);

class LogPresenter {
public:
    LogPresenter(Logging::Level threshold, std::ostream& out) : _fold(threshold >= Logging::kMaxLevel), _out(out) {}

    void take(Logging::Record const& record);
    // The texts of the convolution activation records taken since the last
    // flush, in order (only while folding).
    std::vector<std::string> activationRecords() const;
    // Leaves out of the next flush the activation records whose entry in
    // `resolved` (parallel to activationRecords()) is true.
    void leaveOut(std::vector<bool> const& resolved);
    // Writes the folded records, in order of first appearance, and forgets them.
    void flush();

private:
    struct Held {
        std::string line;
        bool activation = false;
        bool leftOut = false;
    };
    bool _fold;
    std::ostream& _out;
    std::vector<Held> _held;
};

// Installs a sink that hands every record to `presenter`.
void installLogPresenter(LogPresenter& presenter, Logging::Level threshold);

} // namespace qelmc
} // namespace qelm
