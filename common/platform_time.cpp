/*
 * Wraps each platform's C runtime: localtime_s takes the output first and returns 0 on success,
 * while localtime_r takes it last and returns a pointer.
 */
#include "common/platform_time.h"

#include <time.h>

namespace quillon::common {

bool toLocalTime(std::time_t time, std::tm& out) noexcept {
#ifdef _WIN32
    return localtime_s(&out, &time) == 0;
#else
    return localtime_r(&time, &out) != nullptr;
#endif
}

std::int64_t utcToEpochSeconds(std::tm& utc) noexcept {
#ifdef _WIN32
    return static_cast<std::int64_t>(_mkgmtime64(&utc));
#else
    return static_cast<std::int64_t>(timegm(&utc));
#endif
}

}  // namespace quillon::common
