// The panel's API under /api/: one table of its routes drives dispatch, 404, 405 and Allow
// (HEAD is answered, and listed, where a GET is, except for the live stream, which has no head
// without its body). panel.h lists the routes and their documents.
//
// Access is judged before (panel.cpp); the handlers here run on the server's threads, and
// what they defer answers on the driver client's callback thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "panel/live_hub.h"
#include "serving/http_server.h"
#include "steamvr/driver_client.h"
#include "steamvr/vr_session.h"

namespace quillon::panel {

// Where the API is: "/api/state" is the route "/state".
inline constexpr std::string_view kApiPrefix = "/api";

// The route of a path under kApiPrefix + "/", or nothing for a path outside the API.
inline std::optional<std::string_view> apiRoute(std::string_view path) {
    if (path.size() <= kApiPrefix.size() || path.substr(0, kApiPrefix.size()) != kApiPrefix ||
        path[kApiPrefix.size()] != '/') {
        return std::nullopt;
    }
    return path.substr(kApiPrefix.size());
}

// Lets Try now (POST /api/vr/retry) through to the VR session at most once per `interval`: each
// attempt loads the runtime's client library and is told to every page twice, so a storm of
// presses (a held key, a script) must not become a storm of attempts, nor count as failed ones.
// Any thread.
class AttemptGate {
public:
    explicit AttemptGate(std::chrono::steady_clock::duration interval) : interval(interval) {}

    // Whether a press at `now` is passed on: the first, then the first `interval` or more after
    // the last one passed on. A press kept back is stood for by that last one.
    bool pass(std::chrono::steady_clock::time_point now);

private:
    const std::chrono::steady_clock::duration interval;
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last;
};

// What the API's handlers use; it outlives every request the server hands to them.
struct ApiContext {
    steamvr::IDriverClient& client;
    steamvr::IVRSession& vr;
    LiveHub& hub;
    // POST /api/session: the ticket traded for the session secret, by the panel's access.
    std::function<serving::Answer(const serving::Request&)> tradeTicket;
    // POST /api/vr/retry's, at PanelOptions::vrRetryInterval.
    mutable AttemptGate vrRetries;
};

// The answer to an API request; `route` is apiRoute(its path).
serving::Answer answerApi(const ApiContext& api, const serving::Request& request,
                          std::string_view route);

}  // namespace quillon::panel
