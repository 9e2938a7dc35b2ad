/*
 * Builds the JSON documents for the driver's settings, health, state, devices, telemetry and
 * training progress from their typed records. Float values go through real() so that they print as
 * short decimals, and absent optional texts become null so that their keys stay present. The
 * functions keep no state and can be called in any order.
 */
#include "steamvr/driver_documents.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

namespace quillon::steamvr {

namespace {

using nlohmann::json;

json optionalText(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

}  // namespace

// Widening a float directly would expose its rounding: 0.1f would print as 0.10000000149011612.
// Going through the shortest text that identifies the float, "0.1", gives the double 0.1 instead.
json real(float value) {
    char text[32];
    // The shortest form of any float fits easily in 32 characters, so only the end pointer is
    // used. to_chars writes no terminator, hence the std::string before strtod.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::strtod(std::string(text, end).c_str(), nullptr);
}

json settingsDocument(const Settings& settings) {
    json document = settingsToJson(settings);
    // Replaces the value settingsToJson wrote; the rest of the document stays as that function
    // made it.
    document["detection"]["sensitivity"] = real(settings.detection.sensitivity);
    return document;
}

json toJson(const HealthStatus& health) {
    return {{"driver_detection_active", health.driverDetectionActive},
            {"driver_training_active", health.driverTrainingActive},
            {"driver_audio_enabled", health.driverAudioEnabled}};
}

json toJson(const DriverState& state) {
    return {{"driver_loaded", state.driverLoaded},
            {"steamvr_running", state.steamvrRunning},
            {"detection_state", state.detectionState},
            {"last_trigger_at",
             state.lastTriggerAt ? json(formatIsoTimestamp(*state.lastTriggerAt)) : json(nullptr)},
            {"last_error", optionalText(state.lastError)},
            {"audio_device_id", state.audioDeviceId},
            {"audio_device_state", state.audioDeviceState}};
}

json toJson(const std::vector<AudioDevice>& devices) {
    // Starting from an explicit array makes an empty device list come out as [] rather than null.
    json list = json::array();
    for (const auto& device : devices) {
        list.push_back({{"id", device.id}, {"name", device.name}, {"isDefault", device.isDefault}});
    }
    return {{"devices", list}};
}

json toJson(const TelemetryLevel& level) {
    return {{"rms_normalized", real(level.rmsNormalized)}, {"dbfs", real(level.dbfs)}};
}

json toJson(const TrainingProgress& progress) {
    json document{{"samples_collected", progress.samplesCollected},
                  {"target", progress.target},
                  {"state", progress.state},
                  {"last_error", optionalText(progress.lastError)}};
    // Without a preview the key is left out altogether, unlike last_error, which is then null.
    if (const auto& preview = progress.thresholdsPreview) {
        document["thresholds_preview"] = {{"sensitivity", real(preview->sensitivity)},
                                          {"energy_threshold", real(preview->energyThreshold)},
                                          {"spectral_profile_summary",
                                           {{"mean", real(preview->spectralProfile.mean)},
                                            {"stddev", real(preview->spectralProfile.stddev)},
                                            {"size", preview->spectralProfile.size}}}};
    }
    return document;
}

}  // namespace quillon::steamvr
