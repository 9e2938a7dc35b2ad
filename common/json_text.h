// JSON as text for places that must not throw on what they print: values that carry bytes from
// outside (a peer's answer, a user's argument) may hold invalid UTF-8, on which the JSON
// library's plain dump() throws.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quillon::common {

// `value` as JSON text, `indent` as in nlohmann::json::dump (-1: one line, no spaces), with
// each invalid UTF-8 sequence in its strings replaced by U+FFFD. Never throws for invalid
// UTF-8; pure, any thread.
std::string safeDump(const nlohmann::json& value, int indent = -1);

}  // namespace quillon::common
