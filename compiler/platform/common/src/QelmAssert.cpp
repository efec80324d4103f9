/*
 * Reports a failed assertion on standard error, then aborts the process.
 */
#include "QelmAssert.h"

#include <cstdio>
#include <cstdlib>

namespace QELM {

void assertFailed(char const* expr, char const* function, char const* file, int line)
{
    std::fprintf(stderr, "Assertion failed: %s, function %s, file %s, line %d.\n", expr, function, file,
                 line);
    // Flushing writes the message out before abort, which need not flush streams.
    std::fflush(stderr);
    std::abort();
}

} // namespace QELM
