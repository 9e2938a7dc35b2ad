#include "panel/records_json.h"

#include <utility>

#include "panel/api_errors.h"

namespace quillon::panel {

using nlohmann::json;

std::string dump(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

json toJson(const steamvr::ConnectionStatus& status) {
    using State = steamvr::ConnectionStatus::State;
    const bool answering = status.state == State::Connected || status.state == State::Degraded;
    json failing = json::array();
    for (const steamvr::ResourceFailure& failure : status.failing) {
        failing.push_back({{"resource", steamvr::driverResourceName(failure.resource)},
                           {"error", errorCode(failure.error.kind)},
                           {"reason", failureReason(failure.error)}});
    }
    return {{"connection", steamvr::connectionStateName(status.state)},
            {"port", answering ? json(status.port) : json(nullptr)},
            {"lastFailure", status.lastFailure},
            {"failing", std::move(failing)}};
}

serving::Response jsonResponse(const json& document, int status) {
    return serving::Response{status, dump(document), "application/json", {}};
}

}  // namespace quillon::panel
