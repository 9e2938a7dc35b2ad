// State, device list and input level.
#include "steamvr/driver_api_impl.h"
#include "steamvr/driver_readers.h"

namespace quillon::steamvr {

std::optional<DriverState> DriverApi::getState() {
    return query(DriverEndpoint::State, &detail::readDriverState);
}

// A body without a "devices" array reads as an empty list, not as a failed query, so an empty
// result does not prove the service listed none.
std::optional<std::vector<AudioDevice>> DriverApi::getDevices() {
    return query(DriverEndpoint::Devices, &detail::readAudioDevices);
}

std::optional<TelemetryLevel> DriverApi::getTelemetryLevel() {
    return query(DriverEndpoint::Level, &detail::readTelemetryLevel);
}

}  // namespace quillon::steamvr
