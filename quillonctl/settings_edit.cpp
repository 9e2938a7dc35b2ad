#include "quillonctl/settings_edit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quillon::quillonctl {
namespace {

using steamvr::Settings;

// Where a key's value lives in the record; its type is the key's type.
using Member = std::variant<std::int32_t*, float*, bool*, std::string*>;

// Every key of the document, in its order.
constexpr struct {
    const char* name;
    Member (*member)(Settings&);
} kKeys[] = {
    {"version", [](Settings& s) -> Member { return &s.version; }},
    {"audio.bufferSizeMs", [](Settings& s) -> Member { return &s.audio.bufferSizeMs; }},
    {"detection.sensitivity", [](Settings& s) -> Member { return &s.detection.sensitivity; }},
    {"detection.minDurationMs", [](Settings& s) -> Member { return &s.detection.minDurationMs; }},
    {"detection.cooldownMs", [](Settings& s) -> Member { return &s.detection.cooldownMs; }},
    {"detection.fftSize", [](Settings& s) -> Member { return &s.detection.fftSize; }},
    {"steamvr.dashboardClickEnabled",
     [](Settings& s) -> Member { return &s.steamvr.dashboardClickEnabled; }},
    {"steamvr.customActionBinding",
     [](Settings& s) -> Member { return &s.steamvr.customActionBinding; }},
    {"training.dataFile", [](Settings& s) -> Member { return &s.training.dataFile; }},
    {"shownTrayNotification", [](Settings& s) -> Member { return &s.shownTrayNotification; }},
};

const char* typeName(const Member& member) {
    constexpr const char* names[] = {"a whole number", "a number", "true or false", "text"};
    return names[member.index()];
}

// Converts `value` to the member's type and stores it there; false when it is not of that type.
bool assign(const Member& member, const std::string& value) {
    return std::visit(
        [&value](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::int32_t>) {
                const auto [end, ec] =
                    std::from_chars(value.data(), value.data() + value.size(), *target);
                return ec == std::errc() && end == value.data() + value.size();
            } else if constexpr (std::is_same_v<T, float>) {
                char* end = nullptr;
                *target = std::strtof(value.c_str(), &end);
                return !value.empty() && end == value.c_str() + value.size() &&
                       std::isfinite(*target);
            } else if constexpr (std::is_same_v<T, bool>) {
                *target = value == "true";
                return value == "true" || value == "false";
            } else {
                *target = value;
                return true;
            }
        },
        member);
}

const auto* findKey(const std::string& name) {
    const auto key = std::find_if(std::begin(kKeys), std::end(kKeys),
                                  [&name](const auto& k) { return name == k.name; });
    return key == std::end(kKeys) ? nullptr : key;
}

}  // namespace

SettingsEditParse parseSettingsEdits(const std::vector<std::string>& assignments) {
    SettingsEditParse parse;
    for (const std::string& assignment : assignments) {
        const std::size_t equals = assignment.find('=');
        if (equals == std::string::npos) {
            parse.error = "expected KEY=VALUE: " + assignment;
            return parse;
        }
        SettingsEdit edit{assignment.substr(0, equals), assignment.substr(equals + 1)};
        const auto* key = findKey(edit.key);
        if (key == nullptr) {
            parse.error = "unknown key: " + edit.key;
            return parse;
        }
        // Tried on a scratch record, so that nothing is changed before every edit is checked.
        Settings scratch;
        const Member member = key->member(scratch);
        if (!assign(member, edit.value)) {
            parse.error = edit.key + " takes " + typeName(member) + ": " + edit.value;
            return parse;
        }
        parse.edits.push_back(std::move(edit));
    }
    return parse;
}

void applySettingsEdits(const std::vector<SettingsEdit>& edits, Settings& settings) {
    for (const SettingsEdit& edit : edits) {
        if (const auto* key = findKey(edit.key)) {
            assign(key->member(settings), edit.value);
        }
    }
}

std::string settingsKeysHelp() {
    std::string help;
    Settings scratch;
    for (const auto& key : kKeys) {
        help += std::string("  ") + key.name + " (" + typeName(key.member(scratch)) + ")\n";
    }
    return help;
}

}  // namespace quillon::quillonctl
