// Each blocking call gives up on a service that does not answer after its endpoint's timeouts
// (steamvr/driver_endpoints.h), not before its read timeout and well before the answer.
//
// Every row waits out its own read timeout once: about 10 s in all, 4 s of it for the two
// detection requests, whose read timeouts are 2 s each.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "steamvr/driver_api.h"
#include "steamvr/driver_endpoints.h"
#include "tests/support/driver_calls.h"
#include "tests/support/fake_driver_service.h"
#include "tests/support/recording_logger.h"
#include "tests/support/waiting.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using steamvr::DriverEndpoint;

// Far past any row's timeouts: an answer that comes is the call having waited for it.
constexpr auto kLateAnswer = 15s;

TEST(DriverEndpointTimeoutsTest, EachBlockingCallGivesUpAfterItsTimeouts) {
    ScopedLogCapture logs;
    for (const DriverCall& call : driverCalls()) {
        SCOPED_TRACE(call.name);
        FakeDriverService service;
        const std::string method(call.info().method);
        const std::string path(call.info().path);
        auto client = steamvr::createDriverApi("127.0.0.1", service.port(), service.port());
        if (call.endpoint != DriverEndpoint::Probe) {
            service.answer("GET", "/health", 200);
            // The probe allows 100 ms; a loaded machine may need another try.
            ASSERT_TRUE(
                eventually([&] { return client->connect() == steamvr::ConnectResult::Connected; }));
        }
        service.answer(method, path, Answer{200, "{}", kLateAnswer});

        const auto started = std::chrono::steady_clock::now();
        const ApiOutcome outcome = call.onApi(*client);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        service.releaseDelayed();

        EXPECT_FALSE(outcome.ok);
        // Timers may end a little early; never much before the read timeout.
        EXPECT_GE(elapsed, call.info().readTimeout - call.info().readTimeout / 10);
        EXPECT_LT(elapsed, kLateAnswer - 5s);
        EXPECT_GE(service.requestCount(method, path), 1u);
    }
}

}  // namespace
}  // namespace quillon::test
