// State, device list and input level.
#include "steamvr/driver_api_impl.h"
#include "steamvr/driver_readers.h"

namespace quillon::steamvr {

std::optional<DriverState> DriverApi::getState() {
    return query(Endpoint{Method::Get, "/state", {0, 250000}, {0, 250000}},
                 &detail::readDriverState);
}

std::optional<std::vector<AudioDevice>> DriverApi::getDevices() {
    return query(Endpoint{Method::Get, "/devices", {0, 500000}, {0, 500000}},
                 &detail::readAudioDevices);
}

std::optional<TelemetryLevel> DriverApi::getTelemetryLevel() {
    return query(Endpoint{Method::Get, "/telemetry/level", {0, 250000}, {0, 250000}},
                 &detail::readTelemetryLevel);
}

}  // namespace quillon::steamvr
