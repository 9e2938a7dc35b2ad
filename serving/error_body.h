// The JSON error body of the tools' servers, {"error": code, "reason": reason}: the one way
// they write a failure for a client to read. Pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillon::serving {

// Reasons may quote what a client sent: bytes that are not UTF-8 are written replaced (U+FFFD),
// never thrown on. One line, no spaces.
std::string errorBody(std::string_view code, std::string_view reason);

}  // namespace quillon::serving
