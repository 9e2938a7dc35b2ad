// quillon-panel's server: the page, its API under /api/ and its live stream, on a loopback
// port, for whoever holds the token of this start.
//
//     GET  /                     the page; with ?token=T it sets a ticket cookie and comes
//                                back to /
//     POST /api/session          the ticket cookie traded, once, for {"session": S}
//     GET  /api/status           {"connection", "port", "lastFailure", "failing", "host",
//                                "ports", "values"} (live_hub.h: each value's age and bound)
//     GET  /api/state | health | devices | level | settings | training: the service's
//                                documents; the settings, wherever the panel gives them, with
//                                "thresholdDbfs" beside their sections (records_json.h)
//     PUT  /api/settings         the edited keys with their bases (settings_save.h); answers
//                                {"ok", "settings"} or 409 naming the keys changed meanwhile
//     POST /api/training/start | cancel | finalize {"confirm", "sensitivity"?, "threshold"?}
//                                (answers {"ok", "settings"}: the settings it applied) |
//          recompute {"sensitivity"}
//     POST /api/clear-error | trigger
//     POST /api/visibility       {"page", "visible"}: the page's visibility, from the page
//     GET  /api/vr               the VR runtime's session: {"state", "reason", "since" (ms),
//                                "nextAttempt" (s, or null), "failedAttempts"} (records_json.h)
//     POST /api/vr/retry         the session's next attempt now: {"ok": true, "asked": true};
//                                within PanelOptions::vrRetryInterval (a second) of the last
//                                one passed on, {"ok": true, "asked": false} and nothing asked
//                                (that attempt stands for it); 409 while connected
//     GET  /api/live?visible=1   server-sent events: hello, status, state, trigger, training,
//                                settings, level, vr (a trigger carries "at", the service's
//                                second, and "seen", when the panel noticed it)
//
// Every other /api/ request needs the session secret (panel/access.h says how it travels), and
// any Origin or Sec-Fetch-Site it carries must be the panel's own; this is judged before its
// body is read. Of the request's cookies only the panel's own is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "steamvr/driver_client.h"
#include "steamvr/vr_session.h"

namespace quillon::panel {

struct PanelOptions {
    std::int32_t port = 0;  // 0: any free port
    steamvr::DriverClientOptions client;
    // Empty: a random one. Tests set their own.
    std::string token;
    int threads = 2;
    // The VR runtime's session, shown beside the service; it notifies on its own thread
    // unless `vr.executor` says otherwise.
    steamvr::VRSessionOptions vr;
    // Try now (POST /api/vr/retry) asks the session for an attempt at most once per this.
    std::chrono::steady_clock::duration vrRetryInterval = std::chrono::seconds(1);
    // Makes the session from `vr`; empty: steamvr::createVRSession. Tests give their own.
    std::function<std::unique_ptr<steamvr::IVRSession>(steamvr::VRSessionOptions)> makeVRSession;
};

class Panel {
public:
    struct Started {
        std::unique_ptr<Panel> panel;
        std::string error;  // when `panel` is empty
    };
    static Started start(PanelOptions options);

    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    std::int32_t port() const;
    // "http://127.0.0.1:P/?token=T"
    std::string url() const;
    const std::string& token() const;
    // The ticket cookie's name: "quillon-panel-P", one per port, since browsers share cookies
    // between the ports of a host.
    std::string cookieName() const;
    // Open pages, and whether the level is read at the visible cadence; for tests.
    std::size_t pages() const;
    bool levelVisible() const;

    // Ends the pages' streams, the client and the VR session (which lets go of the runtime);
    // returns within about a second.
    void stop();

    struct State;

private:
    explicit Panel(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace quillon::panel
