// The API's answers for failures: one table says which HTTP status and which code ("error")
// the page gets for each kind of the driver client's failures, read from the kind alone.
#pragma once

#include <string>
#include <string_view>

#include "serving/http_server.h"
#include "steamvr/driver_client.h"

namespace quillon::panel {

// The code the page reads for a kind: "not_connected", "timeout", "outcome_unknown",
// "rejected", "conflict", "unavailable", "protocol", "cancelled".
std::string_view errorCode(steamvr::DriverErrorKind kind);

// The status that says the same as the kind: 400 rejected, 409 conflict, 503 unavailable /
// not connected / cancelled, 504 timeout / outcome unknown, 502 protocol.
int errorStatus(steamvr::DriverErrorKind kind);

// What the page shows as a failure's reason: the service's reason, or the library's text when
// the service gave none.
const std::string& failureReason(const steamvr::DriverError& error);

// {"error": code, "message": the library's text, "field": ..., "reason": ..., "serviceStatus":
// the service's own answer's status, 0 when none came}, with errorStatus.
serving::Response errorResponse(const steamvr::DriverError& error);

// The panel's own refusals, with the same keys: 400 {"error": "invalid", ...}.
serving::Response invalidRequest(std::string reason, std::string field = {});

}  // namespace quillon::panel
