// The settings document as quillonctl lets a user change it: dotted keys ("detection.fftSize"),
// each of one JSON type, as the library's settings-member table (steamvr/settings_members.h)
// lists them. Everything a user gives is checked against the keys and their types before
// anything is sent, so that what reaches the service is what was asked for, or nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "steamvr/driver_settings.h"
#include "steamvr/settings_members.h"

namespace quillon::quillonctl {

struct SettingsEdit {
    std::string key;    // "detection.sensitivity"
    std::string value;  // as typed
};

struct SettingsEditParse {
    std::vector<SettingsEdit> edits;
    std::string error;  // a usage error, when not empty
};

// Splits "KEY=VALUE" arguments and checks each key and value, without applying them. A value
// must be valid UTF-8 without blanks around it, and convert exactly to the key's type.
SettingsEditParse parseSettingsEdits(const std::vector<std::string>& assignments);

// Applies checked edits to `settings`.
void applySettingsEdits(const std::vector<SettingsEdit>& edits, steamvr::Settings& settings);

// The library's check of a whole document for `settings put` (steamvr/settings_checks.h), its
// text naming the key a person probably meant when one is unknown; empty when it has no problem.
std::optional<std::string> checkSettingsDocument(const nlohmann::json& document);

// Every key `settings get KEY` takes: the dotted keys and the sections.
using steamvr::settingsKeyNames;

// The keys `settings set` takes, with their types, for --help.
std::string settingsKeysHelp();

}  // namespace quillon::quillonctl
