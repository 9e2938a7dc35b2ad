// Readers of the driver service's response bodies, one per record. Each takes the parsed body
// and throws the JSON library's exception (nlohmann::json::exception) when the body does not
// fit the record; the driver client turns that into a " parse: " error text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "steamvr/driver_types.h"

namespace quillon::steamvr::detail {

HealthStatus readHealthStatus(const nlohmann::json& body);
// The "driver_detection_active" flag of a GET /health body.
bool readDetectionActive(const nlohmann::json& body);
DriverState readDriverState(const nlohmann::json& body);
std::vector<AudioDevice> readAudioDevices(const nlohmann::json& body);
TelemetryLevel readTelemetryLevel(const nlohmann::json& body);
TrainingProgress readTrainingProgress(const nlohmann::json& body);

// "2024-03-05T07:08:09Z" as a UTC time; empty for anything else, never throws.
std::optional<std::chrono::sys_seconds> parseIsoTimestamp(const nlohmann::json& value) noexcept;

// The texts of an error answer's body: its `firstKey` ("field" or "error") and "reason", each
// present only when it is a JSON string. A body that is not JSON gives neither; never throws
// a JSON exception.
struct ErrorBodyTexts {
    std::optional<std::string> first;
    std::optional<std::string> reason;
};
ErrorBodyTexts readErrorBody(std::string_view body, const char* firstKey);

// A defaulted key: the default when absent; otherwise the value converted to T (numbers to any
// arithmetic T, booleans also to int32 and float) or the library's type error, null included.
// Reading from a body that is not an object throws too.
template <typename T>
T readDefaulted(const nlohmann::json& object, const char* key, T fallback);

// An optional text key: the text when `object` is an object holding a JSON string at `key`.
std::optional<std::string> readOptionalText(const nlohmann::json& object, const char* key);

extern template bool readDefaulted<bool>(const nlohmann::json&, const char*, bool);
extern template std::int32_t readDefaulted<std::int32_t>(const nlohmann::json&, const char*,
                                                         std::int32_t);
extern template std::uint64_t readDefaulted<std::uint64_t>(const nlohmann::json&, const char*,
                                                           std::uint64_t);
extern template float readDefaulted<float>(const nlohmann::json&, const char*, float);
extern template std::string readDefaulted<std::string>(const nlohmann::json&, const char*,
                                                       std::string);

}  // namespace quillon::steamvr::detail
