// Who may use the panel: the holder of this start's token, from the panel's own page. Pure
// functions, so that each rule can be tried on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::panel {

// 32 hexadecimal digits (128 bits) from the system's random source.
std::string makeToken();

// Compares in a time that does not depend on where the texts differ.
bool sameSecret(std::string_view a, std::string_view b);

// Whether a Cookie header ("a=1; b=2") holds the cookie `name` with the value `secret`.
// Every cookie of that name counts: a page on another port of this host can set one of the
// same name for a narrower path, which browsers then send first.
bool holdsCookie(std::string_view header, std::string_view name, std::string_view secret);

// Whether a request's Sec-Fetch-Site header (sent by current browsers) allows it: absent,
// "same-origin", or "none" (typed into the address bar). "same-site" is another port of this
// host, which the cookie alone does not tell apart.
bool isOwnFetchSite(std::string_view value);

// The value of the parameter `name` in a query ("a=1&b=2"), as sent, or nothing.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name);

// Whether an Origin header names the panel itself: http://127.0.0.1:P, http://localhost:P or
// http://[::1]:P. Another local port is another site's page, although browsers share the
// panel's cookie with it (cookies ignore ports).
bool isOwnOrigin(std::string_view origin, std::int32_t port);

}  // namespace quillon::panel
