#include "steamvr/vr_session.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "steamvr/process_fork.h"
#include "steamvr/subscribers.h"
#include "steamvr/vr_runtime_presence.h"

namespace quillon::steamvr {

const char* vrSessionStateName(VRSessionState state) {
    switch (state) {
        case VRSessionState::NotInstalled:
            return "not installed";
        case VRSessionState::Waiting:
            return "waiting";
        case VRSessionState::Connected:
            return "connected";
        case VRSessionState::Stopped:
            return "stopped";
    }
    return "unknown";
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kOwner = "VR session";
constexpr milliseconds kShortestPeriod{10};
constexpr milliseconds kLongestPeriod = std::chrono::hours(1);
// A quit request waits for the next poll, and the runtime ends the process about 5 s after
// asking: polls are never further apart than this.
constexpr milliseconds kLongestPollPeriod{1000};
constexpr const char* kQuitReason = "the runtime asked the application to quit";
constexpr const char* kConnectionTakenReason =
    "another VR session of this process holds the runtime connection";
constexpr const char* kInstallationChangedReason =
    "the OpenVR runtime was installed or removed during the attempt";

milliseconds clampPeriod(milliseconds period) {
    return std::clamp(period, kShortestPeriod, kLongestPeriod);
}

VRSessionOptions clamped(VRSessionOptions options) {
    options.pollPeriod = std::clamp(options.pollPeriod, kShortestPeriod, kLongestPollPeriod);
    options.firstRetry = clampPeriod(options.firstRetry);
    options.longestRetry = std::max(clampPeriod(options.longestRetry), options.firstRetry);
    return options;
}

// Every notification passes it where it runs: none starts once the session is destroyed, and
// the destructor waits for one under way on another thread. Recursive, so that a
// notification may destroy the session.
struct Gate {
    std::recursive_mutex running;
    bool open = true;
};

Executor gated(std::shared_ptr<Gate> gate, Executor executor) {
    return [gate = std::move(gate), executor = std::move(executor)](std::function<void()> task) {
        auto guarded = [gate, task = std::move(task)] {
            std::lock_guard running(gate->running);
            if (gate->open) {
                task();
            }
        };
        if (executor) {
            executor(std::move(guarded));
        } else {
            guarded();
        }
    };
}

struct Shared;

// OpenVR keeps one connection per process, which every initialisation shares and any shutdown
// ends: sessions of one process take turns with it. A session takes the claim before it
// initialises and lets it go after its shutdown; one that finds it taken is woken when it is
// let go.
class RuntimeConnection {
public:
    explicit RuntimeConnection(std::uint64_t generation) : generation(generation) {}

    // Takes the claim for `session`, or lists it to be woken when the claim is let go.
    bool take(const std::shared_ptr<Shared>& session) {
        std::lock_guard lock(mutex);
        if (holder == nullptr || holder == session.get()) {
            holder = session.get();
            return true;
        }
        // Once each: a session that retries at its own pause while another stays connected
        // for days must not grow the list.
        std::erase_if(waiting,
                      [](const std::weak_ptr<Shared>& listed) { return listed.expired(); });
        const bool listed = std::any_of(waiting.begin(), waiting.end(), [&](const auto& other) {
            return !other.owner_before(session) && !session.owner_before(other);
        });
        if (!listed) {
            waiting.push_back(session);
        }
        return false;
    }

    void letGo(const Shared* session);

    const std::uint64_t generation;

private:
    std::mutex mutex;
    const Shared* holder = nullptr;
    std::vector<std::weak_ptr<Shared>> waiting;
};

// A child of fork() has a claim of its own: the parent's sessions stayed in the parent.
detail::PerProcess<RuntimeConnection> runtimeConnection;

// What the session object and its thread share; the thread holds it alive after a
// notification on it destroyed the session.
struct Shared {
    explicit Shared(VRSessionOptions given)
        : options(clamped(std::move(given))),
          gate(std::make_shared<Gate>()),
          executor(gated(gate, options.executor)) {
        status.since = Clock::now();
    }

    // Shuts an initialised connection down, then lets the process's claim go. Only on the
    // session's thread, between runtime calls.
    void letGoOfRuntime() {
        if (input) {
            input->shutdown();
        }
        if (holdsConnection) {
            holdsConnection = false;
            runtimeConnection.get().letGo(this);
        }
    }

    // The session is gone: nothing is told any more (its executor may be gone too, and the
    // thread may be in the middle of telling what the last runtime call emitted).
    void end() {
        if (input) {
            input->setEventCallback({});
        }
        letGoOfRuntime();
    }

    const VRSessionOptions options;
    const std::shared_ptr<Gate> gate;
    const Executor executor;

    // The runtime layer, and whether this session holds the process's claim on its connection.
    // Only the session's thread touches them: its loop, and the destructor when a
    // notification on that thread destroys the session.
    std::unique_ptr<IVRInput> input;
    bool holdsConnection = false;

    // Held only between runtime calls, never while a notification runs.
    mutable std::mutex mutex;
    std::condition_variable changed;
    VRSessionStatus status;
    bool stopping = false;
    bool retryRequested = true;  // the first attempt is made at once

    detail::Subscribers<VRSessionStatus> statusSubscribers{{}, kOwner};
    detail::Subscribers<VRInputEvent> eventSubscribers{{}, kOwner};
};

void RuntimeConnection::letGo(const Shared* session) {
    std::vector<std::weak_ptr<Shared>> toWake;
    {
        std::lock_guard lock(mutex);
        if (holder != session) {
            return;
        }
        holder = nullptr;
        toWake.swap(waiting);
    }
    for (const auto& weak : toWake) {
        if (auto waiter = weak.lock()) {
            {
                std::lock_guard lock(waiter->mutex);
                waiter->retryRequested = true;
            }
            waiter->changed.notify_all();
        }
    }
}

// The session's thread: the only one that touches the runtime layer.
class Runner {
public:
    explicit Runner(std::shared_ptr<Shared> shared)
        : shared(std::move(shared)), pause(this->shared->options.firstRetry) {}

    void run() {
        shared->input = createOpenVRInput();
        // Runs on this thread, inside the runtime call that caused the event.
        shared->input->setEventCallback([this](const VRInputEvent& event) {
            happened.push_back(event);
            if (event.type == VRInputEventType::RuntimeQuit) {
                // Already acknowledged. Carried out as soon as this returns, before the poll
                // reads another event: the runtime ends a process that keeps its client
                // library loaded a few seconds after asking.
                quitRequested = true;
                shared->input->shutdown();
            }
        });

        std::unique_lock lock(shared->mutex);
        while (!shared->stopping) {
            const VRSessionStatus& now = shared->status;
            if (now.state == VRSessionState::Connected) {
                shared->retryRequested = false;
                if (Clock::now() < nextPoll) {
                    shared->changed.wait_until(lock, nextPoll);
                    continue;
                }
                lock.unlock();
                poll();
                lock.lock();
                continue;
            }
            if (shared->retryRequested || (now.nextAttempt && Clock::now() >= *now.nextAttempt)) {
                shared->retryRequested = false;
                VRSessionStatus underWay = now;
                underWay.nextAttempt.reset();
                lock.unlock();
                publish(underWay);
                attempt(underWay);
                lock.lock();
                continue;
            }
            if (now.nextAttempt) {
                shared->changed.wait_until(lock, *now.nextAttempt);
            } else {
                shared->changed.wait(lock);  // stopped: until retryNow() or the end
            }
        }
        lock.unlock();

        shared->end();
        shared->input.reset();
    }

private:
    void attempt(const VRSessionStatus& before) {
        VRSessionStatus next = before;
        // Asked before and after the attempt: a runtime installed or removed meanwhile makes
        // the attempt's failure say nothing sure about either.
        const bool installedBefore = detail::vrRuntimeInstalled();
        if (!installedBefore && notInstalledReason) {
            // Still not installed: the runtime layer would say so again, logging an error
            // at every attempt of an application that runs where VR never is.
            failed(next, VRSessionState::NotInstalled, *notInstalledReason);
            publish(next);
            return;
        }
        notInstalledReason.reset();
        if (!runtimeConnection.get().take(shared)) {
            failed(next, VRSessionState::Waiting, kConnectionTakenReason);
            publish(next);
            return;
        }
        shared->holdsConnection = true;
        if (stopping()) {
            // Destroyed meanwhile (from the notification that the attempt is under way, say):
            // no runtime call starts any more.
            shared->letGoOfRuntime();
            return;
        }
        happened.clear();
        quitRequested = false;
        if (shared->input->initialize()) {
            next = VRSessionStatus{VRSessionState::Connected, {}, Clock::now(), {}, 0};
            pause = shared->options.firstRetry;
            nextPoll = Clock::now() + shared->options.pollPeriod;
        } else {
            shared->letGoOfRuntime();
            // Decided by the loader's own answers, not by the text of the failure.
            const bool installedAfter = detail::vrRuntimeInstalled();
            if (installedAfter != installedBefore) {
                unsure(next);
            } else if (installedAfter) {
                failed(next, VRSessionState::Waiting, shared->input->getLastError());
            } else {
                notInstalledReason = shared->input->getLastError();
                failed(next, VRSessionState::NotInstalled, *notInstalledReason);
            }
        }
        publish(next, happened);
    }

    void failed(VRSessionStatus& next, VRSessionState state, std::string reason) {
        next.nextAttempt = enter(next, state, std::move(reason)) + pause;
        pause = std::min(pause * 2, shared->options.longestRetry);
    }

    // An attempt that says nothing sure counts, and the next one comes after the first pause.
    void unsure(VRSessionStatus& next) {
        next.nextAttempt = enter(next, VRSessionState::Waiting, kInstallationChangedReason) +
                           shared->options.firstRetry;
    }

    // Returns when.
    static Clock::time_point enter(VRSessionStatus& next, VRSessionState state,
                                   std::string reason) {
        const auto now = Clock::now();
        if (next.state != state) {
            next.since = now;
        }
        next.state = state;
        next.reason = std::move(reason);
        ++next.failedAttempts;
        return now;
    }

    void poll() {
        happened.clear();
        quitRequested = false;
        shared->input->pollEvents();
        nextPoll = Clock::now() + shared->options.pollPeriod;
        if (!quitRequested) {
            tell(happened);
            return;
        }
        // The callback asked for it; should the layer ever have declined, it is done here.
        shared->letGoOfRuntime();
        const auto now = Clock::now();
        VRSessionStatus next{VRSessionState::Stopped, kQuitReason, now, {}, 0};
        if (shared->options.reconnectAfterQuit) {
            next.state = VRSessionState::Waiting;
            next.nextAttempt = now + shared->options.firstRetry;
            pause = std::min(shared->options.firstRetry * 2, shared->options.longestRetry);
        }
        publish(next, happened);
    }

    // In the order they happened; nothing once the session is being destroyed.
    void tell(const std::vector<VRInputEvent>& events) {
        for (const auto& event : events) {
            if (stopping()) {
                return;
            }
            shared->eventSubscribers.notify(shared->executor, event);
        }
    }

    // Only this thread changes the status, so notifications keep the order of the changes.
    // The status is set first, so that a notification finds it in status(); then the events
    // that led to it are told, then the change.
    void publish(const VRSessionStatus& next, const std::vector<VRInputEvent>& events = {}) {
        std::optional<VRSessionStatus> previous;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->stopping) {
                return;
            }
            if (!(shared->status == next)) {
                previous = std::exchange(shared->status, next);
            }
        }
        if (previous && (previous->state != next.state || previous->reason != next.reason)) {
            logChange(next);
        }
        tell(events);
        if (previous && !stopping()) {
            shared->statusSubscribers.notify(shared->executor, next);
        }
    }

    static void logChange(const VRSessionStatus& next) {
        const char* name = vrSessionStateName(next.state);
        if (next.reason.empty()) {
            common::logInfo("VR session: ", name);
        } else if (next.state == VRSessionState::Waiting && next.failedAttempts > 0) {
            common::logWarn("VR session: ", name, ": ", next.reason);
        } else {
            common::logInfo("VR session: ", name, ": ", next.reason);
        }
    }

    bool stopping() const {
        std::lock_guard lock(shared->mutex);
        return shared->stopping;
    }

    std::shared_ptr<Shared> shared;
    // What the runtime call under way emitted; only this thread touches them.
    std::vector<VRInputEvent> happened;
    bool quitRequested = false;
    milliseconds pause;  // after the next failed attempt
    Clock::time_point nextPoll;
    // Set by an attempt whose both answers said no runtime is installed: its reason.
    std::optional<std::string> notInstalledReason;
};

class VRSession final : public IVRSession {
public:
    explicit VRSession(VRSessionOptions options)
        : shared(std::make_shared<Shared>(std::move(options))),
          bornIn(detail::forkGeneration()),
          thread([shared = shared] { Runner(shared).run(); }) {}

    ~VRSession() override {
        if (detail::forkGeneration() != bornIn) {
            // A child of fork(): the thread stayed in the parent, with any lock it held.
            // Nothing here may wait for it nor touch its handle.
            static_cast<void>(new std::thread(std::move(thread)));
            return;
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->stopping = true;
        }
        shared->changed.notify_all();
        {
            // Waits for a notification under way on another thread.
            std::lock_guard running(shared->gate->running);
            shared->gate->open = false;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            // From a notification on the session's thread, which runs between runtime calls:
            // the connection is shut down here, and the thread ends by itself once the
            // notification returns, starting no runtime call any more.
            shared->end();
            thread.detach();
            return;
        }
        thread.join();
    }

    VRSession(const VRSession&) = delete;
    VRSession& operator=(const VRSession&) = delete;

    VRSessionStatus status() const override {
        std::lock_guard lock(shared->mutex);
        return shared->status;
    }

    Subscription onStatus(std::function<void(const VRSessionStatus&)> changed) override {
        return shared->statusSubscribers.add(std::move(changed)).subscription;
    }

    Subscription onEvent(std::function<void(const VRInputEvent&)> event) override {
        return shared->eventSubscribers.add(std::move(event)).subscription;
    }

    void retryNow() override {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->status.state == VRSessionState::Connected) {
                return;
            }
            shared->retryRequested = true;
        }
        shared->changed.notify_all();
    }

private:
    std::shared_ptr<Shared> shared;
    std::uint64_t bornIn;
    std::thread thread;
};

}  // namespace

std::unique_ptr<IVRSession> createVRSession(VRSessionOptions options) {
    return std::make_unique<VRSession>(std::move(options));
}

}  // namespace quillon::steamvr
