#include "driver_emulator/driver_model.h"

#include "common/json_depth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "driver_emulator/request_validation.h"
#include "steamvr/driver_types.h"

namespace quillon::driver_emulator {
namespace {

using nlohmann::json;
using std::chrono::system_clock;
using TimePoint = system_clock::time_point;

// The level reported for silence (a lost device), and the dBFS that goes with it.
constexpr double kSilenceDbfs = -100.0;
constexpr double kLowestLevel = 1e-5;  // 20 * log10(1e-5) = -100

struct Route {
    std::string_view path;
    std::string_view methods;
};

constexpr Route kRoutes[] = {
    {"/health", "GET"},
    {"/status", "GET"},
    {"/state", "GET"},
    {"/devices", "GET"},
    {"/telemetry/level", "GET"},
    {"/settings", "GET, PUT"},
    {"/state/clear-error", "POST"},
    {"/debug/trigger", "POST"},
    {"/training/start", "POST"},
    {"/training/progress", "GET"},
    {"/training/finalize", "POST"},
    {"/training/cancel", "POST"},
    {"/training/recompute", "POST"},
};

bool listed(std::string_view methods, std::string_view method) {
    while (!methods.empty()) {
        const std::size_t comma = methods.find(", ");
        if (methods.substr(0, comma) == method) {
            return true;
        }
        methods = comma == std::string_view::npos ? std::string_view() : methods.substr(comma + 2);
    }
    return false;
}

// splitmix64's finaliser: seeds that differ in one bit give unrelated draws.
std::uint64_t mixed(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

Reply ok(const json& body) {
    return {200, body.dump(), ""};
}

Reply fieldError(const ValidationError& error) {
    return {400, json{{"field", error.field}, {"reason", error.reason}}.dump(), ""};
}

}  // namespace

ManualClock::ManualClock()
    : ManualClock(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(7) +
                  std::chrono::minutes(8) + std::chrono::seconds(9)) {}

ManualClock::ManualClock(TimePoint start) : ticks(std::make_shared<Ticks>()) {
    ticks->wall.store(start.time_since_epoch().count());
}

TimePoint ManualClock::now() const {
    return TimePoint(system_clock::duration(ticks->wall.load()));
}

void ManualClock::advance(system_clock::duration by) {
    ticks->steady.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
    ticks->wall.fetch_add(by.count());
}

void ManualClock::setWallBy(system_clock::duration by) {
    ticks->wall.fetch_add(by.count());
}

Clock ManualClock::clock() const {
    return {[ticks = ticks] { return TimePoint(system_clock::duration(ticks->wall.load())); },
            [ticks = ticks] {
                return std::chrono::steady_clock::time_point(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::nanoseconds(ticks->steady.load())));
            }};
}

std::vector<EmulatedDevice> defaultDevices() {
    return {{"mic-usb-1", "USB Microphone", true},
            {"mic-headset-2", "VR Headset Microphone", false}};
}

std::string errorBody(std::string_view code, std::string_view reason) {
    // Reasons may quote what a client sent; bytes that are not UTF-8 are shown replaced.
    return json{{"error", code}, {"reason", reason}}.dump(-1, ' ', false,
                                                          json::error_handler_t::replace);
}

std::string isoUtc(TimePoint time) {
    return steamvr::formatIsoTimestamp(std::chrono::floor<std::chrono::seconds>(time));
}

DriverModel::DriverModel(ModelOptions options)
    : options(std::move(options)),
      initialSettings(this->options.settings.is_null() ? defaultSettingsDocument()
                                                       : this->options.settings),
      wallClock(this->options.clock.wall ? this->options.clock.wall
                                         : [] { return system_clock::now(); }),
      steadyClock(this->options.clock.steady ? this->options.clock.steady
                                             : [] { return std::chrono::steady_clock::now(); }),
      settingsDocument(initialSettings),
      random(this->options.seed),
      start(steadyClock()),
      advancedTo(start) {}

std::string_view DriverModel::allowedMethods(std::string_view path) {
    for (const Route& route : kRoutes) {
        if (route.path == path) {
            return route.methods;
        }
    }
    return {};
}

bool DriverModel::takes(std::string_view method, std::string_view path) {
    return listed(allowedMethods(path), method);
}

Reply DriverModel::handle(std::string_view method, std::string_view path, std::string_view body) {
    const std::string_view methods = allowedMethods(path);
    if (methods.empty()) {
        return {404, errorBody("not_found", "no such path: " + std::string(path)), ""};
    }
    if (method == "HEAD") {
        method = "GET";
    }
    if (!listed(methods, method)) {
        return {
            405,
            errorBody("method_not_allowed", std::string(path) + " takes " + std::string(methods) +
                                                ", not " + std::string(method)),
            std::string(methods)};
    }

    std::lock_guard<std::mutex> lock(mutex);
    const Instant now = steadyClock();
    const TimePoint wallNow = wallClock();
    advance(now, wallNow);
    const std::string route = std::string(method) + " " + std::string(path);
    if (route == "GET /health") {
        return ok({{"status", "ok"},
                   {"driver_detection_active", listening()},
                   {"driver_training_active", trainingState != TrainingState::Idle},
                   {"driver_audio_enabled", !deviceLost}});
    }
    if (route == "GET /status") {
        return ok({{"status", "ok"}, {"service", "quillon driver emulator"}});
    }
    if (route == "GET /state") {
        return getState();
    }
    if (route == "GET /devices") {
        json devices = json::array();
        for (const EmulatedDevice& device : options.devices) {
            devices.push_back(
                {{"id", device.id}, {"name", device.name}, {"isDefault", device.isDefault}});
        }
        return ok({{"devices", devices}});
    }
    if (route == "GET /telemetry/level") {
        return getLevel(now);
    }
    if (route == "GET /settings") {
        return ok(settingsDocument);
    }
    if (route == "PUT /settings") {
        return putSettings(body);
    }
    if (route == "POST /state/clear-error") {
        lastError.reset();
        return ok({{"status", "ok"}});
    }
    if (route == "POST /debug/trigger") {
        lastTrigger = wallNow;
        return ok({{"triggered_at", isoUtc(wallNow)}});
    }
    if (route == "POST /training/start") {
        return startTraining();
    }
    if (route == "GET /training/progress") {
        return ok(progressDocument());
    }
    if (route == "POST /training/finalize") {
        return finalizeTraining(body);
    }
    if (route == "POST /training/cancel") {
        endTraining();
        return ok(progressDocument());
    }
    return recomputeTraining(body);  // the one route left
}

void DriverModel::setDeviceLost(bool lost) {
    std::lock_guard<std::mutex> lock(mutex);
    advanceToNow();
    deviceLost = lost;
    if (lost) {
        const auto device = std::find_if(options.devices.begin(), options.devices.end(),
                                         [](const EmulatedDevice& d) { return d.isDefault; });
        lastError = "Audio device lost" +
                    (device == options.devices.end() ? std::string() : ": " + device->id);
    }
}

void DriverModel::setDetectionEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex);
    advanceToNow();
    detectionEnabled = enabled;
}

std::string DriverModel::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string error;
    if (options.saveSettings) {
        // A failed save leaves the file as it was; the model still starts over.
        error = options.saveSettings(initialSettings);
    }
    settingsDocument = initialSettings;
    random.seed(options.seed);
    start = steadyClock();
    advancedTo = start;
    firedBurst = 0;
    lastTrigger.reset();
    lastError.reset();
    deviceLost = false;
    detectionEnabled = true;
    endTraining();
    return error;
}

json DriverModel::settings() const {
    std::lock_guard<std::mutex> lock(mutex);
    return settingsDocument;
}

double DriverModel::sensitivity() const {
    return settingsDocument.at("detection").at("sensitivity").get<double>();
}

bool DriverModel::listening() const {
    return detectionEnabled && !deviceLost && trainingState == TrainingState::Idle;
}

void DriverModel::advanceToNow() {
    advance(steadyClock(), wallClock());
}

void DriverModel::advance(Instant now, TimePoint wallNow) {
    if (now <= advancedTo) {
        return;
    }
    // The latest burst heard in (advancedTo, now], begun or still under way, fires once when
    // detection listens and its level, the one the meter reports during it, is above the
    // threshold the sensitivity gives: a sensitivity of 0.7 fires above 0.3. A burst already
    // under way at the last advance is looked at again, so that a sensitivity raised or
    // listening resumed during it fires on it as the meter shows. Bursts of no length are no
    // bursts.
    const auto period = options.signal.burstPeriod;
    const auto length = options.signal.burstLength;
    if (listening() && period.count() > 0 && length.count() > 0) {
        const std::int64_t burst = (now - start) / period;
        const Instant burstStart = start + burst * period;
        if (burst >= 1 && burst != firedBurst && burstStart + length > advancedTo &&
            burstLevel(burst) > 1.0 - sensitivity()) {
            firedBurst = burst;
            lastTrigger =
                wallNow - std::chrono::duration_cast<system_clock::duration>(now - burstStart);
        }
    }
    if (trainingState == TrainingState::Collecting && !deviceLost) {
        const double seconds = std::chrono::duration<double>(now - advancedTo).count();
        pendingSamples += seconds * options.training.samplesPerSecond;
        std::normal_distribution<double> spread(0.0, 0.15);
        while (pendingSamples >= 1.0 && samples.size() < options.training.target) {
            const double level = options.signal.burstLevel * (1.0 + spread(random));
            samples.push_back(std::clamp(level, kLowestLevel, 1.0));
            pendingSamples -= 1.0;
        }
        if (samples.size() >= options.training.target) {
            trainingState = TrainingState::Ready;
            pendingSamples = 0.0;
        }
    }
    advancedTo = now;
}

double DriverModel::levelAt(Instant now) {
    if (deviceLost) {
        return 0.0;
    }
    const auto period = options.signal.burstPeriod;
    const auto sinceStart = now - start;
    if (period.count() > 0 && sinceStart >= period &&
        sinceStart % period < options.signal.burstLength) {
        return burstLevel(sinceStart / period);
    }
    std::normal_distribution<double> spread(0.0, 0.3);
    return std::clamp(options.signal.noiseFloor * (1.0 + spread(random)), kLowestLevel, 1.0);
}

double DriverModel::burstLevel(std::int64_t burst) const {
    // Drawn from the seed and the burst's number alone: the same however often and whenever
    // it is read, so that detection and the meter see one level.
    std::mt19937_64 draw(mixed(options.seed ^ mixed(static_cast<std::uint64_t>(burst))));
    std::normal_distribution<double> spread(0.0, 0.1);
    return std::clamp(options.signal.burstLevel * (1.0 + spread(draw)), kLowestLevel, 1.0);
}

Reply DriverModel::getState() {
    const auto device = std::find_if(options.devices.begin(), options.devices.end(),
                                     [](const EmulatedDevice& d) { return d.isDefault; });
    const std::string_view detection = trainingState != TrainingState::Idle ? "training"
                                       : listening()                        ? "listening"
                                                                            : "idle";
    const std::string_view deviceId =
        device == options.devices.end() ? std::string_view() : std::string_view(device->id);
    // The state is read far more often than it changes, and building its document costs more
    // than the rest of the answer: the last body made is kept with what it was made from, which
    // is all a body depends on. Shared by every model, under a lock of its own, never destroyed
    // (no thread_local: MinGW's would be freed before its destructor runs).
    struct Made {
        std::mutex mutex;            // guards what follows
        std::string_view detection;  // one of the literals above
        std::optional<TimePoint> lastTrigger;
        std::optional<std::string> lastError;
        std::string deviceId;
        bool deviceLost = false;
        std::string body;
    };
    static Made* const made = new Made;
    std::lock_guard<std::mutex> lock(made->mutex);
    if (made->body.empty() || made->detection != detection || made->lastTrigger != lastTrigger ||
        made->lastError != lastError || made->deviceId != deviceId ||
        made->deviceLost != deviceLost) {
        const json state{
            {"driver_loaded", true},
            {"steamvr_running", true},
            {"detection_state", detection},
            {"last_trigger_at", lastTrigger ? json(isoUtc(*lastTrigger)) : json(nullptr)},
            {"last_error", lastError ? json(*lastError) : json(nullptr)},
            {"audio_device_id", deviceId},
            {"audio_device_state", deviceLost ? "lost" : "active"},
        };
        made->body = ok(state).body;
        made->detection = detection;
        made->lastTrigger = lastTrigger;
        made->lastError = lastError;
        made->deviceId = deviceId;
        made->deviceLost = deviceLost;
    }
    return {200, made->body, ""};
}

Reply DriverModel::getLevel(Instant now) {
    const double rms = levelAt(now);
    // Silence has no logarithm: it reports the floor.
    const double dbfs = rms <= 0.0 ? kSilenceDbfs : 20.0 * std::log10(rms);
    return ok({{"rms_normalized", rms}, {"dbfs", dbfs}});
}

Reply DriverModel::putSettings(std::string_view body) {
    SettingsCheck check = validateSettingsDocument(body);
    if (!check.document) {
        return fieldError(check.error);
    }
    if (options.saveSettings) {
        if (const std::string error = options.saveSettings(*check.document); !error.empty()) {
            return {500, errorBody("settings_not_saved", error), ""};
        }
    }
    settingsDocument = std::move(*check.document);
    return ok(settingsDocument);
}

Reply DriverModel::startTraining() {
    if (trainingState != TrainingState::Idle) {
        return {409, errorBody("training_in_progress", "a training is already running"), ""};
    }
    if (deviceLost) {
        return {503, errorBody("audio_device_lost", "the audio device is lost"), ""};
    }
    endTraining();
    trainingState = TrainingState::Collecting;
    return ok(progressDocument());
}

Reply DriverModel::finalizeTraining(std::string_view body) {
    const FinalizeCheck check = validateFinalizeBody(body);
    if (!check.request) {
        return fieldError(check.error);
    }
    if (trainingState != TrainingState::Ready) {
        return {409, errorBody("training_not_ready", "the training has not collected its target"),
                ""};
    }
    json answer{{"state", "idle"}, {"applied", check.request->confirm}};
    if (check.request->confirm) {
        const double applied =
            check.request->sensitivity.value_or(previewSensitivity.value_or(sensitivity()));
        json updated = settingsDocument;
        updated["detection"]["sensitivity"] = applied;
        if (options.saveSettings) {
            if (const std::string error = options.saveSettings(updated); !error.empty()) {
                return {500, errorBody("settings_not_saved", error), ""};
            }
        }
        settingsDocument = std::move(updated);
        answer["settings"] = settingsDocument;
    }
    endTraining();
    return ok(answer);
}

Reply DriverModel::recomputeTraining(std::string_view body) {
    const RecomputeCheck check = validateRecomputeBody(body);
    if (!check.sensitivity) {
        return fieldError(check.error);
    }
    if (samples.empty()) {
        return {409, errorBody("no_samples", "no samples have been collected"), ""};
    }
    previewSensitivity = *check.sensitivity;
    return ok(progressDocument());
}

void DriverModel::endTraining() {
    trainingState = TrainingState::Idle;
    samples.clear();
    pendingSamples = 0.0;
    previewSensitivity.reset();
}

json DriverModel::progressDocument() const {
    const char* state = trainingState == TrainingState::Collecting ? "collecting"
                        : trainingState == TrainingState::Ready    ? "ready"
                                                                   : "idle";
    json progress{
        {"samples_collected", samples.size()},
        {"target", options.training.target},
        {"state", state},
        {"last_error", trainingState == TrainingState::Collecting && deviceLost
                           ? json("audio device lost; collecting is paused")
                           : json(nullptr)},
    };
    if (!samples.empty() && samples.size() >= options.training.previewAfter) {
        double sum = 0.0;
        for (double s : samples) {
            sum += s;
        }
        const double mean = sum / static_cast<double>(samples.size());
        double squares = 0.0;
        for (double s : samples) {
            squares += (s - mean) * (s - mean);
        }
        const double stddev = std::sqrt(squares / static_cast<double>(samples.size()));
        const double previewed = previewSensitivity.value_or(sensitivity());
        // A more sensitive detector fires at a lower share of the trained level.
        progress["thresholds_preview"] = {
            {"sensitivity", previewed},
            {"energy_threshold", mean * (1.0 - 0.5 * previewed)},
            {"spectral_profile_summary",
             {{"mean", mean}, {"stddev", stddev}, {"size", samples.size()}}},
        };
    }
    return progress;
}

}  // namespace quillon::driver_emulator

namespace quillon::driver_emulator {

namespace {

// At most so many devices: a real machine has a handful.
constexpr std::size_t kMaxDevices = 1000;

// A text quoted in a one-line message, cut to a length that still reads as one line.
std::string shortened(std::string text) {
    if (text.size() > 80) {
        text.resize(77);
        text += "...";
    }
    return text;
}

}  // namespace

DevicesRead readDevicesJson(std::string_view text) {
    DevicesRead read;
    if (!common::withinJsonDepth(text)) {
        read.error = "the device list is nested too deeply";
        return read;
    }
    const json parsed = json::parse(text, nullptr, false);
    const json* list = &parsed;
    if (parsed.is_object() && parsed.contains("devices")) {
        list = &parsed["devices"];
    }
    if (!list->is_array() || list->empty()) {
        read.error =
            "a device list is a non-empty JSON array, or an object with one in \"devices\"";
        return read;
    }
    if (list->size() > kMaxDevices) {
        read.error = "more than " + std::to_string(kMaxDevices) + " devices";
        return read;
    }
    std::vector<EmulatedDevice> devices;
    std::set<std::string> ids;
    int defaults = 0;
    for (const json& element : *list) {
        const auto stringAt = [&element](const char* key) -> const json* {
            const auto it = element.find(key);
            return it != element.end() && it->is_string() ? &*it : nullptr;
        };
        if (!element.is_object() || !stringAt("id") || !stringAt("name") ||
            stringAt("id")->get_ref<const std::string&>().empty() ||
            (element.contains("isDefault") && !element["isDefault"].is_boolean())) {
            read.error =
                "each device has a non-empty \"id\", a \"name\" and may have a boolean "
                "\"isDefault\": " +
                shortened(element.dump(-1, ' ', false, json::error_handler_t::replace));
            return read;
        }
        EmulatedDevice device{stringAt("id")->get<std::string>(),
                              stringAt("name")->get<std::string>(),
                              element.value("isDefault", false)};
        if (!ids.insert(device.id).second) {
            read.error = "device id listed twice: " + shortened(device.id);
            return read;
        }
        defaults += device.isDefault ? 1 : 0;
        devices.push_back(std::move(device));
    }
    if (defaults > 1) {
        read.error = "more than one device is the default";
        return read;
    }
    if (defaults == 0) {
        devices.front().isDefault = true;
    }
    read.devices = std::move(devices);
    return read;
}

}  // namespace quillon::driver_emulator
