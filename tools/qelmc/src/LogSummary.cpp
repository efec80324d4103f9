/*
 * Either prints log records as they come or holds them for qelmc's end-of-compile summary.
 * installLogPresenter sets the library's threshold and routes every record to LogPresenter::take.
 * When folding, take only stores each line and marks the convolution activation records. The
 * caller can then read activationRecords, decide which are resolved, and hand that back through
 * leaveOut. flush groups identical lines and clears the store, so the positional pairing covers
 * only records held since the previous flush.
 */
#include "LogSummary.h"

#include <unordered_map>

namespace qelm {
namespace qelmc {

namespace {
// One line per record: Android records carry their tag in front.
std::string lineOf(Logging::Record const& r)
{
    std::string line = r.origin == Logging::Origin::Android ? r.name + ": " + r.text : r.text;
    // Trailing line breaks are stripped so that equal texts fold under one key and the '\n' added
    // when printing is the only one.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}
} // namespace

bool isConvolutionActivationRecord(Logging::Record const& record)
{
    if (record.origin != Logging::Origin::Named || record.name != "NNGraphCgObject" ||
        record.level != Logging::kMaxLevel)
        return false;
    std::string const line = lineOf(record);
    return line == "No FusedActivation type" || line == "Unsupported FusedActivation type" ||
           line == "FusedActivationNone: ACTIVATION_TYPE_LUT";
}

void LogPresenter::take(Logging::Record const& record)
{
    std::string line = lineOf(record);
    if (!_fold) {
        _out << line << '\n';
        return;
    }
    _held.push_back(Held{std::move(line), isConvolutionActivationRecord(record), false});
}

std::vector<std::string> LogPresenter::activationRecords() const
{
    std::vector<std::string> lines;
    for (auto const& h : _held)
        if (h.activation)
            lines.push_back(h.line);
    return lines;
}

void LogPresenter::leaveOut(std::vector<bool> const& resolved)
{
    // `k` advances only on activation records, so resolved[k] meets the k-th line
    // activationRecords returned. Surplus flags are ignored, and records past the end of
    // `resolved` stay in. A record once left out stays out until flush.
    std::size_t k = 0;
    for (auto& h : _held)
        if (h.activation && k < resolved.size())
            h.leftOut = h.leftOut || resolved[k++];
}

void LogPresenter::flush()
{
    struct Folded {
        std::string const* line;
        std::size_t count;
    };
    std::vector<Folded> folded;
    std::unordered_map<std::string, std::size_t> index;
    for (auto const& h : _held) {
        if (h.leftOut)
            continue;
        // emplace keeps the first position of a text, so the output follows first appearance:
        // lines A, B, A print "A (2 times)" then "B". The stored pointers stay valid because _held
        // is not changed until the clear below.
        auto const [it, inserted] = index.emplace(h.line, folded.size());
        if (inserted)
            folded.push_back(Folded{&h.line, 0});
        ++folded[it->second].count;
    }
    for (auto const& f : folded) {
        _out << *f.line;
        if (f.count > 1)
            _out << " (" << f.count << " times)";
        _out << '\n';
    }
    _out.flush();
    _held.clear();
}

void installLogPresenter(LogPresenter& presenter, Logging::Level threshold)
{
    Logging::setThreshold(threshold);
    Logging::setSink([&presenter](Logging::Record const& r) { presenter.take(r); });
}

} // namespace qelmc
} // namespace qelm
