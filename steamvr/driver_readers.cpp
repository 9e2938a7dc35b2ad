/*
 * Turns the service's parsed JSON bodies into records, reads the texts of error bodies, and
 * converts timestamps in both directions. The record readers fetch plain keys through
 * readDefaulted, where an absent key gives the fallback and a present value must pass requireFits
 * before it is converted. Optional texts and timestamps are lenient instead: a value of the wrong
 * kind reads as absent and does not throw. A throw from a record reader discards the whole record,
 * since the record is returned only once every key has been read. Nothing is shared between calls.
 */
#include "steamvr/driver_readers.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>
#include <type_traits>
#include <utility>

#include "common/json_depth.h"
#include "common/platform_time.h"

namespace quillon::steamvr::detail {
namespace {

using nlohmann::json;

[[noreturn]] void throwOutOfRange(const json& value, const char* key) {
    throw json::out_of_range::create(
        406, std::string("number out of range for key '") + key + "': " + value.dump(), nullptr);
}

// The JSON library converts numbers to a narrower integer without a check: a fraction outside
// the range is undefined behaviour, and an integer wraps modulo the range, so that a document
// read and written back would carry another number. Either is refused the way the library
// refuses other values that do not fit.
template <typename T>
void requireFits(const json& value, const char* key) {
    // Numbers stored as integers need no check here, because even the largest 64-bit value, about
    // 1.8e19, lies far inside the range of float. A fraction such as 1e39 is past float's maximum
    // of about 3.4e38 and is refused.
    if constexpr (std::is_floating_point_v<T>) {
        // A number past the type's range would become an infinity, which no field of the
        // service's documents can hold.
        if (value.is_number_float()) {
            const double d = value.get<double>();
            // Written as a negated "inside the range" test so that a NaN, for which every
            // comparison is false, is refused too.
            if (!(d >= std::numeric_limits<T>::lowest() && d <= std::numeric_limits<T>::max())) {
                throwOutOfRange(value, key);
            }
        }
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        using Limits = std::numeric_limits<T>;
        if (value.is_number_float()) {
            const double d = value.get<double>();
            // The bounds are exclusive and one past the range because conversion cuts toward zero.
            // For int32, 2147483647.9 passes and becomes 2147483647, while 2147483648.0 is
            // refused; for an unsigned type -0.5 passes and becomes 0, while -1.0 is refused. For
            // uint64 the maximum already rounds up to 2^64 as a double and adding 1 leaves it
            // there, which is still the right exclusive bound.
            constexpr double upper = static_cast<double>(Limits::max()) + 1.0;
            constexpr double lower =
                std::is_signed_v<T> ? static_cast<double>(Limits::min()) - 1.0 : -1.0;
            if (!(d > lower && d < upper)) {
                throwOutOfRange(value, key);
            }
        } else if (value.is_number_unsigned()) {
            const auto n = value.get<json::number_unsigned_t>();
            // Both sides are unsigned, so the comparison cannot be upset by a sign conversion:
            // 3000000000 is refused for int32. For uint64 the test cannot fail.
            if (n > static_cast<std::make_unsigned_t<T>>(Limits::max())) {
                throwOutOfRange(value, key);
            }
        } else if (value.is_number_integer()) {
            // Signed: the library keeps only negative numbers that way.
            const auto n = value.get<json::number_integer_t>();
            // std::in_range compares by value across signedness, so -1 is refused for uint64 and
            // does not turn into 18446744073709551615.
            if (!std::in_range<T>(n)) {
                throwOutOfRange(value, key);
            }
        }
    }
}

}  // namespace

// Defined here and not in the header, so other source files can use only the types instantiated
// below. A new T needs both an instantiation here and a matching extern declaration in the header.
template <typename T>
T readDefaulted(const json& object, const char* key, T fallback) {
    if (!object.is_object()) {
        // Raises the library's own type error for a body that is not an object.
        return object.value(key, std::move(fallback));
    }
    const auto it = object.find(key);
    // Only absence selects the fallback. A key that is present with null goes on to the conversion
    // and throws, even for a string.
    if (it == object.end()) {
        return fallback;
    }
    // Must come before get, which converts without looking at the range.
    requireFits<T>(*it, key);
    return it->template get<T>();
}

template bool readDefaulted<bool>(const json&, const char*, bool);
template std::int32_t readDefaulted<std::int32_t>(const json&, const char*, std::int32_t);
template std::uint64_t readDefaulted<std::uint64_t>(const json&, const char*, std::uint64_t);
template float readDefaulted<float>(const json&, const char*, float);
template std::string readDefaulted<std::string>(const json&, const char*, std::string);

// The lenient counterpart of readDefaulted: null, a number or a body that is not an object gives
// no text where readDefaulted would throw.
std::optional<std::string> readOptionalText(const json& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

HealthStatus readHealthStatus(const json& body) {
    HealthStatus health;
    // Not taken from the body: a caller sees it only if the reads below succeed, so {} yields a
    // healthy record with all three flags false.
    health.ok = true;
    health.driverDetectionActive = readDefaulted(body, "driver_detection_active", false);
    health.driverTrainingActive = readDefaulted(body, "driver_training_active", false);
    health.driverAudioEnabled = readDefaulted(body, "driver_audio_enabled", false);
    return health;
}

bool readDetectionActive(const json& body) {
    return readDefaulted(body, "driver_detection_active", false);
}

DriverState readDriverState(const json& body) {
    DriverState state;
    state.driverLoaded = readDefaulted(body, "driver_loaded", false);
    state.steamvrRunning = readDefaulted(body, "steamvr_running", false);
    state.detectionState = readDefaulted<std::string>(body, "detection_state", "idle");
    // The reads above have already thrown for a body that is not an object. The contains test is
    // still required, because indexing a const object with a missing key is undefined behaviour. A
    // malformed time leaves the field empty and does not fail the state.
    if (body.contains("last_trigger_at")) {
        state.lastTriggerAt = parseIsoTimestamp(body["last_trigger_at"]);
    }
    state.lastError = readOptionalText(body, "last_error");
    state.audioDeviceId = readDefaulted<std::string>(body, "audio_device_id", "");
    state.audioDeviceState = readDefaulted<std::string>(body, "audio_device_state", "ok");
    return state;
}

std::vector<AudioDevice> readAudioDevices(const json& body) {
    std::vector<AudioDevice> devices;
    // contains is false for a body that is not an object, so such a body gives an empty list and
    // no exception.
    if (!body.contains("devices")) {
        return devices;
    }
    const json& list = body["devices"];
    if (!list.is_array()) {
        return devices;
    }
    devices.reserve(list.size());
    // The elements are stricter than the list: one that is not an object, or whose "id" is null,
    // throws and the devices read so far are lost.
    for (const json& element : list) {
        AudioDevice device;
        device.id = readDefaulted<std::string>(element, "id", "");
        device.name = readDefaulted<std::string>(element, "name", "");
        device.isDefault = readDefaulted(element, "isDefault", false);
        devices.push_back(std::move(device));
    }
    return devices;
}

TelemetryLevel readTelemetryLevel(const json& body) {
    TelemetryLevel level;
    level.rmsNormalized = readDefaulted(body, "rms_normalized", 0.0f);
    level.dbfs = readDefaulted(body, "dbfs", -60.0f);
    return level;
}

TrainingProgress readTrainingProgress(const json& body) {
    TrainingProgress progress;
    progress.samplesCollected = readDefaulted<std::uint64_t>(body, "samples_collected", 0);
    progress.target = readDefaulted<std::uint64_t>(body, "target", 100);
    progress.state = readDefaulted<std::string>(body, "state", "idle");
    progress.lastError = readOptionalText(body, "last_error");
    // A preview that is absent, null or not an object leaves the field empty. An empty object does
    // set it, with sensitivity and energy threshold at 0, so presence alone does not mean that the
    // service sent values.
    if (body.contains("thresholds_preview") && body["thresholds_preview"].is_object()) {
        const json& previewBody = body["thresholds_preview"];
        ThresholdsPreview preview;
        preview.sensitivity = readDefaulted(previewBody, "sensitivity", 0.0f);
        preview.energyThreshold = readDefaulted(previewBody, "energy_threshold", 0.0f);
        if (previewBody.contains("spectral_profile_summary") &&
            previewBody["spectral_profile_summary"].is_object()) {
            const json& summary = previewBody["spectral_profile_summary"];
            preview.spectralProfile.mean = readDefaulted(summary, "mean", 0.0f);
            preview.spectralProfile.stddev = readDefaulted(summary, "stddev", 0.0f);
            preview.spectralProfile.size = readDefaulted<std::uint64_t>(summary, "size", 0);
        }
        progress.thresholdsPreview = preview;
    }
    return progress;
}

std::optional<std::chrono::sys_seconds> parseIsoTimestamp(const json& value) noexcept {
    if (!value.is_string()) {
        return std::nullopt;
    }
    try {
        const std::string& text = value.get_ref<const std::string&>();
        std::istringstream in(text);
        std::tm utc{};
        in >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%SZ");
        if (in.fail()) {
            return std::nullopt;
        }
        // libstdc++ stops without failing when the text ends before the pattern does
        // ("2024-03-05") and matches the literal letters regardless of case: the text must
        // carry the pattern's own T and end its match with the Z.
        const std::size_t consumed = in.eof() ? text.size() : static_cast<std::size_t>(in.tellg());
        // For "2024-03-05T07:08:09Z" the match consumes 20 characters, the last is the Z at index
        // 19 and the T is at index 10. The zero test guards the index below it, and a missing T is
        // caught as well because npos exceeds any length. The end-of-text case is taken from the
        // text's size above because tellg reports -1 once the stream has hit its end.
        if (consumed == 0 || text[consumed - 1] != 'Z' || text.find('T') >= consumed) {
            return std::nullopt;
        }
        const std::int64_t seconds = common::utcToEpochSeconds(utc);
        if (seconds == -1) {
            return std::nullopt;
        }
        return std::chrono::sys_seconds(std::chrono::seconds(seconds));
    } catch (...) {
        // Only allocation can throw here; a time that cannot be read is no time.
        return std::nullopt;
    }
}

ErrorBodyTexts readErrorBody(std::string_view body, const char* firstKey) {
    ErrorBodyTexts texts;
    // A body that fails the depth check is never parsed and counts as unreadable.
    if (!common::withinJsonDepth(body)) {
        return texts;
    }
    try {
        const json parsed = json::parse(body);
        // The two texts are independent: {"error": 5, "reason": "busy"} gives no first text but
        // keeps the reason.
        texts.first = readOptionalText(parsed, firstKey);
        texts.reason = readOptionalText(parsed, "reason");
    } catch (const json::exception&) {
        // An unreadable error body is no error of its own: both texts stay absent.
    }
    return texts;
}

}  // namespace quillon::steamvr::detail

namespace quillon::steamvr {

std::string formatIsoTimestamp(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    // Rounds down, not toward zero, so the time of day stays positive before 1970: one second
    // before the epoch becomes day -1 plus 23:59:59, written "1969-12-31T23:59:59Z".
    const auto days = floor<std::chrono::days>(time);
    const year_month_day date(days);
    const hh_mm_ss<seconds> clock(time - days);
    // A four-digit year needs 20 characters and the terminator; the longest year chrono can hold,
    // a sign and five digits, still fits.
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace quillon::steamvr
