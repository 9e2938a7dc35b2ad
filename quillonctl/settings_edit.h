// `settings set KEY=VALUE...`: dotted keys of the settings document, checked against the
// document's keys and types before anything is sent.
#pragma once

#include <string>
#include <vector>

#include "steamvr/driver_settings.h"

namespace quillon::quillonctl {

struct SettingsEdit {
    std::string key;    // "detection.sensitivity"
    std::string value;  // as typed
};

struct SettingsEditParse {
    std::vector<SettingsEdit> edits;
    std::string error;  // a usage error, when not empty
};

// Splits "KEY=VALUE" arguments and checks each key and value, without applying them.
SettingsEditParse parseSettingsEdits(const std::vector<std::string>& assignments);

// Applies checked edits to `settings`.
void applySettingsEdits(const std::vector<SettingsEdit>& edits, steamvr::Settings& settings);

// The keys `settings set` takes, with their types, for --help.
std::string settingsKeysHelp();

}  // namespace quillon::quillonctl
