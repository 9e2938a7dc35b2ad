// A settings document given to `settings put`: read from a file or the standard input ("-"),
// at most 1 MiB (what the service takes), nested no deeper than common::kMaxJsonDepth, no key
// given twice in an object, and every key and value one the document has (the library's
// settings-member table, steamvr/settings_members.h).
#pragma once

#include <optional>
#include <string>

#include "steamvr/driver_settings.h"

namespace quillon::quillonctl {

struct DocumentInput {
    std::optional<steamvr::Settings> settings;
    std::string error;  // a usage error when `settings` is empty
};

// Reads and checks the document in `file` ("-": the standard input).
DocumentInput readSettingsDocument(const std::string& file);

}  // namespace quillon::quillonctl
