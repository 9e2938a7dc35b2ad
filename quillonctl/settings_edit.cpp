#include "quillonctl/settings_edit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string_view>

namespace quillon::quillonctl {
namespace {

using steamvr::Settings;

enum class Type { Integer, Number, Boolean, Text };

const char* typeName(Type type) {
    switch (type) {
        case Type::Integer:
            return "a whole number";
        case Type::Number:
            return "a number";
        case Type::Boolean:
            return "true or false";
        case Type::Text:
            return "text";
    }
    return "";
}

// Every key of the document, in its order.
constexpr struct {
    const char* name;
    Type type;
} kKeys[] = {
    {"version", Type::Integer},
    {"audio.bufferSizeMs", Type::Integer},
    {"detection.sensitivity", Type::Number},
    {"detection.minDurationMs", Type::Integer},
    {"detection.cooldownMs", Type::Integer},
    {"detection.fftSize", Type::Integer},
    {"steamvr.dashboardClickEnabled", Type::Boolean},
    {"steamvr.customActionBinding", Type::Text},
    {"training.dataFile", Type::Text},
    {"shownTrayNotification", Type::Boolean},
};

std::int32_t* integerMember(Settings& s, std::string_view key) {
    if (key == "version")
        return &s.version;
    if (key == "audio.bufferSizeMs")
        return &s.audio.bufferSizeMs;
    if (key == "detection.minDurationMs")
        return &s.detection.minDurationMs;
    if (key == "detection.cooldownMs")
        return &s.detection.cooldownMs;
    if (key == "detection.fftSize")
        return &s.detection.fftSize;
    return nullptr;
}

bool* booleanMember(Settings& s, std::string_view key) {
    if (key == "steamvr.dashboardClickEnabled")
        return &s.steamvr.dashboardClickEnabled;
    if (key == "shownTrayNotification")
        return &s.shownTrayNotification;
    return nullptr;
}

std::string* textMember(Settings& s, std::string_view key) {
    if (key == "steamvr.customActionBinding")
        return &s.steamvr.customActionBinding;
    if (key == "training.dataFile")
        return &s.training.dataFile;
    return nullptr;
}

bool fits(Type type, const std::string& value) {
    switch (type) {
        case Type::Integer: {
            std::int32_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            return ec == std::errc() && end == value.data() + value.size();
        }
        case Type::Number: {
            if (value.empty()) {
                return false;
            }
            char* end = nullptr;
            const float f = std::strtof(value.c_str(), &end);
            return end == value.c_str() + value.size() && std::isfinite(f);
        }
        case Type::Boolean:
            return value == "true" || value == "false";
        case Type::Text:
            return true;
    }
    return false;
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
        const auto key = std::find_if(std::begin(kKeys), std::end(kKeys),
                                      [&edit](const auto& k) { return edit.key == k.name; });
        if (key == std::end(kKeys)) {
            parse.error = "unknown key: " + edit.key;
            return parse;
        }
        if (!fits(key->type, edit.value)) {
            parse.error = edit.key + " takes " + typeName(key->type) + ": " + edit.value;
            return parse;
        }
        parse.edits.push_back(std::move(edit));
    }
    return parse;
}

void applySettingsEdits(const std::vector<SettingsEdit>& edits, Settings& settings) {
    for (const SettingsEdit& edit : edits) {
        if (std::int32_t* integer = integerMember(settings, edit.key)) {
            std::from_chars(edit.value.data(), edit.value.data() + edit.value.size(), *integer);
        } else if (bool* boolean = booleanMember(settings, edit.key)) {
            *boolean = edit.value == "true";
        } else if (std::string* text = textMember(settings, edit.key)) {
            *text = edit.value;
        } else {
            settings.detection.sensitivity = std::strtof(edit.value.c_str(), nullptr);
        }
    }
}

std::string settingsKeysHelp() {
    std::string help;
    for (const auto& key : kKeys) {
        help += std::string("  ") + key.name + " (" + typeName(key.type) + ")\n";
    }
    return help;
}

}  // namespace quillon::quillonctl
