/*
 * Judges settings values from outside against the table of members, and answers with the first
 * problem as a text or with none. A JSON document is walked at two levels, the top and the
 * sections: each value is looked up by its dotted key and checked against the type in that row. A
 * value typed as text takes another path and is converted straight into a Settings record through
 * the row's accessor. Texts about unknown keys use the caller's guesser when there is one.
 */
#include "steamvr/settings_checks.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <type_traits>

#include "common/json_text.h"
#include "common/typed_text.h"

namespace quillon::steamvr {

namespace {

using common::jsonQuoted;
using nlohmann::json;

// " (did you mean X?)" when the guesser has a guess.
std::string guessed(const SettingsKeyGuess& guess, std::string_view name,
                    const std::vector<std::string>& candidates) {
    const auto meant = guess ? guess(name, candidates) : std::nullopt;
    return meant ? std::string(" (did you mean ") + *meant + "?)" : std::string();
}

// "detection.sensitivity" is how a person names a key; the document nests it.
std::string dottedKey(const std::string& name, const SettingsKeyGuess& guess) {
    const std::size_t dot = name.find('.');
    if (findSettingsMember(name) == nullptr) {
        return unknownSettingsKey(name, guess);
    }
    // The key itself is right but stands at the wrong level: "detection.fftSize" at the top gets
    // the hint {"detection": {"fftSize": ...}}.
    return std::string("unknown key ") + jsonQuoted(name) + " (the document nests it: {\"" +
           name.substr(0, dot) + "\": {\"" + name.substr(dot + 1) + "\": ...}})";
}

// Why `value` is not of the member's JSON type and range, or empty.
std::string checkValue(SettingsValueType type, const json& value) {
    // The result is the rest of a sentence: the caller puts the dotted key before it and the value
    // after it.
    switch (type) {
        case SettingsValueType::WholeNumber: {
            // Unsigned must be tested first: is_number_integer() is true for unsigned values too,
            // and 18446744073709551615 read as std::int64_t would become -1 and pass the range
            // check.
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
            // NaN ends here, as it is unequal to itself. Infinity equals its own truncation and is
            // caught by the range check below.
            if (wide != std::trunc(wide)) {
                return "takes a whole number, not a fraction";
            }
            return wide >= std::numeric_limits<std::int32_t>::min() &&
                           wide <= std::numeric_limits<std::int32_t>::max()
                       ? ""
                       : "is out of range for a 32-bit integer";
        }
        case SettingsValueType::Number: {
            if (!value.is_number()) {
                return "takes a number";
            }
            const double wide = value.get<double>();
            // Tested on the double, before any narrowing: 1e39 is finite here but above the
            // largest float, about 3.4e38.
            if (!std::isfinite(wide) || std::fabs(wide) > std::numeric_limits<float>::max()) {
                return "is out of range for single precision";
            }
            // Zero passes. 1e-40 is not zero but lies below the smallest normal float, about
            // 1.18e-38, and is refused.
            return wide != 0.0 && std::fabs(wide) < std::numeric_limits<float>::min()
                       ? "underflows in single precision"
                       : "";
        }
        case SettingsValueType::Boolean:
            return value.is_boolean() ? "" : "takes true or false";
        case SettingsValueType::Text:
            return value.is_string() ? "" : "takes text";
    }
    return "";
}

}  // namespace

std::string unknownSettingsKey(std::string_view nameView, const SettingsKeyGuess& guess) {
    const std::string name(nameView);
    // Sections are suggested only where one can stand: at the top of a document.
    if (isSettingsSection(name) || name.find('.') != std::string::npos) {
        // Without a dot, find() gives npos and substr() keeps the whole name, so a bare section
        // and a dotted key share this path. "foo.bar" names no section and falls through to the
        // general text at the end.
        const std::string section = name.substr(0, name.find('.'));
        if (isSettingsSection(section)) {
            std::string keys;
            for (const SettingsMember& member : settingsMembers()) {
                if (member.section == section) {
                    keys += std::string(keys.empty() ? "" : ", ") + std::string(member.key);
                }
            }
            if (name == section) {
                return jsonQuoted(name) + " is a section; its keys: " + keys;
            }
            // When no guess comes, the section's keys are listed instead: for "audio.x" the text
            // ends in (audio has bufferSizeMs).
            const std::string meant = guessed(guess, name, settingsKeyNames(false));
            return std::string("unknown key ") + jsonQuoted(name) +
                   (meant.empty() ? std::string(" (") + section + " has " + keys + ")" : meant);
        }
    }
    return std::string("unknown key ") + jsonQuoted(name) +
           guessed(guess, name, settingsKeyNames(true));
}

std::optional<SettingsProblem> checkSettingsDocument(const json& document,
                                                     const SettingsKeyGuess& guess) {
    using Kind = SettingsProblem::Kind;
    if (!document.is_object()) {
        return SettingsProblem{Kind::NotAnObject, {}, "the document is not a JSON object"};
    }
    const auto check = [&guess](const std::string& name,
                                const json& value) -> std::optional<SettingsProblem> {
        const SettingsMember* member = findSettingsMember(name);
        if (member == nullptr) {
            return SettingsProblem{Kind::UnknownKey, name, unknownSettingsKey(name, guess)};
        }
        const std::string problem = checkValue(member->type, value);
        if (!problem.empty()) {
            // For 1.5 the text reads: detection.fftSize takes a whole number, not a fraction: 1.5
            return SettingsProblem{Kind::BadValue, name,
                                   name + " " + problem + ": " + common::safeDump(value)};
        }
        return std::nullopt;
    };
    // nlohmann::json keeps object keys sorted, so the first problem is the first by key: with bad
    // values in both version and audio, the one in audio is reported.
    for (const auto& [name, value] : document.items()) {
        if (!isSettingsSection(name)) {
            // A dotted name must not reach check() from here: the table is searched by dotted key,
            // so "detection.fftSize" at the top would be found and its value accepted.
            if (auto problem =
                    name.find('.') == std::string::npos
                        ? check(name, value)
                        : SettingsProblem{Kind::UnknownKey, name, dottedKey(name, guess)}) {
                return problem;
            }
            continue;
        }
        if (!value.is_object()) {
            return SettingsProblem{Kind::NotAnObject, name, name + " must be an object"};
        }
        // Nothing deeper is walked: an object given as the value of a key fails that key's type
        // check.
        for (const auto& [inner, innerValue] : value.items()) {
            if (auto problem = check(name + "." + inner, innerValue)) {
                return problem;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> assignSettingsValue(const SettingsMember& member, Settings& settings,
                                               std::string_view text) {
    if (!common::isValidUtf8(text)) {
        return "takes text in UTF-8";
    }
    if (common::hasSurroundingBlanks(text)) {
        return "takes a value without blanks around it";
    }
    // The pointer type that the accessor returns picks the branch, so the text is parsed as the
    // type of the field it goes into. *target is written last in each branch, which keeps settings
    // unchanged on failure.
    return std::visit(
        [&text](auto* target) -> std::optional<std::string> {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::int32_t>) {
                T number = 0;
                const auto [end, ec] =
                    std::from_chars(text.data(), text.data() + text.size(), number);
                if (ec == std::errc::result_out_of_range) {
                    return "takes a whole number from -2147483648 to 2147483647";
                }
                // from_chars stops at the first character it cannot use, so the end must be
                // compared too: "12.5" gives 12 and stops at the dot. "4096.0" is refused the same
                // way, though a JSON document may hold it.
                if (ec != std::errc() || end != text.data() + text.size()) {
                    return "takes a whole number";
                }
                *target = number;
            } else if constexpr (std::is_same_v<T, float>) {
                const common::Checked<float> number = common::parseFloat(text);
                if (!number.value) {
                    return number.error;
                }
                *target = *number.value;
            } else if constexpr (std::is_same_v<T, bool>) {
                if (text != "true" && text != "false") {
                    return "takes true or false";
                }
                *target = text == "true";
            } else {
                *target = std::string(text);
            }
            return std::nullopt;
        },
        member.in(settings));
}

}  // namespace quillon::steamvr
