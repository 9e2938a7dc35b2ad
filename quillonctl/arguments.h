// Values typed on the command line, converted exactly or refused with the reason: a value that
// would reach the service changed (rounded, cut, read as another type) is an error, not a guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.h"
#include "common/typed_text.h"

namespace quillon::quillonctl {

// The exact conversions and the safe quoting live in common/; quillonctl names them as its own.
using common::Checked;
using common::hasSurroundingBlanks;
using common::isValidUtf8;
using common::jsonQuoted;
using common::parseFloat;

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

}  // namespace quillon::quillonctl
