/*
 * Holds the checks that decide whether a request belongs to the local panel: random tokens,
 * tickets that work once, and the reading of cookie, query, origin and fetch-site values.
 * TicketBook makes its tickets with makeToken and finds them again with sameSecret, under one
 * mutex. The parsing functions copy nothing: the views they return point into the caller's text
 * and must not outlive it.
 */
#include "panel/access.h"

#include <array>
#include <random>

#include "serving/http_rules.h"

namespace quillon::panel {

// Four 32-bit words of eight hex digits each give 32 characters, 128 bits. Digits come out lowest
// first: 0x1234abcd becomes "dcba4321".
std::string makeToken() {
    // The system's source: /dev/urandom or getrandom on Linux, RtlGenRandom (rand_s) with
    // MinGW-w64 and MSVC.
    std::random_device source;
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (int word = 0; word < 4; ++word) {
        std::uint32_t bits = source();
        for (int i = 0; i < 8; ++i, bits >>= 4) {
            token += digits[bits & 0xf];
        }
    }
    return token;
}

bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Gathers the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell how many leading characters match.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

namespace {

// The value of `name` among `separator`-separated name=value pairs.
std::optional<std::string_view> pairValue(std::string_view text, char separator,
                                          std::string_view name) {
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        const std::string_view pair = serving::trimmedWhitespace(text.substr(0, end));
        // Only the first '=' splits, so "t=x=y" gives "x=y" for t. A piece without '=' is skipped.
        const std::size_t equals = pair.find('=');
        if (equals != pair.npos && serving::trimmedWhitespace(pair.substr(0, equals)) == name) {
            return serving::trimmedWhitespace(pair.substr(equals + 1));
        }
        // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (end == text.npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

// Collects each value in header order, as a name may occur twice: "s=1; x=2; s=3" gives 1 and 3
// for s.
std::vector<std::string_view> cookieValues(std::string_view header, std::string_view name) {
    std::vector<std::string_view> values;
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        const std::string_view pair = header.substr(0, end);
        if (const auto value = pairValue(pair, ';', name)) {
            values.push_back(*value);
        }
        if (end == header.npos) {
            break;
        }
        header.remove_prefix(end + 1);
    }
    return values;
}

std::string TicketBook::grant(std::chrono::steady_clock::time_point now) {
    std::string value = makeToken();
    std::lock_guard<std::mutex> lock(mutex);
    // Drops expired tickets from the front and, when the book is full, the oldest even if still
    // valid. Looking only at the front relies on `now` not going backwards between calls;
    // kMaxTickets must be above 0.
    while (tickets.size() >= kMaxTickets || (!tickets.empty() && tickets.front().expires <= now)) {
        tickets.pop_front();
    }
    tickets.push_back({value, now + kTicketLifetime});
    return value;
}

bool TicketBook::redeem(std::string_view ticket, std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = tickets.begin(); it != tickets.end(); ++it) {
        if (sameSecret(it->value, ticket)) {
            // Read before the erase, which invalidates the iterator. An expired ticket is removed
            // too, and one expiring exactly now is already refused.
            const bool valid = it->expires > now;
            tickets.erase(it);
            return valid;
        }
    }
    return false;
}

bool isOwnFetchSite(std::string_view value) {
    return value.empty() || value == "same-origin" || value == "none";
}

// The first match wins, and its value is returned without percent-decoding.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
    return pairValue(query, '&', name);
}

bool isOwnOrigin(std::string_view origin, std::int32_t port) {
    const std::size_t colon = origin.rfind(':');
    if (colon == origin.npos || origin.substr(colon + 1) != std::to_string(port)) {
        return false;
    }
    const std::string_view host = origin.substr(0, colon);
    return host == "http://127.0.0.1" || host == "http://localhost" || host == "http://[::1]";
}

}  // namespace quillon::panel
