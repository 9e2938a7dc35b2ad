// The service's documents as the service writes them, from the client's records: what a tool
// shows as JSON (quillonctl --json, the panel's API) reads as the service's own answer would.
// Floats are written with the fewest digits that read back as the same float. Pure functions;
// any thread.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "steamvr/driver_settings.h"
#include "steamvr/driver_types.h"

namespace quillon::steamvr {

// A float written with the fewest digits that read back as the same float: 0.65, not the
// 0.6499999761581421 of its widening to double.
nlohmann::json real(float value);

// The settings document as the service writes it, its sensitivity as written above (unlike
// settingsToJson, which writes what reads back bit for bit).
nlohmann::json settingsDocument(const Settings& settings);

nlohmann::json toJson(const HealthStatus& health);
nlohmann::json toJson(const DriverState& state);
// {"devices": [...]}
nlohmann::json toJson(const std::vector<AudioDevice>& devices);
nlohmann::json toJson(const TelemetryLevel& level);
nlohmann::json toJson(const TrainingProgress& progress);

}  // namespace quillon::steamvr
