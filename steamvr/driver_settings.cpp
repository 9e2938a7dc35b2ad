// The settings document and the two calls that move it.
#include "steamvr/driver_settings.h"

#include "steamvr/driver_api_impl.h"
#include "steamvr/driver_readers.h"

namespace quillon::steamvr {

using detail::readDefaulted;
using nlohmann::json;

Settings settingsFromJson(const json& document) {
    Settings s;
    // Fails here for a document that is not an object.
    s.version = readDefaulted(document, "version", s.version);
    const auto section = [&document](const char* key) -> const json* {
        if (document.contains(key) && document[key].is_object()) {
            return &document[key];
        }
        return nullptr;
    };
    if (const json* audio = section("audio")) {
        s.audio.bufferSizeMs = readDefaulted(*audio, "bufferSizeMs", s.audio.bufferSizeMs);
    }
    if (const json* detection = section("detection")) {
        auto& d = s.detection;
        d.sensitivity = readDefaulted(*detection, "sensitivity", d.sensitivity);
        d.minDurationMs = readDefaulted(*detection, "minDurationMs", d.minDurationMs);
        d.cooldownMs = readDefaulted(*detection, "cooldownMs", d.cooldownMs);
        d.fftSize = readDefaulted(*detection, "fftSize", d.fftSize);
    }
    if (const json* steamvr = section("steamvr")) {
        auto& v = s.steamvr;
        v.dashboardClickEnabled =
            readDefaulted(*steamvr, "dashboardClickEnabled", v.dashboardClickEnabled);
        v.customActionBinding =
            readDefaulted(*steamvr, "customActionBinding", v.customActionBinding);
    }
    if (const json* training = section("training")) {
        s.training.dataFile = readDefaulted(*training, "dataFile", s.training.dataFile);
    }
    s.shownTrayNotification =
        readDefaulted(document, "shownTrayNotification", s.shownTrayNotification);
    return s;
}

json settingsToJson(const Settings& settings) {
    json document;
    document["version"] = settings.version;
    document["audio"]["bufferSizeMs"] = settings.audio.bufferSizeMs;
    json& detection = document["detection"];
    // Widened, so that 0.7f is written as 0.699999988079071 and reads back bit for bit.
    detection["sensitivity"] = static_cast<double>(settings.detection.sensitivity);
    detection["minDurationMs"] = settings.detection.minDurationMs;
    detection["cooldownMs"] = settings.detection.cooldownMs;
    detection["fftSize"] = settings.detection.fftSize;
    document["steamvr"]["dashboardClickEnabled"] = settings.steamvr.dashboardClickEnabled;
    document["steamvr"]["customActionBinding"] = settings.steamvr.customActionBinding;
    document["training"]["dataFile"] = settings.training.dataFile;
    document["shownTrayNotification"] = settings.shownTrayNotification;
    return document;
}

std::optional<Settings> DriverApi::getSettings() {
    return query(Endpoint{Method::Get, "/settings", timeoutOf(kLongQueryTimeout),
                          timeoutOf(kLongQueryTimeout)},
                 &settingsFromJson);
}

PutSettingsResult DriverApi::putSettings(const Settings& settings) {
    const Endpoint endpoint{Method::Put, "/settings", {0, 500000}, {0, 500000}};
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
