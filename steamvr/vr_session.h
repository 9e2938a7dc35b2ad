// The VR runtime for an application that runs beside it in the background: a session waits for
// the runtime, connects, polls its events, lets go of it promptly when the runtime asks the
// application to quit, and comes back when the runtime does.
//
//     auto vr = quillon::steamvr::createVRSession({});
//     auto seen = vr->onStatus([](const VRSessionStatus& s) { show(s); });  // on change only
//     auto events = vr->onEvent([](const VRInputEvent& e) { ... });
//     draw(vr->status());                                                   // at once
//
// Inside, a thread of the session's own owns an IVRInput (createOpenVRInput()) and is the only
// one that calls it. While not connected, it looks whether a runtime is installed and, if one
// is, initialises the connection as a background application, which fails until the user has
// started the runtime; the attempts are spaced by `firstRetry`, doubling up to `longestRetry`,
// and retryNow() makes the next one at once. While connected, it drains the runtime's events
// every `pollPeriod`.
//
// A quit request (VREvent_Quit) is acknowledged (IVRSystem::AcknowledgeQuit_Exiting) and the
// connection shut down before the poll that read it returns, within kVRQuitShutdownBound in
// any case: the runtime ends a process that still holds its client library about 5 s after
// asking. Subscribers then hear the RuntimeQuit event and the new status: Waiting, with the
// first attempt `firstRetry` later, or Stopped when `reconnectAfterQuit` is false. The request
// is read at the next poll, which comes only once the notifications before it have returned:
// with no executor they run on the session's thread and must return quickly (well within a
// second), or the runtime may end the process before its request is read; give an executor
// for longer work.
//
// One connection per process: OpenVR's connection belongs to the process, and the shutdown of
// any of its users ends it. Sessions of one process take turns with it: a session claims it
// before it initialises and lets it go after its shutdown; another session meanwhile stays
// Waiting ("another VR session of this process holds the runtime connection") and tries again
// as soon as it is let go. An IVRInput initialised beside a session stays outside these
// turns and would share the session's connection. A runtime that ends without asking the
// application to quit (it crashed) leaves the session connected: OpenVR gives a background
// application no sign of it.
//
// Every member may be called from any thread, and none waits on the runtime: status() and the
// subscriptions take a lock the session thread holds only between runtime calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "steamvr/delivery.h"
#include "steamvr/vr_input.h"

namespace quillon::steamvr {

enum class VRSessionState {
    NotInstalled,  // no OpenVR runtime is installed; looked for again at every attempt
    Waiting,       // installed, but not running or refusing the connection; tried again
    Connected,     // initialised; its events are polled
    Stopped,       // the runtime asked to quit and `reconnectAfterQuit` is false: no attempt
                   // is made any more (retryNow() makes one)
};

// "not installed", "waiting", "connected", "stopped".
const char* vrSessionStateName(VRSessionState state);

struct VRSessionStatus {
    VRSessionState state = VRSessionState::Waiting;
    // Why the session is in this state, for the user: the failed attempt's text as the runtime
    // layer gave it ("OpenVR runtime is not installed", "Failed to initialize OpenVR: ..."),
    // "the runtime asked the application to quit", "another VR session of this process holds
    // the runtime connection", or "the OpenVR runtime was installed or removed during the
    // attempt" (Waiting; such an attempt counts, and the next one comes `firstRetry` later).
    // Empty while connected, and before the first attempt.
    std::string reason;
    // When `state` began (the steady clock).
    std::chrono::steady_clock::time_point since;
    // While not connected: when the next attempt is due. Empty while connected and stopped,
    // and while an attempt is under way.
    std::optional<std::chrono::steady_clock::time_point> nextAttempt;
    // Attempts that failed since the session was created or last connected.
    std::int32_t failedAttempts = 0;

    bool operator==(const VRSessionStatus&) const = default;
};

// How long after reading a quit request the session has shut the runtime connection down.
inline constexpr std::chrono::milliseconds kVRQuitShutdownBound{500};

struct VRSessionOptions {
    // Where the status and event notifications run. Empty: on the session's thread.
    Executor executor;
    // `pollPeriod` is taken between 10 ms and 1 s (a quit request waits for the next poll), the
    // retry periods between 10 ms and 1 h.
    std::chrono::milliseconds pollPeriod{100};      // draining events, while connected
    std::chrono::milliseconds firstRetry{1000};     // the pause after a failed attempt or a quit
    std::chrono::milliseconds longestRetry{10000};  // the pause doubles up to this one
    // After a quit request, wait for the runtime to come back (true), or stay Stopped (false:
    // for an application that ends with the runtime).
    bool reconnectAfterQuit = true;
};

class IVRSession {
public:
    // Ends the thread and shuts an initialised connection down before it returns; waits for a
    // runtime call under way on the session's thread (at most an initialisation), and for a
    // notification that runs on another thread. An attempt that has not reached the runtime
    // when it begins does not go on to it. Allowed from a notification on the session's own
    // thread: the connection is shut down before it returns all the same, and the thread ends
    // by itself once the notification returns.
    virtual ~IVRSession() = default;

    virtual VRSessionStatus status() const = 0;
    // Each fires only on a change, through the executor, in the order of the changes.
    virtual Subscription onStatus(std::function<void(const VRSessionStatus&)> changed) = 0;
    // The runtime layer's events (RuntimeInitialized, RuntimeShutdown, RuntimeQuit), in order.
    virtual Subscription onEvent(std::function<void(const VRInputEvent&)> event) = 0;
    // While not connected (Stopped included): makes the next attempt now instead of when it is
    // due. Nothing while connected.
    virtual void retryNow() = 0;
};

// Starts the session's thread; the first attempt is made at once on it.
std::unique_ptr<IVRSession> createVRSession(VRSessionOptions options = {});

}  // namespace quillon::steamvr
