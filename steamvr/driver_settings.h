// The driver service's settings document and its mapping to and from JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quillon::steamvr {

struct AudioSettings {
    std::wstring deviceName = L"Beyond";  // not part of the document
    std::wstring deviceId;                // not part of the document
    std::int32_t bufferSizeMs = 10;       // "bufferSizeMs"

    bool operator==(const AudioSettings&) const = default;
};

struct DetectionSettings {
    float sensitivity = 0.7f;          // "sensitivity"
    std::int32_t minDurationMs = 300;  // "minDurationMs"
    std::int32_t cooldownMs = 300;     // "cooldownMs"
    std::int32_t fftSize = 2048;       // "fftSize"

    bool operator==(const DetectionSettings&) const = default;
};

struct SteamVRSettings {
    bool dashboardClickEnabled = true;  // "dashboardClickEnabled"
    std::string customActionBinding;    // "customActionBinding", UTF-8

    bool operator==(const SteamVRSettings&) const = default;
};

struct TrainingSettings {
    std::string dataFile = "training_data.bin";                          // "dataFile", UTF-8
    std::optional<std::chrono::system_clock::time_point> lastTrainedAt;  // not part of the document

    bool operator==(const TrainingSettings&) const = default;
};

// The whole settings document, read by getSettings and written whole by putSettings.
// Values are neither range-checked nor interpreted: that is the service's business.
struct Settings {
    std::int32_t version = 1;            // "version"
    AudioSettings audio;                 // "audio"
    DetectionSettings detection;         // "detection"
    SteamVRSettings steamvr;             // "steamvr"
    TrainingSettings training;           // "training"
    bool shownTrayNotification = false;  // "shownTrayNotification"

    bool operator==(const Settings&) const = default;
};

// Reads a settings document. Every key is optional and takes the default when absent; a
// section that is not an object is skipped. Numbers convert to the member's type (fractions cut
// toward zero; a JSON boolean reads as 1 or 0); anything else of the wrong type, null included,
// fails with the JSON library's exception (nlohmann::json::exception), as does a document that
// is not an object. A number outside an integer member's range, whole or fractional, fails with
// out_of_range rather than wrapping.
Settings settingsFromJson(const nlohmann::json& document);

// Writes every key of the document; `sensitivity` is widened to double precision, so it reads
// back bit for bit. Include <nlohmann/json.hpp> to use the result.
nlohmann::json settingsToJson(const Settings& settings);

}  // namespace quillon::steamvr
