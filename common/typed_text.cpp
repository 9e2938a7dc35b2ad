#include "common/typed_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace quillon::common {

bool hasSurroundingBlanks(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    return !text.empty() && (blank(text.front()) || blank(text.back()));
}

Checked<float> parseFloat(std::string_view text) {
    if (hasSurroundingBlanks(text)) {
        return {std::nullopt, "takes a number without blanks around it"};
    }
    // Read at double precision first, so that a value single precision cannot hold is told
    // apart from one that is not a number at all.
    double wide = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, wide, std::chars_format::general);
    if (ec == std::errc::result_out_of_range && stop == end) {
        // Out of double's range: strtod tells which end (0 when it underflows). The text is
        // decimal, as from_chars took all of it.
        const bool tiny = std::strtod(std::string(text).c_str(), nullptr) == 0.0;
        return {std::nullopt, tiny ? "takes a number that single precision holds (this one "
                                     "underflows)"
                                   : "takes a finite number that single precision holds"};
    }
    if (ec != std::errc() || stop != end) {
        return {std::nullopt, "takes a decimal number"};
    }
    if (!std::isfinite(wide) || std::fabs(wide) > std::numeric_limits<float>::max()) {
        return {std::nullopt, "takes a finite number that single precision holds"};
    }
    // Below the smallest normal float a value keeps only some of its digits, or none.
    if (wide != 0.0 && std::fabs(wide) < std::numeric_limits<float>::min()) {
        return {std::nullopt, "takes a number that single precision holds (this one underflows)"};
    }
    return {static_cast<float>(wide), {}};
}

}  // namespace quillon::common
