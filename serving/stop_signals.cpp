/*
 * Turns stop signals and console events into a flag that the main loop polls, so the shutdown
 * itself runs outside the handlers. A second flag goes the other way, telling a waiting console
 * handler that it may return.
 */
#include "serving/stop_signals.h"

#include <atomic>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#endif

namespace quillon::serving {

namespace {

std::atomic<bool> asked{false};
std::atomic<bool> done{false};

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD event) {
    asked = true;
    if (event == CTRL_CLOSE_EVENT) {
        // Windows ends the process when this returns: give the clean stop its time first.
        for (int i = 0; i < 400 && !done; ++i) {
            // At most 400 waits of 10 ms, about four seconds.
            Sleep(10);
        }
    }
    return TRUE;
}
#else
extern "C" void onSignal(int) {
    // Only sets the flag: little else is allowed inside a signal handler.
    asked = true;
}
#endif

}  // namespace

void watchForStopSignals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
#endif
}

bool stopRequested() {
    return asked.load();
}

void markStopped() {
    done = true;
}

}  // namespace quillon::serving
