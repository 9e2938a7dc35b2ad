/*
 * Builds the JSON documents for the connection, the VR session and the settings, and wraps a
 * document as an HTTP answer. The builders work from their arguments alone and return json values;
 * text is produced only in jsonResponse.
 */
#include "panel/records_json.h"

#include <algorithm>
#include <utility>

#include "common/json_text.h"
#include "panel/api_errors.h"
#include "steamvr/detection_threshold.h"
#include "steamvr/driver_documents.h"

namespace quillon::panel {

using nlohmann::json;

json toJson(const steamvr::ConnectionStatus& status) {
    using State = steamvr::ConnectionStatus::State;
    // In any other state the port is sent as null, whatever number the status holds.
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

json toJson(const steamvr::VRSessionStatus& status, std::chrono::steady_clock::time_point now) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // A state that began after `now` was read (another thread's change) is not negative.
    const auto age = std::max(milliseconds(0), duration_cast<milliseconds>(now - status.since));
    json next = nullptr;
    if (status.nextAttempt) {
        const auto until =
            std::max(milliseconds(0), duration_cast<milliseconds>(*status.nextAttempt - now));
        // Cut to whole milliseconds, then divided as a double to keep the fraction: 1250.7 ms left
        // becomes 1250 and is sent as 1.25.
        next = static_cast<double>(until.count()) / 1000.0;
    }
    return {{"state", steamvr::vrSessionStateName(status.state)},
            {"reason", status.reason},
            {"since", age.count()},
            {"nextAttempt", std::move(next)},
            {"failedAttempts", status.failedAttempts}};
}

json settingsView(const steamvr::Settings& settings) {
    json document = steamvr::settingsDocument(settings);
    // Indexing by key needs the document to be an object; on an array or a string it throws. A NaN
    // would be stored as a number and turn into null only when dumped.
    document["thresholdDbfs"] =
        steamvr::detectionThresholdDbfs(static_cast<double>(settings.detection.sensitivity));
    return document;
}

// The library's plain dump() throws on a string with invalid UTF-8, hence safeDump.
serving::Response jsonResponse(const json& document, int status) {
    return serving::Response{status, common::safeDump(document), "application/json", {}};
}

}  // namespace quillon::panel
