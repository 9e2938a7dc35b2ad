// The server's answers as bytes on the wire: status lines, header fields, whole answers with
// their length, the head of an event stream, and server-sent events. Pure functions of what
// they are given; private to serving/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "serving/http_server.h"

namespace quillon::serving::wire {

// The interim answer to a client that sends "Expect: 100-continue" and waits for it.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// `value` with line breaks and NULs made spaces: a header value from a handler cannot split
// the answer.
std::string headerSafe(std::string_view value);

// The whole answer with its Content-Length; the body left out for a HEAD request.
// "Connection: close" when `keepAlive` is false, and "Connection: keep-alive" to an HTTP/1.0
// client (`http10`), which keeps the connection only when the answer says so.
std::string answer(const Response& response, bool headRequest, bool keepAlive, bool http10 = false);

// The head of an event stream: no length, "Connection: close" (its end is the connection's).
std::string streamHead(const Response& head);

// One server-sent event: "event: NAME", a "data:" line per line of `data` (CR, LF or CRLF
// ends one), and the blank line that ends it.
std::string event(std::string_view name, std::string_view data);

// The length of `answer`'s head, its blank line included.
std::size_t headLength(std::string_view answer);

}  // namespace quillon::serving::wire
