// The table of every call against a scripted service: each row's calls send the request of
// the row's endpoint, so that a test that picks rows by endpoint meets the request it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "steamvr/driver_api.h"
#include "steamvr/driver_client.h"
#include "steamvr/driver_endpoints.h"
#include "tests/support/driver_calls.h"
#include "tests/support/fake_driver_service.h"
#include "tests/support/recording_logger.h"
#include "tests/support/waiting.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

bool received(FakeDriverService& service, const DriverCall& call) {
    const auto requests = service.requests();
    return std::any_of(requests.begin(), requests.end(), [&](const ReceivedRequest& r) {
        return r.method == call.info().method && r.path == call.info().path;
    });
}

class DriverCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const DriverCall& call : driverCalls()) {
            service.answer(std::string(call.info().method), std::string(call.info().path), 200);
        }
    }

    ScopedLogCapture logs;
    FakeDriverService service;
};

TEST_F(DriverCallsTest, OneRowPerEndpointInItsOrder) {
    ASSERT_EQ(driverCalls().size(), std::size(steamvr::kDriverEndpoints));
    for (std::size_t i = 0; i < driverCalls().size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(driverCalls()[i].endpoint), i);
        EXPECT_TRUE(driverCalls()[i].onApi) << driverCalls()[i].name;
    }
    EXPECT_EQ(driverCall(steamvr::DriverEndpoint::State).request(), "GET /state");
}

TEST_F(DriverCallsTest, EachBlockingCallSendsItsRequest) {
    for (const DriverCall& call : driverCalls()) {
        SCOPED_TRACE(call.name);
        auto client = steamvr::createDriverApi("127.0.0.1", service.port(), service.port());
        if (call.endpoint != steamvr::DriverEndpoint::Probe) {
            // The probe allows 100 ms; a loaded machine may need another try.
            ASSERT_TRUE(
                eventually([&] { return client->connect() == steamvr::ConnectResult::Connected; }));
        }
        service.clearRequests();
        call.onApi(*client);
        EXPECT_TRUE(received(service, call));
    }
}

TEST_F(DriverCallsTest, EachApplicationCallSendsItsRequest) {
    steamvr::DriverClientOptions options;
    options.ports = {service.port(), service.port()};
    // Only the calls send anything once the first reads are done.
    options.stateRefresh = options.trainingRefresh = options.settingsRefresh = 1h;
    auto client = steamvr::createDriverClient(options);
    ASSERT_TRUE(eventually([&] {
        return client->connectionStatus().state == steamvr::ConnectionStatus::State::Connected &&
               client->latestSettings();
    }));
    for (const DriverCall& call : driverCalls()) {
        if (!call.onClient) {
            continue;
        }
        SCOPED_TRACE(call.name);
        service.clearRequests();
        call.onClient(*client);
        EXPECT_TRUE(received(service, call));
    }
}

}  // namespace
}  // namespace quillon::test
