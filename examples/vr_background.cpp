// A background application beside the VR runtime: it waits for the runtime, stays connected
// while it runs, lets go of it when the runtime asks it to quit, and connects again when the
// user starts the runtime again. It prints a line each time the session's state or reason
// changes, the state's name first ("not installed", "waiting", "connected", "stopped"):
//
//     vr_background [--seconds S] [--exit-with-runtime]
//
// It runs until interrupted (Ctrl+C, SIGTERM) or for S seconds. With --exit-with-runtime it
// ends when the runtime quits instead of waiting for it (reconnectAfterQuit = false). When its
// output can no longer be written (`vr_background | head -1` once head has gone) it says so on
// the standard error and ends with status 1, letting go of the runtime first.
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "steamvr/delivery.h"
#include "steamvr/vr_session.h"

using namespace quillon::steamvr;

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) {
    interrupted = true;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 0;  // 0: until interrupted
    bool exitWithRuntime = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            // Plain decimal only: no spaces, no hexadecimal, as a user types it.
            const std::string_view text = argv[++i];
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (error != std::errc() || end != text.data() + text.size() ||
                !(seconds > 0 && seconds <= 1e7)) {
                std::cerr << "--seconds takes a number of seconds above 0 and at most 10000000"
                          << std::endl;
                return 2;
            }
        } else if (arg == "--exit-with-runtime") {
            exitWithRuntime = true;
        } else {
            std::cerr << "usage: vr_background [--seconds S] [--exit-with-runtime]" << std::endl;
            return 2;
        }
    }
    std::signal(SIGINT, onSignal);  // Ctrl+C, on Windows too
    std::signal(SIGTERM, onSignal);
#ifndef _WIN32
    // A reader that has gone is a failed write, which ends the program through the session's
    // destructor (the runtime connection shut down); SIGPIPE would kill it holding the runtime.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    // The notifications wait in a queue that main's loop drains: they run on this thread, so
    // that what they touch (the last status shown) needs no lock, and the session's thread
    // never waits on our output. An application with an event loop posts them there instead.
    CompletionQueue queue;
    std::optional<VRSessionStatus> shown;
    bool stopped = false;
    int outputError = -1;  // errno of the write that failed; -1 while the output is written
    const auto show = [&](const VRSessionStatus& status) {
        // Changes queued before the first status() below was read are older than it, or it.
        if (shown &&
            (status.since < shown->since ||
             (status.since == shown->since && status.failedAttempts <= shown->failedAttempts))) {
            return;
        }
        // A failed attempt changes the count and the next attempt's time: not worth a line.
        const bool changed =
            !shown || status.state != shown->state || status.reason != shown->reason;
        shown = status;
        stopped = status.state == VRSessionState::Stopped;
        if (changed) {
            // Flushed: whoever reads our output sees each change as it happens.
            errno = 0;
            std::cout << vrSessionStateName(status.state)
                      << (status.reason.empty() ? std::string() : std::string(": ") + status.reason)
                      << std::endl;
            if (!std::cout && outputError < 0) {
                outputError = errno;
            }
        }
    };

    VRSessionOptions options;
    options.executor = queue.executor();
    options.reconnectAfterQuit = !exitWithRuntime;
    const auto vr = createVRSession(options);
    const Subscription changes = vr->onStatus(show);
    show(vr->status());

    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    while (!interrupted && !stopped && outputError < 0 &&
           (seconds == 0 || std::chrono::steady_clock::now() < end)) {
        queue.drain();
        // The rest of the application's work would go here.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The session's destructor shuts the runtime connection down before it returns.
    if (outputError >= 0) {
        std::cerr << "vr_background: cannot write the standard output"
                  << (outputError != 0 ? std::string(": ") + std::strerror(outputError) : "")
                  << std::endl;
        return 1;
    }
    return 0;
}
