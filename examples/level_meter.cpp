// A level meter: prints the driver service's input level while "visible", as a desktop
// application's meter would, for a few seconds.
//
//     level_meter [seconds [first-port [last-port]]]
//
// The poller calls its callback on a worker thread of its own: every 200 ms while the
// visibility predicate holds, every 2000 ms while it does not. Here the meter is "visible"
// for the first half of the run and hidden for the second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "steamvr/driver_api.h"
#include "steamvr/level_meter_polling.h"

using namespace quillon::steamvr;

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 4;
    const int firstPort = argc > 2 ? std::atoi(argv[2]) : 8765;
    const int lastPort = argc > 3 ? std::atoi(argv[3]) : firstPort + 5;

    // Used only on the poller's worker thread: a client is used by one thread at a time.
    const auto driver = createDriverApi("127.0.0.1", firstPort, lastPort);
    std::atomic<bool> visible{true};

    auto poller = createLevelMeterPolling(
        [&visible] { return visible.load(); },
        [&driver](float) {
            // The poller hands over no level of its own: the callback asks the service.
            if (const auto level = driver->getTelemetryLevel()) {
                std::printf("rms %.3f  %6.1f dBFS\n", level->rmsNormalized, level->dbfs);
            } else {
                std::printf("no level: %s\n", driver->getLastError().c_str());
            }
            std::fflush(stdout);
        });

    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
    visible = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
    // Destroying the poller stops its worker at once, also in the middle of a pause.
    poller.reset();
    return 0;
}
