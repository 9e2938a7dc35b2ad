#include "steamvr/settings_update.h"

#include <nlohmann/json.hpp>

namespace quillon::steamvr::detail {
namespace {

using nlohmann::json;

// The leaves of a document, by JSON pointer: a section's keys are compared one by one.
void collectLeaves(const json& value, const std::string& at, std::vector<std::string>& keys) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            collectLeaves(member, at + "/" + key, keys);
        }
        return;
    }
    keys.push_back(at);
}

}  // namespace

EditedSettings applyEdits(const Settings& read, const std::vector<SettingsEdit>& edits) {
    EditedSettings edited;
    edited.document = read;
    edited.accepted.reserve(edits.size());
    for (const auto& edit : edits) {
        Settings candidate = edited.document;
        bool accepted = false;
        try {
            accepted = edit && edit(candidate);
        } catch (...) {
            accepted = false;
        }
        if (accepted) {
            edited.document = std::move(candidate);
        }
        edited.accepted.push_back(accepted);
    }
    const json before = settingsToJson(read);
    const json after = settingsToJson(edited.document);
    for (const auto& key : allSettingsKeys()) {
        const json::json_pointer pointer(key);
        if (before.at(pointer) != after.at(pointer)) {
            edited.changedKeys.push_back(key);
        }
    }
    return edited;
}

std::vector<std::string> allSettingsKeys() {
    std::vector<std::string> keys;
    collectLeaves(settingsToJson(Settings{}), "", keys);
    return keys;
}

bool holdsWrittenKeys(const Settings& read, const Settings& written,
                      const std::vector<std::string>& keys) {
    const json readDocument = settingsToJson(read);
    const json writtenDocument = settingsToJson(written);
    for (const auto& key : keys) {
        const json::json_pointer pointer(key);
        if (readDocument.at(pointer) != writtenDocument.at(pointer)) {
            return false;
        }
    }
    return true;
}

DriverError declinedByTheEdit() {
    DriverError error;
    error.kind = DriverErrorKind::Conflict;
    error.message = "PUT /settings: declined by the edit";
    error.reason = "declined by the edit";
    return error;
}

}  // namespace quillon::steamvr::detail
