// A save from the page: only the keys the person edited, each with its new value and the value
// the form showed for it (its base). Applied inside the driver client's read-modify-write, so
// every other key keeps what the service holds at that moment, and a key another client changed
// since the form showed it is not overwritten unless the person chose to.
//
//     PUT /api/settings {"changes": {"detection.cooldownMs": {"value": 300, "base": 250}},
//                        "overwrite": false}
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "serving/http_server.h"
#include "steamvr/driver_settings.h"

namespace quillon::panel {

struct SettingsChange {
    std::string key;  // dotted: "detection.cooldownMs"
    nlohmann::json value;
    nlohmann::json base;
};

struct SettingsSave {
    std::vector<SettingsChange> changes;  // at least one
    bool overwrite = false;               // write even where the service's value is not the base
};

// Why a save was refused before anything was sent; `field` names the key when there is one.
struct SaveRefusal {
    std::string reason;
    std::string field;
};

// A key whose value at the service is not the one the person edited from.
struct SettingsConflict {
    std::string field;
    nlohmann::json yours;   // the value the person asked for
    nlohmann::json theirs;  // the service's value now
    nlohmann::json base;    // the value the form showed
};

// Checks keys, shapes, types (of each value and of its base) and ranges (with the library's
// checks of a settings document, steamvr/settings_checks.h); the service judges the rest when
// the save is written.
std::variant<SettingsSave, SaveRefusal> readSettingsSave(const nlohmann::json& body);

// The edit run by IDriverClient::updateSettings: false, with `conflicts` filled, when a key's
// current value is neither its base nor the value asked for (and overwrite was not asked for);
// `document` is then untouched.
bool applySave(const SettingsSave& save, steamvr::Settings& document,
               std::vector<SettingsConflict>& conflicts);

// 409 {"error": "conflict", "field": the first key, "reason", "message",
//      "conflicts": [{"field", "yours", "theirs", "base"}]}
serving::Response conflictResponse(const std::vector<SettingsConflict>& conflicts);

}  // namespace quillon::panel
