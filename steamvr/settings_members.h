// The members of the settings document, in the document's order: each member's dotted key, its
// section, its JSON type and where it lives in a Settings record. The one list of the
// document's keys: settingsFromJson and settingsToJson walk it, and so do the checks of
// settings_checks.h and the tools' lists of keys. A constant table; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "steamvr/driver_settings.h"

namespace quillon::steamvr {

// The JSON type of a member's value.
enum class SettingsValueType {
    WholeNumber,  // a JSON integer that fits 32 bits; held as std::int32_t
    Number,       // any JSON number that single precision holds; held as float
    Boolean,      // true or false; held as bool
    Text,         // a JSON string, UTF-8; held as std::string
};

// Where a member's value lives in one record; the alternative follows the member's type, in
// the order of SettingsValueType.
using SettingsMemberPointer = std::variant<std::int32_t*, float*, bool*, std::string*>;

struct SettingsMember {
    std::string_view key;      // "detection.sensitivity"; "version" at the document's top
    std::string_view section;  // "detection"; empty at the document's top
    std::string_view name;     // "sensitivity": the member's name inside its section
    SettingsValueType type;
    SettingsMemberPointer (*in)(Settings& settings);
};

// Every member, in the document's order (version, audio, detection, steamvr, training,
// shownTrayNotification).
std::span<const SettingsMember> settingsMembers();

// The sections, in the document's order: "audio", "detection", "steamvr", "training".
std::span<const std::string_view> settingsSections();

// The member of `key` (dotted), or nullptr.
const SettingsMember* findSettingsMember(std::string_view key);

bool isSettingsSection(std::string_view name);

// Every key a reader of the settings takes: the sections first when `withSections`, then the
// dotted keys, each in the document's order.
std::vector<std::string> settingsKeyNames(bool withSections);

}  // namespace quillon::steamvr
