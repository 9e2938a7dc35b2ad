// What the driver client tests share: a scripted service, captured log lines and a client
// already connected to that service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "steamvr/driver_api.h"
#include "tests/support/fake_driver_service.h"
#include "tests/support/port_block.h"
#include "tests/support/recording_logger.h"

namespace quillon::test {

class DriverApiTest : public ::testing::Test {
protected:
    // A client whose probe found `service`; the probe's request and log lines are dropped.
    std::unique_ptr<steamvr::IDriverApi> connectedClient() {
        service.answer("GET", "/health", 200);
        auto client = steamvr::createDriverApi("127.0.0.1", service.port(), service.port());
        EXPECT_EQ(client->connect(), steamvr::ConnectResult::Connected);
        service.clearRequests();
        logs.take();
        return client;
    }

    // A client whose whole port range refuses connections.
    std::unique_ptr<steamvr::IDriverApi> unreachableClient() {
        return steamvr::createDriverApi("127.0.0.1", refused.firstPort(), refused.lastPort());
    }

    // A client connected to a service that has gone since; for the rest of the test its port
    // refuses connections, whatever else runs on the machine meanwhile.
    std::unique_ptr<steamvr::IDriverApi> clientOfAVanishedService() {
        std::unique_ptr<steamvr::IDriverApi> client;
        {
            FakeDriverService doomed(vanished.release(0));
            doomed.answer("GET", "/health", 200);
            client = steamvr::createDriverApi("127.0.0.1", doomed.port(), doomed.port());
            EXPECT_EQ(client->connect(), steamvr::ConnectResult::Connected);
        }
        EXPECT_TRUE(vanished.reclaim(0));
        return client;
    }
    int vanishedPort() const { return vanished.port(0); }

    ScopedLogCapture logs;
    FakeDriverService service;
    PortBlock refused{2};
    PortBlock vanished{1};
};

template <typename Call>
std::chrono::milliseconds timed(Call&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

inline constexpr const char* kProbeNotListening =
    "Driver not listening on any port (ECONNREFUSED on all ports)";
inline constexpr const char* kProbeSlow = "Driver responded slowly (timeout) on at least one port";

}  // namespace quillon::test
