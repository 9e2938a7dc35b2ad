// State, device list and input level.
#include "steamvr/driver_api_impl.h"
#include "steamvr/driver_readers.h"

namespace quillon::steamvr {

std::optional<DriverState> DriverApi::getState() {
    return query(Endpoint{Method::Get, "/state", timeoutOf(kShortQueryTimeout),
                          timeoutOf(kShortQueryTimeout)},
                 &detail::readDriverState);
}

std::optional<std::vector<AudioDevice>> DriverApi::getDevices() {
    return query(Endpoint{Method::Get, "/devices", timeoutOf(kLongQueryTimeout),
                          timeoutOf(kLongQueryTimeout)},
                 &detail::readAudioDevices);
}

std::optional<TelemetryLevel> DriverApi::getTelemetryLevel() {
    return query(Endpoint{Method::Get, "/telemetry/level", timeoutOf(kShortQueryTimeout),
                          timeoutOf(kShortQueryTimeout)},
                 &detail::readTelemetryLevel);
}

}  // namespace quillon::steamvr
