// Settings values from outside (a document a user wrote, a value typed as text), checked
// against the settings-member table before anything is sent, so that what reaches the service
// is what was asked for, or nothing. Pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "steamvr/driver_settings.h"
#include "steamvr/settings_members.h"

namespace quillon::steamvr {

// Which key the caller guesses a person meant by `word`, among `candidates`, if any. The
// checks name the guess in their texts ("(did you mean X?)"); without a guesser they name none.
using SettingsKeyGuess = std::function<std::optional<std::string>(
    std::string_view word, const std::vector<std::string>& candidates)>;

// The first problem of a settings document.
struct SettingsProblem {
    enum class Kind {
        NotAnObject,  // the document, or a section in it, is not a JSON object
        UnknownKey,   // a key that is not one of the document's (or is at the wrong level)
        BadValue,     // a value not of its key's JSON type, or out of range for it
    };
    Kind kind;
    std::string key;      // the dotted key or the section; empty when the document is no object
    std::string message;  // the whole text to show: "detection.fftSize takes a whole number: 1.5"
};

// The first problem of a whole document (in its order), or none: a key that is not one of the
// document's, a section that is not an object, a value not of its key's JSON type (a boolean
// for a number, a fraction for an integer) or out of range for it. Missing keys are no problem.
std::optional<SettingsProblem> checkSettingsDocument(const nlohmann::json& document,
                                                     const SettingsKeyGuess& guess = {});

// The text for `name` when it is not a key of the document: what the section it names holds,
// or the guessed key.
std::string unknownSettingsKey(std::string_view name, const SettingsKeyGuess& guess = {});

// Converts `text` exactly to the member's type and stores it in `settings`; the reason
// ("takes a whole number", ...) when it does not convert, and then `settings` keeps its value.
// Text must be valid UTF-8 without blanks around it.
std::optional<std::string> assignSettingsValue(const SettingsMember& member, Settings& settings,
                                               std::string_view text);

}  // namespace quillon::steamvr
