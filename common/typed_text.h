// Values typed as text (on a command line, in a form), converted exactly or refused with the
// reason: a value that would reach the service changed (rounded, cut, read as another type) is
// an error, not a guess. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon::common {

// A converted value, or why the text is not one.
template <typename T>
struct [[nodiscard]] Checked {
    std::optional<T> value;
    std::string error;  // "takes a number", ... when `value` is empty
};

// Whether `text` starts or ends with a space, tab, newline, carriage return, form or vertical
// feed.
bool hasSurroundingBlanks(std::string_view text);

// A decimal number that single precision holds as written: no blanks, no hexadecimal, finite,
// not so small that it underflows.
Checked<float> parseFloat(std::string_view text);

}  // namespace quillon::common
