/*
 * Converts between the texts and values of a fault's numbers. A reader gives a value only when
 * from_chars consumed the whole text and the value is in range, and nullopt otherwise.
 */
#include "driver_emulator/fault_numbers.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace quillon::driver_emulator {

std::optional<long long> parseWhole(std::string_view text, long long min, long long max) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<long long> parseMilliseconds(std::string_view text) {
    // "250ms" becomes "250". A bare "ms" keeps its letters and then fails as a number.
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
        text.remove_suffix(2);
    }
    return parseWhole(text, 0, kMaxFaultMilliseconds);
}

std::optional<double> parseRate(std::string_view text) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Written as a negated range because from_chars accepts "nan", which fails every comparison.
    if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0.0 && value <= 1.0)) {
        return std::nullopt;
    }
    return value;
}

std::string formatRate(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}

}  // namespace quillon::driver_emulator
