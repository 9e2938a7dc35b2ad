// What the emulator tests share: an emulator on a free loopback port with a hand-moved clock,
// and a client of the library connected to it.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <memory>
#include <string>

#include "driver_emulator/driver_emulator.h"
#include "steamvr/driver_api.h"
#include "tests/support/recording_logger.h"

namespace quillon::test {

class EmulatorTest : public ::testing::Test {
protected:
    // Starts the emulator with `options`, on any free port and on the test's clock.
    void startEmulator(driver_emulator::EmulatorOptions options = {}) {
        options.firstPort = options.lastPort = 0;
        options.model.clock = clock.clock();
        auto started = driver_emulator::DriverEmulator::start(std::move(options));
        ASSERT_TRUE(started.emulator) << started.error;
        emulator = std::move(started.emulator);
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
