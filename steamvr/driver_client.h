// The driver service for applications: every member may be called from any thread and none
// waits on the network.
//
//     auto client = quillon::steamvr::createDriverClient({});
//     auto states = client->onState([](const DriverState& s) { ... });  // on change only
//     client->getSettings([](DriverResult<Settings> r) { ... });        // never blocks
//     if (auto state = client->latestState()) { draw(*state); }         // at once
//
// Inside, a worker thread owns an IDriverApi and runs the calls queued to it one after the
// other, between them refreshes the snapshots, and while no service is found probes the port
// range in the background: 250 ms after the loss, then twice as long each time up to 5 s, and
// at once when a call is queued. A second IDriverApi serves the level stream on the level
// meter poller's thread. Queries of one resource queued with no command after them share one
// request (100 getState() calls waiting make one GET /state); commands are never shared.
// At most kMaxQueuedDriverCalls calls wait at once. Any request that succeeds, a command's
// too, brings the probing pause back to its first step.
//
// A resource failure and a loss. A refresh that is answered wrongly (a status other than 200,
// a body cut short or unreadable) fails its resource (DriverResource) alone: its snapshot
// carries the failure, the status is Degraded, listing it, and the resource is read again
// after its own pause (250 ms, doubling up to its period or 5 s, whichever is smaller), while
// the others keep their periods and the level stream reads on. A request that gets no answer
// at all (it hangs, or the connection breaks) is followed by one probe (GET /health): if the
// service answers it, that too is the resource's failure; if not, or when the connection is
// refused, the connection is Lost. Finding the service again reads each resource when it is
// due, not all at once. The first refresh of a resource that gets no answer holds the worker
// for its timeouts (below), so the others may age past their bounds by up to that once; the
// retries of that resource then run on a thread of their own until one is answered.
//
// How long one request may keep the worker: its connect timeout plus its read timeout, for the
// whole request (a service that sends its answer slowly is cut off then), as the table of
// steamvr/driver_endpoints.h (kDriverEndpoints) gives them for each request. A call made while
// no service is known first probes the range (the table's Probe timeouts for each port that
// stalls), after looking the host up when it is a name (1 s at most; a name that does not
// resolve in time is NotConnected, "cannot resolve host NAME: ...").
// The calls queued behind it wait that long at most, each, plus, after a command, the reads
// that read back what it changed (see below), each with its own timeouts.
//
// Names the service reports:
//   DriverState::detectionState       "listening", "training" (a round is open), "idle"
//   TrainingProgress::state           "idle", "collecting", "ready" (finalize may be sent)
//   DriverState::audioDeviceState     as the service reports it ("ok", "lost", ...)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "steamvr/delivery.h"
#include "steamvr/driver_api.h"
#include "steamvr/driver_settings.h"
#include "steamvr/driver_types.h"

namespace quillon::steamvr {

enum class DriverErrorKind {
    NotConnected,    // no service on the range, or it refused the connection: nothing was sent
    Timeout,         // a query got no answer (timed out, refused or broken); nothing changed
    OutcomeUnknown,  // a command was sent and its answer lost; read the state to learn it
    Rejected,        // 400: `field` and `reason`; also text that is not UTF-8 (status 0)
    Conflict,        // 409: `field` holds the service's "error", and `reason`
    Unavailable,     // 503 to a command or a query: a command's `field` holds the service's
                     // "error", and `reason`; status 0: refused, the queue was full
                     // (kMaxQueuedDriverCalls)
    Protocol,        // another status (`httpStatus`), or a body that is not what the service
                     // documents (status 200)
    Cancelled,       // the call's stop token fired, or the client was destroyed, before it ran
};

// "not connected", "timeout", "outcome unknown", "rejected", "conflict", "unavailable",
// "protocol", "cancelled".
const char* driverErrorKindName(DriverErrorKind kind);

struct DriverError {
    DriverErrorKind kind = DriverErrorKind::Protocol;
    // The answer's status; 0 when no answer came.
    int httpStatus = 0;
    std::string message;  // the contract layer's text: "PUT /settings: 400 validation rejected"
    std::string field;
    std::string reason;

    bool operator==(const DriverError&) const = default;
};

// A value or the error that took its place. [[nodiscard]]: a result dropped unread is a failure
// no one sees (cast to void where that is meant).
template <typename T>
class [[nodiscard]] DriverResult {
public:
    DriverResult(T value) : outcome(std::move(value)) {}
    DriverResult(DriverError error) : outcome(std::move(error)) {}

    bool ok() const { return outcome.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const T& value() const { return std::get<0>(outcome); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    // Only when !ok().
    const DriverError& error() const { return std::get<1>(outcome); }

private:
    std::variant<T, DriverError> outcome;
};

// The value of a command whose success carries nothing.
struct Done {
    bool operator==(const Done&) const = default;
};

// The values the client keeps fresh on its own.
enum class DriverResource {
    State,     // GET /state
    Settings,  // GET /settings
    Training,  // GET /training/progress
    Level,     // GET /telemetry/level, while a level subscription exists
};

// "state", "settings", "training", "level".
const char* driverResourceName(DriverResource resource);

// A resource whose refreshes fail while the service still answers.
struct ResourceFailure {
    DriverResource resource = DriverResource::State;
    DriverError error;                            // the latest failed refresh
    std::chrono::steady_clock::time_point since;  // the first failure of this run of them

    bool operator==(const ResourceFailure&) const = default;
};

struct ConnectionStatus {
    enum class State {
        Searching,  // no service found yet
        Connected,  // `port` answered, and every resource's latest refresh succeeded
        Degraded,   // `port` answers, but the resources in `failing` cannot be read; back to
                    // Connected when all of them are read again
        Lost,       // the probe after a request without an answer failed, or the port
                    // refused a connection; searching again
    };
    State state = State::Searching;
    std::int32_t port = 0;    // Connected, Degraded: the port in use
    std::string lastFailure;  // the latest failure's text (a resource's too); kept after recovery
    std::chrono::steady_clock::time_point since;  // when `state` began
    std::vector<ResourceFailure> failing;  // Degraded: in the order of DriverResource; else empty

    bool operator==(const ConnectionStatus&) const = default;
};

// "searching", "connected", "degraded", "lost".
const char* connectionStateName(ConnectionStatus::State state);

// A value the client keeps, how old it is and why it is not newer:
//
//     const auto meter = client->levelSnapshot();
//     if (meter.fresh()) draw(meter.value->dbfs); else drawStale(meter);
template <typename T>
struct Snapshot {
    std::optional<T> value;  // empty until a first read succeeds; kept through failures
    // When `value` was last read from the service; the clock's epoch before the first read.
    // The training progress is read only while a round runs: meanwhile a state read that
    // agrees (detectionState not "training", the progress "idle") renews its readAt.
    std::chrono::steady_clock::time_point readAt{};
    // The latest failed refresh since `readAt` while the service answers; empty once a
    // refresh succeeds again.
    std::optional<DriverError> failure;
    // The age past which the value is stale: its refresh period plus its request's two
    // timeouts (driver_endpoints.h): stateRefresh, settingsRefresh, trainingRefresh, or for the
    // level the level stream's cadence now (200 ms visible, 2 s hidden).
    std::chrono::milliseconds bound{0};

    std::chrono::steady_clock::duration age(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
        return now - readAt;
    }
    // A value no older than its bound. A value that is not fresh must not be shown as live.
    bool fresh(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
        return value.has_value() && age(now) <= bound;
    }
};

// A trigger as the client saw it.
struct TriggerSeen {
    std::chrono::sys_seconds at;  // the service's "last_trigger_at"
    // How old the trigger was when the read that found it came back (0 or more, by the
    // system clock): the service keeps only the second of its latest trigger.
    std::chrono::seconds age{0};
};

struct DriverClientOptions {
    std::string host = kDefaultDriverHost;
    PortRange ports;
    // Where callbacks and notifications run. Empty: on the thread that produced them (the
    // worker; the level poller's thread for the level stream; for a call cancelled while
    // queued, the thread that fired its stop token or destroyed the client; for a call whose
    // deadline passed while queued, the client's deadline thread). A callback never
    // runs inside the call that queued it: one refused at once (its token had fired, or the
    // queue is full) is posted to the executor, or without one, run on the worker before its
    // next call.
    Executor executor;
    // Periods are taken between 10 ms and 24 h.
    std::chrono::milliseconds stateRefresh{500};      // GET /state, while connected
    std::chrono::milliseconds trainingRefresh{250};   // GET /training/progress, while a round runs
    std::chrono::milliseconds settingsRefresh{5000};  // GET /settings, while connected
    std::chrono::milliseconds firstBackoff{250};      // probing while not connected
    std::chrono::milliseconds longestBackoff{5000};
};

// A level subscription, shown or hidden: the level stream runs the contract's poller at its
// visible cadence (200 ms) while any level subscription is visible, at its hidden one (2 s)
// while all are hidden, and not at all without one.
class LevelSubscription {
public:
    LevelSubscription() = default;
    LevelSubscription(Subscription subscription, std::function<void(bool)> show);

    // Hidden to visible takes effect at once: the next level is read without waiting out the
    // hidden pause.
    void setVisible(bool visible);
    void reset() { subscription.reset(); }
    explicit operator bool() const { return static_cast<bool>(subscription); }

private:
    Subscription subscription;
    std::function<void(bool)> show;
};

// Calls that may wait in a client's queue at once, those sharing a request included. One more
// completes at once as Unavailable, status 0, message and reason "too many calls queued
// (limit 1024)". Without an executor such a callback waits for the worker, which runs it
// after the call in flight (at most its timeouts): until then it is held in memory.
inline constexpr std::size_t kMaxQueuedDriverCalls = 1024;

// How one call runs. Converts from a std::stop_token, so `getState(token)` still reads well.
struct CallOptions {
    CallOptions() = default;
    CallOptions(std::stop_token stopToken) : stop(std::move(stopToken)) {}

    // Fired while the call is queued: it completes at once with Cancelled. Once sent, it runs
    // to its end.
    std::stop_token stop;
    // Queue time, waiting for a connection and the request together end by then. A call whose
    // request's timeouts (driver_endpoints.h; for updateSettings, GET and PUT /settings'
    // together) would not fit before it is not sent: it completes as Timeout (or NotConnected
    // while no service is known), reason "the deadline leaves less than the request's
    // timeouts". One still queued when it passes completes then, on the client's deadline
    // thread (reason "the deadline passed before it was sent"), and is never sent. The
    // read-backs after a command are not counted: they may end past it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // While no service is known: keep probing at the probe backoff, the last pause cut short
    // by the deadline, until one is found, instead of completing with NotConnected after one
    // probe (then NotConnected, reason "no service found before the deadline"). The worker
    // waits with the call meanwhile: the calls queued behind it wait too (their own deadlines
    // still end them). Needs a deadline. A deadline the request's timeouts would not fit in
    // even with a service found at once fails at once, as without waiting (reason "the deadline
    // leaves less than the request's timeouts").
    bool waitForConnection = false;
};

template <typename T>
using DriverCallback = std::function<void(DriverResult<T>)>;
template <typename T>
using DriverFuture = std::future<DriverResult<T>>;

// Changes a settings document in place. It runs on the worker, on the document as the service
// holds it at that moment; return false to leave it as it is (the call completes as Conflict,
// status 0, reason "declined by the edit"). It must not call the client.
using SettingsEdit = std::function<bool(Settings& document)>;

// Told when a resource's refreshes start failing while the service answers (the failure) and
// when they succeed again (empty): once per change, not once per failed read; through the
// executor, like the other notifications (the level's from the level poller's thread when
// there is none).
using FailureCallback = std::function<void(const std::optional<DriverError>& failure)>;

// A command that succeeds reads back, before it completes, what it changed: a settings write
// the settings; a training command the progress and the state (a finalize also the settings);
// clearError and debugTrigger the state. Its completion sees the new values in latestX() and
// the snapshots, and subscribers hear of them as of any change. A read-back that fails does
// not fail the command.
//
// A command whose answer is lost (OutcomeUnknown from the contract layer) is resolved by one
// read before it completes, where a read can tell: success when the read shows it applied;
// Timeout (the kind that means "no answer, nothing changed": it may be sent again), the
// contract layer's text kept in `message` and `reason` saying what the read showed, when it
// shows it was not. OutcomeUnknown is left only when that read fails too (`reason` says so),
// and for the training commands other than finalize.
//
// Every call comes in two forms: one returns a future, completed on the worker (never through
// the executor, so a thread may wait on it; a call refused at once has its future ready when
// the call returns); the other runs a callback through the executor. A call whose stop token
// fires while it is queued completes at once with Cancelled; one already sent runs to its end.
// Past kMaxQueuedDriverCalls a call completes at once as Unavailable. Exceptions thrown by
// callbacks are dropped.
//
// A callback that runs on the worker or on the deadline thread (no executor) must not wait
// for a future of its own client. A callback may destroy its client, except a level callback run on
// the level poller's thread (onLevel without an executor).
//
// fork() (POSIX): a client belongs to the process that made it. In a child, one made before the
// fork sends nothing: each call completes at once with NotConnected ("...made before fork()..."),
// without an executor on the calling thread, and its destructor returns at once (the calls the
// parent had queued are dropped, their futures broken). Make a new client in the child.
class IDriverClient {
public:
    // Completes the queued calls with Cancelled, on this thread, one after the other; then
    // the calls their callbacks make, also as Cancelled; a call made by a callback of one of
    // those is dropped (its future completes as Cancelled, its callback never runs), so that
    // a callback that calls again on each failure cannot keep the client alive. Returns once
    // the call in flight, the level read and the retry in flight have ended: at most their
    // timeouts (driver_endpoints.h) and the call's read-backs', plus a probe's when they were
    // made while no service was known (a call waiting for a connection ends at once,
    // Cancelled), and the deadline thread has ended (a completion it runs, for a call whose
    // deadline passed, has returned). Destroyed from a callback on the worker, it returns at
    // once: the worker ends the client when that callback returns, so the executor must
    // outlive the worker, not only the call. Likewise from a callback on the deadline thread,
    // which ends on its own.
    virtual ~IDriverClient() {}

    virtual DriverFuture<DriverState> getState(CallOptions options = {}) = 0;
    virtual void getState(DriverCallback<DriverState> done, CallOptions options = {}) = 0;
    virtual DriverFuture<HealthStatus> getHealth(CallOptions options = {}) = 0;
    virtual void getHealth(DriverCallback<HealthStatus> done, CallOptions options = {}) = 0;
    virtual DriverFuture<std::vector<AudioDevice>> getDevices(CallOptions options = {}) = 0;
    virtual void getDevices(DriverCallback<std::vector<AudioDevice>> done,
                            CallOptions options = {}) = 0;
    virtual DriverFuture<TelemetryLevel> getLevel(CallOptions options = {}) = 0;
    virtual void getLevel(DriverCallback<TelemetryLevel> done, CallOptions options = {}) = 0;
    virtual DriverFuture<Settings> getSettings(CallOptions options = {}) = 0;
    virtual void getSettings(DriverCallback<Settings> done, CallOptions options = {}) = 0;
    virtual DriverFuture<Done> putSettings(Settings settings, CallOptions options = {}) = 0;
    virtual void putSettings(Settings settings, DriverCallback<Done> done,
                             CallOptions options = {}) = 0;
    // Read-modify-write: on the worker, reads the settings, applies `edit` and writes the
    // result, with no other request of this client in between; completes with the document
    // read back after the write (the document written when that read fails; the document read
    // when the edits changed nothing, and then nothing is written). While one update is in
    // flight, the ones queued after it (with no other command queued after them) are applied
    // together, in order, to one fresh read and written once: each edit sees what the earlier
    // ones left, the newest edit of each key wins. An edit that returns false (or throws)
    // changes nothing; its call completes as Conflict, status 0, reason "declined by the
    // edit". An edit that leaves a number that is not finite (NaN, infinity) is refused alone,
    // nothing of it sent: Rejected, status 0, `field` e.g. "detection.sensitivity", reason "not
    // a finite number". When the service rejects (400) a write of several edits, each is done
    // again alone, in order (read, edit, write), so that one caller's bad value fails only that
    // caller. The service has no conditional write: another writer's change landing between
    // this read and this write is still overwritten. That window is from the GET's answer to
    // the PUT's arrival; on the emulator on loopback, 200 updates: median 0.2 ms, max 0.6 ms
    // in a Release build; median 0.5 ms, max 3 to 35 ms in a Debug one on a loaded machine.
    // A lost answer is resolved by reading back the keys the edits changed; putSettings' by
    // reading back the whole document.
    virtual DriverFuture<Settings> updateSettings(SettingsEdit edit, CallOptions options = {}) = 0;
    virtual void updateSettings(SettingsEdit edit, DriverCallback<Settings> done,
                                CallOptions options = {}) = 0;
    // clearError and debugTrigger learn no status from the contract layer: any failure once
    // sent is OutcomeUnknown, resolved by GET /state, read at once after either whatever the
    // outcome: clearError applied when "last_error" is empty, debugTrigger when
    // "last_trigger_at" moved from the value this client last read before the call (the
    // service keeps whole seconds: a trigger in the second of the one before reads as not
    // applied) and detection was not "listening" in the state read before nor in the one
    // after: a listening detector may have moved it, and then the call stays OutcomeUnknown,
    // reason "a trigger was recorded at <UTC time> that may be the detector's: ...". For every
    // command: a read showing it not applied makes it Timeout (it may be sent again) only when the
    // connection ended before the request's timeout; a request cut off by that timeout (the service
    // may still be working on it) stays OutcomeUnknown, reason
    // "...: not applied when read right after; the request ran to its timeout and the service
    // may still apply it".
    virtual DriverFuture<Done> clearError(CallOptions options = {}) = 0;
    virtual void clearError(DriverCallback<Done> done, CallOptions options = {}) = 0;
    virtual DriverFuture<Done> debugTrigger(CallOptions options = {}) = 0;
    virtual void debugTrigger(DriverCallback<Done> done, CallOptions options = {}) = 0;
    virtual DriverFuture<TrainingProgress> getTrainingProgress(CallOptions options = {}) = 0;
    virtual void getTrainingProgress(DriverCallback<TrainingProgress> done,
                                     CallOptions options = {}) = 0;
    virtual DriverFuture<Done> startTraining(CallOptions options = {}) = 0;
    virtual void startTraining(DriverCallback<Done> done, CallOptions options = {}) = 0;
    // A finalize whose answer is lost is resolved by the progress: "idle" means it was applied
    // (success; the new thresholds are in the settings), "ready" that it was not: Timeout,
    // `message` the contract layer's text, `reason` "the training progress reads "ready": not
    // applied, it may be sent again". Another state, "idle" when this client's progress read
    // "idle" before the call too, or a failed read, leaves OutcomeUnknown.
    virtual DriverFuture<Done> finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                                std::optional<float> threshold,
                                                CallOptions options = {}) = 0;
    virtual void finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                  std::optional<float> threshold, DriverCallback<Done> done,
                                  CallOptions options = {}) = 0;
    virtual DriverFuture<Done> cancelTraining(CallOptions options = {}) = 0;
    virtual void cancelTraining(DriverCallback<Done> done, CallOptions options = {}) = 0;
    virtual DriverFuture<Done> recomputeTraining(float sensitivity, CallOptions options = {}) = 0;
    virtual void recomputeTraining(float sensitivity, DriverCallback<Done> done,
                                   CallOptions options = {}) = 0;

    virtual ConnectionStatus connectionStatus() const = 0;
    // The last values read, whoever asked; kept while the connection is lost. Empty until a
    // first read succeeds. The level is read only while a level subscription exists.
    virtual std::optional<DriverState> latestState() const = 0;
    // When latestState() was last read from the service (refreshed or not); the clock's epoch
    // before the first read. While GET /state fails, its age grows: a UI may show it.
    virtual std::chrono::steady_clock::time_point latestStateTime() const = 0;
    virtual std::optional<TrainingProgress> latestTrainingProgress() const = 0;
    virtual std::optional<Settings> latestSettings() const = 0;
    virtual std::optional<TelemetryLevel> latestLevel() const = 0;
    // The same values with their age and their latest failure; each is read under one lock.
    virtual Snapshot<DriverState> stateSnapshot() const = 0;
    virtual Snapshot<Settings> settingsSnapshot() const = 0;
    virtual Snapshot<TrainingProgress> trainingSnapshot() const = 0;
    virtual Snapshot<TelemetryLevel> levelSnapshot() const = 0;

    // Each fires only on a change (the level: at each read), through the executor. The
    // status changes also when Degraded begins or ends, or its `failing` list changes.
    virtual Subscription onConnection(std::function<void(const ConnectionStatus&)> changed) = 0;
    // `failed`, when given, hears the resource's refreshes start failing and recover.
    virtual Subscription onState(std::function<void(const DriverState&)> changed,
                                 FailureCallback failed = {}) = 0;
    // "last_trigger_at" moved (the first value read is not a trigger). Level-based, like every
    // notification here: the service keeps only the second of its latest trigger, so the
    // triggers between two state reads are one notification.
    virtual Subscription onTrigger(std::function<void(const TriggerSeen&)> fired) = 0;
    // The progress changed; it is read while a round runs (and once when one ends).
    virtual Subscription onTraining(std::function<void(const TrainingProgress&)> changed,
                                    FailureCallback failed = {}) = 0;
    // A refresh saw a change, or this client wrote them (they are read back at once).
    virtual Subscription onSettings(std::function<void(const Settings&)> changed,
                                    FailureCallback failed = {}) = 0;
    // Every level read, visible or not.
    virtual LevelSubscription onLevel(std::function<void(const TelemetryLevel&)> level,
                                      bool visible = true, FailureCallback failed = {}) = 0;
};

// Starts the worker; sends nothing until its first probe. Throws std::system_error when a
// thread cannot be started.
std::unique_ptr<IDriverClient> createDriverClient(DriverClientOptions options = {});

}  // namespace quillon::steamvr
