/*
 * Applies a list of edits to a settings record one after another and works out which keys differ
 * in the end. Records are compared through their JSON form, leaf by leaf, with keys written as
 * JSON pointers such as /detection/sensitivity. The same comparison tells whether one record holds
 * the values of another for a given list of keys.
 */
#include "steamvr/settings_update.h"

#include <cmath>
#include <optional>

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
    // An array is one leaf, like a number or a text; an empty object adds none.
    keys.push_back(at);
}

// NaN compares unequal to itself: two NaN leaves are the same value, not a change.
bool sameLeaf(const json& a, const json& b) {
    if (a.is_number_float() && b.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    return a == b;
}

// The first leaf holding a number that is not finite, as a field name ("detection.sensitivity").
std::optional<std::string> nonFiniteField(const json& value, const std::string& at) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (auto found = nonFiniteField(member, at.empty() ? key : at + "." + key)) {
                return found;
            }
        }
        return std::nullopt;
    }
    if (value.is_array()) {
        for (const auto& member : value) {
            // An element is reported under the array's own name, without its index.
            if (auto found = nonFiniteField(member, at)) {
                return found;
            }
        }
        return std::nullopt;
    }
    // JSON has no form for NaN or infinity; nlohmann::json would write null in their place.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        return at;
    }
    return std::nullopt;
}

DriverError notAFiniteNumber(const std::string& field) {
    DriverError error;
    error.kind = DriverErrorKind::Rejected;
    error.field = field;
    error.reason = "not a finite number";
    error.message = std::string("PUT /settings: ") + field + ": not a finite number";
    return error;
}

}  // namespace

EditedSettings applyEdits(const Settings& read, const std::vector<SettingsEdit>& edits) {
    EditedSettings edited;
    edited.document = read;
    edited.accepted.reserve(edits.size());
    for (const auto& edit : edits) {
        // Each edit works on a copy of what the accepted ones before it left, so one that fails or
        // throws halfway leaves no trace. With the second of three refused, the third sees the
        // first's changes only.
        Settings candidate = edited.document;
        bool accepted = false;
        try {
            accepted = edit && edit(candidate);
        } catch (...) {
            accepted = false;
        }
        std::optional<DriverError> refusal;
        if (!accepted) {
            refusal = declinedByTheEdit();
        } else if (auto field = nonFiniteField(settingsToJson(candidate), "")) {
            accepted = false;
            refusal = notAFiniteNumber(*field);
        }
        if (accepted) {
            edited.document = std::move(candidate);
        }
        // Both lists get one entry per edit, so index i in either belongs to edits[i]; an accepted
        // edit has an empty refusal.
        edited.accepted.push_back(accepted);
        edited.refusals.push_back(std::move(refusal));
    }
    const json before = settingsToJson(read);
    const json after = settingsToJson(edited.document);
    // Only the start and the end are compared: a value changed from 1 to 2 by one edit and back by
    // a later one is not listed.
    for (const auto& key : allSettingsKeys()) {
        const json::json_pointer pointer(key);
        if (!sameLeaf(before.at(pointer), after.at(pointer))) {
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
    // An empty list gives true. Each key must resolve in both documents, as at() throws for a
    // pointer that leads nowhere.
    for (const auto& key : keys) {
        const json::json_pointer pointer(key);
        if (!sameLeaf(readDocument.at(pointer), writtenDocument.at(pointer))) {
            return false;
        }
    }
    return true;
}

// Also used for an edit that threw. Its kind, Conflict, sets it apart from a number that is not
// finite, which is Rejected.
DriverError declinedByTheEdit() {
    DriverError error;
    error.kind = DriverErrorKind::Conflict;
    error.message = "PUT /settings: declined by the edit";
    error.reason = "declined by the edit";
    return error;
}

}  // namespace quillon::steamvr::detail
