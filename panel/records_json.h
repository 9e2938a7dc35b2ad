// The panel's own JSON documents, beside the service's (steamvr's), and a JSON answer.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

#include "serving/http_server.h"
#include "steamvr/driver_client.h"
#include "steamvr/vr_session.h"

namespace quillon::panel {

// {"connection", "port" (while the service answers: connected or degraded), "lastFailure",
//  "failing": [{"resource": "state", "error": code (api_errors.h), "reason"}]}
nlohmann::json toJson(const steamvr::ConnectionStatus& status);

// The VR runtime's session as `now` sees it: {"state": "not installed" | "waiting" |
//  "connected" | "stopped", "reason", "since" (ms: how long the state has lasted),
//  "nextAttempt" (seconds until it, 0 when due; null while connected or stopped, and while an
//  attempt is under way), "failedAttempts"}.
nlohmann::json toJson(const steamvr::VRSessionStatus& status,
                      std::chrono::steady_clock::time_point now);

// The settings as the page gets them: the service's document (steamvr's), and beside its
// sections "thresholdDbfs", the detection threshold its sensitivity gives
// (steamvr/detection_threshold.h: never below -100; null when the sensitivity is not a number),
// which the page draws rather than computes.
nlohmann::json settingsView(const steamvr::Settings& settings);

// The document as an answer: application/json, always valid UTF-8, whatever the service sent.
serving::Response jsonResponse(const nlohmann::json& document, int status = 200);

}  // namespace quillon::panel
