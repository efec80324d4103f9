// Fatal assertion for internal invariants. Input problems never use it.
//
// The message names the failed expression, the enclosing function's
// signature, the source path relative to the repository and the line;
// then the process aborts.
#pragma once

namespace QELM {
[[noreturn]] void assertFailed(char const* expr, char const* function, char const* file, int line);
} // namespace QELM

#define QELM_ASSERT(expr)                                                                   \
    ((expr) ? static_cast<void>(0)                                                          \
            : ::QELM::assertFailed(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__))
