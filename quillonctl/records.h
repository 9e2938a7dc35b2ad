// The client's records as the service writes them (for --json) and as tables for a person.
// Floats are written with the fewest digits that read back as the same float.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "steamvr/driver_settings.h"
#include "steamvr/driver_types.h"

namespace quillon::quillonctl {

using Table = std::vector<std::pair<std::string, std::string>>;

// A float written with the fewest digits that read back as the same float: 0.65, not the
// 0.6499999761581421 of its widening to double.
nlohmann::json real(float value);

// Keys aligned in one column, values in the next; control characters shown as \xHH.
std::string formatTable(const Table& table);

// "2024-03-05 08:08:09" in the local time zone.
std::string localTime(std::chrono::sys_seconds time);

// The settings document as the service writes it, its sensitivity as written above.
nlohmann::json settingsDocument(const steamvr::Settings& settings);
nlohmann::json toJson(const steamvr::HealthStatus& health);
nlohmann::json toJson(const steamvr::DriverState& state);
nlohmann::json toJson(const std::vector<steamvr::AudioDevice>& devices);
nlohmann::json toJson(const steamvr::TelemetryLevel& level);
nlohmann::json toJson(const steamvr::TrainingProgress& progress);

Table toTable(const steamvr::HealthStatus& health);
Table toTable(const steamvr::DriverState& state);
Table toTable(const std::vector<steamvr::AudioDevice>& devices);
Table toTable(const steamvr::TelemetryLevel& level);
Table toTable(const steamvr::TrainingProgress& progress);
// Every key of the settings document, dotted, with its value.
Table settingsTable(const nlohmann::json& document);

}  // namespace quillon::quillonctl
