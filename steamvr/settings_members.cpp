/*
 * Builds the table of settings keys at compile time and answers lookups from it. Each row is made
 * from a dotted key and an accessor lambda; its section, short name and type are derived from
 * these two, and the list of sections is derived from the finished rows. Lookups are linear scans
 * over constant data, so the spans and pointers handed out stay valid for the life of the program.
 */
#include "steamvr/settings_members.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <type_traits>

namespace quillon::steamvr {

namespace {

template <typename T>
constexpr SettingsValueType typeOf() {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return SettingsValueType::WholeNumber;
    } else if constexpr (std::is_same_v<T, float>) {
        return SettingsValueType::Number;
    } else if constexpr (std::is_same_v<T, bool>) {
        return SettingsValueType::Boolean;
    } else {
        static_assert(std::is_same_v<T, std::string>,
                      "a member of the document is one of four types");
        return SettingsValueType::Text;
    }
}

// A row from its dotted key and the member it names; the section, name and type follow from
// those two, so that nothing is written twice.
template <typename Access>
constexpr SettingsMember member(std::string_view key, Access) {
    using T = std::remove_reference_t<std::invoke_result_t<Access, Settings&>>;
    // "detection.fftSize" splits into section "detection" and name "fftSize". "version" has no
    // dot, so its section is empty and its name is the whole key.
    const std::size_t dot = key.find('.');
    const bool top = dot == std::string_view::npos;
    // The inner lambda captures nothing, which lets it become a plain function pointer. It makes a
    // new Access on each call, so the accessors must be captureless as well.
    return {key, top ? std::string_view() : key.substr(0, dot), top ? key : key.substr(dot + 1),
            typeOf<T>(), [](Settings& s) -> SettingsMemberPointer { return &Access{}(s); }};
}

// The order of the rows is the order in which keys and sections are listed. Each accessor needs
// its auto& return: the row takes the address of the field in the record, which a returned copy
// could not give.
constexpr SettingsMember kMembers[] = {
    member(
        "version", [](Settings& s) -> auto& { return s.version; }),
    member(
        "audio.bufferSizeMs", [](Settings& s) -> auto& { return s.audio.bufferSizeMs; }),
    member(
        "detection.sensitivity", [](Settings& s) -> auto& { return s.detection.sensitivity; }),
    member(
        "detection.minDurationMs", [](Settings& s) -> auto& { return s.detection.minDurationMs; }),
    member(
        "detection.cooldownMs", [](Settings& s) -> auto& { return s.detection.cooldownMs; }),
    member(
        "detection.fftSize", [](Settings& s) -> auto& { return s.detection.fftSize; }),
    member(
        "steamvr.dashboardClickEnabled",
        [](Settings& s) -> auto& { return s.steamvr.dashboardClickEnabled; }),
    member(
        "steamvr.customActionBinding",
        [](Settings& s) -> auto& { return s.steamvr.customActionBinding; }),
    member(
        "training.dataFile", [](Settings& s) -> auto& { return s.training.dataFile; }),
    member(
        "shownTrayNotification", [](Settings& s) -> auto& { return s.shownTrayNotification; }),
};

// Each section once, in the order of its first member.
template <std::size_t Size>
constexpr std::size_t sectionsOf(const SettingsMember (&members)[Size],
                                 std::string_view* sections) {
    // A section counts when no earlier row has it: the four detection rows count once, and
    // version, with its empty section, not at all.
    std::size_t count = 0;
    for (std::size_t i = 0; i < Size; ++i) {
        bool seen = members[i].section.empty();
        for (std::size_t j = 0; j < i && !seen; ++j) {
            seen = members[j].section == members[i].section;
        }
        if (!seen) {
            if (sections != nullptr) {
                sections[count] = members[i].section;
            }
            ++count;
        }
    }
    return count;
}

constexpr auto kSections = [] {
    // The first call only counts, since the array needs its size as a constant; the second fills
    // it.
    std::array<std::string_view, sectionsOf(kMembers, nullptr)> sections{};
    sectionsOf(kMembers, sections.data());
    return sections;
}();

}  // namespace

std::span<const SettingsMember> settingsMembers() {
    return kMembers;
}

std::span<const std::string_view> settingsSections() {
    return kSections;
}

const SettingsMember* findSettingsMember(std::string_view key) {
    // Keys match exactly, case included. A section's own name has no row, so "detection" gives
    // nullptr.
    const auto found = std::find_if(std::begin(kMembers), std::end(kMembers),
                                    [&key](const SettingsMember& m) { return m.key == key; });
    return found == std::end(kMembers) ? nullptr : &*found;
}

bool isSettingsSection(std::string_view name) {
    return std::find(kSections.begin(), kSections.end(), name) != kSections.end();
}

std::vector<std::string> settingsKeyNames(bool withSections) {
    std::vector<std::string> names;
    if (withSections) {
        names.assign(kSections.begin(), kSections.end());
    }
    for (const SettingsMember& m : kMembers) {
        names.emplace_back(m.key);
    }
    return names;
}

}  // namespace quillon::steamvr
