// The client's records as tables for a person; as the service writes them (for --json), they are
// the library's documents.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "steamvr/driver_documents.h"
#include "steamvr/driver_settings.h"
#include "steamvr/driver_types.h"

namespace quillon::quillonctl {

using Table = std::vector<std::pair<std::string, std::string>>;

// The service's documents are the library's (steamvr/driver_documents.h); quillonctl writes them
// for --json.
using steamvr::real;
using steamvr::settingsDocument;
using steamvr::toJson;

// Keys aligned in one column, values in the next; control characters shown as \xHH.
std::string formatTable(const Table& table);

// "2024-03-05 08:08:09" in the local time zone.
std::string localTime(std::chrono::sys_seconds time);

Table toTable(const steamvr::HealthStatus& health);
Table toTable(const steamvr::DriverState& state);
Table toTable(const std::vector<steamvr::AudioDevice>& devices);
Table toTable(const steamvr::TelemetryLevel& level);
Table toTable(const steamvr::TrainingProgress& progress);
// Every key of the settings document, dotted, with its value.
Table settingsTable(const nlohmann::json& document);

}  // namespace quillon::quillonctl
