#include "LogSummary.h"

namespace QELM {
namespace qelmc {

namespace {
// One line per record: Android records carry their tag in front.
std::string lineOf(Logging::Record const& r)
{
    std::string line = r.origin == Logging::Origin::Android ? r.name + ": " + r.text : r.text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}
} // namespace

void LogPresenter::take(Logging::Record const& record)
{
    std::string line = lineOf(record);
    if (!_fold) {
        _out << line << '\n';
        return;
    }
    auto const [it, inserted] = _index.emplace(line, _folded.size());
    if (inserted)
        _folded.push_back(Folded{std::move(line), 0});
    ++_folded[it->second].count;
}

void LogPresenter::flush()
{
    for (auto const& f : _folded) {
        _out << f.line;
        if (f.count > 1)
            _out << " (" << f.count << " times)";
        _out << '\n';
    }
    _out.flush();
    _folded.clear();
    _index.clear();
}

void installLogPresenter(LogPresenter& presenter, Logging::Level threshold)
{
    Logging::setThreshold(threshold);
    Logging::setSink([&presenter](Logging::Record const& r) { presenter.take(r); });
}

} // namespace qelmc
} // namespace QELM
