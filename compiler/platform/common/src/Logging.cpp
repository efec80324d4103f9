/*
 * Holds the threshold and the installed sink, and routes each record either to the sink or, when
 * no sink is installed, to standard error.
 */
#include "Logging.h"

#include <iostream>
#include <utility>

namespace Logging {

namespace detail {
// Starts at the top level, so only errors show until setThreshold lowers it.
Level g_threshold = kMaxLevel;

std::ostream& nullStream()
{
    // A stream in a failed state: insertions check the state and return.
    static std::ostream stream(nullptr);
    // Setting the bad bit on every call re-fails the stream even if a caller cleared its state.
    stream.setstate(std::ios::badbit);
    return stream;
}
} // namespace detail

namespace {
Sink& sink()
{
    static Sink s;
    return s;
}

void writeToStderr(Record const& record)
{
    if (record.origin == Origin::Android)
        std::cerr << record.name << ": ";
    std::cerr << record.text;
    // Adds a newline only when the text lacks one; an empty text still yields one line.
    if (record.text.empty() || record.text.back() != '\n')
        std::cerr << '\n';
}
} // namespace

void setThreshold(Level level) { detail::g_threshold = level; }
Level threshold() { return detail::g_threshold; }

void setSink(Sink s) { sink() = std::move(s); }
Sink currentSink() { return sink(); }

Level levelOfAndroidPriority(int priority)
{
    // For example, priority 6 gives 4 and 3 gives 1, while 7 is clamped to 4 and 1 to 0.
    int const level = priority - 2;
    return level < kMinLevel ? kMinLevel : level > kMaxLevel ? kMaxLevel : level;
}

void deliver(Record const& record)
{
    if (sink())
        sink()(record);
    else
        writeToStderr(record);
}

} // namespace Logging
