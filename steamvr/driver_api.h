// Client of the local Quillon driver service (HTTP/JSON on one port of a small range).
//
//     auto driver = quillon::steamvr::createDriverApi("127.0.0.1", 8765, 8770);
//     if (auto state = driver->getState()) { ... } else { log(driver->getLastError()); }
//
// The client finds the service by probing its port range with GET /health, lowest port first,
// and probes again whenever a call finds it not connected. Each call opens a connection of its
// own with short timeouts and blocks its caller for at most those: a request that has not ended
// within its connect and read timeouts together is cut off, however slowly the service sends,
// and an answer longer than 4 MiB (the service's are a few kilobytes) is not read past that.
// Either is a transport failure, never a success.
// Failures are values: queries return an empty optional, commands a status, and getLastError() says
// why ("GET /state failed", "PUT /settings: connection refused", ...). A success never clears the
// last error.
//
// A host name is looked up at each probe, waiting 1 s at most ("cannot resolve host NAME: ...",
// ConnectResult::Unresolved); requests go to the address found, with the name in their Host
// header. A numeric host needs no lookup.
//
// No request raises SIGPIPE in the application (POSIX): while one runs, SIGPIPE is blocked in
// the calling thread and one raised by its writes is taken before the mask is restored; the
// application's own handling of SIGPIPE is left as it was.
//
// One client object is used by one thread at a time; separate objects share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "steamvr/driver_settings.h"
#include "steamvr/driver_types.h"

namespace quillon::steamvr {

class IDriverApi {
public:
    virtual ~IDriverApi() {}

    // Probes the port range unless already connected.
    virtual ConnectResult connect() = 0;
    // Forgets the connection (the port becomes 0); sends nothing.
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
    // GET /status; any failure, an HTTP status included, clears the connection.
    virtual bool checkStatus() = 0;
    // The port that last answered the probe; kept after a failure, 0 after disconnect().
    virtual std::int32_t getPort() const = 0;
    virtual std::string getLastError() const = 0;
    // The typed record of the same failure, set with the last error at the same moment (so
    // also kept after a success). Decide from this, never from the text.
    virtual DriverCallFailure getLastFailure() const = 0;
    // The service's "driver_detection_active" flag, false on any failure. Asks the service at
    // most once per second, never probes and never touches the last error.
    virtual bool isDetectionActive() = 0;
    virtual std::optional<DriverState> getState() = 0;
    virtual std::optional<Settings> getSettings() = 0;
    virtual std::optional<std::vector<AudioDevice>> getDevices() = 0;
    virtual std::optional<TelemetryLevel> getTelemetryLevel() = 0;
    // PUT /settings. Throws nlohmann::json::type_error, before sending anything, when a text
    // member is not valid UTF-8.
    //
    // On Windows a refused loopback connection surfaces only when the connect timeout expires,
    // as a timeout rather than a refusal. There putSettings gives Failed and
    // "PUT /settings: transport error" where Linux gives NotConnected and
    // "PUT /settings: connection refused"; the training commands give Failed where Linux gives
    // NotConnected, with the same text.
    virtual PutSettingsResult putSettings(const Settings& settings) = 0;
    // POST /state/clear-error.
    virtual bool clearError() = 0;
    // The training commands: see putSettings() for how Windows reports a refused connection.
    virtual TrainingCommandResult startTraining() = 0;
    virtual std::optional<TrainingProgress> getTrainingProgress() = 0;
    virtual TrainingCommandResult finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                                   std::optional<float> threshold) = 0;
    virtual TrainingCommandResult cancelTraining() = 0;
    virtual TrainingCommandResult recomputeTraining(float sensitivity) = 0;
    virtual std::optional<HealthStatus> getHealth() = 0;
    // POST /debug/trigger; never touches the last error.
    virtual DebugTriggerResult debugTrigger() = 0;
};

// Each of a query's two timeouts (connect, then read): GET /state, /health, /telemetry/level
// and /training/progress take the short one, GET /settings and /devices the long one.
inline constexpr std::chrono::milliseconds kShortQueryTimeout{250};
inline constexpr std::chrono::milliseconds kLongQueryTimeout{500};

// Where the driver service usually listens. Nothing in the client assumes them; the tools
// (the emulator, quillonctl) use them unless told otherwise.
inline constexpr const char* kDefaultDriverHost = "127.0.0.1";
inline constexpr std::int32_t kDefaultDriverFirstPort = 8765;
inline constexpr std::int32_t kDefaultDriverLastPort = 8770;

struct PortRange {
    std::int32_t first = kDefaultDriverFirstPort;
    std::int32_t last = kDefaultDriverLastPort;
};

// "8765-8770", or "8765" for a single port; ports from 1 to 65535, the first not above the
// last. Empty for anything else.
std::optional<PortRange> parsePortRange(std::string_view text);

// Creates a client for `host` and the ports firstPort..lastPort (inclusive; empty when
// firstPort > lastPort). Sends nothing.
std::unique_ptr<IDriverApi> createDriverApi(const std::string& host, std::int32_t firstPort,
                                            std::int32_t lastPort);

}  // namespace quillon::steamvr
