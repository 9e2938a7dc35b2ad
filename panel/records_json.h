// The panel's own JSON documents, beside the service's (steamvr's), and a JSON answer.
#pragma once

#include <nlohmann/json.hpp>

#include "serving/http_server.h"
#include "steamvr/driver_client.h"

namespace quillon::panel {

// {"connection", "port" (while the service answers: connected or degraded), "lastFailure",
//  "failing": [{"resource": "state", "error": code (api_errors.h), "reason"}]}
nlohmann::json toJson(const steamvr::ConnectionStatus& status);

// The settings as the page gets them: the service's document (steamvr's), and beside its
// sections "thresholdDbfs", the detection threshold its sensitivity gives
// (steamvr/detection_threshold.h: never below -100; null when the sensitivity is not a number),
// which the page draws rather than computes.
nlohmann::json settingsView(const steamvr::Settings& settings);

// The document as an answer: application/json, always valid UTF-8, whatever the service sent.
serving::Response jsonResponse(const nlohmann::json& document, int status = 200);

}  // namespace quillon::panel
