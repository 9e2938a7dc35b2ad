// How long each request of the service's interface may take, connect and read timeouts
// together: what a call's deadline is checked against before it is sent. Matches the table at
// the top of driver_client.h. Private to the library.
#pragma once

#include <chrono>
#include <string_view>

namespace quillon::steamvr::detail {

struct RequestBudget {
    std::string_view line;  // "GET /state"
    std::chrono::milliseconds connect;
    std::chrono::milliseconds read;
};

inline constexpr RequestBudget kRequestBudgets[] = {
    {"GET /state", std::chrono::milliseconds(250), std::chrono::milliseconds(250)},
    {"GET /health", std::chrono::milliseconds(250), std::chrono::milliseconds(250)},
    {"GET /telemetry/level", std::chrono::milliseconds(250), std::chrono::milliseconds(250)},
    {"GET /training/progress", std::chrono::milliseconds(250), std::chrono::milliseconds(250)},
    {"POST /state/clear-error", std::chrono::milliseconds(250), std::chrono::milliseconds(250)},
    {"POST /debug/trigger", std::chrono::milliseconds(250), std::chrono::milliseconds(250)},
    {"GET /settings", std::chrono::milliseconds(500), std::chrono::milliseconds(500)},
    {"GET /devices", std::chrono::milliseconds(500), std::chrono::milliseconds(500)},
    {"PUT /settings", std::chrono::milliseconds(500), std::chrono::milliseconds(500)},
    {"POST /training/start", std::chrono::milliseconds(500), std::chrono::milliseconds(500)},
    {"POST /training/cancel", std::chrono::milliseconds(500), std::chrono::milliseconds(500)},
    {"POST /training/recompute", std::chrono::milliseconds(500), std::chrono::milliseconds(500)},
    {"POST /training/finalize", std::chrono::milliseconds(500), std::chrono::milliseconds(1000)},
};

// The request's connect and read timeouts together; the longest of the table for a line it
// does not hold.
constexpr std::chrono::milliseconds requestBudget(std::string_view line) {
    std::chrono::milliseconds longest{0};
    for (const auto& budget : kRequestBudgets) {
        if (budget.line == line) {
            return budget.connect + budget.read;
        }
        if (budget.connect + budget.read > longest) {
            longest = budget.connect + budget.read;
        }
    }
    return longest;
}

// A request that got no whole answer after running for (about) its read timeout was cut off by
// our own timeout or the watchdog: the service may still be working on it, and a read right
// after that shows it not applied proves nothing. A reset or a close before that is the
// service's (or the network's) doing. A tenth of the timeout is left for timers that end early.
constexpr bool ranToItsTimeout(std::string_view line, std::chrono::steady_clock::duration elapsed) {
    std::chrono::milliseconds read{0};
    for (const auto& budget : kRequestBudgets) {
        if (budget.line == line) {
            read = budget.read;
        }
    }
    if (read.count() == 0) {
        return true;  // unknown: never claim proof
    }
    return elapsed >= read - read / 10;
}

}  // namespace quillon::steamvr::detail
