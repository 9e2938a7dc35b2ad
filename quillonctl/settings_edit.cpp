#include "quillonctl/settings_edit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include "quillonctl/arguments.h"

namespace quillon::quillonctl {
namespace {

using nlohmann::json;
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

constexpr const char* kSections[] = {"audio", "detection", "steamvr", "training"};

const char* typeName(const Member& member) {
    constexpr const char* names[] = {"a whole number", "a number", "true or false", "text"};
    return names[member.index()];
}

// Converts `value` to the member's type and stores it there; the reason when it does not
// convert exactly.
std::string assign(const Member& member, const std::string& value) {
    if (!isValidUtf8(value)) {
        return "takes text in UTF-8";
    }
    if (hasSurroundingBlanks(value)) {
        return "takes a value without blanks around it";
    }
    return std::visit(
        [&value](auto* target) -> std::string {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::int32_t>) {
                const auto [end, ec] =
                    std::from_chars(value.data(), value.data() + value.size(), *target);
                if (ec == std::errc::result_out_of_range) {
                    return "takes a whole number from -2147483648 to 2147483647";
                }
                return ec == std::errc() && end == value.data() + value.size()
                           ? ""
                           : "takes a whole number";
            } else if constexpr (std::is_same_v<T, float>) {
                const Checked<float> number = parseFloat(value);
                *target = number.value.value_or(*target);
                return number.error;
            } else if constexpr (std::is_same_v<T, bool>) {
                *target = value == "true";
                return value == "true" || value == "false" ? "" : "takes true or false";
            } else {
                *target = value;
                return "";
            }
        },
        member);
}

const auto* findKey(std::string_view name) {
    const auto key = std::find_if(std::begin(kKeys), std::end(kKeys),
                                  [&name](const auto& k) { return name == k.name; });
    return key == std::end(kKeys) ? nullptr : key;
}

bool isSection(std::string_view name) {
    return std::find(std::begin(kSections), std::end(kSections), name) != std::end(kSections);
}

// Sections are suggested only where one can stand: at the top of a document.
std::string unknownKey(const std::string& name) {
    if (isSection(name) || name.find('.') != std::string::npos) {
        const std::string section = name.substr(0, name.find('.'));
        if (isSection(section)) {
            std::string keys;
            for (const auto& key : kKeys) {
                if (std::string_view(key.name).substr(0, section.size() + 1) == section + ".") {
                    keys += (keys.empty() ? "" : ", ") + std::string(key.name);
                }
            }
            if (name == section) {
                return jsonQuoted(name) + " is a section; its keys: " + keys;
            }
            const auto meant = didYouMean(name, settingsKeyNames(false));
            return "unknown key " + jsonQuoted(name) +
                   (meant ? " (did you mean " + *meant + "?)"
                          : " (" + section + " has " + keys + ")");
        }
    }
    return "unknown key " + jsonQuoted(name) + suggestion(name, settingsKeyNames(true));
}

// "detection.sensitivity" is how `set` names a key; the document nests it.
std::string dottedKey(const std::string& name) {
    const std::size_t dot = name.find('.');
    if (findKey(name) == nullptr) {
        return unknownKey(name);
    }
    return "unknown key " + jsonQuoted(name) + " (the document nests it: {\"" +
           name.substr(0, dot) + "\": {\"" + name.substr(dot + 1) + "\": ...}})";
}

// Why `value` is not of the member's JSON type and range, or empty.
std::string checkValue(const Member& member, const json& value) {
    return std::visit(
        [&value](auto* target) -> std::string {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::int32_t>) {
                if (value.is_number_unsigned()) {
                    return value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                               ? ""
                               : "is out of range for a 32-bit integer";
                }
                if (value.is_number_integer()) {
                    const auto n = value.get<std::int64_t>();
                    return n >= std::numeric_limits<std::int32_t>::min() &&
                                   n <= std::numeric_limits<std::int32_t>::max()
                               ? ""
                               : "is out of range for a 32-bit integer";
                }
                if (!value.is_number_float()) {
                    return "takes a whole number";
                }
                // 4096.0 is a whole number; the service reads it as one.
                const double wide = value.get<double>();
                if (wide != std::trunc(wide)) {
                    return "takes a whole number, not a fraction";
                }
                return wide >= std::numeric_limits<std::int32_t>::min() &&
                               wide <= std::numeric_limits<std::int32_t>::max()
                           ? ""
                           : "is out of range for a 32-bit integer";
            } else if constexpr (std::is_same_v<T, float>) {
                if (!value.is_number()) {
                    return "takes a number";
                }
                const double wide = value.get<double>();
                if (!std::isfinite(wide) || std::fabs(wide) > std::numeric_limits<float>::max()) {
                    return "is out of range for single precision";
                }
                return wide != 0.0 && std::fabs(wide) < std::numeric_limits<float>::min()
                           ? "underflows in single precision"
                           : "";
            } else if constexpr (std::is_same_v<T, bool>) {
                return value.is_boolean() ? "" : "takes true or false";
            } else {
                return value.is_string() ? "" : "takes text";
            }
        },
        member);
}

}  // namespace

SettingsEditParse parseSettingsEdits(const std::vector<std::string>& assignments) {
    SettingsEditParse parse;
    for (const std::string& assignment : assignments) {
        const std::size_t equals = assignment.find('=');
        if (equals == std::string::npos) {
            parse.error = "expected KEY=VALUE: " + jsonQuoted(assignment);
            return parse;
        }
        SettingsEdit edit{assignment.substr(0, equals), assignment.substr(equals + 1)};
        if (std::any_of(parse.edits.begin(), parse.edits.end(),
                        [&edit](const SettingsEdit& e) { return e.key == edit.key; })) {
            parse.error = jsonQuoted(edit.key) + " is given twice";
            return parse;
        }
        const auto* key = findKey(edit.key);
        if (key == nullptr) {
            parse.error = unknownKey(edit.key);
            return parse;
        }
        // Tried on a scratch record, so that nothing is changed before every edit is checked.
        Settings scratch;
        const std::string problem = assign(key->member(scratch), edit.value);
        if (!problem.empty()) {
            parse.error = edit.key + " " + problem + ": " + jsonQuoted(edit.value);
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

std::optional<std::string> checkSettingsDocument(const json& document) {
    if (!document.is_object()) {
        return "the document is not a JSON object";
    }
    Settings scratch;
    const auto check = [&scratch](const std::string& name,
                                  const json& value) -> std::optional<std::string> {
        const auto* key = findKey(name);
        if (key == nullptr) {
            return unknownKey(name);
        }
        const std::string problem = checkValue(key->member(scratch), value);
        if (!problem.empty()) {
            return name + " " + problem + ": " +
                   value.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        return std::nullopt;
    };
    for (const auto& [name, value] : document.items()) {
        if (!isSection(name)) {
            if (auto problem = name.find('.') == std::string::npos
                                   ? check(name, value)
                                   : std::optional<std::string>(dottedKey(name))) {
                return problem;
            }
            continue;
        }
        if (!value.is_object()) {
            return name + " must be an object";
        }
        for (const auto& [inner, innerValue] : value.items()) {
            if (auto problem = check(name + "." + inner, innerValue)) {
                return problem;
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> settingsKeyNames(bool withSections) {
    std::vector<std::string> names;
    if (withSections) {
        names.assign(std::begin(kSections), std::end(kSections));
    }
    for (const auto& key : kKeys) {
        names.emplace_back(key.name);
    }
    return names;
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
