/*
 * Turns the client's records into rows of text for a person to read. The toTable overloads choose
 * the rows and wording for each kind of record, and formatTable lays out whichever table it is
 * given. Strings go into a table as they came, and control characters are escaped only in
 * formatTable, so a table printed another way would carry them raw. A table is a vector: rows keep
 * the order they were added in, and a repeated key stays.
 */
#include "quillonctl/records.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "quillonctl/arguments.h"

namespace quillon::quillonctl {
namespace {

using nlohmann::json;

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

// Fixed notation makes digits count decimals, not significant figures: number(-23.46, 1) gives
// "-23.5".
std::string number(double value, int digits) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(digits) << value;
    return out.str();
}

}  // namespace

std::string formatTable(const Table& table) {
    std::size_t width = 0;
    for (const auto& [key, value] : table) {
        width = std::max(width, key.size());
    }
    std::string text;
    for (const auto& [key, value] : table) {
        text += printable(key);
        // The width is that of the longest key, so at least 2 spaces follow: with the keys rms and
        // dBFS it is 4, and rms gets 4 - 3 + 2 = 3.
        text.append(width - key.size() + 2, ' ');
        text += printable(value);
        text += '\n';
    }
    return text;
}

std::string localTime(std::chrono::sys_seconds time) {
    // From the count itself: system_clock::to_time_t goes through the clock's nanoseconds,
    // which overflow for years outside about 1678-2262.
    const auto seconds = static_cast<std::time_t>(time.time_since_epoch().count());
    std::tm local{};
#ifdef _WIN32
    // The two functions take their arguments in opposite order and tell success differently: zero
    // here, a non-null pointer below.
    const bool converted = localtime_s(&local, &seconds) == 0;
#else
    const bool converted = localtime_r(&seconds, &local) != nullptr;
#endif
    // A year that does not fit in tm makes the conversion fail; the time is then given as an ISO
    // timestamp.
    if (!converted) {
        return steamvr::formatIsoTimestamp(time);
    }
    std::ostringstream out;
    out << std::put_time(&local, "%Y-%m-%d %H:%M:%S");
    return out.str();
}

Table toTable(const steamvr::HealthStatus& health) {
    return {{"detection active", yesNo(health.driverDetectionActive)},
            {"training active", yesNo(health.driverTrainingActive)},
            {"audio enabled", yesNo(health.driverAudioEnabled)}};
}

Table toTable(const steamvr::DriverState& state) {
    return {{"driver loaded", yesNo(state.driverLoaded)},
            {"SteamVR running", yesNo(state.steamvrRunning)},
            {"detection", state.detectionState},
            {"last trigger", state.lastTriggerAt ? localTime(*state.lastTriggerAt) : "never"},
            {"last error", state.lastError.value_or("none")},
            {"audio device", state.audioDeviceId},
            {"audio device state", state.audioDeviceState}};
}

Table toTable(const std::vector<steamvr::AudioDevice>& devices) {
    Table table;
    for (const auto& device : devices) {
        table.emplace_back(device.id, device.name + (device.isDefault ? " (default)" : ""));
    }
    return table;
}

Table toTable(const steamvr::TelemetryLevel& level) {
    return {{"rms", number(level.rmsNormalized, 4)}, {"dBFS", number(level.dbfs, 1)}};
}

Table toTable(const steamvr::TrainingProgress& progress) {
    Table table{{"state", progress.state},
                {"samples", std::to_string(progress.samplesCollected) + " / " +
                                std::to_string(progress.target)},
                {"last error", progress.lastError.value_or("none")}};
    // The preview is optional: without it the table ends after three rows, with it there are
    // eight.
    if (const auto& preview = progress.thresholdsPreview) {
        table.emplace_back("preview sensitivity", number(preview->sensitivity, 3));
        table.emplace_back("preview energy threshold", number(preview->energyThreshold, 4));
        table.emplace_back("spectral mean", number(preview->spectralProfile.mean, 4));
        table.emplace_back("spectral stddev", number(preview->spectralProfile.stddev, 4));
        table.emplace_back("spectral size", std::to_string(preview->spectralProfile.size));
    }
    return table;
}

// Flattens one level: {"a":{"b":0.5},"c":"x"} gives a.b with 0.5 and c with "x", the quotes kept
// because values are dumped as JSON. An object nested deeper stays JSON text on one line, and an
// empty object inside the document gives no row.
Table settingsTable(const json& document) {
    Table table;
    for (const auto& [key, value] : document.items()) {
        if (value.is_object()) {
            for (const auto& [inner, innerValue] : value.items()) {
                table.emplace_back(key + "." + inner, innerValue.dump());
            }
        } else {
            table.emplace_back(key, value.dump());
        }
    }
    return table;
}

}  // namespace quillon::quillonctl
