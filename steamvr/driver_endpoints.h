// Every request the client makes of the driver service, in one table: its method, its path and
// its two timeouts (connect, then read). The blocking client sends what this table says, the
// application client checks a call's deadline against it, and its documentation refers here.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "steamvr/driver_api.h"

namespace quillon::steamvr {

// One per request the client makes. The same path may be asked in more than one way: GET
// /health is a probe while connecting, a detection and a query, each with its own timeouts.
enum class DriverEndpoint {
    Probe,              // GET /health, while connecting
    DetectStatus,       // GET /status, the service's own detection answer
    DetectHealth,       // GET /health, the detection's fallback
    Health,             // GET /health, the query
    State,              // GET /state
    Devices,            // GET /devices
    Level,              // GET /telemetry/level
    Settings,           // GET /settings
    PutSettings,        // PUT /settings
    ClearError,         // POST /state/clear-error
    DebugTrigger,       // POST /debug/trigger
    TrainingStart,      // POST /training/start
    TrainingProgress,   // GET /training/progress
    TrainingFinalize,   // POST /training/finalize
    TrainingCancel,     // POST /training/cancel
    TrainingRecompute,  // POST /training/recompute
};

struct DriverEndpointInfo {
    DriverEndpoint endpoint;
    std::string_view method;  // "GET", "PUT", "POST"
    std::string_view path;    // "/state"
    std::chrono::milliseconds connectTimeout;
    std::chrono::milliseconds readTimeout;

    // Both timeouts together: the longest a request may take before the client gives it up.
    constexpr std::chrono::milliseconds budget() const { return connectTimeout + readTimeout; }
};

// In the order of DriverEndpoint.
inline constexpr DriverEndpointInfo kDriverEndpoints[] = {
    // Short enough that probing a range of closed ports stays quick; the service is local.
    {DriverEndpoint::Probe, "GET", "/health", std::chrono::milliseconds(100),
     std::chrono::milliseconds(100)},
    {DriverEndpoint::DetectStatus, "GET", "/status", std::chrono::milliseconds(2000),
     std::chrono::milliseconds(2000)},
    {DriverEndpoint::DetectHealth, "GET", "/health", std::chrono::milliseconds(2000),
     std::chrono::milliseconds(2000)},
    {DriverEndpoint::Health, "GET", "/health", kShortQueryTimeout, kShortQueryTimeout},
    {DriverEndpoint::State, "GET", "/state", kShortQueryTimeout, kShortQueryTimeout},
    {DriverEndpoint::Devices, "GET", "/devices", kLongQueryTimeout, kLongQueryTimeout},
    {DriverEndpoint::Level, "GET", "/telemetry/level", kShortQueryTimeout, kShortQueryTimeout},
    {DriverEndpoint::Settings, "GET", "/settings", kLongQueryTimeout, kLongQueryTimeout},
    {DriverEndpoint::PutSettings, "PUT", "/settings", std::chrono::milliseconds(500),
     std::chrono::milliseconds(500)},
    {DriverEndpoint::ClearError, "POST", "/state/clear-error", std::chrono::milliseconds(250),
     std::chrono::milliseconds(250)},
    {DriverEndpoint::DebugTrigger, "POST", "/debug/trigger", std::chrono::milliseconds(250),
     std::chrono::milliseconds(250)},
    {DriverEndpoint::TrainingStart, "POST", "/training/start", std::chrono::milliseconds(500),
     std::chrono::milliseconds(500)},
    {DriverEndpoint::TrainingProgress, "GET", "/training/progress", kShortQueryTimeout,
     kShortQueryTimeout},
    {DriverEndpoint::TrainingFinalize, "POST", "/training/finalize", std::chrono::milliseconds(500),
     std::chrono::milliseconds(1000)},
    {DriverEndpoint::TrainingCancel, "POST", "/training/cancel", std::chrono::milliseconds(500),
     std::chrono::milliseconds(500)},
    {DriverEndpoint::TrainingRecompute, "POST", "/training/recompute",
     std::chrono::milliseconds(500), std::chrono::milliseconds(500)},
};

constexpr const DriverEndpointInfo& driverEndpoint(DriverEndpoint endpoint) {
    return kDriverEndpoints[static_cast<std::size_t>(endpoint)];
}

// "GET /state": how errors and logs name the request.
inline std::string requestLine(DriverEndpoint endpoint) {
    const DriverEndpointInfo& info = driverEndpoint(endpoint);
    return std::string(info.method) + " " + std::string(info.path);
}

static_assert(
    [] {
        for (std::size_t i = 0; i < std::size(kDriverEndpoints); ++i) {
            if (static_cast<std::size_t>(kDriverEndpoints[i].endpoint) != i) {
                return false;
            }
        }
        return true;
    }(),
    "kDriverEndpoints is in the order of DriverEndpoint");

}  // namespace quillon::steamvr
