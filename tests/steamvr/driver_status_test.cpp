// checkStatus, isDetectionActive, getHealth, clearError and debugTrigger.
#include <chrono>
#include <string>
#include <thread>

#include "tests/steamvr/driver_test_support.h"

namespace quillon::test {
namespace {

using steamvr::createDriverApi;
using steamvr::DebugTriggerStatus;

// The tests script a status or body, make one of the small status calls and check its result
// together with the last error text and the connection flag, because the calls differ in which of
// these they touch. checkStatus drops the connection on a failed answer, while getHealth,
// clearError and debugTrigger keep it. isDetectionActive answers from a one-second cache, so its
// tests depend on time and on fresh clients. When a client is not connected, a probe may run first
// and leave its own text as the last error.
TEST_F(DriverApiTest, CheckStatusClearsTheConnectionOnAnyFailure) {
    auto client = connectedClient();
    service.answer("GET", "/status", 200);
    EXPECT_TRUE(client->checkStatus());
    EXPECT_TRUE(client->isConnected());

    service.answer("GET", "/status", 503);
    EXPECT_FALSE(client->checkStatus());
    EXPECT_EQ(client->getLastError(), "Status check failed");
    EXPECT_FALSE(client->isConnected());
    // The port outlives the connection flag.
    EXPECT_EQ(client->getPort(), service.port());

    auto unreachable = unreachableClient();
    EXPECT_FALSE(unreachable->checkStatus());
    // Without a connection the text comes from the probe, not from the status check.
    EXPECT_EQ(unreachable->getLastError(), kProbeNotListening);
}

TEST_F(DriverApiTest, DetectionFlagIsAskedAtMostOncePerSecond) {
    // The service says true from the start, so a false below can only come from the missing
    // connection or from the cache.
    service.answer("GET", "/health", 200, R"({"driver_detection_active":true})");
    auto client = createDriverApi("127.0.0.1", service.port(), service.port());
    // Not connected: false, nothing sent, no probe; the false is cached.
    EXPECT_FALSE(client->isDetectionActive());
    EXPECT_TRUE(service.requests().empty());
    // The probe allows 100 ms, which a busy machine can take once (as clientConnectedTo allows).
    auto connected = client->connect();
    // Only a timeout is tried again; another result goes straight to the assertion. Five probes of
    // 100 ms take about half a second, which still fits in the second for which the cached false
    // holds.
    for (int attempt = 2; connected == steamvr::ConnectResult::Timeout && attempt <= 5; ++attempt) {
        connected = client->connect();
    }
    ASSERT_EQ(connected, steamvr::ConnectResult::Connected);
    // Drops the probes from the record, so that the counts below see only the requests for the
    // flag.
    service.clearRequests();
    // Connecting does not empty the cache: the false from before the connection is still served.
    EXPECT_FALSE(client->isDetectionActive());
    EXPECT_TRUE(service.requests().empty());

    // 1050 ms outlasts the one-second cache by a small margin, so the next call has to ask.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_TRUE(client->isDetectionActive());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(client->isDetectionActive());
    // The call 10 ms later was answered from the cache; without it the count would be 2.
    EXPECT_EQ(service.requestCount("GET", "/health"), 1u);

    // A value obtained before disconnect() is still served from the cache.
    client->disconnect();
    EXPECT_TRUE(client->isDetectionActive());
    EXPECT_EQ(service.requestCount("GET", "/health"), 1u);
}

TEST_F(DriverApiTest, UnreadableDetectionFlagIsFalseAndSetsNoText) {
    const char* bodies[] = {
        R"({"driver_detection_active":"true"})",
        R"({"driver_detection_active":null})",
        R"([true])",
        "not json",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        // Each body needs a new client: a reused one would answer from its cached false without
        // reading the next body.
        auto client = connectedClient();
        service.answer("GET", "/health", 200, body);
        EXPECT_FALSE(client->isDetectionActive());
        EXPECT_EQ(client->getLastError(), "");
        EXPECT_TRUE(client->isConnected());
    }
    auto client = connectedClient();
    service.answer("GET", "/health", 500, R"({"driver_detection_active":true})");
    // The body says true, but an answer other than 200 is not read for the flag.
    EXPECT_FALSE(client->isDetectionActive());
}

TEST_F(DriverApiTest, HealthFlags) {
    auto client = connectedClient();
    service.answer("GET", "/health", 200, "{}");
    // The first member is true although the body is empty: it stands for the answer itself, while
    // the other three come from keys and default to false.
    EXPECT_EQ(client->getHealth(), (steamvr::HealthStatus{true, false, false, false}));

    service.answer("GET", "/health", 200,
                   R"({"driver_detection_active":true,"driver_training_active":false,)"
                   R"("driver_audio_enabled":true,"other":1})");
    EXPECT_EQ(client->getHealth(), (steamvr::HealthStatus{true, true, false, true}));

    service.answer("GET", "/health", 200, R"({"driver_training_active":null})");
    // null fails the whole query here, while isDetectionActive above turns it into a plain false.
    EXPECT_FALSE(client->getHealth().has_value());
    EXPECT_EQ(client->getLastError().rfind("GET /health parse: [json.exception.type_error", 0), 0u)
        << client->getLastError();
    EXPECT_TRUE(client->isConnected());
}

TEST_F(DriverApiTest, ClearErrorNeedsExactly200) {
    auto client = connectedClient();
    service.answer("POST", "/state/clear-error", 200);
    EXPECT_TRUE(client->clearError());
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].contentType, "application/json");

    service.answer("POST", "/state/clear-error", 204);
    // 204 is a success in HTTP terms but not for this call.
    EXPECT_FALSE(client->clearError());
    EXPECT_EQ(client->getLastError(), "POST /state/clear-error failed");
    EXPECT_TRUE(client->isConnected());
}

TEST_F(DriverApiTest, DebugTriggerOutcomesLeaveTheLastErrorAlone) {
    auto client = connectedClient();
    service.answer("POST", "/debug/trigger", 200);
    EXPECT_EQ(client->debugTrigger().status, DebugTriggerStatus::Ok);
    service.answer("POST", "/debug/trigger", 500);
    EXPECT_EQ(client->debugTrigger().status, DebugTriggerStatus::Failed);
    // Even the 500 left no text: a failed trigger shows only in the returned status.
    EXPECT_EQ(client->getLastError(), "");
    const auto requests = service.requests();
    // Two calls, two requests: the failed trigger was not sent again.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/debug/trigger");
    EXPECT_EQ(requests[0].contentType, "application/json");
    EXPECT_EQ(requests[0].body, "");

    // Not listening anywhere: nothing is sent.
    auto unreachable = unreachableClient();
    EXPECT_EQ(unreachable->debugTrigger().status, DebugTriggerStatus::NotConnected);
    EXPECT_EQ(unreachable->getLastError(), kProbeNotListening);
}

TEST_F(DriverApiTest, DebugTriggerGoesToTheStoredPortAfterASlowProbe) {
    // Connected to a service that went away; another on the same port then answers the probe
    // with 503.
    auto client = clientOfAVanishedService();
    // This call clears the connection, without which debugTrigger would skip the probe this test
    // is about.
    EXPECT_FALSE(client->getState());  // no response: not connected, port kept
    ASSERT_FALSE(client->isConnected());

    // The stored port now refuses; the probe finds only a slow port and the request still
    // goes out, to the stored port.
    FakeDriverService slow(vanished.release(0));
    // A 503 from /health makes the probe report a slow service instead of connecting to it.
    slow.answer("GET", "/health", 503);
    slow.answer("POST", "/debug/trigger", 200);
    const std::string before = client->getLastError();
    EXPECT_EQ(client->debugTrigger().status, DebugTriggerStatus::Ok);
    EXPECT_EQ(slow.requestCount("POST", "/debug/trigger"), 1u);
    EXPECT_EQ(client->getLastError(), kProbeSlow);  // the probe's text, not the trigger's
    // Shows that debugTrigger's probe wrote the text, and that it was not left over from the
    // failed getState.
    EXPECT_NE(before, kProbeSlow);
}

TEST_F(DriverApiTest, DebugTriggerOnARefusingStoredPortIsNotConnected) {
    auto client = clientOfAVanishedService();
    EXPECT_EQ(client->debugTrigger().status, DebugTriggerStatus::NotConnected);
    // The client still counted as connected, so no probe ran to leave a text, and as with
    // putSettings a refused request does not clear the connection.
    EXPECT_EQ(client->getLastError(), "");
    EXPECT_TRUE(client->isConnected());
}

}  // namespace
}  // namespace quillon::test
