#include "steamvr/driver_client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/logger.h"
#include "steamvr/driver_client_errors.h"
#include "steamvr/level_stream.h"
#include "steamvr/process_fork.h"
#include "steamvr/subscribers.h"

namespace quillon::steamvr {

const char* driverErrorKindName(DriverErrorKind kind) {
    switch (kind) {
        case DriverErrorKind::NotConnected:
            return "not connected";
        case DriverErrorKind::Timeout:
            return "timeout";
        case DriverErrorKind::OutcomeUnknown:
            return "outcome unknown";
        case DriverErrorKind::Rejected:
            return "rejected";
        case DriverErrorKind::Conflict:
            return "conflict";
        case DriverErrorKind::Unavailable:
            return "unavailable";
        case DriverErrorKind::Protocol:
            return "protocol";
        case DriverErrorKind::Cancelled:
            return "cancelled";
    }
    return "protocol";
}

const char* connectionStateName(ConnectionStatus::State state) {
    switch (state) {
        case ConnectionStatus::State::Searching:
            return "searching";
        case ConnectionStatus::State::Connected:
            return "connected";
        case ConnectionStatus::State::Lost:
            return "lost";
    }
    return "searching";
}

Subscription::Subscription(std::function<void()> cancelIt) : cancel(std::move(cancelIt)) {}

Subscription::Subscription(Subscription&& other) noexcept : cancel(std::move(other.cancel)) {
    other.cancel = nullptr;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        cancel = std::exchange(other.cancel, nullptr);
    }
    return *this;
}

Subscription::~Subscription() {
    reset();
}

void Subscription::reset() {
    if (auto cancelIt = std::exchange(cancel, nullptr)) {
        cancelIt();
    }
}

LevelSubscription::LevelSubscription(Subscription ended, std::function<void(bool)> shown)
    : subscription(std::move(ended)), show(std::move(shown)) {}

void LevelSubscription::setVisible(bool visible) {
    if (subscription && show) {
        show(visible);
    }
}

struct CompletionQueue::Tasks {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
};

CompletionQueue::CompletionQueue() : tasks(std::make_shared<Tasks>()) {}

Executor CompletionQueue::executor() const {
    return [weak = std::weak_ptr<Tasks>(tasks)](std::function<void()> task) {
        if (auto queue = weak.lock()) {
            std::lock_guard lock(queue->mutex);
            queue->waiting.push_back(std::move(task));
        }
    };
}

std::size_t CompletionQueue::drain() {
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard lock(tasks->mutex);
        ready.swap(tasks->waiting);
    }
    for (auto& task : ready) {
        task();
    }
    return ready.size();
}

namespace detail {

void deliver(const Executor& executor, std::function<void()> task) {
    // Guarded where it runs, which with an executor is later and elsewhere.
    auto guarded = [task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            common::logWarn("Driver client: a callback threw: ", e.what());
        } catch (...) {
            common::logWarn("Driver client: a callback threw");
        }
    };
    try {
        if (executor) {
            executor(std::move(guarded));
        } else {
            guarded();
        }
    } catch (...) {
        common::logWarn("Driver client: the executor threw; a completion is lost");
    }
}

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kShortestRefresh{10};

// Where one call's result goes: a promise, set on the worker, or a callback run through the
// executor.
template <typename T>
struct Completion {
    std::shared_ptr<std::promise<DriverResult<T>>> promise;
    DriverCallback<T> callback;
    Executor executor;

    void operator()(DriverResult<T> result) const {
        if (promise) {
            promise->set_value(std::move(result));
        } else if (callback) {
            detail::deliver(
                executor, [callback = callback, result = std::move(result)] { callback(result); });
        }
    }
};

// Exactly one of running and cancelling completes a call.
struct Claim {
    std::atomic<bool> taken{false};
    std::atomic<bool> cancelled{false};  // the cancellation's completion has returned
    std::function<void()> cancel;

    bool take() { return !taken.exchange(true); }
    // Completes the call as cancelled, unless it is already running or done.
    void cancelIfUnclaimed() {
        if (take()) {
            cancel();
            cancelled = true;
        }
    }
};

struct Job {
    std::shared_ptr<Claim> claim;
    std::function<void()> run;
    // Holds the claim, not the job: a stop callback must not end up destroying itself.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
};

// Periods of no length would make the worker spin, and huge ones overflow the clock.
DriverClientOptions withSanePeriods(DriverClientOptions options) {
    const auto clamp = [](milliseconds& period, milliseconds least) {
        period = std::clamp(period, least, milliseconds(std::chrono::hours(24)));
    };
    clamp(options.stateRefresh, kShortestRefresh);
    clamp(options.trainingRefresh, kShortestRefresh);
    clamp(options.settingsRefresh, kShortestRefresh);
    clamp(options.firstBackoff, kShortestRefresh);
    clamp(options.longestBackoff, options.firstBackoff);
    return options;
}

class DriverClient final : public IDriverClient {
public:
    explicit DriverClient(DriverClientOptions clientOptions)
        : options(withSanePeriods(std::move(clientOptions))),
          api(createDriverApi(options.host, options.ports.first, options.ports.last)),
          backoff(options.firstBackoff) {
        status.since = Clock::now();
        levelStream = std::make_unique<detail::LevelStream>(
            createDriverApi(options.host, options.ports.first, options.ports.last),
            [this](IDriverApi& levelApi) { readLevel(levelApi); });
        levelSubscribers = std::make_unique<detail::Subscribers<TelemetryLevel>>(
            [demand = levelStream->demand()](std::size_t subscribers, std::size_t visible) {
                demand->set(subscribers, visible);
            });
        worker = std::thread([this] { work(); });
    }

    ~DriverClient() override {
        if (detail::forkGeneration() != bornIn) {
            // A child of fork(): the worker and the level poller stayed in the parent, with any
            // lock they held. Nothing here may wait for them.
            worker.detach();
            static_cast<void>(levelStream.release());
            return;
        }
        std::deque<std::shared_ptr<Job>> abandoned;
        {
            std::lock_guard lock(queueMutex);
            stopping = true;
            abandoned.swap(queue);
        }
        queueChanged.notify_all();
        for (const auto& job : abandoned) {
            job->claim->cancelIfUnclaimed();
        }
        abandoned.clear();
        worker.join();
        levelStream.reset();
    }

    DriverFuture<DriverState> getState(std::stop_token stop) override {
        return asFuture<DriverState>([this] { return callGetState(); }, std::move(stop));
    }
    void getState(DriverCallback<DriverState> done, std::stop_token stop) override {
        asCallback<DriverState>([this] { return callGetState(); }, std::move(done),
                                std::move(stop));
    }
    DriverFuture<HealthStatus> getHealth(std::stop_token stop) override {
        return asFuture<HealthStatus>([this] { return callGetHealth(); }, std::move(stop));
    }
    void getHealth(DriverCallback<HealthStatus> done, std::stop_token stop) override {
        asCallback<HealthStatus>([this] { return callGetHealth(); }, std::move(done),
                                 std::move(stop));
    }
    DriverFuture<std::vector<AudioDevice>> getDevices(std::stop_token stop) override {
        return asFuture<std::vector<AudioDevice>>([this] { return callGetDevices(); },
                                                  std::move(stop));
    }
    void getDevices(DriverCallback<std::vector<AudioDevice>> done, std::stop_token stop) override {
        asCallback<std::vector<AudioDevice>>([this] { return callGetDevices(); }, std::move(done),
                                             std::move(stop));
    }
    DriverFuture<TelemetryLevel> getLevel(std::stop_token stop) override {
        return asFuture<TelemetryLevel>([this] { return callGetLevel(); }, std::move(stop));
    }
    void getLevel(DriverCallback<TelemetryLevel> done, std::stop_token stop) override {
        asCallback<TelemetryLevel>([this] { return callGetLevel(); }, std::move(done),
                                   std::move(stop));
    }
    DriverFuture<Settings> getSettings(std::stop_token stop) override {
        return asFuture<Settings>([this] { return callGetSettings(); }, std::move(stop));
    }
    void getSettings(DriverCallback<Settings> done, std::stop_token stop) override {
        asCallback<Settings>([this] { return callGetSettings(); }, std::move(done),
                             std::move(stop));
    }
    DriverFuture<Done> putSettings(Settings settings, std::stop_token stop) override {
        return asFuture<Done>([this, settings] { return callPutSettings(settings); },
                              std::move(stop));
    }
    void putSettings(Settings settings, DriverCallback<Done> done, std::stop_token stop) override {
        asCallback<Done>([this, settings] { return callPutSettings(settings); }, std::move(done),
                         std::move(stop));
    }
    DriverFuture<Done> clearError(std::stop_token stop) override {
        return asFuture<Done>([this] { return callClearError(); }, std::move(stop));
    }
    void clearError(DriverCallback<Done> done, std::stop_token stop) override {
        asCallback<Done>([this] { return callClearError(); }, std::move(done), std::move(stop));
    }
    DriverFuture<Done> debugTrigger(std::stop_token stop) override {
        return asFuture<Done>([this] { return callDebugTrigger(); }, std::move(stop));
    }
    void debugTrigger(DriverCallback<Done> done, std::stop_token stop) override {
        asCallback<Done>([this] { return callDebugTrigger(); }, std::move(done), std::move(stop));
    }
    DriverFuture<TrainingProgress> getTrainingProgress(std::stop_token stop) override {
        return asFuture<TrainingProgress>([this] { return callGetTrainingProgress(); },
                                          std::move(stop));
    }
    void getTrainingProgress(DriverCallback<TrainingProgress> done, std::stop_token stop) override {
        asCallback<TrainingProgress>([this] { return callGetTrainingProgress(); }, std::move(done),
                                     std::move(stop));
    }
    DriverFuture<Done> startTraining(std::stop_token stop) override {
        return asFuture<Done>(training([](IDriverApi& a) { return a.startTraining(); }),
                              std::move(stop));
    }
    void startTraining(DriverCallback<Done> done, std::stop_token stop) override {
        asCallback<Done>(training([](IDriverApi& a) { return a.startTraining(); }), std::move(done),
                         std::move(stop));
    }
    DriverFuture<Done> finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                        std::optional<float> threshold,
                                        std::stop_token stop) override {
        return asFuture<Done>(training([=](IDriverApi& a) {
                                  return a.finalizeTraining(confirm, sensitivity, threshold);
                              }),
                              std::move(stop));
    }
    void finalizeTraining(bool confirm, std::optional<float> sensitivity,
                          std::optional<float> threshold, DriverCallback<Done> done,
                          std::stop_token stop) override {
        asCallback<Done>(training([=](IDriverApi& a) {
                             return a.finalizeTraining(confirm, sensitivity, threshold);
                         }),
                         std::move(done), std::move(stop));
    }
    DriverFuture<Done> cancelTraining(std::stop_token stop) override {
        return asFuture<Done>(training([](IDriverApi& a) { return a.cancelTraining(); }),
                              std::move(stop));
    }
    void cancelTraining(DriverCallback<Done> done, std::stop_token stop) override {
        asCallback<Done>(training([](IDriverApi& a) { return a.cancelTraining(); }),
                         std::move(done), std::move(stop));
    }
    DriverFuture<Done> recomputeTraining(float sensitivity, std::stop_token stop) override {
        return asFuture<Done>(
            training([=](IDriverApi& a) { return a.recomputeTraining(sensitivity); }),
            std::move(stop));
    }
    void recomputeTraining(float sensitivity, DriverCallback<Done> done,
                           std::stop_token stop) override {
        asCallback<Done>(training([=](IDriverApi& a) { return a.recomputeTraining(sensitivity); }),
                         std::move(done), std::move(stop));
    }

    ConnectionStatus connectionStatus() const override {
        std::lock_guard lock(snapshotMutex);
        return status;
    }
    std::optional<DriverState> latestState() const override {
        std::lock_guard lock(snapshotMutex);
        return state;
    }
    std::chrono::steady_clock::time_point latestStateTime() const override {
        std::lock_guard lock(snapshotMutex);
        return stateTime;
    }
    std::optional<TrainingProgress> latestTrainingProgress() const override {
        std::lock_guard lock(snapshotMutex);
        return progress;
    }
    std::optional<Settings> latestSettings() const override {
        std::lock_guard lock(snapshotMutex);
        return settings;
    }
    std::optional<TelemetryLevel> latestLevel() const override {
        std::lock_guard lock(snapshotMutex);
        return level;
    }

    Subscription onConnection(std::function<void(const ConnectionStatus&)> changed) override {
        return connectionSubscribers.add(std::move(changed)).subscription;
    }
    Subscription onState(std::function<void(const DriverState&)> changed) override {
        return stateSubscribers.add(std::move(changed)).subscription;
    }
    Subscription onTrigger(std::function<void(std::chrono::sys_seconds at)> fired) override {
        return triggerSubscribers.add(std::move(fired)).subscription;
    }
    Subscription onTraining(std::function<void(const TrainingProgress&)> changed) override {
        return trainingSubscribers.add(std::move(changed)).subscription;
    }
    Subscription onSettings(std::function<void(const Settings&)> changed) override {
        return settingsSubscribers.add(std::move(changed)).subscription;
    }
    LevelSubscription onLevel(std::function<void(const TelemetryLevel&)> changed,
                              bool visible) override {
        auto added = levelSubscribers->add(std::move(changed), visible);
        return LevelSubscription(std::move(added.subscription), std::move(added.show));
    }

private:
    // --- Queueing (any thread) ---

    template <typename T>
    void submit(std::function<DriverResult<T>()> call, Completion<T> done, std::stop_token stop) {
        if (detail::forkGeneration() != bornIn) {
            // No worker in this process to run it.
            done(detail::forkedError());
            return;
        }
        auto completion = std::make_shared<Completion<T>>(std::move(done));
        auto job = std::make_shared<Job>();
        job->claim = std::make_shared<Claim>();
        job->claim->cancel = [completion] { (*completion)(detail::cancelledError()); };
        job->run = [completion, call = std::move(call)] { (*completion)(call()); };
        if (stop.stop_requested()) {
            job->claim->cancelIfUnclaimed();
            return;
        }
        if (stop.stop_possible()) {
            job->onStop.emplace(stop, [claim = job->claim] { claim->cancelIfUnclaimed(); });
        }
        {
            std::lock_guard lock(queueMutex);
            if (!stopping) {
                queue.push_back(std::move(job));
                job = nullptr;
            }
        }
        if (job) {
            job->claim->cancelIfUnclaimed();
            return;
        }
        queueChanged.notify_one();
    }

    template <typename T>
    DriverFuture<T> asFuture(std::function<DriverResult<T>()> call, std::stop_token stop) {
        Completion<T> done;
        done.promise = std::make_shared<std::promise<DriverResult<T>>>();
        auto future = done.promise->get_future();
        submit<T>(std::move(call), std::move(done), std::move(stop));
        return future;
    }

    template <typename T>
    void asCallback(std::function<DriverResult<T>()> call, DriverCallback<T> callback,
                    std::stop_token stop) {
        Completion<T> done;
        done.callback = std::move(callback);
        done.executor = options.executor;
        submit<T>(std::move(call), std::move(done), std::move(stop));
    }

    // --- The worker ---

    void work() {
        std::unique_lock lock(queueMutex);
        while (!stopping) {
            if (!queue.empty()) {
                std::shared_ptr<Job> job = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                if (job->claim->take()) {
                    job->run();
                    job.reset();  // its stop callback, outside the lock
                } else if (!job->claim->cancelled) {
                    // Destroying its stop callback would wait for the cancellation, which runs
                    // the application's callback on the thread that fired the token, and that
                    // callback may be waiting for this worker.
                    cancelling.push_back(std::move(job));
                }
                std::erase_if(cancelling, [](const auto& j) { return j->claim->cancelled.load(); });
                lock.lock();
                continue;
            }
            const Clock::time_point due = nextDue();
            if (due <= Clock::now()) {
                lock.unlock();
                runDue(Clock::now());
                lock.lock();
                continue;
            }
            queueChanged.wait_until(lock, due);
        }
    }

    bool connected() const { return status.state == ConnectionStatus::State::Connected; }

    // Worker only; `status` is written only here, so reading it without the lock is safe.
    Clock::time_point nextDue() const {
        if (!connected()) {
            return nextProbe;
        }
        Clock::time_point due = std::min(nextState, nextSettings);
        if (trainingNeedsRead()) {
            due = std::min(due, nextTraining);
        }
        return due;
    }

    void runDue(Clock::time_point now) {
        if (!connected()) {
            probe();
            return;
        }
        if (nextState <= now) {
            nextState = now + options.stateRefresh;
            callGetState();
        } else if (trainingNeedsRead() && nextTraining <= now) {
            nextTraining = now + options.trainingRefresh;
            callGetTrainingProgress();
        } else if (nextSettings <= now) {
            nextSettings = now + options.settingsRefresh;
            callGetSettings();
        }
    }

    // While a round collects, and whenever the state and the progress disagree on whether a
    // round is open (one was started, finalized or cancelled elsewhere).
    bool trainingNeedsRead() const {
        if (readTrainingSoon) {
            return true;
        }
        std::lock_guard lock(snapshotMutex);
        if (!progress) {
            return false;
        }
        const bool collecting = progress->state == "collecting";
        const bool progressOpen = collecting || progress->state == "ready";
        const bool stateOpen = state && state->detectionState == "training";
        return collecting || progressOpen != stateOpen;
    }

    void probe() {
        if (api->connect() == ConnectResult::Connected) {
            noteConnected();
            return;
        }
        noteFailure(api->getLastError());
        nextProbe = Clock::now() + backoff;
        backoff = std::min(backoff * 2, options.longestBackoff);
    }

    void noteConnected() {
        const std::int32_t port = api->getPort();
        if (connected() && status.port == port) {
            return;
        }
        const Clock::time_point now = Clock::now();
        // The backoff stays: it falls back to its first step only once a request other than
        // the probe succeeds, so a service that answers the probe and fails the rest is not
        // found and lost again several times a second.
        // A service found again may have changed meanwhile: read everything now.
        nextState = nextSettings = nextTraining = now;
        readTrainingSoon = true;
        setStatus(ConnectionStatus::State::Connected, port, std::nullopt);
    }

    void noteLost(const std::string& failure) {
        api->disconnect();
        if (!connected()) {
            noteFailure(failure);
            return;
        }
        nextProbe = Clock::now() + backoff;
        backoff = std::min(backoff * 2, options.longestBackoff);
        setStatus(ConnectionStatus::State::Lost, 0, failure);
    }

    // A failure that changes no state.
    void noteFailure(const std::string& failure) {
        std::lock_guard lock(snapshotMutex);
        status.lastFailure = failure;
    }

    void setStatus(ConnectionStatus::State next, std::int32_t port,
                   std::optional<std::string> failure) {
        ConnectionStatus now;
        {
            std::lock_guard lock(snapshotMutex);
            status.state = next;
            status.port = port;
            status.since = Clock::now();
            if (failure) {
                status.lastFailure = *failure;
            }
            now = status;
        }
        common::logInfo("Driver client: ", connectionStateName(next),
                        port != 0 ? " on port " + std::to_string(port) : std::string());
        connectionSubscribers.notify(options.executor, now);
    }

    // After each call: what it says about the connection.
    void afterCall(const detail::CallReading& reading) {
        if (reading.lostConnection) {
            noteLost(reading.error ? reading.error->message : std::string());
        } else if (api->isConnected()) {
            noteConnected();
        } else if (reading.error) {
            noteFailure(reading.error->message);
        }
    }

    template <typename T>
    DriverResult<T> query(const char* name, std::optional<T> (IDriverApi::*read)()) {
        const bool before = api->isConnected();
        std::optional<T> value = ((*api).*read)();
        if (value) {
            afterCall({});
            backoff = options.firstBackoff;  // a request, not only a probe, went through
            return std::move(*value);
        }
        const detail::CallReading reading =
            detail::readFailedQuery(name, api->getLastError(), before, api->isConnected());
        afterCall(reading);
        return *reading.error;
    }

    DriverResult<DriverState> callGetState() {
        auto result = query("GET /state", &IDriverApi::getState);
        if (result) {
            publishState(*result);
        }
        return result;
    }
    DriverResult<HealthStatus> callGetHealth() {
        return query("GET /health", &IDriverApi::getHealth);
    }
    DriverResult<std::vector<AudioDevice>> callGetDevices() {
        return query("GET /devices", &IDriverApi::getDevices);
    }
    DriverResult<TelemetryLevel> callGetLevel() {
        auto result = query("GET /telemetry/level", &IDriverApi::getTelemetryLevel);
        if (result) {
            publishLevel(*result);
        }
        return result;
    }
    DriverResult<Settings> callGetSettings() {
        auto result = query("GET /settings", &IDriverApi::getSettings);
        if (result) {
            publishSettings(*result);
        }
        return result;
    }
    DriverResult<TrainingProgress> callGetTrainingProgress() {
        auto result = query("GET /training/progress", &IDriverApi::getTrainingProgress);
        if (result) {
            readTrainingSoon = false;
            publishTraining(*result);
        }
        return result;
    }

    DriverResult<Done> callPutSettings(const Settings& wanted) {
        PutSettingsResult result;
        try {
            result = api->putSettings(wanted);
        } catch (const std::exception& e) {
            // Text that is not UTF-8; nothing was sent.
            DriverError error;
            error.kind = DriverErrorKind::Rejected;
            error.message = std::string("PUT /settings: ") + e.what();
            error.reason = "text that is not valid UTF-8";
            return error;
        }
        const detail::CallReading reading = detail::readPutSettings(result, api->getLastError());
        afterCall(reading);
        if (reading.error) {
            return *reading.error;
        }
        nextSettings = Clock::now();  // read back what the service keeps
        return Done{};
    }

    DriverResult<Done> callClearError() {
        const bool ok = api->clearError();
        const detail::CallReading reading = detail::readClearError(ok, api->getLastError());
        afterCall(reading);
        // Also after a failure: whether it was an answer or its absence, GET /state tells.
        nextState = Clock::now();
        if (reading.error) {
            return *reading.error;
        }
        return Done{};
    }

    DriverResult<Done> callDebugTrigger() {
        const bool before = api->isConnected();
        const detail::CallReading reading = detail::readDebugTrigger(api->debugTrigger(), before);
        afterCall(reading);
        nextState = Clock::now();  // as after clearError
        if (reading.error) {
            return *reading.error;
        }
        return Done{};
    }

    template <typename Command>
    std::function<DriverResult<Done>()> training(Command command) {
        return [this, command] {
            const TrainingCommandResult result = command(*api);
            const detail::CallReading reading =
                detail::readTrainingCommand(result, api->getLastError());
            afterCall(reading);
            // Whatever the answer, the round may have changed.
            nextTraining = nextState = Clock::now();
            readTrainingSoon = true;
            if (reading.error) {
                return DriverResult<Done>(*reading.error);
            }
            return DriverResult<Done>(Done{});
        };
    }

    // --- Snapshots and notifications ---

    void publishState(const DriverState& next) {
        std::optional<DriverState> previous;
        {
            std::lock_guard lock(snapshotMutex);
            previous = std::exchange(state, next);
            stateTime = Clock::now();
        }
        if (previous == next) {
            return;
        }
        stateSubscribers.notify(options.executor, next);
        if (previous && next.lastTriggerAt && next.lastTriggerAt != previous->lastTriggerAt) {
            triggerSubscribers.notify(options.executor, *next.lastTriggerAt);
        }
    }

    void publishTraining(const TrainingProgress& next) {
        std::optional<TrainingProgress> previous;
        {
            std::lock_guard lock(snapshotMutex);
            previous = std::exchange(progress, next);
        }
        if (previous != next) {
            trainingSubscribers.notify(options.executor, next);
        }
    }

    void publishSettings(const Settings& next) {
        std::optional<Settings> previous;
        {
            std::lock_guard lock(snapshotMutex);
            previous = std::exchange(settings, next);
        }
        if (previous != next) {
            settingsSubscribers.notify(options.executor, next);
        }
    }

    void publishLevel(const TelemetryLevel& next) {
        {
            std::lock_guard lock(snapshotMutex);
            level = next;
        }
    }

    // On the level poller's thread.
    void readLevel(IDriverApi& levelApi) {
        {
            // The worker finds the service again; probing here too would only add traffic.
            std::lock_guard lock(snapshotMutex);
            if (status.state != ConnectionStatus::State::Connected) {
                return;
            }
        }
        if (auto read = levelApi.getTelemetryLevel()) {
            publishLevel(*read);
            levelSubscribers->notify(options.executor, *read);
        }
    }

    const std::uint64_t bornIn = detail::forkGeneration();
    DriverClientOptions options;
    std::unique_ptr<IDriverApi> api;  // the worker's

    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<std::shared_ptr<Job>> queue;
    bool stopping = false;
    std::vector<std::shared_ptr<Job>> cancelling;  // the worker's: popped while cancelling

    // The worker's schedule.
    milliseconds backoff;
    Clock::time_point nextProbe{};
    Clock::time_point nextState{};
    Clock::time_point nextTraining{};
    Clock::time_point nextSettings{};
    bool readTrainingSoon = true;  // after connecting and after each training command

    mutable std::mutex snapshotMutex;
    ConnectionStatus status;
    std::optional<DriverState> state;
    Clock::time_point stateTime{};
    std::optional<TrainingProgress> progress;
    std::optional<Settings> settings;
    std::optional<TelemetryLevel> level;

    detail::Subscribers<ConnectionStatus> connectionSubscribers;
    detail::Subscribers<DriverState> stateSubscribers;
    detail::Subscribers<std::chrono::sys_seconds> triggerSubscribers;
    detail::Subscribers<TrainingProgress> trainingSubscribers;
    detail::Subscribers<Settings> settingsSubscribers;
    std::unique_ptr<detail::LevelStream> levelStream;
    std::unique_ptr<detail::Subscribers<TelemetryLevel>> levelSubscribers;
    std::thread worker;
};

}  // namespace

std::unique_ptr<IDriverClient> createDriverClient(DriverClientOptions options) {
    return std::make_unique<DriverClient>(std::move(options));
}

}  // namespace quillon::steamvr
