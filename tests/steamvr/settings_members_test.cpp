// The settings-member table against the document settingsToJson writes, and the checks of
// settings values from outside.
#include "steamvr/settings_members.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "steamvr/driver_documents.h"
#include "steamvr/settings_checks.h"

namespace {

using nlohmann::json;
using quillon::steamvr::Settings;
using quillon::steamvr::SettingsMember;
using quillon::steamvr::SettingsProblem;
using quillon::steamvr::SettingsValueType;
namespace steamvr = quillon::steamvr;

// Strict about how a number is held: is_number_float() is false for a JSON integer, so a Number
// member passes only if the document writes it as a floating-point value. is_number_integer()
// accepts signed and unsigned integers alike.
bool ofType(const json& value, SettingsValueType type) {
    switch (type) {
        case SettingsValueType::WholeNumber:
            return value.is_number_integer();
        case SettingsValueType::Number:
            return value.is_number_float();
        case SettingsValueType::Boolean:
            return value.is_boolean();
        case SettingsValueType::Text:
            return value.is_string();
    }
    // Reached only for a value outside the four enumerators. With no default label, a compiler can
    // still warn when a new enumerator has no case.
    return false;
}

// The document's members, dotted, in the order the JSON object holds them.
std::vector<std::pair<std::string, json>> flattened(const json& document) {
    std::vector<std::pair<std::string, json>> members;
    for (const auto& [key, value] : document.items()) {
        // Goes one level deep. An object inside a section would be kept whole under its
        // "section.name" key, and ofType() would then reject it. An empty section adds nothing.
        if (value.is_object()) {
            for (const auto& [inner, innerValue] : value.items()) {
                members.emplace_back(key + "." + inner, innerValue);
            }
        } else {
            members.emplace_back(key, value);
        }
    }
    return members;
}

// Compares the two lists pairwise in one common order, so a member that only one side has shows up
// as well as one whose name or type differs.
TEST(SettingsMembersTest, TheTableIsTheDocumentSettingsToJsonWrites) {
    const auto written = flattened(steamvr::settingsToJson(Settings{}));
    // A JSON object holds its members sorted by name; the table keeps the document's order.
    std::vector<const SettingsMember*> table;
    for (const SettingsMember& member : steamvr::settingsMembers()) {
        // Pointers rather than copies: sorting then leaves the table itself alone, and the lookup
        // below can be compared by address.
        table.push_back(&member);
    }
    // Sorts as nested JSON objects do: first by the top-level name, then by the name inside it.
    // "version" becomes ("version", "") and "audio.bufferSizeMs" becomes ("audio",
    // "bufferSizeMs"), so a section's members stay together at the section's place.
    const auto place = [](const SettingsMember* m) {
        return m->section.empty() ? std::pair(m->name, std::string_view())
                                  : std::pair(m->section, m->name);
    };
    std::sort(
        table.begin(), table.end(),
        [&place](const SettingsMember* a, const SettingsMember* b) { return place(a) < place(b); });
    // Must end the test on a mismatch: the loop below indexes the table by the document's size and
    // could run past its end.
    ASSERT_EQ(written.size(), table.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(written[i].first);
        EXPECT_EQ(written[i].first, table[i]->key);
        EXPECT_TRUE(ofType(written[i].second, table[i]->type));
        // The table spells the dotted key out beside its two parts, so the three can drift apart.
        // "detection" and "fftSize" must give "detection.fftSize", and a member without a section
        // has its bare name as key.
        EXPECT_EQ(table[i]->key, table[i]->section.empty() ? std::string(table[i]->name)
                                                           : std::string(table[i]->section) + "." +
                                                                 std::string(table[i]->name));
        // Compares addresses: the lookup must return this very row, not another with an equal key.
        EXPECT_EQ(steamvr::findSettingsMember(table[i]->key), table[i]);
    }
}

TEST(SettingsMembersTest, KeyNamesFollowTheDocumentOrder) {
    // Written out by hand because the order matters and is not alphabetical: "version" comes
    // first, though sorting would put it last.
    const std::vector<std::string> keys{"version",
                                        "audio.bufferSizeMs",
                                        "detection.sensitivity",
                                        "detection.minDurationMs",
                                        "detection.cooldownMs",
                                        "detection.fftSize",
                                        "steamvr.dashboardClickEnabled",
                                        "steamvr.customActionBinding",
                                        "training.dataFile",
                                        "shownTrayNotification"};
    EXPECT_EQ(steamvr::settingsKeyNames(false), keys);
    // Asked for sections too, the function puts all of them ahead of the keys instead of placing
    // each before its own members.
    std::vector<std::string> withSections{"audio", "detection", "steamvr", "training"};
    withSections.insert(withSections.end(), keys.begin(), keys.end());
    EXPECT_EQ(steamvr::settingsKeyNames(true), withSections);
}

// Each member reached through the table is the record's own.
TEST(SettingsMembersTest, EachRowReachesItsMember) {
    // The integers all differ, as do the two texts and the two booleans, so a row that reaches a
    // wrong member of the same type gives a wrong value below.
    Settings settings;
    settings.version = 7;
    settings.audio.bufferSizeMs = 11;
    // A quarter is exact in binary, so it is the same number as a float and as the double JSON
    // holds. A value such as 0.65 would not compare equal after widening.
    settings.detection.sensitivity = 0.25f;
    settings.detection.minDurationMs = 12;
    settings.detection.cooldownMs = 13;
    settings.detection.fftSize = 14;
    settings.steamvr.dashboardClickEnabled = false;
    settings.steamvr.customActionBinding = "/actions/x";
    settings.training.dataFile = "f.bin";
    settings.shownTrayNotification = true;
    const json expected = steamvr::settingsToJson(settings);
    for (const SettingsMember& member : steamvr::settingsMembers()) {
        SCOPED_TRACE(std::string(member.key));
        // Builds the path from section and name, not from the dotted key: detection.fftSize is
        // looked up as "/detection/fftSize" and version as "/version".
        const json::json_pointer pointer(
            std::string("/") +
            (member.section.empty() ? std::string() : std::string(member.section) + "/") +
            std::string(member.name));
        // The row hands out a pointer typed for its member, and T follows from it, so the
        // document's value is read as the type the record really has.
        std::visit(
            [&](auto* value) {
                using T = std::remove_pointer_t<decltype(value)>;
                if constexpr (std::is_same_v<T, float>) {
                    EXPECT_EQ(static_cast<double>(*value), expected.at(pointer).get<double>());
                } else {
                    EXPECT_EQ(*value, expected.at(pointer).get<T>());
                }
            },
            member.in(settings));
    }
}

// A null message marks a document that must be accepted; the row's kind and key are then not
// looked at.
struct DocumentRow {
    const char* document;
    SettingsProblem::Kind kind;
    const char* key;
    const char* message;
};

std::optional<std::string> firstLetters(std::string_view word,
                                        const std::vector<std::string>& candidates) {
    // A stand-in guesser: the first candidate ending with the word's last four letters.
    for (const std::string& candidate : candidates) {
        // The lengths are tested first because size() - 4 would wrap around for a shorter text and
        // substr() would throw. "xxxxSize" and "detection.fftSize" both end in "Size" and match.
        if (word.size() >= 4 && candidate.size() >= 4 &&
            candidate.substr(candidate.size() - 4) == word.substr(word.size() - 4)) {
            return candidate;
        }
    }
    // No guess: the message for "nothing" then ends after the quoted key.
    return std::nullopt;
}

TEST(SettingsChecksTest, NamesTheFirstProblemOfADocument) {
    using Kind = SettingsProblem::Kind;
    // The numeric rows sit beyond the limits of the stored types. 3000000000 exceeds 2147483647;
    // 1e10 parses as floating point but is whole, so it is reported as out of range, not as a
    // fraction. 1e300 is above the float maximum of about 3.4e38, and 1e-50 is below the smallest
    // float above zero, about 1.4e-45.
    const DocumentRow rows[] = {
        {"[]", Kind::NotAnObject, "", "the document is not a JSON object"},
        {R"({"detection": 5})", Kind::NotAnObject, "detection", "detection must be an object"},
        {R"({"detection": {"fftSize": 1.5}})", Kind::BadValue, "detection.fftSize",
         "detection.fftSize takes a whole number, not a fraction: 1.5"},
        {R"({"detection": {"fftSize": 3000000000}})", Kind::BadValue, "detection.fftSize",
         "detection.fftSize is out of range for a 32-bit integer: 3000000000"},
        {R"({"detection": {"fftSize": -3000000000}})", Kind::BadValue, "detection.fftSize",
         "detection.fftSize is out of range for a 32-bit integer: -3000000000"},
        {R"({"detection": {"fftSize": 1e10}})", Kind::BadValue, "detection.fftSize",
         "detection.fftSize is out of range for a 32-bit integer: 10000000000.0"},
        {R"({"version": "1"})", Kind::BadValue, "version", "version takes a whole number: \"1\""},
        {R"({"detection": {"sensitivity": true}})", Kind::BadValue, "detection.sensitivity",
         "detection.sensitivity takes a number: true"},
        {R"({"detection": {"sensitivity": 1e300}})", Kind::BadValue, "detection.sensitivity",
         "detection.sensitivity is out of range for single precision: 1e+300"},
        {R"({"detection": {"sensitivity": 1e-50}})", Kind::BadValue, "detection.sensitivity",
         "detection.sensitivity underflows in single precision: 1e-50"},
        {R"({"steamvr": {"dashboardClickEnabled": 1}})", Kind::BadValue,
         "steamvr.dashboardClickEnabled", "steamvr.dashboardClickEnabled takes true or false: 1"},
        {R"({"training": {"dataFile": null}})", Kind::BadValue, "training.dataFile",
         "training.dataFile takes text: null"},
        {R"({"colour": 1})", Kind::UnknownKey, "colour", "unknown key \"colour\""},
        {R"({"detection": {"colour": 1}})", Kind::UnknownKey, "detection.colour",
         "unknown key \"detection.colour\" (detection has detection.sensitivity, "
         "detection.minDurationMs, detection.cooldownMs, detection.fftSize)"},
        {R"({"detection.fftSize": 1})", Kind::UnknownKey, "detection.fftSize",
         "unknown key \"detection.fftSize\" (the document nests it: {\"detection\": "
         "{\"fftSize\": ...}})"},
        {R"({"audio": {"bufferSizeMs": 5}, "version": 2})", Kind::BadValue, "", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.document);
        // Each row is well-formed JSON, so parse() does not throw and only the check decides.
        // Messages quote the parsed value, not the source text: 1e10 comes back as 10000000000.0.
        const auto problem = steamvr::checkSettingsDocument(json::parse(row.document));
        if (row.message == nullptr) {
            EXPECT_FALSE(problem.has_value());
            continue;
        }
        // Ends the whole test, later rows included, because the lines below dereference the
        // problem.
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(problem->kind, row.kind);
        EXPECT_EQ(problem->key, row.key);
        EXPECT_EQ(problem->message, row.message);
    }
}

TEST(SettingsChecksTest, UnknownKeysNameTheCallersGuess) {
    // A section name is answered with its keys, not with a guess, although "detection" shares its
    // last four letters with shownTrayNotification.
    const std::pair<const char*, const char*> rows[] = {
        {"detection",
         "\"detection\" is a section; its keys: detection.sensitivity, "
         "detection.minDurationMs, detection.cooldownMs, detection.fftSize"},
        {"detection.xfftSize",
         "unknown key \"detection.xfftSize\" (did you mean "
         "detection.fftSize?)"},
        {"xxxxSize", "unknown key \"xxxxSize\" (did you mean detection.fftSize?)"},
        {"nothing", "unknown key \"nothing\""},
    };
    for (const auto& [name, text] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(steamvr::unknownSettingsKey(name, firstLetters), text);
    }
}

// Without a problem the text must be accepted, and it then doubles as the form in which the
// document must write the value back.
struct AssignRow {
    const char* key;
    const char* text;
    std::optional<std::string> problem;
};

TEST(SettingsChecksTest, TypedTextConvertsExactlyOrNotAtAll) {
    // Only form and range are judged, not sense: -7 is accepted as an FFT size. "0x1p-2" is a
    // valid hexadecimal spelling of 0.25 and still refused. Blanks are refused around a number but
    // kept inside a text, and the byte 0xff cannot occur in UTF-8.
    const AssignRow rows[] = {
        {"detection.fftSize", "4096", std::nullopt},
        {"detection.fftSize", "-7", std::nullopt},
        {"detection.fftSize", "12abc", "takes a whole number"},
        {"detection.fftSize", "", "takes a whole number"},
        {"detection.fftSize", "99999999999", "takes a whole number from -2147483648 to 2147483647"},
        {"detection.fftSize", " 1", "takes a value without blanks around it"},
        {"detection.sensitivity", "0.65", std::nullopt},
        {"detection.sensitivity", "0x1p-2", "takes a decimal number"},
        {"detection.sensitivity", "1e-50",
         "takes a number that single precision holds (this one underflows)"},
        {"detection.sensitivity", "1e39", "takes a finite number that single precision holds"},
        {"steamvr.dashboardClickEnabled", "false", std::nullopt},
        {"steamvr.dashboardClickEnabled", "yes", "takes true or false"},
        {"training.dataFile", "a b.bin", std::nullopt},
        {"training.dataFile", "\xff", "takes text in UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.text);
        const SettingsMember* member = steamvr::findSettingsMember(row.key);
        ASSERT_NE(member, nullptr);
        Settings settings;
        // Kept to show that a refused text changes nothing in the whole record, not just in the
        // member addressed.
        const Settings before = settings;
        const auto problem = steamvr::assignSettingsValue(*member, settings, row.text);
        EXPECT_EQ(problem, row.problem);
        if (problem) {
            EXPECT_EQ(settings, before);
            continue;
        }
        // What was stored is what the text says, as the document writes it.
        const json written = steamvr::settingsDocument(settings);
        // Each accepted row names a member inside a section. With an empty section the path would
        // start with "//" and look for a member with an empty name.
        json::json_pointer pointer(std::string("/") + std::string(member->section) + "/" +
                                   std::string(member->name));
        // dump() gives numbers and booleans bare but puts quotes around text, hence the second
        // comparison. For 0.65 this also requires the float's short form: simply widened to double
        // it would print as 0.6499999761581421.
        EXPECT_EQ(written.at(pointer).dump() == row.text ||
                      (written.at(pointer).is_string() &&
                       written.at(pointer).get<std::string>() == row.text),
                  true)
            << written.at(pointer).dump();
    }
}

}  // namespace
