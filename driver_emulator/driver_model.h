// The emulated driver service's state and what it answers to each request of its interface.
// It knows nothing of HTTP: DriverEmulator serves it.
//
// Everything the service reports is derived from its clocks and one seed, so that a test can
// move time by hand and a run can be repeated. The meanings (signal, detection, training) are
// listed in the model table of docs/emulator.md.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillon::driver_emulator {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The model's time. The steady clock times everything the model does (bursts, training, the
// level), so that the wall clock set back or forward changes no schedule; the wall clock only
// dates what it reports ("last_trigger_at", "triggered_at"). Either one empty: the system's.
struct Clock {
    WallClock wall;
    SteadyClock steady;
};

// Clocks that move only when told to. Copies share one time.
class ManualClock {
public:
    // The wall clock starts at 2024-03-05T07:08:09Z.
    ManualClock();
    explicit ManualClock(std::chrono::system_clock::time_point start);

    // The wall clock's time.
    std::chrono::system_clock::time_point now() const;
    // Time passing: both clocks move.
    void advance(std::chrono::system_clock::duration by);
    // The wall clock set, forward or back, as a user or a time service does; the steady clock
    // stays.
    void setWallBy(std::chrono::system_clock::duration by);
    // Clocks that read these.
    Clock clock() const;

private:
    struct Ticks {
        std::atomic<std::int64_t> steady{0};
        std::atomic<std::int64_t> wall{0};
    };
    std::shared_ptr<Ticks> ticks;
};

struct EmulatedDevice {
    std::string id;
    std::string name;
    bool isDefault = false;
};

// Two microphones, the first of them the default.
std::vector<EmulatedDevice> defaultDevices();

// The synthetic input: a quiet noise floor with a loud burst every `burstPeriod`, the first one
// burstPeriod after the start. Levels are RMS fractions of full scale: the noise is drawn at
// each reading around `noiseFloor`, each burst's level once around `burstLevel` (from the seed
// and the burst's number) and held through the burst.
struct SignalOptions {
    std::chrono::milliseconds burstPeriod{4000};
    std::chrono::milliseconds burstLength{300};
    double burstLevel = 0.5;
    double noiseFloor = 0.01;
};

struct TrainingOptions {
    std::uint64_t target = 100;
    double samplesPerSecond = 20.0;
    // A preview of the thresholds is offered from this many samples on.
    std::uint64_t previewAfter = 10;
};

struct ModelOptions {
    std::vector<EmulatedDevice> devices = defaultDevices();
    // The settings document at the start, one that validateSettingsDocument() accepts (its
    // result is the normalised form); the defaults when null.
    nlohmann::json settings;
    SignalOptions signal;
    TrainingOptions training;
    std::uint64_t seed = 1;
    // The system's clocks when empty.
    Clock clock;
    // Stores a settings document the model is about to accept (after a PUT or a confirmed
    // finalize). Returns an error text, empty on success; on an error the document is refused
    // with status 500 and the old one stays.
    std::function<std::string(const nlohmann::json&)> saveSettings;
};

// An answer: status, JSON body and, for 405, the Allow header.
struct Reply {
    int status = 200;
    std::string body;
    std::string allow;
};

// "2024-03-05T07:08:09Z".
std::string isoUtc(std::chrono::system_clock::time_point time);

class DriverModel {
public:
    explicit DriverModel(ModelOptions options);

    // One request of the service's interface. A path outside it gives 404, a method the path
    // does not take 405 with the Allow header (which lists no HEAD, as the service's does);
    // HEAD is taken as GET. The routes are one table (driver_model.cpp), which drives all
    // four.
    Reply handle(std::string_view method, std::string_view path, std::string_view body);

    // The methods a path takes ("GET", "GET, PUT", ...); empty for a path outside the interface.
    static std::string allowedMethods(std::string_view path);
    // Whether `path` is part of the interface and takes `method` ("GET", "PUT", ...; not HEAD).
    static bool takes(std::string_view method, std::string_view path);

    // The device-lost fault: the default device reports "lost", the level is silence, detection
    // and training stop and the last error says so.
    void setDeviceLost(bool lost);
    // Detection switched off reports "idle" and fires no trigger.
    void setDetectionEnabled(bool enabled);
    // Back to the start: the initial settings (saved again), no training, no trigger, no error,
    // the device present, detection on, the clock's now as the new start. Returns why the
    // settings could not be saved, empty when they were (they are in force either way).
    std::string reset();

    nlohmann::json settings() const;

private:
    enum class TrainingState { Idle, Collecting, Ready };

    using Instant = std::chrono::steady_clock::time_point;

    // What a route's handler is given: the request's body and the model's time when it came.
    struct Call {
        std::string_view body;
        Instant now;
        std::chrono::system_clock::time_point wallNow;
    };
    // The interface's routes, each to one of the handlers below (driver_model.cpp).
    struct Routes;

    // Brings triggers and training up to `now`; `wallNow` dates a trigger. Called under the
    // lock.
    void advance(Instant now, std::chrono::system_clock::time_point wallNow);
    void advanceToNow();
    bool listening() const;
    double sensitivity() const;
    double levelAt(Instant now);
    // The level of the burst that begins `burst` periods after the start, throughout it.
    double burstLevel(std::int64_t burst) const;
    nlohmann::json progressDocument() const;
    void endTraining();

    // The handlers, one per route, called under the lock once the model is brought up to the
    // call's time.
    Reply getHealth(const Call& call);
    Reply getStatus(const Call& call);
    Reply getState(const Call& call);
    Reply getDevices(const Call& call);
    Reply getLevel(const Call& call);
    Reply getSettings(const Call& call);
    Reply putSettings(const Call& call);
    Reply clearError(const Call& call);
    Reply debugTrigger(const Call& call);
    Reply startTraining(const Call& call);
    Reply getProgress(const Call& call);
    Reply finalizeTraining(const Call& call);
    Reply cancelTraining(const Call& call);
    Reply recomputeTraining(const Call& call);

    mutable std::mutex mutex;
    const ModelOptions options;
    const nlohmann::json initialSettings;
    WallClock wallClock;
    SteadyClock steadyClock;

    nlohmann::json settingsDocument;
    std::mt19937_64 random;
    Instant start;
    Instant advancedTo;
    // The number of the burst that fired last; 0 for none (the first burst is 1).
    std::int64_t firedBurst = 0;
    // Dated on the wall clock, when it was seen.
    std::optional<std::chrono::system_clock::time_point> lastTrigger;
    std::optional<std::string> lastError;
    // The last GET /state body made, with everything it was made from.
    struct StateBody {
        std::string_view detection;  // one of getState's literals
        std::optional<std::chrono::system_clock::time_point> lastTrigger;
        std::optional<std::string> lastError;
        std::string deviceId;
        bool deviceLost = false;
        std::string body;
    };
    StateBody stateBody;
    bool deviceLost = false;
    bool detectionEnabled = true;

    TrainingState trainingState = TrainingState::Idle;
    std::vector<double> samples;
    double pendingSamples = 0.0;  // the fraction of a sample collected so far
    std::optional<double> previewSensitivity;
};

}  // namespace quillon::driver_emulator
