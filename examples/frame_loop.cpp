// A 60 Hz application loop on the driver client: each frame shows the level, the detection
// state, the sensitivity and the connection on one line, and never waits on the service,
// whatever it does. A value older than its bound is marked stale with its age and the failure
// that keeps it from being newer, never shown as live.
//
//     frame_loop [--seconds S] [--host HOST] [--ports A-B]
//
// Prints "worst frame N ms" last: the longest time one frame's work took (its pacing aside).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "steamvr/driver_client.h"

using namespace quillon::steamvr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUsage = "usage: frame_loop [--seconds S] [--host HOST] [--ports A-B]\n";

int usage(const char* problem) {
    std::fprintf(stderr, "frame_loop: %s\n%s", problem, kUsage);
    return 2;
}

// `live` for a value that may be shown as live, "-37.8 dBFS (stale 2.1 s)" for one past its
// bound, "-" before the first read.
template <typename T>
std::string shown(const Snapshot<T>& snapshot, const std::string& live, Clock::time_point now) {
    if (!snapshot.value) {
        return "-";
    }
    if (snapshot.fresh(now)) {
        return live;
    }
    char stale[32];
    std::snprintf(stale, sizeof stale, " (stale %.1f s)",
                  std::chrono::duration<double>(snapshot.age(now)).count());
    return live + stale;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    DriverClientOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::printf("%s", kUsage);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        }
        if (i + 1 >= argc) {
            return usage("each option takes a value");
        }
        const char* value = argv[++i];
        if (flag == "--seconds") {
            char* end = nullptr;
            seconds = std::strtod(value, &end);
            if (end == value || *end != '\0' || !(seconds > 0 && seconds <= 86400)) {
                return usage("--seconds takes a number above 0, at most 86400");
            }
        } else if (flag == "--host") {
            options.host = value;
        } else if (flag == "--ports") {
            const auto ports = parsePortRange(value);
            if (!ports) {
                return usage("--ports takes A-B, ports from 1 to 65535");
            }
            options.ports = *ports;
        } else {
            return usage("unknown option");
        }
    }

    CompletionQueue frame;  // callbacks run in the frame, on this thread
    options.executor = frame.executor();
    auto client = createDriverClient(options);
    auto level = client->onLevel([](const TelemetryLevel&) {}, true);  // keeps the meter fed
    Clock::time_point lastTrigger{};
    auto triggers = client->onTrigger([&](const TriggerSeen&) { lastTrigger = Clock::now(); });

    Clock::duration worst{};
    std::size_t drawn = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto next = Clock::now();
    do {
        const auto start = Clock::now();
        frame.drain();
        const ConnectionStatus status = client->connectionStatus();
        const auto meter = client->levelSnapshot();
        const auto state = client->stateSnapshot();
        const auto settings = client->settingsSnapshot();
        const auto now = Clock::now();
        char port[8];
        std::snprintf(port, sizeof port, "%5d", status.port);
        char dbfs[24];
        std::snprintf(dbfs, sizeof dbfs, "%.1f dBFS", meter.value ? meter.value->dbfs : 0.0f);
        char sensitivity[16];
        std::snprintf(sensitivity, sizeof sensitivity, "%.2f",
                      settings.value ? settings.value->detection.sensitivity : 0.0f);
        std::string line = std::string(connectionStateName(status.state)) + " " + port + "  " +
                           shown(state, state.value ? state.value->detectionState : "", now) +
                           "  " + shown(meter, dbfs, now) + "  sensitivity " +
                           shown(settings, sensitivity, now) +
                           (now - lastTrigger < std::chrono::seconds(1) ? "  TRIGGER" : "");
        // Why a value is growing old: the latest failed read of the first one that fails.
        for (const auto* failure : {&state.failure, &meter.failure, &settings.failure}) {
            if (*failure) {
                line += "  ";
                line += (*failure)->message;
                break;
            }
        }
        line.resize(std::max(line.size(), drawn), ' ');  // covers the longer line before
        drawn = line.size();
        std::printf("\r%s", line.c_str());  // one line, redrawn
        std::fflush(stdout);
        worst = std::max(worst, Clock::now() - start);
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    } while (next < end);
    std::printf("\nworst frame %.2f ms\n",
                std::chrono::duration<double, std::milli>(worst).count());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "frame_loop: cannot write the standard output\n");
        return 1;
    }
    return 0;
}
