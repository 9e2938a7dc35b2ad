// The settings file: read at the start and replaced atomically on every change. The device
// list beside it is read by devices_file.h.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillon::driver_emulator {

struct SettingsFileRead {
    // The normalised document; empty when the file does not exist (the defaults apply) or on
    // an error.
    std::optional<nlohmann::json> document;
    // Empty unless the file exists but cannot be read, is not JSON or is not a valid document.
    std::string error;
};

SettingsFileRead readSettingsFile(const std::string& path);

// Writes `document` to a temporary file beside `path`, flushes it to the disk and renames it
// over `path`, so that a crash leaves either the old file or the new one, never a part. Returns
// an error text, empty on success.
std::string writeSettingsFileAtomically(const std::string& path, const nlohmann::json& document);

}  // namespace quillon::driver_emulator
