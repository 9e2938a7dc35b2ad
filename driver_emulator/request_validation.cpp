#include "driver_emulator/request_validation.h"

#include "common/json_depth.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "steamvr/driver_settings.h"
#include "steamvr/settings_members.h"

namespace quillon::driver_emulator {
namespace {

using nlohmann::json;

using steamvr::SettingsMember;
using steamvr::SettingsValueType;

// What a member of the settings document must hold besides its JSON type (the library's
// settings-member table gives the keys and the types): the emulator's own ranges, since it
// stands in for another program. Integers are whole JSON numbers (never fractions or
// booleans); numbers are finite; a text's range is its length in bytes.
struct SettingsRange {
    std::string_view key;  // the member's dotted key
    double min = 0;
    double max = 0;
    bool powerOfTwo = false;
};

constexpr double kInt32Max = std::numeric_limits<std::int32_t>::max();

// Ranges a real service would plausibly hold to: a capture buffer the audio stack can give, a
// sensitivity as a fraction, durations up to a minute, an FFT size its analysis supports.
// Booleans have none.
constexpr SettingsRange kSettingsRanges[] = {
    {"version", 1, kInt32Max},
    {"audio.bufferSizeMs", 1, 1000},
    {"detection.sensitivity", 0, 1},
    {"detection.minDurationMs", 0, 60000},
    {"detection.cooldownMs", 0, 60000},
    {"detection.fftSize", 256, 16384, true},
    {"steamvr.customActionBinding", 0, 256},
    {"training.dataFile", 0, 260},
};

// The member's range; none for a boolean.
SettingsRange rangeOf(const SettingsMember& member) {
    for (const SettingsRange& range : kSettingsRanges) {
        if (range.key == member.key) {
            return range;
        }
    }
    return {member.key};
}

std::string rangeText(double min, double max) {
    json range = json::array({min, max});
    if (min == std::floor(min) && max == std::floor(max)) {
        range = json::array({static_cast<std::int64_t>(min), static_cast<std::int64_t>(max)});
    }
    return "must lie in [" + range[0].dump() + ", " + range[1].dump() + "]";
}

// The reason `value` breaks what `member` must hold, or empty when it fits.
std::string checkValue(const SettingsMember& member, const json& value) {
    const SettingsRange rule = rangeOf(member);
    switch (member.type) {
        case SettingsValueType::WholeNumber: {
            if (!value.is_number_integer()) {
                return "must be a whole number";
            }
            // Unsigned values above the int64 range cannot be read as int64: they are out of
            // every range here anyway.
            const bool huge = value.is_number_unsigned() &&
                              value.get<std::uint64_t>() > static_cast<std::uint64_t>(kInt32Max);
            const auto n = huge ? std::int64_t{0} : value.get<std::int64_t>();
            if (huge || static_cast<double>(n) < rule.min || static_cast<double>(n) > rule.max) {
                return rangeText(rule.min, rule.max);
            }
            if (rule.powerOfTwo) {
                if ((n & (n - 1)) != 0) {
                    return "must be a power of two";
                }
            }
            return "";
        }
        case SettingsValueType::Number: {
            if (!value.is_number()) {
                return "must be a number";
            }
            const double d = value.get<double>();
            if (!(d >= rule.min && d <= rule.max)) {
                return rangeText(rule.min, rule.max);
            }
            return "";
        }
        case SettingsValueType::Boolean:
            return value.is_boolean() ? "" : "must be true or false";
        case SettingsValueType::Text:
            if (!value.is_string()) {
                return "must be a string";
            }
            if (value.get_ref<const std::string&>().size() > rule.max) {
                return "must be at most " + std::to_string(static_cast<int>(rule.max)) + " bytes";
            }
            return "";
    }
    return "";
}

// Whether `key` is a member of `section` ("" for the document's top).
bool isKnownKey(std::string_view section, const std::string& key) {
    const SettingsMember* member =
        steamvr::findSettingsMember(section.empty() ? key : std::string(section) + "." + key);
    return member != nullptr && member->section == section;
}

// Parses a body that must be a JSON object; the error names the body as a whole.
std::optional<json> parseObject(std::string_view body, ValidationError& error) {
    if (!common::withinJsonDepth(body)) {
        error = {"", "the body is nested too deeply"};
        return std::nullopt;
    }
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
        error = {"", "the body is not valid JSON"};
        return std::nullopt;
    }
    if (!parsed.is_object()) {
        error = {"", "the body must be a JSON object"};
        return std::nullopt;
    }
    return parsed;
}

std::optional<double> checkFraction(const json& body, const char* key, bool required,
                                    ValidationError& error) {
    const auto it = body.find(key);
    if (it == body.end()) {
        if (required) {
            error = {key, "is required"};
        }
        return std::nullopt;
    }
    if (!it->is_number()) {
        error = {key, "must be a number"};
        return std::nullopt;
    }
    const double value = it->get<double>();
    if (!(value >= 0.0 && value <= 1.0)) {
        error = {key, "must lie in [0, 1]"};
        return std::nullopt;
    }
    return value;
}

// Refuses any key of `body` outside `known`.
bool onlyKnownKeys(const json& body, std::initializer_list<const char*> known,
                   ValidationError& error) {
    for (const auto& [key, value] : body.items()) {
        bool found = false;
        for (const char* k : known) {
            found = found || key == k;
        }
        if (!found) {
            error = {key, "unknown key"};
            return false;
        }
    }
    return true;
}

}  // namespace

const json& defaultSettingsDocument() {
    // The library's own defaults, with the sensitivity as the decimal a person would write.
    static const json document = [] {
        json d = steamvr::settingsToJson(steamvr::Settings{});
        d["detection"]["sensitivity"] = 0.7;
        return d;
    }();
    return document;
}

SettingsCheck validateSettingsDocument(std::string_view body) {
    SettingsCheck check;
    const std::optional<json> parsed = parseObject(body, check.error);
    if (!parsed) {
        return check;
    }
    for (const auto& [key, value] : parsed->items()) {
        if (steamvr::isSettingsSection(key)) {
            if (!value.is_object()) {
                check.error = {key, "must be an object"};
                return check;
            }
            for (const auto& [inner, innerValue] : value.items()) {
                if (!isKnownKey(key, inner)) {
                    check.error = {key + "." + inner, "unknown key"};
                    return check;
                }
            }
        } else if (!isKnownKey("", key)) {
            check.error = {key, "unknown key"};
            return check;
        }
    }
    json document = defaultSettingsDocument();
    for (const SettingsMember& member : steamvr::settingsMembers()) {
        const std::string section(member.section);
        const std::string name(member.name);
        const json* holder = &*parsed;
        if (!section.empty()) {
            const auto found = parsed->find(section);
            if (found == parsed->end()) {
                continue;
            }
            holder = &*found;
        }
        const auto it = holder->find(name);
        if (it == holder->end()) {
            continue;
        }
        if (std::string reason = checkValue(member, *it); !reason.empty()) {
            check.error = {std::string(member.key), std::move(reason)};
            return check;
        }
        (section.empty() ? document[name] : document[section][name]) = *it;
    }
    check.document = std::move(document);
    return check;
}

FinalizeCheck validateFinalizeBody(std::string_view body) {
    FinalizeCheck check;
    const std::optional<json> parsed = parseObject(body, check.error);
    if (!parsed || !onlyKnownKeys(*parsed, {"confirm", "sensitivity", "threshold"}, check.error)) {
        return check;
    }
    const auto confirm = parsed->find("confirm");
    if (confirm == parsed->end()) {
        check.error = {"confirm", "is required"};
        return check;
    }
    if (!confirm->is_boolean()) {
        check.error = {"confirm", "must be true or false"};
        return check;
    }
    FinalizeRequest request;
    request.confirm = confirm->get<bool>();
    request.sensitivity = checkFraction(*parsed, "sensitivity", false, check.error);
    if (!check.error.field.empty()) {
        return check;
    }
    request.threshold = checkFraction(*parsed, "threshold", false, check.error);
    if (!check.error.field.empty()) {
        return check;
    }
    check.request = request;
    return check;
}

RecomputeCheck validateRecomputeBody(std::string_view body) {
    RecomputeCheck check;
    const std::optional<json> parsed = parseObject(body, check.error);
    if (!parsed || !onlyKnownKeys(*parsed, {"sensitivity"}, check.error)) {
        return check;
    }
    check.sensitivity = checkFraction(*parsed, "sensitivity", true, check.error);
    return check;
}

}  // namespace quillon::driver_emulator
