// The panel's API under /api/: one table of its routes drives dispatch, 404, 405 and Allow
// (HEAD is answered, and listed, where a GET is, except for the live stream, which has no head
// without its body). panel.h lists the routes and their documents.
//
// Access is judged before (panel.cpp); the handlers here run on the server's threads, and
// what they defer answers on the driver client's callback thread.
#pragma once

#include <functional>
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

// What the API's handlers use; it outlives every request the server hands to them.
struct ApiContext {
    steamvr::IDriverClient& client;
    steamvr::IVRSession& vr;
    LiveHub& hub;
    // POST /api/session: the ticket traded for the session secret, by the panel's access.
    std::function<serving::Answer(const serving::Request&)> tradeTicket;
};

// The answer to an API request; `route` is apiRoute(its path).
serving::Answer answerApi(const ApiContext& api, const serving::Request& request,
                          std::string_view route);

}  // namespace quillon::panel
