// How a console log line begins; shared by ConsoleLogger and its tests.
#pragma once

#include <cstddef>
#include <ctime>

#include "common/logger.h"

namespace quillon::common::detail {

// Room for the longest prefix, "[HH:MM:SS.mmm] [UNKNOWN] ".
inline constexpr std::size_t kLinePrefixCapacity = 32;

// Writes "[HH:MM:SS.mmm] [LEVEL] " for the local time `local` and `ms` (0 to 999) into `out`,
// which holds at least kLinePrefixCapacity characters, and returns the number written.
std::size_t formatLinePrefix(char* out, const std::tm& local, unsigned ms, LogLevel level) noexcept;

}  // namespace quillon::common::detail
