// LogCapture: collects log records for the lifetime of the object, at the
// threshold given, and afterwards hands back the threshold and the sink it
// found (nested captures and a test's own sink survive it).
#pragma once

#include <string>
#include <vector>

#include "Logging.h"

class LogCapture {
public:
    explicit LogCapture(Logging::Level threshold = Logging::kMinLevel)
        : _saved(Logging::threshold()), _savedSink(Logging::currentSink())
    {
        Logging::setThreshold(threshold);
        Logging::setSink([this](Logging::Record const& r) { _records.push_back(r); });
    }
    ~LogCapture()
    {
        Logging::setSink(_savedSink);
        Logging::setThreshold(_saved);
    }

    std::vector<Logging::Record> const& records() const { return _records; }

    // Texts of the records, each without its trailing newline.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (auto const& r : _records) {
            std::string t = r.text;
            if (!t.empty() && t.back() == '\n')
                t.pop_back();
            out.push_back(t);
        }
        return out;
    }

    bool contains(std::string const& needle) const
    {
        for (auto const& r : _records)
            if (r.text.find(needle) != std::string::npos)
                return true;
        return false;
    }

    void clear() { _records.clear(); }

private:
    Logging::Level _saved;
    Logging::Sink _savedSink;
    std::vector<Logging::Record> _records;
};
