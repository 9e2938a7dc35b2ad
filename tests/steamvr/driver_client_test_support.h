// What the application client's tests share: an in-process emulator and its request log.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "driver_emulator/driver_emulator.h"
#include "tests/support/waiting.h"

namespace quillon::test {

// An emulator on `port` (0: any free one), on `clock` when given, else on the real clocks.
inline std::unique_ptr<driver_emulator::DriverEmulator> startEmulator(
    int port, driver_emulator::ManualClock* clock = nullptr) {
    driver_emulator::EmulatorOptions options;
    options.firstPort = options.lastPort = port;
    if (clock) {
        options.model.clock = clock->clock();
    }
    auto started = driver_emulator::DriverEmulator::start(std::move(options));
    EXPECT_TRUE(started.emulator) << started.error;
    return std::move(started.emulator);
}

inline std::size_t countRequests(const driver_emulator::DriverEmulator& emulator,
                                 const std::string& method, const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : emulator.requests()) {
        count += request.method == method && request.path == path ? 1 : 0;
    }
    return count;
}

}  // namespace quillon::test
