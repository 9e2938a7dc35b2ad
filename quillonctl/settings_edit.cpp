/*
 * Turns KEY=VALUE arguments into checked edits, and later writes those edits into a settings
 * record. Parsing stops at the first problem and changes no caller's record; applying reports
 * nothing, so it relies on the edits having been parsed first. Both steps look keys up in the same
 * library member table, which also supplies the --help list.
 */
#include "quillonctl/settings_edit.h"

#include <algorithm>

#include "quillonctl/arguments.h"
#include "steamvr/settings_checks.h"

namespace quillon::quillonctl {
namespace {

using nlohmann::json;
using steamvr::Settings;
using steamvr::SettingsValueType;

const char* typeName(SettingsValueType type) {
    switch (type) {
        case SettingsValueType::WholeNumber:
            return "a whole number";
        case SettingsValueType::Number:
            return "a number";
        case SettingsValueType::Boolean:
            return "true or false";
        case SettingsValueType::Text:
            return "text";
    }
    // Reached only by a value outside the enumerators above; the switch has no default.
    return "";
}

}  // namespace

// On an error, `edits` still holds the assignments accepted before it, so callers must look at
// `error` first. An empty list gives neither edits nor an error.
SettingsEditParse parseSettingsEdits(const std::vector<std::string>& assignments) {
    SettingsEditParse parse;
    for (const std::string& assignment : assignments) {
        // Only the first '=' splits, so "a=b=c" has the key "a" and the value "b=c".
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
        const auto* member = steamvr::findSettingsMember(edit.key);
        if (member == nullptr) {
            parse.error = steamvr::unknownSettingsKey(edit.key, didYouMean);
            return parse;
        }
        // Tried on a scratch record, so that nothing is changed before every edit is checked.
        Settings scratch;
        if (const auto problem = steamvr::assignSettingsValue(*member, scratch, edit.value)) {
            parse.error = edit.key + " " + *problem + ": " + jsonQuoted(edit.value);
            return parse;
        }
        parse.edits.push_back(std::move(edit));
    }
    return parse;
}

// A key missing from the table is skipped and a failed conversion is discarded, so edits that did
// not come from parseSettingsEdits() could be lost silently.
void applySettingsEdits(const std::vector<SettingsEdit>& edits, Settings& settings) {
    for (const SettingsEdit& edit : edits) {
        if (const auto* member = steamvr::findSettingsMember(edit.key)) {
            (void)steamvr::assignSettingsValue(*member, settings, edit.value);
        }
    }
}

std::optional<std::string> checkSettingsDocument(const json& document) {
    // The qualified name selects the library's function rather than this one of the same name.
    if (auto problem = steamvr::checkSettingsDocument(document, didYouMean)) {
        return std::move(problem->message);
    }
    return std::nullopt;
}

std::string settingsKeysHelp() {
    std::string help;
    for (const steamvr::SettingsMember& member : steamvr::settingsMembers()) {
        help += std::string("  ") + std::string(member.key) + " (" + typeName(member.type) + ")\n";
    }
    return help;
}

}  // namespace quillon::quillonctl
