// A 60 Hz application loop on the driver client: each frame shows the level, the detection
// state and the connection on one line, and never waits on the service, whatever it does.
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
    auto triggers = client->onTrigger([&](auto) { lastTrigger = Clock::now(); });
    std::string sensitivity = "?";
    client->getSettings([&](DriverResult<Settings> settings) {
        if (settings) {
            sensitivity = std::to_string(settings->detection.sensitivity).substr(0, 4);
        }
    });

    Clock::duration worst{};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto next = Clock::now();
    do {
        const auto start = Clock::now();
        frame.drain();
        const ConnectionStatus status = client->connectionStatus();
        const auto meter = client->latestLevel();
        const auto state = client->latestState();
        char line[160];
        std::snprintf(line, sizeof line, "%-9s %5d  %-9.9s  %6.1f dBFS  sensitivity %s  %s",
                      connectionStateName(status.state), status.port,
                      state ? state->detectionState.c_str() : "-", meter ? meter->dbfs : -60.0f,
                      sensitivity.c_str(),
                      start - lastTrigger < std::chrono::seconds(1) ? "TRIGGER" : "       ");
        std::printf("\r%s", line);  // one line, redrawn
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
