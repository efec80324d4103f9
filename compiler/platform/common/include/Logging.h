// Common logging service: one process-wide threshold and one sink.
//
// A point collects one record and hands it to the sink when it goes out of
// scope. A record below the threshold is never built: stream() then returns a
// stream in a failed state, on which every insertion returns at once.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

namespace Logging {

using Level = int;

// Levels 0 (progress, dumps) to 4 (errors). A threshold above 4 shows nothing.
constexpr Level kMinLevel = 0;
constexpr Level kMaxLevel = 4;
constexpr Level kOff = kMaxLevel + 1;

enum class Origin { Named, Global, Android };

struct Record {
    Origin origin;
    Level level;       // for Android records: the priority
    std::string name;  // point name, or the Android tag
    std::string text;  // as written, trailing newline included
};

using Sink = std::function<void(Record const&)>;

void setThreshold(Level level);
Level threshold();
inline bool enabled(Level level);

// Installs a sink; an empty function restores the default (standard error).
void setSink(Sink sink);
// The installed sink; empty while the default is in use.
Sink currentSink();
// The level an Android priority (2 verbose ... 6 error) stands for, so that
// Android records obey the same threshold as the others.
Level levelOfAndroidPriority(int priority);
void deliver(Record const& record);

namespace detail {
extern Level g_threshold;
std::ostream& nullStream();
} // namespace detail

inline bool enabled(Level level) { return level >= detail::g_threshold; }

class Point {
public:
    Point(Point const&) = delete;
    Point& operator=(Point const&) = delete;

    std::ostream& stream(Level const& level)
    {
        if (!enabled(level))
            return detail::nullStream();
        _level = level;
        if (!_buffer)
            _buffer.emplace();
        return *_buffer;
    }

protected:
    Point(Origin origin, std::string name) : _origin(origin), _name(std::move(name)) {}
    ~Point()
    {
        if (_buffer)
            deliver(Record{_origin, _level, std::move(_name), _buffer->str()});
    }

private:
    Origin _origin;
    std::string _name;
    Level _level = 0;
    // Built on first use, so a point whose level is filtered out costs no stream.
    std::optional<std::ostringstream> _buffer;
};

// A record tagged with the name of the code that writes it.
class NamedPoint : public Point {
public:
    explicit NamedPoint(std::string name = "") : Point(Origin::Named, std::move(name)) {}
};

// A record of process-wide interest (version, knob report, network I/O).
class GlobalPoint : public Point {
public:
    GlobalPoint() : Point(Origin::Global, "") {}
};

} // namespace Logging
