// The rules the server applies to what a client sends before any handler sees it: which Host
// and Origin values are loopback, which body framings and targets it reads, how a path is
// decoded, and how outside text is made safe to log. Pure functions, so that each rule can be tried
// on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon::serving {

// `text` without the spaces and tabs around it (HTTP's optional whitespace).
std::string_view trimmedWhitespace(std::string_view text);

// Whether `host` (a name or an address, without a port) is "localhost", an address in
// 127.0.0.0/8 or ::1 (also written "[::1]").
bool isLoopbackHost(std::string_view host);

// What a Host header's value, or an absolute-form target's authority, names.
enum class HostKind {
    Loopback,   // "localhost", 127.0.0.0/8 or [::1], any port
    Other,      // a well-formed name or address that is not loopback
    Malformed,  // not uri-host[":"port]: userinfo, a path, a port that is not 0-65535, junk
};

// `value` read as uri-host[":"port] (RFC 9110 §7.2): the host a name of URI characters, an
// IPv4 address or a bracketed IPv6 address; the port digits only. An empty value is Loopback
// (an HTTP/1.0 client sends no Host; the server asks HTTP/1.1 clients for one by itself).
HostKind classifyHost(std::string_view value);

// classifyHost(value) is Loopback.
bool hostHeaderIsLoopback(std::string_view value);

// An Origin header's value: "http(s)://HOST[:PORT]" with a loopback HOST. "null" is not.
bool originIsLoopback(std::string_view value);

// Fields a request may carry once at most: each is judged by its one value, and a second one
// would show one check one value and another check the other. Any case.
bool isSingleField(std::string_view name);

// Whether a Transfer-Encoding's codings (every field's value, in order) frame the body as
// RFC 9112 §6 asks: Chunked when "chunked" alone; Unsupported when "chunked" comes last after
// other codings, which the server does not undo; Invalid otherwise (the last coding not
// chunked, chunked twice, an empty list), where the body's end cannot be known.
enum class Framing { Chunked, Unsupported, Invalid };
Framing transferFraming(std::string_view codings);

// A request target (RFC 9112 §3.2): the origin form "/path?query", or the absolute form
// "http://authority/path?query" (the scheme in any case), whose authority takes the place of
// the Host header. Its views point into the target given.
struct RequestTarget {
    bool absolute = false;
    std::string_view authority;  // the absolute form's, as sent
    std::string_view path;       // as sent; "/" when the absolute form has none
    std::string_view query;      // after '?', as sent
};
// Empty for the other forms ("*", "host:port", another scheme), which name no resource here.
std::optional<RequestTarget> splitTarget(std::string_view target);

// The path with %XX sequences decoded; empty when a sequence is malformed or the result is not
// valid UTF-8 or holds a NUL.
std::optional<std::string> decodePath(std::string_view path);

bool isValidUtf8(std::string_view text);

// The text with control characters, backslashes and invalid UTF-8 written as \xHH escapes, so
// that a client's bytes can never break or forge a log line.
std::string escapeForLog(std::string_view text);

}  // namespace quillon::serving
