// The in-process emulator as the tests of several folders use it: one started on 127.0.0.1,
// its request log counted, and a fixture with an emulator on a hand-moved clock and a client of
// the library connected to it. A test that includes this links quillon::driver_emulator.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <string>

#include "driver_emulator/driver_emulator.h"
#include "steamvr/driver_api.h"
#include "tests/support/recording_logger.h"

namespace quillon::test {

// An emulator started with `options`; a failure of the test (and null) when it does not start.
inline std::unique_ptr<driver_emulator::DriverEmulator> startEmulator(
    driver_emulator::EmulatorOptions options) {
    auto started = driver_emulator::DriverEmulator::start(std::move(options));
    EXPECT_TRUE(started.emulator) << started.error;
    return std::move(started.emulator);
}

// An emulator on `port` (0: any free one), on `clock` when given, else on the real clocks.
inline std::unique_ptr<driver_emulator::DriverEmulator> startEmulator(
    int port, driver_emulator::ManualClock* clock = nullptr) {
    driver_emulator::EmulatorOptions options;
    options.firstPort = options.lastPort = port;
    if (clock) {
        options.model.clock = clock->clock();
    }
    return startEmulator(std::move(options));
}

inline std::size_t countRequests(const driver_emulator::DriverEmulator& emulator,
                                 const std::string& method, const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : emulator.requests()) {
        count += request.method == method && request.path == path ? 1 : 0;
    }
    return count;
}

class EmulatorTest : public ::testing::Test {
protected:
    // Starts the emulator with `options`, on any free port and on the test's clock.
    void startEmulator(driver_emulator::EmulatorOptions options = {}) {
        options.firstPort = options.lastPort = 0;
        options.model.clock = clock.clock();
        emulator = test::startEmulator(std::move(options));
        ASSERT_TRUE(emulator);
        // A process's first request can be slower than the probe's 100 ms under the sanitizers
        // (the worker threads start, the resolver loads its modules): one request with a
        // generous timeout goes first, and leaves no trace in the log.
        httplib::Client warmUp("127.0.0.1", emulator->port());
        warmUp.set_connection_timeout(5, 0);
        warmUp.set_read_timeout(5, 0);
        warmUp.Get("/status");
        emulator->clearRequests();
        driver = steamvr::createDriverApi("127.0.0.1", emulator->port(), emulator->port());
    }

    void SetUp() override { startEmulator(); }

    ScopedLogCapture logs;
    driver_emulator::ManualClock clock;
    std::unique_ptr<driver_emulator::DriverEmulator> emulator;
    std::unique_ptr<steamvr::IDriverApi> driver;
};

}  // namespace quillon::test
