// Calendar-time conversions that differ between Windows and POSIX C runtimes.
#pragma once

#include <cstdint>
#include <ctime>

namespace quillon::common {

// Breaks `time` down into local time, thread-safely (localtime_s / localtime_r).
// Returns false when the C runtime cannot represent the time.
bool toLocalTime(std::time_t time, std::tm& out) noexcept;

// Reads `utc` as a UTC calendar time and returns the seconds since 1970-01-01T00:00:00Z
// (_mkgmtime64 / timegm). Returns -1, the C runtime's failure value, when it is rejected.
// The fields of `utc` may be normalised by the call.
std::int64_t utcToEpochSeconds(std::tm& utc) noexcept;

}  // namespace quillon::common
