/*
 * Holds the emulated service's state behind one mutex and answers requests from it. A request is
 * matched in the route table; then, under the lock, the clocks are read once, advance() brings
 * bursts and training up to that moment, and the handler replies from the result. No thread moves
 * time along: state catches up only when a request or a setter calls advance(), so a setter must
 * do that before it changes what advance() reads. Handlers and helpers take no lock themselves and
 * rely on the caller holding it. Changed settings go to the save callback, when there is one,
 * before they replace those in memory.
 */
#include "driver_emulator/driver_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "driver_emulator/request_validation.h"
#include "serving/error_body.h"
#include "serving/route_table.h"
#include "steamvr/driver_types.h"

namespace quillon::driver_emulator {
namespace {

using nlohmann::json;
using std::chrono::system_clock;
using TimePoint = system_clock::time_point;

// The level reported for silence (a lost device), and the dBFS that goes with it.
constexpr double kSilenceDbfs = -100.0;
constexpr double kLowestLevel = 1e-5;  // 20 * log10(1e-5) = -100

// splitmix64's finaliser: seeds that differ in one bit give unrelated draws.
std::uint64_t mixed(std::uint64_t x) {
    // Without this addition an input of 0 would come out as 0, since the shifts and
    // multiplications below keep it. The arithmetic is unsigned and wraps by design.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The empty last field is the Allow value; of the replies made here, only the 405 fills it.
Reply ok(const json& body) {
    return {200, body.dump(), ""};
}

Reply fieldError(const ValidationError& error) {
    return {400, json{{"field", error.field}, {"reason", error.reason}}.dump(), ""};
}

}  // namespace

// Starts at 2024-03-05 07:08:09 UTC, so timestamps come out the same in every run.
ManualClock::ManualClock()
    : ManualClock(std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(7) +
                  std::chrono::minutes(8) + std::chrono::seconds(9)) {}

ManualClock::ManualClock(TimePoint start) : ticks(std::make_shared<Ticks>()) {
    ticks->wall.store(start.time_since_epoch().count());
}

TimePoint ManualClock::now() const {
    return TimePoint(system_clock::duration(ticks->wall.load()));
}

// Moves both clocks, as real time passing does. The steady count is kept in nanoseconds and the
// wall count in system_clock's own ticks, hence the conversion for one of them only.
void ManualClock::advance(system_clock::duration by) {
    ticks->steady.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
    ticks->wall.fetch_add(by.count());
}

// Moves the wall clock alone, like someone correcting the time: bursts and training, which run on
// the steady clock, do not notice, but timestamps shift.
void ManualClock::setWallBy(system_clock::duration by) {
    ticks->wall.fetch_add(by.count());
}

// The functions hold the shared ticks themselves, so they follow later calls to advance() and stay
// valid after this ManualClock is gone.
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

// Rounds down to the whole second: 07:08:09.9 is written as 07:08:09.
std::string isoUtc(TimePoint time) {
    return steamvr::formatIsoTimestamp(std::chrono::floor<std::chrono::seconds>(time));
}

// `this->options` is needed because the parameter of the same name has been moved from. Members
// are initialised in the order the class declares them, so the options must be declared before the
// clocks, and the steady clock before `start`. With `advancedTo` equal to `start`, no time counts
// as elapsed yet.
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

struct DriverModel::Routes {
    using Handler = Reply (DriverModel::*)(const Call&);

    // The service's interface. Its Allow lists no HEAD, though HEAD is answered as GET.
    static const serving::RouteTable<Handler>& table() {
        // Built on first use and shared by every model; the rows hold member function pointers,
        // which handle() calls on its own instance.
        static const serving::RouteTable<Handler> routes(
            {
                {"GET", "/health", &DriverModel::getHealth},
                {"GET", "/status", &DriverModel::getStatus},
                {"GET", "/state", &DriverModel::getState},
                {"GET", "/devices", &DriverModel::getDevices},
                {"GET", "/telemetry/level", &DriverModel::getLevel},
                {"GET", "/settings", &DriverModel::getSettings},
                {"PUT", "/settings", &DriverModel::putSettings},
                {"POST", "/state/clear-error", &DriverModel::clearError},
                {"POST", "/debug/trigger", &DriverModel::debugTrigger},
                {"POST", "/training/start", &DriverModel::startTraining},
                {"GET", "/training/progress", &DriverModel::getProgress},
                {"POST", "/training/finalize", &DriverModel::finalizeTraining},
                {"POST", "/training/cancel", &DriverModel::cancelTraining},
                {"POST", "/training/recompute", &DriverModel::recomputeTraining},
            },
            /*listHead=*/false);
        return routes;
    }
};

// The empty method matches no row, so only the path's Allow is of interest; it is empty for an
// unknown path.
std::string DriverModel::allowedMethods(std::string_view path) {
    return Routes::table().find("", path).allow;
}

// Compares exactly and does not treat HEAD as GET the way handle() does: "HEAD" with "/state"
// gives false.
bool DriverModel::takes(std::string_view method, std::string_view path) {
    const auto& rows = Routes::table().rows();
    return std::any_of(rows.begin(), rows.end(), [&](const auto& route) {
        return route.method == method && route.path == path;
    });
}

Reply DriverModel::handle(std::string_view method, std::string_view path, std::string_view body) {
    if (method == "HEAD") {
        method = "GET";
    }
    const auto match = Routes::table().find(method, path);
    // An empty Allow means that no row has the path. A known path with the wrong method has an
    // Allow but no handler: DELETE /settings gets 405, an unknown path 404. Both are answered
    // before the lock and leave the state untouched.
    if (match.allow.empty()) {
        return {404, serving::errorBody("not_found", "no such path: " + std::string(path)), ""};
    }
    if (!match.handler) {
        return {
            405,
            serving::errorBody("method_not_allowed", std::string(path) + " takes " + match.allow +
                                                         ", not " + std::string(method)),
            match.allow};
    }

    // The clocks are read after the lock is taken, so requests see time in the order they run;
    // read earlier, a thread that had waited could bring a moment before `advancedTo`. The handler
    // gets the same moment that advance() used.
    std::lock_guard<std::mutex> lock(mutex);
    const Call call{body, steadyClock(), wallClock()};
    advance(call.now, call.wallNow);
    return (this->*(*match.handler))(call);
}

// Training counts as active in Ready too, until it is finalized, cancelled or reset.
Reply DriverModel::getHealth(const Call&) {
    return ok({{"status", "ok"},
               {"driver_detection_active", listening()},
               {"driver_training_active", trainingState != TrainingState::Idle},
               {"driver_audio_enabled", !deviceLost}});
}

Reply DriverModel::getStatus(const Call&) {
    return ok({{"status", "ok"}, {"service", "quillon driver emulator"}});
}

Reply DriverModel::getDevices(const Call&) {
    json devices = json::array();
    for (const EmulatedDevice& device : options.devices) {
        devices.push_back(
            {{"id", device.id}, {"name", device.name}, {"isDefault", device.isDefault}});
    }
    return ok({{"devices", devices}});
}

Reply DriverModel::getSettings(const Call&) {
    return ok(settingsDocument);
}

// Forgets the message only: a lost device stays lost, and GET /state goes on reporting it.
Reply DriverModel::clearError(const Call&) {
    lastError.reset();
    return ok({{"status", "ok"}});
}

// Sets the trigger time whether or not detection is listening. It leaves `firedBurst` alone, so a
// later burst can still replace the time.
Reply DriverModel::debugTrigger(const Call& call) {
    lastTrigger = call.wallNow;
    return ok({{"triggered_at", isoUtc(call.wallNow)}});
}

Reply DriverModel::getProgress(const Call&) {
    return ok(progressDocument());
}

// Cancelling with no training running is no error; it answers the idle progress.
Reply DriverModel::cancelTraining(const Call&) {
    endTraining();
    return ok(progressDocument());
}

void DriverModel::setDeviceLost(bool lost) {
    std::lock_guard<std::mutex> lock(mutex);
    // The time up to now must be settled under the old state first. Otherwise the next advance()
    // would apply the new one to the whole span, and samples collected before the loss would be
    // missing.
    advanceToNow();
    deviceLost = lost;
    // Getting the device back does not clear the message; that takes clearError() or reset().
    if (lost) {
        const auto device = std::find_if(options.devices.begin(), options.devices.end(),
                                         [](const EmulatedDevice& d) { return d.isDefault; });
        lastError = "Audio device lost" +
                    (device == options.devices.end() ? std::string() : ": " + device->id);
    }
}

void DriverModel::setDetectionEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex);
    // As in setDeviceLost(), a burst heard before the switch is still judged by the old setting.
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
    // Reseeding and moving `start` to now make the burst numbers and the draws begin again
    // together. Zero serves as "none fired" because advance() never fires burst 0.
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

// Throws if the document lacks this number, so whatever is stored in `settingsDocument` must have
// it.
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
    // A moment already covered adds nothing, so repeated calls do not count time twice.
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
        // Whole periods since the start: with a period of 5 s, 12 s after the start gives burst 2,
        // begun at 10 s. Burst 0 is left out, so the first one comes a full period after the
        // start.
        const std::int64_t burst = (now - start) / period;
        const Instant burstStart = start + burst * period;
        // The burst must reach past the last advance: with a length of 300 ms, the one begun at 10
        // s counts if that advance was at 10.1 s, not at 10.4 s. `firedBurst` keeps it from firing
        // twice. The level is at most 1.0 and the comparison strict, so a sensitivity of 0 never
        // fires.
        if (burst >= 1 && burst != firedBurst && burstStart + length > advancedTo &&
            burstLevel(burst) > 1.0 - sensitivity()) {
            firedBurst = burst;
            // Dates the trigger to the burst's beginning, not to the request that discovered it:
            // found 2 s later, it is set 2 s back.
            lastTrigger =
                wallNow - std::chrono::duration_cast<system_clock::duration>(now - burstStart);
        }
    }
    // While the device is lost `advancedTo` still moves on below, so that time is skipped and not
    // made up once the device returns.
    if (trainingState == TrainingState::Collecting && !deviceLost) {
        const double seconds = std::chrono::duration<double>(now - advancedTo).count();
        // The fraction carries over between calls: at 10 samples a second, 0.25 s adds 2.5, which
        // gives two samples and leaves 0.5.
        pendingSamples += seconds * options.training.samplesPerSecond;
        std::normal_distribution<double> spread(0.0, 0.15);
        while (pendingSamples >= 1.0 && samples.size() < options.training.target) {
            const double level = options.signal.burstLevel * (1.0 + spread(random));
            // The normal draw has no bounds, so the clamp keeps a sample above zero and at most
            // 1.0.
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

// A lost device gives exactly 0.0, which getLevel() reports as the silence floor; other levels are
// never below `kLowestLevel`.
double DriverModel::levelAt(Instant now) {
    if (deviceLost) {
        return 0.0;
    }
    const auto period = options.signal.burstPeriod;
    const auto sinceStart = now - start;
    // Leaves out burst 0 and counts from `start` just as advance() does; the two must agree for
    // the meter to show the bursts that detection hears.
    if (period.count() > 0 && sinceStart >= period &&
        sinceStart % period < options.signal.burstLength) {
        return burstLevel(sinceStart / period);
    }
    // Noise is drawn anew at each read from the generator that training samples also use, so
    // reading the meter during a training changes the samples that follow.
    std::normal_distribution<double> spread(0.0, 0.3);
    return std::clamp(options.signal.noiseFloor * (1.0 + spread(random)), kLowestLevel, 1.0);
}

double DriverModel::burstLevel(std::int64_t burst) const {
    // Drawn from the seed and the burst's number alone: the same however often and whenever
    // it is read, so that detection and the meter see one level.
    std::mt19937_64 draw(mixed(options.seed ^ mixed(static_cast<std::uint64_t>(burst))));
    // The generator and the distribution are both local, so reading a burst does not disturb the
    // draws from `random`.
    std::normal_distribution<double> spread(0.0, 0.1);
    return std::clamp(options.signal.burstLevel * (1.0 + spread(draw)), kLowestLevel, 1.0);
}

Reply DriverModel::getState(const Call&) {
    const auto device = std::find_if(options.devices.begin(), options.devices.end(),
                                     [](const EmulatedDevice& d) { return d.isDefault; });
    const std::string_view detection = trainingState != TrainingState::Idle ? "training"
                                       : listening()                        ? "listening"
                                                                            : "idle";
    const std::string_view deviceId =
        device == options.devices.end() ? std::string_view() : std::string_view(device->id);
    // The state is read far more often than it changes, and building its document costs more
    // than the rest of the answer: the last body made is kept with what it was made from, which
    // is all a body depends on. The model's lock is held.
    StateBody& made = stateBody;
    // An empty body means none has been made yet. A new field that can change must join this
    // comparison and the copies below, or the old body would go on being served.
    if (made.body.empty() || made.detection != detection || made.lastTrigger != lastTrigger ||
        made.lastError != lastError || made.deviceId != deviceId || made.deviceLost != deviceLost) {
        const json state{
            {"driver_loaded", true},
            {"steamvr_running", true},
            {"detection_state", detection},
            {"last_trigger_at", lastTrigger ? json(isoUtc(*lastTrigger)) : json(nullptr)},
            {"last_error", lastError ? json(*lastError) : json(nullptr)},
            {"audio_device_id", deviceId},
            {"audio_device_state", deviceLost ? "lost" : "active"},
        };
        made.body = ok(state).body;
        made.detection = detection;
        made.lastTrigger = lastTrigger;
        made.lastError = lastError;
        made.deviceId = deviceId;
        made.deviceLost = deviceLost;
    }
    return {200, made.body, ""};
}

Reply DriverModel::getLevel(const Call& call) {
    // Read once for both figures, since a second read could draw other noise. An rms of 0.1 gives
    // -20 dBFS, and the lowest level gives -100, the same as silence.
    const double rms = levelAt(call.now);
    // Silence has no logarithm: it reports the floor.
    const double dbfs = rms <= 0.0 ? kSilenceDbfs : 20.0 * std::log10(rms);
    return ok({{"rms_normalized", rms}, {"dbfs", dbfs}});
}

Reply DriverModel::putSettings(const Call& call) {
    SettingsCheck check = validateSettingsDocument(call.body);
    if (!check.document) {
        return fieldError(check.error);
    }
    // Saved before memory changes: when saving fails, the reply is 500 and the old settings stay
    // in force.
    if (options.saveSettings) {
        if (const std::string error = options.saveSettings(*check.document); !error.empty()) {
            return {500, serving::errorBody("settings_not_saved", error), ""};
        }
    }
    settingsDocument = std::move(*check.document);
    return ok(settingsDocument);
}

Reply DriverModel::startTraining(const Call&) {
    // Checked before the device, so a start during a running training gets 409 even with the
    // device lost. A training that is Ready but not finalized counts as running.
    if (trainingState != TrainingState::Idle) {
        return {409, serving::errorBody("training_in_progress", "a training is already running"),
                ""};
    }
    if (deviceLost) {
        return {503, serving::errorBody("audio_device_lost", "the audio device is lost"), ""};
    }
    endTraining();
    // Collecting counts from this request, as advance() has already moved `advancedTo` up to it;
    // the reply shows no samples yet.
    trainingState = TrainingState::Collecting;
    return ok(progressDocument());
}

Reply DriverModel::finalizeTraining(const Call& call) {
    const FinalizeCheck check = validateFinalizeBody(call.body);
    if (!check.request) {
        return fieldError(check.error);
    }
    // The body was checked first, so a malformed one gets 400 whatever the training's state.
    if (trainingState != TrainingState::Ready) {
        return {
            409,
            serving::errorBody("training_not_ready", "the training has not collected its target"),
            ""};
    }
    json answer{{"state", "idle"}, {"applied", check.request->confirm}};
    if (check.request->confirm) {
        // The request's own sensitivity wins, then the one last previewed, then the current one:
        // with 0.5 in force, 0.8 previewed and none in the request, 0.8 is applied.
        const double applied =
            check.request->sensitivity.value_or(previewSensitivity.value_or(sensitivity()));
        // Works on a copy, so a failed save leaves the settings as they were. It also returns
        // before endTraining(), which keeps the training Ready for another try.
        json updated = settingsDocument;
        updated["detection"]["sensitivity"] = applied;
        if (options.saveSettings) {
            if (const std::string error = options.saveSettings(updated); !error.empty()) {
                return {500, serving::errorBody("settings_not_saved", error), ""};
            }
        }
        settingsDocument = std::move(updated);
        answer["settings"] = settingsDocument;
    }
    // Reached without confirmation too: the samples and the preview are then dropped and the
    // settings stay.
    endTraining();
    return ok(answer);
}

Reply DriverModel::recomputeTraining(const Call& call) {
    const RecomputeCheck check = validateRecomputeBody(call.body);
    if (!check.sensitivity) {
        return fieldError(check.error);
    }
    // endTraining() empties the samples, so this also refuses when no training is running.
    if (samples.empty()) {
        return {409, serving::errorBody("no_samples", "no samples have been collected"), ""};
    }
    // Only remembers the value: progressDocument() works the preview out from it, and
    // finalizeTraining() falls back on it.
    previewSensitivity = *check.sensitivity;
    return ok(progressDocument());
}

void DriverModel::endTraining() {
    trainingState = TrainingState::Idle;
    samples.clear();
    // A fraction left here would give the next training a head start.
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
    // The test for empty samples guards the divisions below when `previewAfter` is 0.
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
        // Divides by the number of samples, not one less, so a single sample gives 0.
        const double stddev = std::sqrt(squares / static_cast<double>(samples.size()));
        // For example, a mean of 0.4 previewed at 0.5 gives an energy threshold of 0.4 * 0.75 =
        // 0.3.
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
