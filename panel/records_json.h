// The panel's own JSON documents, beside the service's (steamvr's), and a JSON answer.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "serving/http_server.h"
#include "steamvr/driver_client.h"

namespace quillon::panel {

// {"connection", "port" (while the service answers: connected or degraded), "lastFailure",
//  "failing": [{"resource": "state", "error": code (api_errors.h), "reason"}]}
nlohmann::json toJson(const steamvr::ConnectionStatus& status);

// The document as an answer: application/json, always valid UTF-8, whatever the service sent.
serving::Response jsonResponse(const nlohmann::json& document, int status = 200);

// JSON text that is always valid UTF-8, whatever the service sent.
std::string dump(const nlohmann::json& document);

}  // namespace quillon::panel
