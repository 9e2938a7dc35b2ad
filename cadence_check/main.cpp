// Checks the level meter poller's cadence in real time: one second with a predicate that always
// holds must give 4 to 6 level callbacks, one second with a predicate that never holds 0 or 1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>

#include "steamvr/level_meter_polling.h"

// Reports the failing condition with its own source text and line, then ends the check.
#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::cerr << "FAIL: " << #condition << " at line " << __LINE__ << "\n"; \
            return 1;                                                               \
        }                                                                           \
    } while (false)

using quillon::steamvr::createLevelMeterPolling;
using quillon::steamvr::ILevelMeterPolling;

int main() {
    std::atomic<std::int32_t> calls{0};
    std::unique_ptr<ILevelMeterPolling> loop;
    std::int32_t n = 0;

    // Visible: cycles near 0, 200, 400, 600, 800 and perhaps 1000 ms.
    calls.store(0);
    loop = createLevelMeterPolling([] { return true; }, [&calls](float) { calls.fetch_add(1); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    loop.reset();  // joins the worker, so every increment is counted below
    n = calls.load();
    CHECK(n >= 4 && n <= 6);

    // Hidden: only the first cycle falls within the second.
    calls.store(0);
    loop = createLevelMeterPolling([] { return false; }, [&calls](float) { calls.fetch_add(1); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    loop.reset();
    n = calls.load();
    CHECK(n >= 0 && n <= 1);

    std::cout << "all tests passed\n";
    return 0;
}
