// How qelmc presents the library's log records. At the error level (the
// default) a compile of a real model repeats the same diagnostic for many
// layers; qelmc then shows each distinct text once, with its count, when the
// compile ends. At lower levels every record is shown as it comes.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Logging.h"

namespace QELM {
namespace qelmc {

class LogPresenter {
public:
    LogPresenter(Logging::Level threshold, std::ostream& out) : _fold(threshold >= Logging::kMaxLevel), _out(out) {}

    void take(Logging::Record const& record);
    // Writes the folded records, in order of first appearance, and forgets them.
    void flush();

private:
    struct Folded {
        std::string line;
        std::size_t count = 0;
    };
    bool _fold;
    std::ostream& _out;
    std::vector<Folded> _folded;
    std::unordered_map<std::string, std::size_t> _index;
};

// Installs a sink that hands every record to `presenter`.
void installLogPresenter(LogPresenter& presenter, Logging::Level threshold);

} // namespace qelmc
} // namespace QELM
