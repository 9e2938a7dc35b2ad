// The panel's JSON: the service's own documents for its records, and errors as the page reads
// them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "serving/http_server.h"
#include "steamvr/driver_client.h"

namespace quillon::panel {

// {"connection", "port" (while the service answers: connected or degraded), "lastFailure",
//  "failing": [{"resource": "state", "error": code, "reason"}]}
nlohmann::json toJson(const steamvr::ConnectionStatus& status);

// "not_connected", "timeout", ...: the kind's name as the page reads it.
std::string errorCode(steamvr::DriverErrorKind kind);

// {"error": code, "message": the library's text, "field": ..., "reason": ..., "serviceStatus":
// the service's own answer's status, 0 when none came} with the status
// that says the same: 400 rejected, 409 conflict, 503 unavailable / not connected / cancelled,
// 504 timeout / outcome unknown, 502 protocol.
serving::Response errorResponse(const steamvr::DriverError& error);

// The panel's own refusals, with the same keys.
serving::Response invalidRequest(std::string reason, std::string field = {});

serving::Response jsonResponse(const nlohmann::json& document, int status = 200);

// JSON text that is always valid UTF-8, whatever the service sent.
std::string dump(const nlohmann::json& document);

}  // namespace quillon::panel
