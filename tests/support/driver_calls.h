// Every call the driver clients make of the service, one row per request: the endpoint it uses
// (method, path and timeouts from steamvr/driver_endpoints.h), a name, and how to make it on the
// blocking client (IDriverApi) and on the application client (IDriverClient), with arguments
// the service accepts. A test that must meet every request, or several, takes its rows from
// here instead of spelling out one client member per endpoint.
//
// The calls run on the caller's thread; the application client's wait for their answer
// (kPatience at most, a failure of the test beyond that).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "steamvr/driver_api.h"
#include "steamvr/driver_client.h"
#include "steamvr/driver_endpoints.h"

namespace quillon::test {

// The status of a command that answers with one; monostate for the queries and for the calls
// that answer true or false.
using ApiStatus = std::variant<std::monostate, steamvr::PutSettingsStatus,
                               steamvr::TrainingCommandStatus, steamvr::DebugTriggerStatus>;

// What a call on IDriverApi gave, the same for every kind of call.
struct ApiOutcome {
    bool ok = false;  // a value, true, or the status Ok
    ApiStatus status;
    std::optional<std::string> fieldOrError;  // a command's: the 400 body's field, or its error
    std::optional<std::string> reason;        // a command's: the body's reason
};

struct DriverCall {
    steamvr::DriverEndpoint endpoint;
    const char* name;  // the member that makes it: "getState"
    std::function<ApiOutcome(steamvr::IDriverApi&)> onApi;
    // The failure, or nothing on success. Empty where the application client has no call of its
    // own for the request (the probe and the detection run inside its worker).
    std::function<std::optional<steamvr::DriverError>(steamvr::IDriverClient&)> onClient;

    const steamvr::DriverEndpointInfo& info() const { return steamvr::driverEndpoint(endpoint); }
    // "GET /state", as the service's log and the emulator's faults name a request.
    std::string request() const;
};

// One row per steamvr::DriverEndpoint, in its order.
const std::vector<DriverCall>& driverCalls();
const DriverCall& driverCall(steamvr::DriverEndpoint endpoint);

}  // namespace quillon::test
