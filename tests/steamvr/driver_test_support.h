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
        auto client = clientConnectedTo(service.port());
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
            client = clientConnectedTo(doomed.port());
        }
        EXPECT_TRUE(vanished.reclaim(0));
        return client;
    }
    int vanishedPort() const { return vanished.port(0); }

    // The probe allows 100 ms; a busy machine (Wine, the sanitizers, a process's first
    // connection) can take longer once. A fresh client per try, so that a slow try leaves no
    // last error behind.
    static std::unique_ptr<steamvr::IDriverApi> clientConnectedTo(int port) {
        for (int attempt = 1;; ++attempt) {
            auto client = steamvr::createDriverApi("127.0.0.1", port, port);
            const auto result = client->connect();
            if (result == steamvr::ConnectResult::Connected || attempt == 5) {
                EXPECT_EQ(result, steamvr::ConnectResult::Connected);
                return client;
            }
        }
    }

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
