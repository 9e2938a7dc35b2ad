// Records and result types of the driver service client (steamvr/driver_api.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon::steamvr {

// Outcome of IDriverApi::connect. The outcomes of the calls are [[nodiscard]]: one dropped
// unread is a failure no one sees (cast to void where that is meant).
// Left as written: clang-format 14 takes the attribute for a type and glues the brace to it.
// clang-format off
enum class [[nodiscard]] ConnectResult : std::int32_t {
    Connected = 0,     // a port answered GET /health with 200, or the client already was connected
    NotListening = 1,  // no port answered, and every port refused or timed out connecting
    Timeout = 2,       // no port answered 200, and at least one answered otherwise or stalled
    Unresolved = 3,    // the host name did not resolve (no such name, or no answer in 1 s)
};
// clang-format on

// GET /health.
struct HealthStatus {
    bool ok = false;  // true in every record getHealth returns
    bool driverDetectionActive = false;
    bool driverTrainingActive = false;
    bool driverAudioEnabled = false;

    bool operator==(const HealthStatus&) const = default;
};

enum class DebugTriggerStatus : std::int32_t {
    Ok = 0,            // the service answered 200
    Failed = 1,        // another status, or a transport error other than a refused connection
    NotConnected = 2,  // the service was not found, or the stored port refused the connection
};

struct [[nodiscard]] DebugTriggerResult {
    DebugTriggerStatus status = DebugTriggerStatus::Failed;
};

// GET /state.
struct DriverState {
    bool driverLoaded = false;
    bool steamvrRunning = false;
    std::string detectionState;
    std::optional<std::chrono::sys_seconds> lastTriggerAt;  // UTC, whole seconds
    std::optional<std::string> lastError;
    std::string audioDeviceId;
    std::string audioDeviceState;

    bool operator==(const DriverState&) const = default;
};

// One entry of GET /devices.
struct AudioDevice {
    std::string id;
    std::string name;
    bool isDefault = false;

    bool operator==(const AudioDevice&) const = default;
};

// GET /telemetry/level. The values are passed on as the service sent them.
struct TelemetryLevel {
    float rmsNormalized = 0.0f;
    float dbfs = -60.0f;

    bool operator==(const TelemetryLevel&) const = default;
};

enum class PutSettingsStatus : std::int32_t {
    Ok = 0,                  // the service answered 200
    ValidationRejected = 1,  // the service answered 400
    NotConnected = 2,        // the service was not reachable
    Failed = 3,              // any other failure
};

// Outcome of IDriverApi::putSettings; `field` and `reason` come from a 400 answer's body.
struct [[nodiscard]] PutSettingsResult {
    PutSettingsStatus status = PutSettingsStatus::Failed;
    std::optional<std::string> field;
    std::optional<std::string> reason;
};

struct SpectralProfileSummary {
    float mean = 0.0f;
    float stddev = 0.0f;
    std::uint64_t size = 0;

    bool operator==(const SpectralProfileSummary&) const = default;
};

struct ThresholdsPreview {
    float sensitivity = 0.0f;
    float energyThreshold = 0.0f;
    SpectralProfileSummary spectralProfile;

    bool operator==(const ThresholdsPreview&) const = default;
};

// GET /training/progress.
struct TrainingProgress {
    std::uint64_t samplesCollected = 0;
    std::uint64_t target = 100;
    std::optional<ThresholdsPreview> thresholdsPreview;
    std::string state;
    std::optional<std::string> lastError;

    bool operator==(const TrainingProgress&) const = default;
};

enum class TrainingCommandStatus : std::int32_t {
    Ok = 0,                  // the service answered 200
    ValidationRejected = 1,  // the service answered 400, where the command reads 400
    NotConnected = 2,        // the service was not found, or the connection was refused
    Failed = 3,    // any other transport failure, 503, or a status the command does not read
    Conflict = 4,  // the service answered 409, where the command reads 409
};

// Outcome of the training commands. `fieldOrError` is the "field" of a 400 body or the "error"
// of a 409 or 503 body; `reason` its "reason".
struct [[nodiscard]] TrainingCommandResult {
    TrainingCommandStatus status = TrainingCommandStatus::Failed;
    std::optional<std::string> fieldOrError;
    std::optional<std::string> reason;
};

// Why the contract layer's latest call failed, beside its text (IDriverApi::getLastFailure).
struct DriverCallFailure {
    enum class Kind {
        None,       // no call has failed yet
        NoService,  // the probe found no service (or the host did not resolve): nothing was sent
        Refused,    // the port in use refused the connection: nothing was sent
        NoAnswer,   // sent, and no whole answer came (timed out, reset, cut short)
        Status,     // answered with `httpStatus`, not the one the call wants
        BadBody,    // answered 200 (`httpStatus`) with a body that cannot be read
    };
    Kind kind = Kind::None;
    int httpStatus = 0;  // Status, BadBody: the answer's status; 0 otherwise

    bool operator==(const DriverCallFailure&) const = default;
};

// A time as the service writes "last_trigger_at": "2024-03-05T07:08:09Z" (UTC, whole seconds).
std::string formatIsoTimestamp(std::chrono::sys_seconds time);

}  // namespace quillon::steamvr
