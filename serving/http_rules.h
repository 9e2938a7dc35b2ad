// The rules the server applies to what a client sends before any handler sees it: which Host
// and Origin values are loopback, how a path is decoded, and how outside text is made safe to
// log. Pure functions, so that each rule can be tried on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon::serving {

// Whether `host` (a name or an address, without a port) is "localhost", an address in
// 127.0.0.0/8 or ::1 (also written "[::1]").
bool isLoopbackHost(std::string_view host);

// A Host header's value: its host part is loopback, whatever the port. An empty value (HTTP/1.0
// clients send none) passes; browsers always send one.
bool hostHeaderIsLoopback(std::string_view value);

// An Origin header's value: "http(s)://HOST[:PORT]" with a loopback HOST. "null" is not.
bool originIsLoopback(std::string_view value);

// The path with %XX sequences decoded; empty when a sequence is malformed or the result is not
// valid UTF-8 or holds a NUL.
std::optional<std::string> decodePath(std::string_view path);

bool isValidUtf8(std::string_view text);

// The text with control characters, backslashes and invalid UTF-8 written as \xHH escapes, so
// that a client's bytes can never break or forge a log line.
std::string escapeForLog(std::string_view text);

}  // namespace quillon::serving
