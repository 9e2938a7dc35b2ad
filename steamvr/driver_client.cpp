#include "steamvr/driver_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/logger.h"
#include "steamvr/driver_client_errors.h"
#include "steamvr/driver_endpoints.h"
#include "steamvr/level_meter_polling.h"
#include "steamvr/level_stream.h"
#include "steamvr/process_fork.h"
#include "steamvr/settings_update.h"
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
        case ConnectionStatus::State::Degraded:
            return "degraded";
        case ConnectionStatus::State::Lost:
            return "lost";
    }
    return "searching";
}

const char* driverResourceName(DriverResource resource) {
    switch (resource) {
        case DriverResource::State:
            return "state";
        case DriverResource::Settings:
            return "settings";
        case DriverResource::Training:
            return "training";
        case DriverResource::Level:
            return "level";
    }
    return "state";
}

LevelSubscription::LevelSubscription(Subscription ended, std::function<void(bool)> shown)
    : subscription(std::move(ended)), show(std::move(shown)) {}

void LevelSubscription::setVisible(bool visible) {
    if (subscription && show) {
        show(visible);
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// "2026-12-18T04:30:11Z", as the service writes its times.
std::string utcText(std::chrono::sys_seconds at) {
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss<std::chrono::seconds> time(at - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return text;
}
using std::chrono::milliseconds;

constexpr milliseconds kShortestRefresh{10};
// A resource's pauses after failed refreshes (see retryAfter).
constexpr milliseconds kFirstRetry{250};
constexpr milliseconds kLongestRetry{5000};
constexpr std::size_t kResources = 4;  // DriverResource's values

// Why a call with a deadline completed unsent: its kind is Timeout, or NotConnected while no
// service is known.
constexpr const char* kDeadlinePassed = "the deadline passed before it was sent";
constexpr const char* kDeadlineTooNear = "the deadline leaves less than the request's timeouts";
constexpr const char* kNoServiceByDeadline = "no service found before the deadline";

// Only queries may share one request: they change nothing.
bool isQuery(DriverEndpoint endpoint) {
    return driverEndpoint(endpoint).method == "GET";
}

// A request that got no whole answer after running for (about) its read timeout was cut off by
// our own timeout or the watchdog: the service may still be working on it, and a read right
// after that shows it not applied proves nothing. A reset or a close before that is the
// service's (or the network's) doing. A tenth of the timeout is left for timers that end early.
bool ranToItsTimeout(DriverEndpoint endpoint, std::chrono::steady_clock::duration elapsed) {
    const milliseconds read = driverEndpoint(endpoint).readTimeout;
    return elapsed >= read - read / 10;
}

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

// Exactly one of running, cancelling and refusing completes a call.
struct Claim {
    std::atomic<bool> taken{false};
    // The cancellation's (or the deadline's) completion has returned.
    std::atomic<bool> cancelled{false};
    std::function<void()> cancel;
    // Completes the call with `error`, once claimed: a deadline that passed.
    std::function<void(DriverError)> fail;
    // Completes a future as cancelled and drops a callback unrun (see finishCalls).
    std::function<void()> abandon;

    bool take() { return !taken.exchange(true); }
    // Completes the call as cancelled, unless it is already running or done.
    void cancelIfUnclaimed() {
        if (take()) {
            cancel();
            cancelled = true;
        }
    }
};

// One caller's call. Several may share a job: queries of one resource queued together.
struct Waiter {
    std::shared_ptr<Claim> claim;
    // Holds the claim, not the job: a stop callback must not end up destroying itself.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool waitForConnection = false;
};

struct Job {
    // The query's request line, which merges it with a query queued alike; empty for a
    // command and for a completion that only waits for its turn.
    std::string key;
    std::vector<std::shared_ptr<Waiter>> waiters;
    // Makes the request once and completes the waiters marked in `taken`; a job with no
    // request (a notice) ignores `taken`: its one waiter was claimed when it was made.
    std::function<void(const std::vector<bool>& taken)> run;
    // How far down a chain of calls made during destruction it was made (see finishCalls).
    int depth = 0;
    bool notice = false;
    bool update = false;  // updateSettings: later updates join it while it is queued
    std::string line;     // "GET /state"; empty for a notice
    // Its first request's timeouts: what a waiter's deadline must leave before it is sent.
    std::chrono::milliseconds budget{0};
    std::shared_ptr<void> batch;  // the completions of a request's waiters, in their order
};

// The destructor completes calls made by callbacks that it runs itself, and those made by
// their callbacks, but no further: a callback that calls again each time it is cancelled
// would otherwise keep it from returning.
constexpr int kDeepestCompletedDuringDestruction = 1;

// The completion the destructor is running on this thread, if any: calls made from it are
// one step deeper.
thread_local const void* destroyingClient = nullptr;
thread_local int destroyingDepth = 0;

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

class DriverClientHandle;

class DriverClient final : public IDriverClient {
    friend class DriverClientHandle;

public:
    // Ended by shutdown(), which the handle calls.
    explicit DriverClient(DriverClientOptions clientOptions)
        : options(withSanePeriods(std::move(clientOptions))),
          api(createDriverApi(options.host, options.ports.first, options.ports.last)),
          backoff(options.firstBackoff) {
        status.since = Clock::now();
        levelStream = std::make_unique<detail::LevelStream>(
            createDriverApi(options.host, options.ports.first, options.ports.last),
            [this](IDriverApi& levelApi) { readLevel(levelApi); });
        levelSubscribers = std::make_unique<detail::Subscribers<TelemetryLevel>>(
            [demand = levelStream->demand(), shown = levelVisible](std::size_t subscribers,
                                                                   std::size_t visible) {
                shown->store(visible > 0);
                demand->set(subscribers, visible);
            });
    }

    // Starts the worker, which holds the client until it ends.
    static std::shared_ptr<DriverClient> start(DriverClientOptions clientOptions) {
        auto client = std::make_shared<DriverClient>(std::move(clientOptions));
        client->deadlineThread = std::thread([self = client] { self->watchDeadlines(); });
        try {
            client->worker = std::thread([self = client] { self->work(); });
        } catch (...) {
            client->endDeadlines();
            throw;
        }
        return client;
    }

    // The calls of the interface, each in its two forms through forward(): what queues it
    // (queued(): its endpoint's request and the work the worker does for it).
    DriverFuture<DriverState> getState(CallOptions call) override {
        return forward(stateCall(), std::move(call));
    }
    void getState(DriverCallback<DriverState> done, CallOptions call) override {
        forward(stateCall(), std::move(call), std::move(done));
    }
    DriverFuture<HealthStatus> getHealth(CallOptions call) override {
        return forward(healthCall(), std::move(call));
    }
    void getHealth(DriverCallback<HealthStatus> done, CallOptions call) override {
        forward(healthCall(), std::move(call), std::move(done));
    }
    DriverFuture<std::vector<AudioDevice>> getDevices(CallOptions call) override {
        return forward(devicesCall(), std::move(call));
    }
    void getDevices(DriverCallback<std::vector<AudioDevice>> done, CallOptions call) override {
        forward(devicesCall(), std::move(call), std::move(done));
    }
    DriverFuture<TelemetryLevel> getLevel(CallOptions call) override {
        return forward(levelCall(), std::move(call));
    }
    void getLevel(DriverCallback<TelemetryLevel> done, CallOptions call) override {
        forward(levelCall(), std::move(call), std::move(done));
    }
    DriverFuture<Settings> getSettings(CallOptions call) override {
        return forward(settingsCall(), std::move(call));
    }
    void getSettings(DriverCallback<Settings> done, CallOptions call) override {
        forward(settingsCall(), std::move(call), std::move(done));
    }
    DriverFuture<Done> putSettings(Settings settings, CallOptions call) override {
        return forward(putSettingsCall(std::move(settings)), std::move(call));
    }
    void putSettings(Settings settings, DriverCallback<Done> done, CallOptions call) override {
        forward(putSettingsCall(std::move(settings)), std::move(call), std::move(done));
    }
    DriverFuture<Settings> updateSettings(SettingsEdit edit, CallOptions call) override {
        return forward(updateCall(std::move(edit)), std::move(call));
    }
    void updateSettings(SettingsEdit edit, DriverCallback<Settings> done,
                        CallOptions call) override {
        forward(updateCall(std::move(edit)), std::move(call), std::move(done));
    }
    DriverFuture<Done> clearError(CallOptions call) override {
        return forward(clearErrorCall(), std::move(call));
    }
    void clearError(DriverCallback<Done> done, CallOptions call) override {
        forward(clearErrorCall(), std::move(call), std::move(done));
    }
    DriverFuture<Done> debugTrigger(CallOptions call) override {
        return forward(debugTriggerCall(), std::move(call));
    }
    void debugTrigger(DriverCallback<Done> done, CallOptions call) override {
        forward(debugTriggerCall(), std::move(call), std::move(done));
    }
    DriverFuture<TrainingProgress> getTrainingProgress(CallOptions call) override {
        return forward(progressCall(), std::move(call));
    }
    void getTrainingProgress(DriverCallback<TrainingProgress> done, CallOptions call) override {
        forward(progressCall(), std::move(call), std::move(done));
    }
    DriverFuture<Done> startTraining(CallOptions call) override {
        return forward(startTrainingCall(), std::move(call));
    }
    void startTraining(DriverCallback<Done> done, CallOptions call) override {
        forward(startTrainingCall(), std::move(call), std::move(done));
    }
    DriverFuture<Done> finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                        std::optional<float> threshold, CallOptions call) override {
        return forward(finalizeCall(confirm, sensitivity, threshold), std::move(call));
    }
    void finalizeTraining(bool confirm, std::optional<float> sensitivity,
                          std::optional<float> threshold, DriverCallback<Done> done,
                          CallOptions call) override {
        forward(finalizeCall(confirm, sensitivity, threshold), std::move(call), std::move(done));
    }
    DriverFuture<Done> cancelTraining(CallOptions call) override {
        return forward(cancelTrainingCall(), std::move(call));
    }
    void cancelTraining(DriverCallback<Done> done, CallOptions call) override {
        forward(cancelTrainingCall(), std::move(call), std::move(done));
    }
    DriverFuture<Done> recomputeTraining(float sensitivity, CallOptions call) override {
        return forward(recomputeCall(sensitivity), std::move(call));
    }
    void recomputeTraining(float sensitivity, DriverCallback<Done> done,
                           CallOptions call) override {
        forward(recomputeCall(sensitivity), std::move(call), std::move(done));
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
    Snapshot<DriverState> stateSnapshot() const override {
        std::lock_guard lock(snapshotMutex);
        return {state, stateTime, failureOf(DriverResource::State), boundOf(DriverResource::State)};
    }
    Snapshot<Settings> settingsSnapshot() const override {
        std::lock_guard lock(snapshotMutex);
        return {settings, settingsTime, failureOf(DriverResource::Settings),
                boundOf(DriverResource::Settings)};
    }
    Snapshot<TrainingProgress> trainingSnapshot() const override {
        std::lock_guard lock(snapshotMutex);
        return {progress, progressTime, failureOf(DriverResource::Training),
                boundOf(DriverResource::Training)};
    }
    Snapshot<TelemetryLevel> levelSnapshot() const override {
        std::lock_guard lock(snapshotMutex);
        return {level, levelTime, failureOf(DriverResource::Level), boundOf(DriverResource::Level)};
    }

    Subscription onConnection(std::function<void(const ConnectionStatus&)> changed) override {
        return connectionSubscribers.add(std::move(changed)).subscription;
    }
    Subscription onState(std::function<void(const DriverState&)> changed,
                         FailureCallback failed) override {
        return withFailures(stateSubscribers.add(std::move(changed)).subscription,
                            DriverResource::State, std::move(failed));
    }
    Subscription onTrigger(std::function<void(const TriggerSeen&)> fired) override {
        return triggerSubscribers.add(std::move(fired)).subscription;
    }
    Subscription onTraining(std::function<void(const TrainingProgress&)> changed,
                            FailureCallback failed) override {
        return withFailures(trainingSubscribers.add(std::move(changed)).subscription,
                            DriverResource::Training, std::move(failed));
    }
    Subscription onSettings(std::function<void(const Settings&)> changed,
                            FailureCallback failed) override {
        return withFailures(settingsSubscribers.add(std::move(changed)).subscription,
                            DriverResource::Settings, std::move(failed));
    }
    LevelSubscription onLevel(std::function<void(const TelemetryLevel&)> changed, bool visible,
                              FailureCallback failed) override {
        auto added = levelSubscribers->add(std::move(changed), visible);
        return LevelSubscription(
            withFailures(std::move(added.subscription), DriverResource::Level, std::move(failed)),
            std::move(added.show));
    }

private:
    // --- Queueing (any thread) ---

    // The waiter of a call about to be queued; empty when the call completed already (made
    // in a child of fork(), its token fired, or its deadline passed).
    template <typename T>
    std::shared_ptr<Waiter> prepareWaiter(const std::shared_ptr<Completion<T>>& completion,
                                          CallOptions& callOptions, DriverEndpoint endpoint) {
        const std::stop_token stop = std::move(callOptions.stop);
        if (detail::forkGeneration() != bornIn) {
            // No worker in this process to run it.
            (*completion)(detail::forkedError());
            return nullptr;
        }
        auto waiter = std::make_shared<Waiter>();
        waiter->claim = std::make_shared<Claim>();
        waiter->claim->cancel = [completion] { (*completion)(detail::cancelledError()); };
        waiter->claim->fail = [completion](DriverError error) { (*completion)(std::move(error)); };
        waiter->claim->abandon = [completion] {
            if (completion->promise) {
                completion->promise->set_value(detail::cancelledError());
            }
        };
        waiter->deadline = callOptions.deadline;
        waiter->waitForConnection = callOptions.waitForConnection && callOptions.deadline;
        if (stop.stop_requested()) {
            waiter->claim->take();
            completeEarly(completion, detail::cancelledError());
            return nullptr;
        }
        if (waiter->deadline && *waiter->deadline <= Clock::now()) {
            waiter->claim->take();
            completeEarly(completion, deadlineError(requestLine(endpoint), kDeadlinePassed));
            return nullptr;
        }
        if (stop.stop_possible() && !watchStop(*waiter, stop)) {
            waiter->onStop.reset();
            waiter->claim->take();
            completeEarly(completion, detail::cancelledError());
            return nullptr;
        }
        return waiter;
    }

    // A call queued while the client is being destroyed: the destructor completes it, never
    // here on the caller's stack. Under queueMutex.
    void queueForDestruction(const std::shared_ptr<Waiter>& waiter) {
        auto job = std::make_shared<Job>();
        job->waiters.push_back(waiter);
        job->run = [](const std::vector<bool>&) {};  // never run: cancelled
        job->depth = destroyingClient == this ? destroyingDepth + 1 : 0;
        queue.push_back(std::move(job));
    }

    template <typename T>
    void refuse(const std::shared_ptr<Waiter>& waiter,
                const std::shared_ptr<Completion<T>>& completion) {
        // Taken unless its token fired meanwhile, which completed it.
        waiter->onStop.reset();
        if (waiter->claim->take()) {
            completeEarly(completion, detail::queueFullError());
        }
    }

    template <typename T>
    void submit(std::function<DriverResult<T>()> call, Completion<T> done, CallOptions callOptions,
                DriverEndpoint endpoint) {
        auto completion = std::make_shared<Completion<T>>(std::move(done));
        const std::shared_ptr<Waiter> waiter = prepareWaiter(completion, callOptions, endpoint);
        if (!waiter) {
            return;
        }
        const std::string key = isQuery(endpoint) ? requestLine(endpoint) : "";
        bool refused = false;
        {
            std::lock_guard lock(queueMutex);
            if (stopping) {
                queueForDestruction(waiter);
                return;
            }
            if (queuedCalls >= kMaxQueuedDriverCalls) {
                refused = true;
            } else if (auto shared = queuedQuery(key)) {
                ++queuedCalls;
                shared->waiters.push_back(waiter);
                // The same key is the same query, so the same type.
                std::static_pointer_cast<std::vector<std::shared_ptr<Completion<T>>>>(shared->batch)
                    ->push_back(completion);
            } else {
                ++queuedCalls;
                auto batch = std::make_shared<std::vector<std::shared_ptr<Completion<T>>>>();
                batch->push_back(completion);
                auto job = std::make_shared<Job>();
                job->key = key;
                job->line = requestLine(endpoint);
                job->budget = driverEndpoint(endpoint).budget();
                job->waiters.push_back(waiter);
                job->run = [batch, call = std::move(call)](const std::vector<bool>& taken) {
                    const DriverResult<T> result = call();
                    for (std::size_t i = 0; i < batch->size() && i < taken.size(); ++i) {
                        if (taken[i]) {
                            (*(*batch)[i])(result);
                        }
                    }
                };
                job->batch = batch;
                queue.push_back(std::move(job));
            }
        }
        if (refused) {
            refuse(waiter, completion);
            return;
        }
        watchDeadline(waiter, endpoint);
        queueChanged.notify_one();
    }

    // The edits of updates queued together, and where each one's result goes.
    struct UpdateBatch {
        std::vector<SettingsEdit> edits;
        std::vector<std::shared_ptr<Completion<Settings>>> completions;
    };

    // An update joins the update queued last unless a command is queued after it: it runs
    // no earlier than it would alone, and its edits see every write queued before it.
    void submitUpdate(SettingsEdit edit, Completion<Settings> done, CallOptions callOptions) {
        auto completion = std::make_shared<Completion<Settings>>(std::move(done));
        const std::shared_ptr<Waiter> waiter =
            prepareWaiter(completion, callOptions, DriverEndpoint::PutSettings);
        if (!waiter) {
            return;
        }
        bool refused = false;
        {
            std::lock_guard lock(queueMutex);
            if (stopping) {
                queueForDestruction(waiter);
                return;
            }
            if (queuedCalls >= kMaxQueuedDriverCalls) {
                refused = true;
            } else {
                ++queuedCalls;
                std::shared_ptr<Job> joined;
                for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
                    if ((*it)->update) {
                        joined = *it;
                        break;
                    }
                    if ((*it)->key.empty()) {
                        break;  // a command: this update must follow it
                    }
                }
                if (!joined) {
                    joined = std::make_shared<Job>();
                    joined->update = true;
                    joined->line = requestLine(DriverEndpoint::PutSettings);
                    joined->budget = driverEndpoint(DriverEndpoint::Settings).budget() +
                                     driverEndpoint(DriverEndpoint::PutSettings).budget();
                    auto batch = std::make_shared<UpdateBatch>();
                    joined->batch = batch;
                    joined->run = [this, batch](const std::vector<bool>& taken) {
                        runUpdates(*batch, taken);
                    };
                    queue.push_back(joined);
                }
                joined->waiters.push_back(waiter);
                auto batch = std::static_pointer_cast<UpdateBatch>(joined->batch);
                batch->edits.push_back(std::move(edit));
                batch->completions.push_back(completion);
            }
        }
        if (refused) {
            refuse(waiter, completion);
            return;
        }
        watchDeadline(waiter, DriverEndpoint::PutSettings);
        queueChanged.notify_one();
    }

    // Registers the call's stop callback; false when the token fired while it was being
    // registered (the callback then ran here, on the caller's stack, and did nothing).
    static bool watchStop(Waiter& waiter, const std::stop_token& stop) {
        // 0 registering, 1 armed, 2 fired while registering.
        auto phase = std::make_shared<std::atomic<int>>(0);
        waiter.onStop.emplace(stop, [claim = waiter.claim, phase] {
            int registering = 0;
            if (!phase->compare_exchange_strong(registering, 2)) {
                // Held here: a callback that destroys the client destroys this stop callback,
                // and with it the lambda's own copy, while the cancellation still runs.
                const std::shared_ptr<Claim> held = claim;
                held->cancelIfUnclaimed();
            }
        });
        int registering = 0;
        return phase->compare_exchange_strong(registering, 1);
    }

    // The latest query queued for `key` with no command queued after it, whose answer every
    // caller of it may take. Under queueMutex.
    std::shared_ptr<Job> queuedQuery(const std::string& key) const {
        if (key.empty()) {
            return nullptr;
        }
        for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
            if ((*it)->key.empty() && !(*it)->notice) {
                return nullptr;
            }
            if ((*it)->key == key) {
                return *it;
            }
        }
        return nullptr;
    }

    // A call completed before it was queued, as every completion is: a future at once (no
    // code of the caller runs), a callback through the executor, or without one, on the
    // worker before its next call.
    template <typename T>
    void completeEarly(const std::shared_ptr<Completion<T>>& completion, DriverError error) {
        if (completion->promise || completion->executor) {
            (*completion)(std::move(error));
            return;
        }
        auto job = std::make_shared<Job>();
        job->notice = true;
        job->run = [completion, error = std::move(error)](const std::vector<bool>&) {
            (*completion)(error);
        };
        job->depth = destroyingClient == this ? destroyingDepth + 1 : 0;
        {
            std::lock_guard lock(queueMutex);
            notices.push_back(std::move(job));
        }
        queueChanged.notify_one();
    }

    // What queues one call, given how it completes.
    template <typename T>
    using Queue = std::function<void(Completion<T> done, CallOptions callOptions)>;

    // A call whose work is one job of the worker's, made for `endpoint` (its first request):
    // queries of one endpoint queued together share it.
    template <typename T>
    Queue<T> queued(DriverEndpoint endpoint, std::function<DriverResult<T>()> work) {
        return
            [this, endpoint, work = std::move(work)](Completion<T> done, CallOptions callOptions) {
                submit<T>(work, std::move(done), std::move(callOptions), endpoint);
            };
    }

    // Every call in either form: completed through the future it returns, or, when given a
    // callback, through that on the executor.
    template <typename T, typename... Callback>
    std::conditional_t<sizeof...(Callback) == 0, DriverFuture<T>, void> forward(
        const Queue<T>& queue, CallOptions callOptions, Callback... callback) {
        static_assert(sizeof...(Callback) <= 1, "a call has one callback at most");
        Completion<T> done;
        if constexpr (sizeof...(Callback) == 0) {
            done.promise = std::make_shared<std::promise<DriverResult<T>>>();
            auto future = done.promise->get_future();
            queue(std::move(done), std::move(callOptions));
            return future;
        } else {
            done.callback = DriverCallback<T>(std::move(callback)...);
            done.executor = options.executor;
            queue(std::move(done), std::move(callOptions));
        }
    }

    Queue<DriverState> stateCall() {
        return queued<DriverState>(DriverEndpoint::State, [this] { return callGetState(); });
    }
    Queue<HealthStatus> healthCall() {
        return queued<HealthStatus>(DriverEndpoint::Health, [this] { return callGetHealth(); });
    }
    Queue<std::vector<AudioDevice>> devicesCall() {
        return queued<std::vector<AudioDevice>>(DriverEndpoint::Devices,
                                                [this] { return callGetDevices(); });
    }
    Queue<TelemetryLevel> levelCall() {
        return queued<TelemetryLevel>(DriverEndpoint::Level, [this] { return callGetLevel(); });
    }
    Queue<Settings> settingsCall() {
        return queued<Settings>(DriverEndpoint::Settings, [this] { return callGetSettings(); });
    }
    Queue<Done> putSettingsCall(Settings settings) {
        return queued<Done>(DriverEndpoint::PutSettings, [this, settings = std::move(settings)] {
            return callPutSettings(settings);
        });
    }
    // Updates join one job while it is queued (see submitUpdate).
    Queue<Settings> updateCall(SettingsEdit edit) {
        return [this, edit = std::move(edit)](Completion<Settings> done, CallOptions callOptions) {
            submitUpdate(edit, std::move(done), std::move(callOptions));
        };
    }
    Queue<Done> clearErrorCall() {
        return queued<Done>(DriverEndpoint::ClearError, [this] { return callClearError(); });
    }
    Queue<Done> debugTriggerCall() {
        return queued<Done>(DriverEndpoint::DebugTrigger, [this] { return callDebugTrigger(); });
    }
    Queue<TrainingProgress> progressCall() {
        return queued<TrainingProgress>(DriverEndpoint::TrainingProgress,
                                        [this] { return callGetTrainingProgress(); });
    }
    // A training command, which reads back the round it changed (see training()).
    template <typename Command>
    Queue<Done> trainingCall(DriverEndpoint endpoint, Command command) {
        return queued<Done>(endpoint, training(endpoint, std::move(command)));
    }
    Queue<Done> startTrainingCall() {
        return trainingCall(DriverEndpoint::TrainingStart,
                            [](IDriverApi& a) { return a.startTraining(); });
    }
    Queue<Done> finalizeCall(bool confirm, std::optional<float> sensitivity,
                             std::optional<float> threshold) {
        return trainingCall(DriverEndpoint::TrainingFinalize, [=](IDriverApi& a) {
            return a.finalizeTraining(confirm, sensitivity, threshold);
        });
    }
    Queue<Done> cancelTrainingCall() {
        return trainingCall(DriverEndpoint::TrainingCancel,
                            [](IDriverApi& a) { return a.cancelTraining(); });
    }
    Queue<Done> recomputeCall(float sensitivity) {
        return trainingCall(DriverEndpoint::TrainingRecompute,
                            [=](IDriverApi& a) { return a.recomputeTraining(sensitivity); });
    }

    // --- The worker ---

    void work() {
        std::unique_lock lock(queueMutex);
        while (!stopping) {
            if (!notices.empty() || !queue.empty()) {
                const bool notice = !notices.empty();
                std::deque<std::shared_ptr<Job>>& from = notice ? notices : queue;
                std::shared_ptr<Job> job = std::move(from.front());
                from.pop_front();
                if (!notice) {
                    queuedCalls -= job->waiters.size();
                }
                lock.unlock();
                runJob(*job);
                job.reset();  // its stop callbacks, outside the lock
                std::erase_if(cancelling, [](const auto& w) { return w->claim->cancelled.load(); });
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
        lock.unlock();
        if (finishingHere) {
            // The client was destroyed from a callback on this thread: what its destructor
            // would have waited for ends here, and this thread holds the last reference.
            finishLast();
        }
    }

    void runJob(Job& job) {
        if (job.notice) {
            job.run({});
            return;
        }
        std::vector<bool> taken(job.waiters.size(), false);
        bool any = false;
        for (std::size_t i = 0; i < job.waiters.size(); ++i) {
            taken[i] = job.waiters[i]->claim->take();
            any = any || taken[i];
        }
        if (any && admit(job, taken)) {
            job.run(taken);
        }
        for (std::size_t i = 0; i < job.waiters.size(); ++i) {
            if (!taken[i] && !job.waiters[i]->claim->cancelled) {
                // Destroying its stop callback would wait for the cancellation, which runs
                // the application's callback on the thread that fired the token, and that
                // callback may be waiting for this worker.
                cancelling.push_back(job.waiters[i]);
            }
        }
    }

    // --- Destruction ---

    void shutdown() {
        if (detail::forkGeneration() != bornIn) {
            // A child of fork(): the worker and the level poller stayed in the parent, with any
            // lock they held. Nothing here may wait for them, nor touch the parent's thread
            // handle, which may name a thread of this process by now: it is left unjoined.
            static_cast<void>(new std::thread(std::move(worker)));
            static_cast<void>(new std::thread(std::move(deadlineThread)));
            static_cast<void>(new std::thread(std::move(retrier)));
            static_cast<void>(levelStream.release());
            return;
        }
        {
            std::lock_guard lock(queueMutex);
            stopping = true;
        }
        queueChanged.notify_all();
        finishCalls();  // at once, not after the call in flight
        if (worker.get_id() == std::this_thread::get_id()) {
            // From a callback on the worker: it cannot wait for itself. The worker ends the
            // level stream and the last calls once that callback returns.
            finishingHere = true;
            worker.detach();
            return;
        }
        worker.join();
        finishLast();
    }

    void finishLast() {
        endDeadlines();
        levelStream.reset();
        stopRetrier();
        finishCalls();
    }

    // Completes every call still queued as Cancelled, and then those their callbacks make,
    // one round at a time on this thread (no call completes inside another). A call made by
    // a callback of a call that was itself made during destruction is the end of the chain:
    // its future completes as Cancelled and its callback is dropped unrun.
    void finishCalls() {
        std::size_t dropped = 0;
        for (;;) {
            std::deque<std::shared_ptr<Job>> jobs;
            {
                std::lock_guard lock(queueMutex);
                jobs.swap(notices);
                for (auto& job : queue) {
                    jobs.push_back(std::move(job));
                }
                queue.clear();
                queuedCalls = 0;
            }
            if (jobs.empty()) {
                break;
            }
            for (const auto& job : jobs) {
                const void* outerClient = std::exchange(destroyingClient, this);
                const int outerDepth = std::exchange(destroyingDepth, job->depth);
                if (job->depth > kDeepestCompletedDuringDestruction) {
                    for (const auto& waiter : job->waiters) {
                        if (waiter->claim->take()) {
                            waiter->claim->abandon();
                        }
                    }
                    ++dropped;
                } else if (job->notice) {
                    job->run({});
                } else {
                    for (const auto& waiter : job->waiters) {
                        waiter->claim->cancelIfUnclaimed();
                    }
                }
                destroyingClient = outerClient;
                destroyingDepth = outerDepth;
            }
        }
        if (dropped > 0) {
            common::logWarn("Driver client: ", dropped,
                            " call(s) made by callbacks of calls cancelled by the client's "
                            "destruction were dropped: a callback calls again on failure");
        }
    }

    // Connected or Degraded: the service answers.
    bool connected() const {
        std::lock_guard lock(snapshotMutex);
        return answering(status.state);
    }
    static bool answering(ConnectionStatus::State state) {
        return state == ConnectionStatus::State::Connected ||
               state == ConnectionStatus::State::Degraded;
    }

    // Worker only.
    Clock::time_point nextDue() const {
        if (retried || levelRefused) {
            return Clock::time_point::min();
        }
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
        if (retried) {
            applyRetries();
            return;
        }
        if (levelRefused.exchange(false) && connected()) {
            api->disconnect();
            if (!stillAnswers()) {
                noteLost(api->getLastError());
            } else {
                noteConnected();
            }
            return;
        }
        if (!connected()) {
            probe();
            return;
        }
        if (nextState <= now) {
            nextState = now + options.stateRefresh;  // kept on cadence while it succeeds
            if (!handOff(DriverResource::State, nextState)) {
                const bool ok = callGetState().ok();
                retryAfter(ok, nextState, statePause, options.stateRefresh);
            }
        } else if (trainingNeedsRead() && nextTraining <= now) {
            nextTraining = now + options.trainingRefresh;
            if (!handOff(DriverResource::Training, nextTraining)) {
                const bool ok = callGetTrainingProgress().ok();
                retryAfter(ok, nextTraining, trainingPause, options.trainingRefresh);
            }
        } else if (nextSettings <= now) {
            nextSettings = now + options.settingsRefresh;
            if (!handOff(DriverResource::Settings, nextSettings)) {
                const bool ok = callGetSettings().ok();
                retryAfter(ok, nextSettings, settingsPause, options.settingsRefresh);
            }
        }
    }

    // --- Retries of an endpoint that gave no answer ---
    //
    // Such a retry may hang for its timeouts again (up to 1 s): on a thread of its own, with
    // an IDriverApi of its own, it does not hold the worker, so the other resources keep
    // their bounds. The worker publishes what it read, so notifications stay on the worker.

    struct Retried {
        DriverResource resource = DriverResource::State;
        std::optional<DriverState> state;
        std::optional<Settings> settings;
        std::optional<TrainingProgress> progress;
        std::optional<DriverError> error;
        bool lost = false;  // no answer, and the probe found no service either
    };

    // Worker only: hands the refresh of `resource` to the retrier when its latest refresh
    // got no answer and the retrier is free; `next` waits for the outcome.
    bool handOff(DriverResource resource, Clock::time_point& next) {
        {
            std::lock_guard lock(snapshotMutex);
            const auto& failure = failures[static_cast<std::size_t>(resource)];
            if (!failure || failure->error.kind != DriverErrorKind::Timeout) {
                return false;
            }
        }
        {
            std::lock_guard lock(retryMutex);
            if (retryJob || retryStopping) {
                return false;
            }
            retryJob = resource;
        }
        if (!retrier.joinable()) {
            retryApi = createDriverApi(options.host, options.ports.first, options.ports.last);
            try {
                retrier = std::thread([this] { retry(); });
            } catch (const std::system_error& e) {
                common::logError("Driver client: cannot start the retrier: ", e.what());
                std::lock_guard lock(retryMutex);
                retryJob.reset();
                return false;
            }
        }
        retryChanged.notify_one();
        next = Clock::time_point::max();
        return true;
    }

    // On the retrier's thread.
    void retry() {
        std::unique_lock lock(retryMutex);
        for (;;) {
            retryChanged.wait(lock, [this] { return retryStopping || retryJob; });
            if (retryStopping) {
                return;
            }
            Retried outcome;
            outcome.resource = *retryJob;
            lock.unlock();
            bool ok = false;
            switch (outcome.resource) {
                case DriverResource::State:
                    outcome.state = retryApi->getState();
                    ok = outcome.state.has_value();
                    break;
                case DriverResource::Settings:
                    outcome.settings = retryApi->getSettings();
                    ok = outcome.settings.has_value();
                    break;
                case DriverResource::Training:
                    outcome.progress = retryApi->getTrainingProgress();
                    ok = outcome.progress.has_value();
                    break;
                case DriverResource::Level:
                    break;
            }
            if (!ok) {
                detail::CallReading reading = detail::readFailedQuery(
                    retryApi->getLastFailure(), retryApi->getLastError(), true);
                if (reading.unanswered && !reading.lostConnection) {
                    reading.lostConnection = retryApi->connect() != ConnectResult::Connected;
                }
                outcome.lost =
                    reading.lostConnection || reading.error->kind == DriverErrorKind::NotConnected;
                outcome.error = std::move(reading.error);
            }
            lock.lock();
            retryJob.reset();
            retryDone.push_back(std::move(outcome));
            lock.unlock();
            {
                // Under the queue's lock, so that the worker cannot miss it between looking
                // at its schedule and waiting.
                std::lock_guard queueLock(queueMutex);
                retried = true;
            }
            queueChanged.notify_all();
            lock.lock();
        }
    }

    // Worker only.
    void applyRetries() {
        std::deque<Retried> done;
        {
            std::lock_guard queueLock(queueMutex);
            retried = false;
        }
        {
            std::lock_guard lock(retryMutex);
            done.swap(retryDone);
        }
        for (auto& outcome : done) {
            const bool ok = !outcome.error;
            if (outcome.lost) {
                noteLost(outcome.error->message);
            } else if (ok) {
                backoff = options.firstBackoff;
                noteResource(outcome.resource, std::nullopt);
            } else if (connected()) {
                noteResource(outcome.resource, outcome.error);
            }
            const Clock::time_point now = Clock::now();
            switch (outcome.resource) {
                case DriverResource::State:
                    if (outcome.state) {
                        publishState(*outcome.state);
                    }
                    nextState = now + options.stateRefresh;
                    retryAfter(ok, nextState, statePause, options.stateRefresh);
                    break;
                case DriverResource::Settings:
                    if (outcome.settings) {
                        publishSettings(*outcome.settings);
                    }
                    nextSettings = now + options.settingsRefresh;
                    retryAfter(ok, nextSettings, settingsPause, options.settingsRefresh);
                    break;
                case DriverResource::Training:
                    if (outcome.progress) {
                        readTrainingSoon = false;
                        publishTraining(*outcome.progress);
                    }
                    nextTraining = now + options.trainingRefresh;
                    retryAfter(ok, nextTraining, trainingPause, options.trainingRefresh);
                    break;
                case DriverResource::Level:
                    break;
            }
        }
    }

    // Returns once the retry in flight, if any, has ended: at most its timeouts and a probe.
    void stopRetrier() {
        {
            std::lock_guard lock(retryMutex);
            retryStopping = true;
        }
        retryChanged.notify_all();
        if (retrier.joinable()) {
            retrier.join();
        }
    }

    // A resource whose refresh failed is read again after its own pause, which starts at
    // kFirstRetry and doubles up to its period (or kLongestRetry): a faulty endpoint is soon
    // asked at most once per period, and the other resources keep their cadences.
    static void retryAfter(bool ok, Clock::time_point& next, milliseconds& pause,
                           milliseconds period) {
        if (ok) {
            pause = milliseconds(0);
            return;
        }
        const milliseconds longest = std::min(period, kLongestRetry);
        pause = pause == milliseconds(0) ? std::min(kFirstRetry, longest)
                                         : std::min(pause * 2, longest);
        next = Clock::now() + pause;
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
        // The backoff stays: it falls back to its first step only once a request other than
        // the probe succeeds. Each resource keeps its own schedule: one overdue is read at
        // once, the others when due, so finding the service again is no burst of reads.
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

    // Worker only: the level poller's thread moves only between Connected and Degraded.
    void setStatus(ConnectionStatus::State next, std::int32_t port,
                   std::optional<std::string> failure) {
        ConnectionStatus now;
        {
            std::lock_guard lock(snapshotMutex);
            if (next == ConnectionStatus::State::Lost) {
                ++connectionEra;
            }
            status.state = next;
            status.port = port;
            status.since = Clock::now();
            if (failure) {
                status.lastFailure = *failure;
            }
            status.failing.clear();
            settleLocked();
            now = status;
        }
        common::logInfo("Driver client: ", connectionStateName(now.state),
                        port != 0 ? " on port " + std::to_string(port) : std::string());
        connectionSubscribers.notify(options.executor, now);
    }

    // Connected or Degraded as the resources' failures say; true when that changed the
    // status. Under snapshotMutex.
    bool settleLocked() {
        if (!answering(status.state)) {
            return false;
        }
        std::vector<ResourceFailure> failing;
        for (std::size_t i = 0; i < failures.size(); ++i) {
            // A failure from before the service was lost is no news about the one found
            // since: the snapshot keeps it until that resource is read again.
            if (failures[i] && failureEras[i] == connectionEra) {
                failing.push_back(*failures[i]);
            }
        }
        const auto next = failing.empty() ? ConnectionStatus::State::Connected
                                          : ConnectionStatus::State::Degraded;
        if (next == status.state && failing == status.failing) {
            return false;
        }
        if (next != status.state) {
            status.since = Clock::now();
        }
        status.state = next;
        status.failing = std::move(failing);
        return true;
    }

    // A refresh of `resource` succeeded (no failure) or failed while the service answers;
    // any thread. Tells the failure subscribers when the resource starts failing and when it
    // recovers, and the connection subscribers when Degraded begins, changes or ends.
    void noteResource(DriverResource resource, const std::optional<DriverError>& failure) {
        const auto index = static_cast<std::size_t>(resource);
        bool changed = false;
        bool started = false;
        bool recovered = false;
        ConnectionStatus now;
        {
            std::lock_guard lock(snapshotMutex);
            auto& slot = failures[index];
            failureEras[index] = connectionEra;
            if (failure) {
                started = !slot;
                slot = ResourceFailure{resource, *failure, started ? Clock::now() : slot->since};
                status.lastFailure = failure->message;
            } else {
                recovered = slot.has_value();
                slot.reset();
            }
            changed = settleLocked();
            now = status;
        }
        if (started || recovered) {
            failureSubscribers[index].notify(options.executor, failure);
        }
        if (changed) {
            common::logInfo("Driver client: ", connectionStateName(now.state), " (",
                            driverResourceName(resource), recovered ? " recovered)" : " failing)");
            connectionSubscribers.notify(options.executor, now);
        }
    }

    // A subscription and, when given, its resource's failure callback, ended together.
    Subscription withFailures(Subscription values, DriverResource resource,
                              FailureCallback failed) {
        if (!failed) {
            return values;
        }
        auto both = std::make_shared<std::pair<Subscription, Subscription>>(
            std::move(values), failureSubscribers[static_cast<std::size_t>(resource)]
                                   .add(std::move(failed))
                                   .subscription);
        return Subscription([both] {
            both->first.reset();
            both->second.reset();
        });
    }

    // Under snapshotMutex.
    std::optional<DriverError> failureOf(DriverResource resource) const {
        const auto& failure = failures[static_cast<std::size_t>(resource)];
        return failure ? std::optional<DriverError>(failure->error) : std::nullopt;
    }
    milliseconds boundOf(DriverResource resource) const {
        switch (resource) {
            case DriverResource::State:
                return options.stateRefresh + driverEndpoint(DriverEndpoint::State).budget();
            case DriverResource::Settings:
                return options.settingsRefresh + driverEndpoint(DriverEndpoint::Settings).budget();
            case DriverResource::Training:
                return options.trainingRefresh +
                       driverEndpoint(DriverEndpoint::TrainingProgress).budget();
            case DriverResource::Level:
                return (levelVisible->load() ? kLevelVisiblePeriod : kLevelHiddenPeriod) +
                       driverEndpoint(DriverEndpoint::Level).budget();
        }
        return options.stateRefresh;
    }

    // Whether the service still answers, after a request that got no answer: the endpoint
    // may hang alone. One probe of the range (GET /health).
    bool stillAnswers() { return api->connect() == ConnectResult::Connected; }

    // After each call: what it says about the connection. Any request that succeeded,
    // command or query, restarts the probing backoff.
    void afterCall(detail::CallReading reading) {
        if (reading.unanswered && !reading.lostConnection) {
            reading.lostConnection = !stillAnswers();
        }
        if (reading.lostConnection) {
            noteLost(reading.error ? reading.error->message : std::string());
        } else if (api->isConnected()) {
            noteConnected();
            if (!reading.error) {
                backoff = options.firstBackoff;
            }
        } else if (reading.error) {
            noteFailure(reading.error->message);
        }
    }

    // A query; `resource` when it reads a value the client keeps, whose failure it records
    // while the service answers.
    template <typename T>
    DriverResult<T> query(DriverEndpoint endpoint, std::optional<T> (IDriverApi::*read)(),
                          std::optional<DriverResource> resource = std::nullopt) {
        static_cast<void>(endpoint);  // the contract layer's text names the request already
        const bool before = api->isConnected();
        std::optional<T> value = ((*api).*read)();
        if (value) {
            afterCall({});
            if (resource) {
                noteResource(*resource, std::nullopt);
            }
            return std::move(*value);
        }
        const detail::CallReading reading =
            detail::readFailedQuery(api->getLastFailure(), api->getLastError(), before);
        afterCall(reading);
        if (resource && reading.error->kind != DriverErrorKind::NotConnected && connected()) {
            noteResource(*resource, reading.error);
        }
        return *reading.error;
    }

    DriverResult<DriverState> callGetState() {
        auto result = query(DriverEndpoint::State, &IDriverApi::getState, DriverResource::State);
        if (result) {
            publishState(*result);
        }
        return result;
    }
    DriverResult<HealthStatus> callGetHealth() {
        return query(DriverEndpoint::Health, &IDriverApi::getHealth);
    }
    DriverResult<std::vector<AudioDevice>> callGetDevices() {
        return query(DriverEndpoint::Devices, &IDriverApi::getDevices);
    }
    DriverResult<TelemetryLevel> callGetLevel() {
        auto result =
            query(DriverEndpoint::Level, &IDriverApi::getTelemetryLevel, DriverResource::Level);
        if (result) {
            publishLevel(*result);
        }
        return result;
    }
    DriverResult<Settings> callGetSettings() {
        auto result =
            query(DriverEndpoint::Settings, &IDriverApi::getSettings, DriverResource::Settings);
        if (result) {
            publishSettings(*result);
        }
        return result;
    }
    DriverResult<TrainingProgress> callGetTrainingProgress() {
        auto result = query(DriverEndpoint::TrainingProgress, &IDriverApi::getTrainingProgress,
                            DriverResource::Training);
        if (result) {
            readTrainingSoon = false;
            publishTraining(*result);
        }
        return result;
    }

    // --- Commands: each reads back what it changed before it completes, so that its
    // completion sees the new values in the snapshots; a lost answer is resolved by a read
    // where one can tell. ---

    // Runs a command on the worker and times it against its read timeout (see ranToItsTimeout).
    template <typename Command>
    auto timedCommand(DriverEndpoint endpoint, bool& cutOff, Command&& command) {
        const auto started = Clock::now();
        auto result = command();
        cutOff = ranToItsTimeout(endpoint, Clock::now() - started);
        return result;
    }

    // A lost answer and a read showing the command not applied: proof (Timeout: it may be sent
    // again) only when the answer was lost before our own timeout; one cut off by it may still
    // be applied by the service later, so it stays OutcomeUnknown.
    static DriverError notApplied(DriverError unresolved, bool cutOff, const std::string& seen) {
        if (cutOff) {
            unresolved.reason = seen +
                                ": not applied when read right after; the request ran to its "
                                "timeout and the service may still apply it";
            return unresolved;
        }
        unresolved.kind = DriverErrorKind::Timeout;
        unresolved.reason = seen + ": not applied";
        return unresolved;
    }

    DriverResult<Done> callPutSettings(const Settings& wanted) {
        auto written = writeSettings(wanted, detail::allSettingsKeys());
        if (!written) {
            return written.error();
        }
        return Done{};
    }

    // PUT /settings, then GET /settings. Completes with the document read back, or the one
    // written when that read fails (the service took it). A lost answer is resolved by that
    // read: the `keys` written hold their values (applied), or they do not (Timeout: the
    // write may be sent again).
    DriverResult<Settings> writeSettings(const Settings& document,
                                         const std::vector<std::string>& keys) {
        PutSettingsResult result;
        bool cutOff = false;
        try {
            result = timedCommand(DriverEndpoint::PutSettings, cutOff,
                                  [&] { return api->putSettings(document); });
        } catch (const std::exception& e) {
            // Text that is not UTF-8; nothing was sent.
            DriverError error;
            error.kind = DriverErrorKind::Rejected;
            error.message = std::string("PUT /settings: ") + e.what();
            error.reason = "text that is not valid UTF-8";
            return error;
        }
        const detail::CallReading reading =
            detail::readPutSettings(result, api->getLastFailure(), api->getLastError());
        afterCall(reading);
        if (reading.error && reading.error->kind != DriverErrorKind::OutcomeUnknown) {
            return *reading.error;
        }
        auto readBack = callGetSettings();
        if (!reading.error) {
            return readBack ? readBack : DriverResult<Settings>(document);
        }
        DriverError unresolved = *reading.error;
        if (!readBack) {
            unresolved.reason =
                std::string("reading the settings back failed too: ") + readBack.error().message;
            return unresolved;
        }
        if (detail::holdsWrittenKeys(*readBack, document, keys)) {
            return readBack;
        }
        return notApplied(std::move(unresolved), cutOff,
                          "the settings read back do not hold the values written");
    }

    // Updates queued together: one read, their edits in order, one write, one read back.
    void runUpdates(const UpdateBatch& batch, const std::vector<bool>& taken) {
        std::vector<SettingsEdit> edits;
        std::vector<std::size_t> callers;
        for (std::size_t i = 0; i < batch.edits.size() && i < taken.size(); ++i) {
            if (taken[i]) {
                edits.push_back(batch.edits[i]);
                callers.push_back(i);
            }
        }
        const std::vector<DriverResult<Settings>> results = callUpdateSettings(edits);
        for (std::size_t k = 0; k < callers.size(); ++k) {
            (*batch.completions[callers[k]])(results[k]);
        }
    }

    // The window: another writer's change landing between this GET's answer and this PUT is
    // overwritten (the service has no conditional write). Nothing but the edits and writing
    // the document out runs in it; its measured length is in driver_client.h (updateSettings)
    // and comes from the test TheUpdateWindowIsMeasured.
    std::vector<DriverResult<Settings>> callUpdateSettings(const std::vector<SettingsEdit>& edits) {
        auto current = callGetSettings();
        if (!current) {
            return std::vector<DriverResult<Settings>>(edits.size(), current.error());
        }
        const detail::EditedSettings edited = detail::applyEdits(*current, edits);
        const auto acceptedCount = std::count(edited.accepted.begin(), edited.accepted.end(), true);
        // Nothing to write: the fresh read is the answer.
        const DriverResult<Settings> written =
            acceptedCount > 0 && !edited.changedKeys.empty()
                ? writeSettings(edited.document, edited.changedKeys)
                : DriverResult<Settings>(*current);
        // The service names one field of a merged write it refuses, not whose edit it was:
        // each edit is sent again alone, in order, so that one caller's bad value fails only
        // that caller.
        const bool retryAlone = acceptedCount > 1 && !written &&
                                written.error().kind == DriverErrorKind::Rejected &&
                                written.error().httpStatus == 400;
        std::vector<DriverResult<Settings>> results;
        results.reserve(edits.size());
        for (std::size_t i = 0; i < edits.size(); ++i) {
            if (!edited.accepted[i]) {
                results.push_back(*edited.refusals[i]);
            } else if (retryAlone) {
                results.push_back(callUpdateSettings({edits[i]}).front());
            } else {
                results.push_back(written);
            }
        }
        return results;
    }

    DriverResult<Done> callClearError() {
        bool cutOff = false;
        const bool ok =
            timedCommand(DriverEndpoint::ClearError, cutOff, [&] { return api->clearError(); });
        const detail::CallReading reading =
            detail::readClearError(ok, api->getLastFailure(), api->getLastError());
        afterCall(reading);
        // Also after a failure: whether it was an answer or its absence, GET /state tells.
        auto read = callGetState();
        if (!reading.error) {
            return Done{};
        }
        if (reading.error->kind != DriverErrorKind::OutcomeUnknown) {
            return *reading.error;
        }
        DriverError unresolved = *reading.error;
        if (!read) {
            unresolved.reason =
                std::string("reading the state failed too: ") + read.error().message;
            return unresolved;
        }
        if (!read->lastError || read->lastError->empty()) {
            return Done{};
        }
        return notApplied(std::move(unresolved), cutOff, "the state still reports the error");
    }

    DriverResult<Done> callDebugTrigger() {
        std::optional<std::chrono::sys_seconds> triggeredBefore;
        // Unknown counts as listening: then nothing proves the detector did not trigger.
        bool listeningBefore = true;
        {
            std::lock_guard lock(snapshotMutex);
            if (state) {
                triggeredBefore = state->lastTriggerAt;
                listeningBefore = state->detectionState == "listening";
            }
        }
        const bool before = api->isConnected();
        bool cutOff = false;
        const DebugTriggerResult sent =
            timedCommand(DriverEndpoint::DebugTrigger, cutOff, [&] { return api->debugTrigger(); });
        const detail::CallReading reading = detail::readDebugTrigger(sent, before);
        afterCall(reading);
        auto read = callGetState();  // as after clearError
        if (!reading.error) {
            return Done{};
        }
        if (reading.error->kind != DriverErrorKind::OutcomeUnknown) {
            return *reading.error;
        }
        DriverError unresolved = *reading.error;
        if (!read) {
            unresolved.reason =
                std::string("reading the state failed too: ") + read.error().message;
            return unresolved;
        }
        if (read->lastTriggerAt && read->lastTriggerAt != triggeredBefore) {
            // A moved time is this call's trigger only when nothing else could trigger.
            if (!listeningBefore && read->detectionState != "listening") {
                return Done{};
            }
            unresolved.reason = std::string("a trigger was recorded at ") +
                                utcText(*read->lastTriggerAt) +
                                " that may be the detector's: detection is listening";
            return unresolved;
        }
        return notApplied(std::move(unresolved), cutOff, "\"last_trigger_at\" did not move");
    }

    template <typename Command>
    std::function<DriverResult<Done>()> training(DriverEndpoint endpoint, Command command) {
        return [this, endpoint, command] {
            std::optional<std::string> progressBefore;
            {
                std::lock_guard lock(snapshotMutex);
                if (progress) {
                    progressBefore = progress->state;
                }
            }
            bool cutOff = false;
            const TrainingCommandResult result =
                timedCommand(endpoint, cutOff, [&] { return command(*api); });
            const detail::CallReading reading =
                detail::readTrainingCommand(result, api->getLastFailure(), api->getLastError());
            afterCall(reading);
            readTrainingSoon = true;
            const bool finalize = endpoint == DriverEndpoint::TrainingFinalize;
            if (!reading.error) {
                readBackTraining(finalize);
                return DriverResult<Done>(Done{});
            }
            // Whatever the answer, the round may have changed.
            nextTraining = nextState = Clock::now();
            if (!finalize || reading.error->kind != DriverErrorKind::OutcomeUnknown) {
                return DriverResult<Done>(*reading.error);
            }
            return resolveFinalize(*reading.error, progressBefore, cutOff);
        };
    }

    // The round's progress and the state; after a finalize, also the settings it wrote. Read
    // for the snapshots they renew: a failed read is recorded there, not the command's.
    void readBackTraining(bool finalize) {
        static_cast<void>(callGetTrainingProgress());
        static_cast<void>(callGetState());
        if (finalize) {
            static_cast<void>(callGetSettings());
        }
    }

    // A finalize whose answer was lost: "idle" means it was applied, "ready" that it was not
    // (it may be sent again: Timeout, the contract's text kept in `message`).
    // An "idle" that was already there before the call tells nothing: no round was ready to
    // finalize as far as this client knew, so it stays unknown.
    DriverResult<Done> resolveFinalize(DriverError unresolved,
                                       const std::optional<std::string>& progressBefore,
                                       bool cutOff) {
        const auto progress = callGetTrainingProgress();
        if (!progress) {
            unresolved.reason = std::string("reading the training progress failed too: ") +
                                progress.error().message;
            return unresolved;
        }
        if (progress->state == "idle" && progressBefore != "idle") {
            // For the snapshots: the finalize was applied, whatever these reads give.
            static_cast<void>(callGetState());
            static_cast<void>(callGetSettings());
            return Done{};
        }
        const std::string seen =
            std::string("the training progress reads \"") + progress->state + "\"";
        if (progress->state == "ready") {
            DriverError failed = notApplied(std::move(unresolved), cutOff, seen);
            if (!cutOff) {
                failed.reason += ", it may be sent again";
            }
            return failed;
        }
        unresolved.reason = seen;
        if (progress->state == "idle") {
            unresolved.reason += ", as before the call: no round was known to be ready";
        }
        return unresolved;
    }

    // --- Deadlines ---

    // Whether a service is known: a deadline that passes then is a Timeout, else NotConnected.
    bool serviceKnown() const {
        std::lock_guard lock(snapshotMutex);
        return status.state == ConnectionStatus::State::Connected ||
               status.state == ConnectionStatus::State::Degraded;
    }

    DriverError deadlineError(std::string_view line, const char* reason) const {
        DriverError error;
        error.kind = serviceKnown() ? DriverErrorKind::Timeout : DriverErrorKind::NotConnected;
        error.message = std::string(line) + ": " + reason;
        error.reason = reason;
        return error;
    }

    // Holds back, completing them, the waiters whose deadline the request would not meet;
    // false when none is left to send it for. Waits for a service first when a waiter asks.
    bool admit(const Job& job, std::vector<bool>& taken) {
        std::optional<Clock::time_point> waitUntil;
        const Clock::time_point arrived = Clock::now();
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const Waiter& waiter = *job.waiters[i];
            if (taken[i] && waiter.waitForConnection && arrived + job.budget > *waiter.deadline) {
                // Even a service found at once would leave too little: no use waiting for one.
                taken[i] = false;
                waiter.claim->fail(deadlineError(job.line, kDeadlineTooNear));
                waiter.claim->cancelled = true;
                continue;
            }
            if (taken[i] && waiter.waitForConnection) {
                waitUntil = std::max(waitUntil.value_or(*waiter.deadline), *waiter.deadline);
            }
        }
        if (waitUntil && !api->isConnected() && !waitForService(*waitUntil)) {
            // Destroyed meanwhile: they are this thread's to complete.
            for (std::size_t i = 0; i < taken.size(); ++i) {
                if (taken[i]) {
                    taken[i] = false;
                    job.waiters[i]->claim->fail(detail::cancelledError());
                    job.waiters[i]->claim->cancelled = true;
                }
            }
            return false;
        }
        const Clock::time_point now = Clock::now();
        bool any = false;
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const Waiter& waiter = *job.waiters[i];
            if (!taken[i]) {
                continue;
            }
            if (waiter.deadline && now + job.budget > *waiter.deadline) {
                taken[i] = false;
                const bool unfound = waiter.waitForConnection && !api->isConnected();
                waiter.claim->fail(
                    deadlineError(job.line, unfound ? kNoServiceByDeadline : kDeadlineTooNear));
                waiter.claim->cancelled = true;
                continue;
            }
            any = true;
        }
        return any;
    }

    // Probes at the backoff, the last pause cut short by `deadline`, until a service answers
    // or the deadline passes; false when the client is being destroyed.
    bool waitForService(Clock::time_point deadline) {
        for (;;) {
            if (api->isConnected() || Clock::now() >= deadline) {
                return true;
            }
            probe();
            if (api->isConnected()) {
                return true;
            }
            std::unique_lock lock(queueMutex);
            if (queueChanged.wait_until(lock, std::min(nextProbe, deadline),
                                        [this] { return stopping; })) {
                return false;
            }
        }
    }

    // Any thread: the deadline thread completes the call if it is still queued then.
    void watchDeadline(const std::shared_ptr<Waiter>& waiter, DriverEndpoint endpoint) {
        if (!waiter->deadline) {
            return;
        }
        {
            std::lock_guard lock(deadlineMutex);
            if (deadlines.size() >= pruneDeadlinesAt) {
                // Calls that completed long before their deadline.
                std::erase_if(deadlines,
                              [](const auto& entry) { return entry.second.claim.expired(); });
                pruneDeadlinesAt = std::max(kMaxQueuedDriverCalls, 2 * deadlines.size());
            }
            deadlines.emplace(*waiter->deadline, Watched{waiter->claim, endpoint});
        }
        deadlineChanged.notify_one();
    }

    // The deadline thread.
    void watchDeadlines() {
        std::unique_lock lock(deadlineMutex);
        while (!deadlinesEnding) {
            if (deadlines.empty()) {
                deadlineChanged.wait(lock);
                continue;
            }
            const auto first = deadlines.begin();
            // A copy: the entry may go while this waits (pruned, or the client ending).
            const Clock::time_point next = first->first;
            if (next > Clock::now()) {
                deadlineChanged.wait_until(lock, next);
                continue;
            }
            const Watched due = std::move(first->second);
            deadlines.erase(first);
            lock.unlock();
            if (const auto claim = due.claim.lock(); claim && claim->take()) {
                claim->fail(deadlineError(requestLine(due.endpoint), kDeadlinePassed));
                claim->cancelled = true;
            }
            lock.lock();
        }
    }

    // Stops the deadline thread: joined, or, from a callback on it, left to end on its own.
    void endDeadlines() {
        {
            std::lock_guard lock(deadlineMutex);
            deadlinesEnding = true;
            deadlines.clear();
        }
        deadlineChanged.notify_all();
        if (!deadlineThread.joinable()) {
            return;
        }
        if (deadlineThread.get_id() == std::this_thread::get_id()) {
            deadlineThread.detach();
            return;
        }
        deadlineThread.join();
    }

    // --- Snapshots and notifications ---

    void publishState(const DriverState& next) {
        std::optional<DriverState> previous;
        bool progressConfirmed = false;
        {
            std::lock_guard lock(snapshotMutex);
            previous = std::exchange(state, next);
            stateTime = Clock::now();
            // No round runs, so the progress is not read: a state that agrees confirms it.
            if (progress && progress->state == "idle" && next.detectionState != "training") {
                progressTime = stateTime;
                progressConfirmed = true;
            }
        }
        if (progressConfirmed) {
            noteResource(DriverResource::Training, std::nullopt);
        }
        if (previous == next) {
            return;
        }
        stateSubscribers.notify(options.executor, next);
        if (previous && next.lastTriggerAt && next.lastTriggerAt != previous->lastTriggerAt) {
            const auto age = std::chrono::floor<std::chrono::seconds>(
                std::chrono::system_clock::now() - *next.lastTriggerAt);
            triggerSubscribers.notify(options.executor,
                                      TriggerSeen{*next.lastTriggerAt, std::max(age, {})});
        }
    }

    void publishTraining(const TrainingProgress& next) {
        std::optional<TrainingProgress> previous;
        {
            std::lock_guard lock(snapshotMutex);
            previous = std::exchange(progress, next);
            progressTime = Clock::now();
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
            settingsTime = Clock::now();
        }
        if (previous != next) {
            settingsSubscribers.notify(options.executor, next);
        }
    }

    void publishLevel(const TelemetryLevel& next) {
        {
            std::lock_guard lock(snapshotMutex);
            level = next;
            levelTime = Clock::now();
        }
    }

    // On the level poller's thread: reads on while Degraded, whatever else fails. Whether
    // the service is gone is the worker's to decide; a level read that fails is a failure of
    // the level alone.
    void readLevel(IDriverApi& levelApi) {
        if (!connected()) {
            // The worker finds the service again; probing here too would only add traffic.
            return;
        }
        if (auto read = levelApi.getTelemetryLevel()) {
            publishLevel(*read);
            noteResource(DriverResource::Level, std::nullopt);
            levelSubscribers->notify(options.executor, *read);
            return;
        }
        const detail::CallReading reading =
            detail::readFailedQuery(levelApi.getLastFailure(), levelApi.getLastError(), true);
        if (reading.lostConnection) {
            // Refused: the service itself is likely gone, which is no failure of the level.
            // The worker probes and says which.
            {
                std::lock_guard lock(queueMutex);
                levelRefused = true;
            }
            queueChanged.notify_one();
            return;
        }
        if (reading.error->kind != DriverErrorKind::NotConnected && connected()) {
            noteResource(DriverResource::Level, reading.error);
        }
    }

    const std::uint64_t bornIn = detail::forkGeneration();
    DriverClientOptions options;
    std::unique_ptr<IDriverApi> api;  // the worker's

    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<std::shared_ptr<Job>> queue;
    std::deque<std::shared_ptr<Job>> notices;  // completions for the worker to run first
    std::size_t queuedCalls = 0;               // waiters in `queue`, merged ones included
    bool stopping = false;
    bool finishingHere = false;  // the worker's: the client was destroyed on it
    std::vector<std::shared_ptr<Waiter>> cancelling;  // the worker's: popped while cancelling

    // The calls with a deadline, by deadline, for the deadline thread.
    struct Watched {
        std::weak_ptr<Claim> claim;
        DriverEndpoint endpoint;
    };
    std::mutex deadlineMutex;
    std::condition_variable deadlineChanged;
    std::multimap<Clock::time_point, Watched> deadlines;
    std::size_t pruneDeadlinesAt = kMaxQueuedDriverCalls;
    bool deadlinesEnding = false;
    std::thread deadlineThread;  // holds the client, like the worker

    // The worker's schedule.
    milliseconds backoff;
    Clock::time_point nextProbe{};
    Clock::time_point nextState{};
    Clock::time_point nextTraining{};
    Clock::time_point nextSettings{};
    bool readTrainingSoon = true;  // after connecting and after each training command
    // Each resource's pause after a failed refresh; 0 while its refreshes succeed.
    milliseconds statePause{0};
    milliseconds trainingPause{0};
    milliseconds settingsPause{0};

    mutable std::mutex snapshotMutex;
    ConnectionStatus status;
    std::optional<DriverState> state;
    Clock::time_point stateTime{};
    std::optional<TrainingProgress> progress;
    Clock::time_point progressTime{};
    std::optional<Settings> settings;
    Clock::time_point settingsTime{};
    std::optional<TelemetryLevel> level;
    Clock::time_point levelTime{};
    // Per DriverResource, in its order: the run of failed refreshes it is in, if any.
    std::array<std::optional<ResourceFailure>, kResources> failures;
    std::array<std::uint64_t, kResources> failureEras{};  // the connection each was seen on
    std::uint64_t connectionEra = 0;                      // one more at each loss
    // Whether the level stream runs at its visible cadence; shared with the subscriptions'
    // count, which may outlive the client.
    std::shared_ptr<std::atomic<bool>> levelVisible = std::make_shared<std::atomic<bool>>(false);

    detail::Subscribers<ConnectionStatus> connectionSubscribers;
    detail::Subscribers<DriverState> stateSubscribers;
    detail::Subscribers<TriggerSeen> triggerSubscribers;
    detail::Subscribers<TrainingProgress> trainingSubscribers;
    detail::Subscribers<Settings> settingsSubscribers;
    std::array<detail::Subscribers<std::optional<DriverError>>, kResources> failureSubscribers;
    std::unique_ptr<detail::LevelStream> levelStream;
    std::unique_ptr<detail::Subscribers<TelemetryLevel>> levelSubscribers;

    // The retrier (see handOff); started by the worker when first needed.
    std::unique_ptr<IDriverApi> retryApi;  // the retrier's
    std::mutex retryMutex;
    std::condition_variable retryChanged;
    std::optional<DriverResource> retryJob;  // the resource being retried
    std::deque<Retried> retryDone;
    bool retryStopping = false;
    std::atomic<bool> levelRefused{false};  // the level poller's connection was refused
    std::atomic<bool> retried{false};       // outcomes wait in retryDone; set under queueMutex
    std::thread retrier;

    std::thread worker;
};

// What the application holds. The client itself lives until its worker ends, which may be
// after this handle when the client is destroyed from one of its callbacks on the worker.
class DriverClientHandle final : public IDriverClient {
public:
    explicit DriverClientHandle(std::shared_ptr<DriverClient> started) : c(std::move(started)) {}
    ~DriverClientHandle() override { c->shutdown(); }

    DriverFuture<DriverState> getState(CallOptions s) override { return c->getState(s); }
    void getState(DriverCallback<DriverState> d, CallOptions s) override {
        c->getState(std::move(d), s);
    }
    DriverFuture<HealthStatus> getHealth(CallOptions s) override { return c->getHealth(s); }
    void getHealth(DriverCallback<HealthStatus> d, CallOptions s) override {
        c->getHealth(std::move(d), s);
    }
    DriverFuture<std::vector<AudioDevice>> getDevices(CallOptions s) override {
        return c->getDevices(s);
    }
    void getDevices(DriverCallback<std::vector<AudioDevice>> d, CallOptions s) override {
        c->getDevices(std::move(d), s);
    }
    DriverFuture<TelemetryLevel> getLevel(CallOptions s) override { return c->getLevel(s); }
    void getLevel(DriverCallback<TelemetryLevel> d, CallOptions s) override {
        c->getLevel(std::move(d), s);
    }
    DriverFuture<Settings> getSettings(CallOptions s) override { return c->getSettings(s); }
    void getSettings(DriverCallback<Settings> d, CallOptions s) override {
        c->getSettings(std::move(d), s);
    }
    DriverFuture<Done> putSettings(Settings v, CallOptions s) override {
        return c->putSettings(std::move(v), s);
    }
    void putSettings(Settings v, DriverCallback<Done> d, CallOptions s) override {
        c->putSettings(std::move(v), std::move(d), s);
    }
    DriverFuture<Settings> updateSettings(SettingsEdit e, CallOptions s) override {
        return c->updateSettings(std::move(e), s);
    }
    void updateSettings(SettingsEdit e, DriverCallback<Settings> d, CallOptions s) override {
        c->updateSettings(std::move(e), std::move(d), s);
    }
    DriverFuture<Done> clearError(CallOptions s) override { return c->clearError(s); }
    void clearError(DriverCallback<Done> d, CallOptions s) override {
        c->clearError(std::move(d), s);
    }
    DriverFuture<Done> debugTrigger(CallOptions s) override { return c->debugTrigger(s); }
    void debugTrigger(DriverCallback<Done> d, CallOptions s) override {
        c->debugTrigger(std::move(d), s);
    }
    DriverFuture<TrainingProgress> getTrainingProgress(CallOptions s) override {
        return c->getTrainingProgress(s);
    }
    void getTrainingProgress(DriverCallback<TrainingProgress> d, CallOptions s) override {
        c->getTrainingProgress(std::move(d), s);
    }
    DriverFuture<Done> startTraining(CallOptions s) override { return c->startTraining(s); }
    void startTraining(DriverCallback<Done> d, CallOptions s) override {
        c->startTraining(std::move(d), s);
    }
    DriverFuture<Done> finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                        std::optional<float> threshold, CallOptions s) override {
        return c->finalizeTraining(confirm, sensitivity, threshold, s);
    }
    void finalizeTraining(bool confirm, std::optional<float> sensitivity,
                          std::optional<float> threshold, DriverCallback<Done> d,
                          CallOptions s) override {
        c->finalizeTraining(confirm, sensitivity, threshold, std::move(d), s);
    }
    DriverFuture<Done> cancelTraining(CallOptions s) override { return c->cancelTraining(s); }
    void cancelTraining(DriverCallback<Done> d, CallOptions s) override {
        c->cancelTraining(std::move(d), s);
    }
    DriverFuture<Done> recomputeTraining(float sensitivity, CallOptions s) override {
        return c->recomputeTraining(sensitivity, s);
    }
    void recomputeTraining(float sensitivity, DriverCallback<Done> d, CallOptions s) override {
        c->recomputeTraining(sensitivity, std::move(d), s);
    }

    ConnectionStatus connectionStatus() const override { return c->connectionStatus(); }
    std::optional<DriverState> latestState() const override { return c->latestState(); }
    std::chrono::steady_clock::time_point latestStateTime() const override {
        return c->latestStateTime();
    }
    std::optional<TrainingProgress> latestTrainingProgress() const override {
        return c->latestTrainingProgress();
    }
    std::optional<Settings> latestSettings() const override { return c->latestSettings(); }
    std::optional<TelemetryLevel> latestLevel() const override { return c->latestLevel(); }
    Snapshot<DriverState> stateSnapshot() const override { return c->stateSnapshot(); }
    Snapshot<Settings> settingsSnapshot() const override { return c->settingsSnapshot(); }
    Snapshot<TrainingProgress> trainingSnapshot() const override { return c->trainingSnapshot(); }
    Snapshot<TelemetryLevel> levelSnapshot() const override { return c->levelSnapshot(); }

    Subscription onConnection(std::function<void(const ConnectionStatus&)> f) override {
        return c->onConnection(std::move(f));
    }
    Subscription onState(std::function<void(const DriverState&)> f, FailureCallback e) override {
        return c->onState(std::move(f), std::move(e));
    }
    Subscription onTrigger(std::function<void(const TriggerSeen&)> f) override {
        return c->onTrigger(std::move(f));
    }
    Subscription onTraining(std::function<void(const TrainingProgress&)> f,
                            FailureCallback e) override {
        return c->onTraining(std::move(f), std::move(e));
    }
    Subscription onSettings(std::function<void(const Settings&)> f, FailureCallback e) override {
        return c->onSettings(std::move(f), std::move(e));
    }
    LevelSubscription onLevel(std::function<void(const TelemetryLevel&)> f, bool visible,
                              FailureCallback e) override {
        return c->onLevel(std::move(f), visible, std::move(e));
    }

private:
    std::shared_ptr<DriverClient> c;
};

}  // namespace

std::unique_ptr<IDriverClient> createDriverClient(DriverClientOptions options) {
    return std::make_unique<DriverClientHandle>(DriverClient::start(std::move(options)));
}

}  // namespace quillon::steamvr
