#include "panel/records_json.h"

#include <algorithm>

namespace quillon::panel {

using nlohmann::json;
using steamvr::DriverErrorKind;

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
                           {"reason", failure.error.reason.empty() ? failure.error.message
                                                                   : failure.error.reason}});
    }
    return {{"connection", steamvr::connectionStateName(status.state)},
            {"port", answering ? json(status.port) : json(nullptr)},
            {"lastFailure", status.lastFailure},
            {"failing", std::move(failing)}};
}

std::string errorCode(steamvr::DriverErrorKind kind) {
    std::string code = steamvr::driverErrorKindName(kind);
    std::replace(code.begin(), code.end(), ' ', '_');
    return code;
}

serving::Response jsonResponse(const json& document, int status) {
    return serving::Response{status, dump(document), "application/json", {}};
}

serving::Response errorResponse(const steamvr::DriverError& error) {
    int status = 502;
    switch (error.kind) {
        case DriverErrorKind::Rejected:
            status = 400;
            break;
        case DriverErrorKind::Conflict:
            status = 409;
            break;
        case DriverErrorKind::NotConnected:
        case DriverErrorKind::Unavailable:
        case DriverErrorKind::Cancelled:
            status = 503;
            break;
        case DriverErrorKind::Timeout:
        case DriverErrorKind::OutcomeUnknown:
            status = 504;
            break;
        case DriverErrorKind::Protocol:
            status = 502;
            break;
    }
    return jsonResponse({{"error", errorCode(error.kind)},
                         {"message", error.message},
                         {"field", error.field},
                         {"reason", error.reason},
                         {"serviceStatus", error.httpStatus}},
                        status);
}

serving::Response invalidRequest(std::string reason, std::string field) {
    return jsonResponse({{"error", "invalid"},
                         {"message", "the panel refused the request"},
                         {"field", std::move(field)},
                         {"reason", std::move(reason)}},
                        400);
}

}  // namespace quillon::panel
