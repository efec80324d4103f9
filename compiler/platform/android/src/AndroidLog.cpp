/*
 * Formats a printf-style Android log call and hands it to the common logging sink as an
 * Android-origin record. When the mapped level is disabled, it skips formatting entirely.
 */
#include "android/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "Logging.h"

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
{
    // Below the threshold nothing is formatted.
    if (!Logging::enabled(Logging::levelOfAndroidPriority(prio)))
        return 0;
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // The first vsnprintf measures the length on a copy, because it consumes its va_list. The
    // extra byte added below holds vsnprintf's terminating null, which the second resize then
    // drops.
    int const length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(&text[0], text.size(), fmt, args);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(args);
    Logging::deliver(Logging::Record{Logging::Origin::Android, prio, tag ? tag : "", text});
    return length < 0 ? 0 : length;
}
