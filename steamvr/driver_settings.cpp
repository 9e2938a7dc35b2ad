// The settings document and the two calls that move it.
#include "steamvr/driver_settings.h"

#include "steamvr/driver_api_impl.h"
#include "steamvr/driver_readers.h"
#include "steamvr/settings_members.h"

#include <string>
#include <type_traits>
#include <variant>

namespace quillon::steamvr {

using detail::readDefaulted;
using nlohmann::json;

Settings settingsFromJson(const json& document) {
    Settings s;
    for (const SettingsMember& member : settingsMembers()) {
        // Fails at the first member, the top-level "version", for a document that is not an
        // object; a section that is not an object is skipped.
        const json* parent = &document;
        if (!member.section.empty()) {
            const std::string section(member.section);
            if (!document.contains(section) || !document[section].is_object()) {
                continue;
            }
            parent = &document[section];
        }
        const std::string name(member.name);
        std::visit([&](auto* target) { *target = readDefaulted(*parent, name.c_str(), *target); },
                   member.in(s));
    }
    return s;
}

json settingsToJson(const Settings& settings) {
    json document;
    // Read through a copy: the table's access is to a record that may be written.
    Settings read = settings;
    for (const SettingsMember& member : settingsMembers()) {
        json& target = member.section.empty()
                           ? document[std::string(member.name)]
                           : document[std::string(member.section)][std::string(member.name)];
        std::visit(
            [&target](auto* value) {
                using T = std::remove_pointer_t<decltype(value)>;
                if constexpr (std::is_same_v<T, float>) {
                    // Widened, so that 0.7f is written as 0.699999988079071 and reads back
                    // bit for bit.
                    target = static_cast<double>(*value);
                } else {
                    target = *value;
                }
            },
            member.in(read));
    }
    return document;
}

std::optional<Settings> DriverApi::getSettings() {
    return query(DriverEndpoint::Settings, &settingsFromJson);
}

PutSettingsResult DriverApi::putSettings(const Settings& settings) {
    constexpr DriverEndpoint endpoint = DriverEndpoint::PutSettings;
    PutSettingsResult result;
    if (!ensureConnected()) {
        result.status = PutSettingsStatus::NotConnected;
        fail(requestName(endpoint) + ": not connected", DriverCallFailure::Kind::NoService);
        return result;
    }
    // Not guarded: text that is not valid UTF-8 throws the library's type error here, before
    // the request is sent and with the last error untouched.
    const std::string body = settingsToJson(settings).dump();
    const CommandOutcome outcome = command(endpoint, body,
                                           CommandAnswers{.refusedEnding = ": connection refused",
                                                          .reads400 = true,
                                                          .reads409 = false,
                                                          .reads503 = false});
    switch (outcome.status) {
        case CommandStatus::Ok:
            result.status = PutSettingsStatus::Ok;
            break;
        case CommandStatus::ValidationRejected:
            result.status = PutSettingsStatus::ValidationRejected;
            break;
        case CommandStatus::NotConnected:
            result.status = PutSettingsStatus::NotConnected;
            break;
        case CommandStatus::Failed:
        case CommandStatus::Conflict:
            result.status = PutSettingsStatus::Failed;
            break;
    }
    result.field = outcome.first;
    result.reason = outcome.reason;
    return result;
}

}  // namespace quillon::steamvr
