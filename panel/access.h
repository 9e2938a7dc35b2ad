// Who may use the panel: the holder of this start's token, from the panel's own page. Pure
// functions (and a small ticket book), so that each rule can be tried on its own.
//
// Browsers send a host's cookies to every port of it, so a page served by someone else on
// another local port receives whatever cookie the panel sets. A cookie is therefore never the
// credential. The printed address (GET /?token=T) sets a ticket cookie and comes back to /; the
// page trades the ticket, once, for this start's session secret (POST /api/session), keeps the
// secret in sessionStorage and sends it with every API request in kSessionHeader, a header
// browsers never add by themselves; the event stream, which cannot send headers, carries it
// as ?session=S. A ticket lives for kTicketLifetime and is gone once traded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::panel {

inline constexpr std::string_view kSessionHeader = "X-Quillon-Session";
inline constexpr std::string_view kSessionParameter = "session";
// Routes under /api/, as the API handler sees them.
inline constexpr std::string_view kSessionRoute = "/session";
inline constexpr std::string_view kLiveRoute = "/live";
// The ticket cookie: "quillon-panel-P", one name per port.
inline constexpr std::string_view kCookiePrefix = "quillon-panel-";
inline constexpr auto kTicketLifetime = std::chrono::minutes(2);
// Tickets not yet traded; an older one is dropped for a new one past it.
inline constexpr std::size_t kMaxTickets = 16;

// 32 hexadecimal digits (128 bits) from the system's random source.
std::string makeToken();

// Compares in a time that does not depend on where the texts differ.
bool sameSecret(std::string_view a, std::string_view b);

// The values of the cookie `name` in a Cookie header ("a=1; b=2"). Every cookie of that name
// counts: a page on another port of this host can set one of the same name for a narrower
// path, which browsers then send first.
std::vector<std::string_view> cookieValues(std::string_view header, std::string_view name);

// Tickets handed out by the printed address, each traded once for the session secret.
// Thread-safe.
class TicketBook {
public:
    std::string grant(std::chrono::steady_clock::time_point now);
    // Whether `ticket` was granted, has not expired and has not been traded; it is then gone.
    bool redeem(std::string_view ticket, std::chrono::steady_clock::time_point now);

private:
    struct Ticket {
        std::string value;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex mutex;
    std::deque<Ticket> tickets;
};

// Whether a request's Sec-Fetch-Site header (sent by current browsers) allows it: absent,
// "same-origin", or "none" (typed into the address bar). "same-site" is another port of this
// host, which the cookie alone does not tell apart.
bool isOwnFetchSite(std::string_view value);

// The value of the parameter `name` in a query ("a=1&b=2"), or nothing: the first pair of that
// name counts, blanks around a name or value are dropped, and nothing is percent-decoded: the
// panel's own parameters (the token, the session secret, visible=0 or 1) never need it, and a
// secret compared as sent cannot be matched by another spelling of it.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name);

// Whether an Origin header names the panel itself: http://127.0.0.1:P, http://localhost:P or
// http://[::1]:P. Another local port is another site's page, although browsers share the
// panel's cookie with it (cookies ignore ports).
bool isOwnOrigin(std::string_view origin, std::int32_t port);

}  // namespace quillon::panel
