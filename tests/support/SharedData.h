// The shared models and reference tensors (QELM_SHARED_DIR, by default
// ../shared beside the source tree) are not part of the repository. A test
// that needs one of them names it with QELM_NEED_SHARED(path): when it is
// absent the test skips, saying which file, or fails when the build was
// configured with QELM_REQUIRE_SHARED (CI is), so that a run cannot lose
// its checks against real models and still pass.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#ifndef QELM_REQUIRE_SHARED
#define QELM_REQUIRE_SHARED 0
#endif

namespace test_support {

inline constexpr bool kSharedRequired = QELM_REQUIRE_SHARED != 0;

} // namespace test_support

// Ends the test, skipped or failed as above, saying what is missing.
#define QELM_SHARED_ABSENT(what)                                                              \
    do {                                                                                      \
        if (test_support::kSharedRequired)                                                    \
            FAIL() << what << " (the build requires the shared data: QELM_REQUIRE_SHARED)"; \
        else                                                                                  \
            GTEST_SKIP() << what;                                                             \
    } while (0)

// Ends the test as above unless `path` exists.
#define QELM_NEED_SHARED(path)                                                \
    do {                                                                      \
        if (!std::filesystem::exists(path))                                   \
            QELM_SHARED_ABSENT("shared file " << (path) << " is not available"); \
    } while (0)
