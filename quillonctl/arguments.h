// Values typed on the command line, converted exactly or refused with the reason: a value that
// would reach the service changed (rounded, cut, read as another type) is an error, not a guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillon::quillonctl {

// A converted value, or why the text is not one.
template <typename T>
struct Checked {
    std::optional<T> value;
    std::string error;  // "takes a number", ... when `value` is empty
};

bool isValidUtf8(std::string_view text);
bool hasSurroundingBlanks(std::string_view text);

// A decimal number that single precision holds as written: no blanks, no hexadecimal, finite,
// not so small that it underflows.
Checked<float> parseFloat(std::string_view text);

// Seconds for --duration: a decimal number above 0 and at most a billion.
Checked<double> parseSeconds(std::string_view text);

// The candidate closest to `word` when it is close enough to be what was meant. A dotted
// candidate also matches on its last part ("sensitivity" finds "detection.sensitivity").
std::optional<std::string> didYouMean(std::string_view word,
                                      const std::vector<std::string>& candidates);

// " (did you mean X?)", or nothing.
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates);

// `text` safe to show on a terminal: control characters (C0, DEL and C1) and bytes that are not
// UTF-8 written as \xHH, so that text from the service or the user cannot move the cursor,
// clear the screen or retitle the window.
std::string printable(std::string_view text);

// `document` as one line of JSON, bytes that are not UTF-8 replaced: text from anywhere (the
// service, the user) never stops a document being written.
std::string dumped(const nlohmann::json& document);

// `text` as a JSON string, quotes included: control characters escaped and bytes that are not
// UTF-8 replaced, so that a message can show any input safely.
std::string jsonQuoted(std::string_view text);

}  // namespace quillon::quillonctl
