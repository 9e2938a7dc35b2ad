// The numbers faults are written with: whole numbers in a range, milliseconds and
// probabilities. Each reader takes the whole text or nothing (no sign, no spaces, no rest).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon::driver_emulator {

// The longest delay or dribble a fault may ask for.
inline constexpr long long kMaxFaultMilliseconds = 600000;

// A whole decimal number in [min, max].
std::optional<long long> parseWhole(std::string_view text, long long min, long long max);

// Milliseconds written "N" or "Nms", at most kMaxFaultMilliseconds.
std::optional<long long> parseMilliseconds(std::string_view text);

// A probability written as a decimal number in [0, 1].
std::optional<double> parseRate(std::string_view text);

// A probability as parseRate() reads it back, in the fewest digits ("0.1", "0.25").
std::string formatRate(double rate);

}  // namespace quillon::driver_emulator
