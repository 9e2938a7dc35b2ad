// Whether this test binary runs under a sanitizer that slows threads down too much for
// real-time cadence assertions.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLON_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLON_TEST_SANITIZED 1
#endif
#endif

namespace quillon::test {

#ifdef QUILLON_TEST_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace quillon::test

// Skips the rest of a test whose assertions depend on real-time cadence.
#define QUILLON_SKIP_TIMING_UNDER_SANITIZERS()                                        \
    do {                                                                              \
        if (::quillon::test::kSanitized) {                                            \
            GTEST_SKIP() << "cadence assertions are not meaningful under sanitizers"; \
        }                                                                             \
    } while (false)
