// JSON as text for places that must not throw on what they print: values that carry bytes from
// outside (a peer's answer, a user's argument) may hold invalid UTF-8, on which the JSON
// library's plain dump() throws. Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quillon::common {

// `value` as JSON text, `indent` as in nlohmann::json::dump (-1: one line, no spaces), with
// each invalid UTF-8 sequence in its strings replaced by U+FFFD. Never throws for invalid
// UTF-8.
std::string safeDump(const nlohmann::json& value, int indent = -1);

// Whether the JSON library's writer takes `text` as a string: what passes can be sent.
bool isValidUtf8(std::string_view text);

// `text` as a JSON string, quotes included: control characters escaped and bytes that are not
// UTF-8 replaced, so that a message can show any input safely. Only the first 80 bytes are
// shown, then "... (N bytes)".
std::string jsonQuoted(std::string_view text);

}  // namespace quillon::common
