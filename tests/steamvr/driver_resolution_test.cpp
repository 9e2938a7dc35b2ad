// Looking the service's host up: within a bound, reported as what it is, and never holding a
// client's destruction. A resolver that never answers is stood in for by a lookup that blocks
// until the test releases it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "steamvr/driver_client.h"
#include "steamvr/host_resolver.h"
#include "tests/steamvr/driver_test_support.h"
#include "tests/support/raw_http_server.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using steamvr::detail::kResolveTimeout;

// The bound with room for a loaded machine (the sanitizers, Wine, stress).
constexpr auto kSlack = 2s;

// A lookup that answers nothing until released; counts the lookups started.
class HungLookup {
public:
    HungLookup() {
        steamvr::detail::setHostLookup([gate = gate](const std::string&) {
            std::unique_lock lock(gate->mutex);
            ++gate->started;
            gate->changed.wait(lock, [&] { return gate->released; });
            return steamvr::detail::LookupAnswer{{}, "released"};
        });
    }
    // Lets the lookup threads end, and brings the system's lookup back.
    ~HungLookup() {
        {
            std::lock_guard lock(gate->mutex);
            gate->released = true;
        }
        gate->changed.notify_all();
        steamvr::detail::setHostLookup({});
    }
    int started() const {
        std::lock_guard lock(gate->mutex);
        return gate->started;
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int started = 0;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST(DriverResolutionTest, HungLookupEndsTheCallAtItsBound) {
    ScopedLogCapture logs;
    HungLookup hung;
    auto api = steamvr::createDriverApi("hung-api.example", 1, 1);
    steamvr::ConnectResult result{};
    const auto took = timed([&] { result = api->connect(); });
    EXPECT_EQ(result, steamvr::ConnectResult::Unresolved);
    EXPECT_EQ(api->getLastError(),
              "cannot resolve host hung-api.example: no answer within 1000 ms");
    EXPECT_GE(took, kResolveTimeout - 50ms);
    EXPECT_LT(took, kResolveTimeout + kSlack);

    // A query says so too, and the lookup still running is waited for again, not doubled.
    const auto queryTook = timed([&] { EXPECT_FALSE(api->getState().has_value()); });
    EXPECT_LT(queryTook, kResolveTimeout + kSlack);
    EXPECT_EQ(api->getLastError().rfind("cannot resolve host hung-api.example: ", 0), 0u);
    EXPECT_EQ(hung.started(), 1);

    // Destroying it waits for nothing.
    EXPECT_LT(timed([&] { api.reset(); }), 500ms);
}

TEST(DriverResolutionTest, HungLookupNeitherHoldsNorMisreportsTheClient) {
    ScopedLogCapture logs;
    HungLookup hung;
    steamvr::DriverClientOptions options;
    options.host = "hung-client.example";
    options.ports = {1, 1};
    auto client = steamvr::createDriverClient(options);
    auto future = client->getState();
    // Behind the worker's own first probe at most: two lookups' bounds.
    ASSERT_EQ(future.wait_for(2 * kResolveTimeout + kSlack), std::future_status::ready);
    const auto result = future.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, steamvr::DriverErrorKind::NotConnected);
    EXPECT_EQ(result.error().message.rfind("cannot resolve host hung-client.example: ", 0), 0u)
        << result.error().message;
    EXPECT_EQ(
        client->connectionStatus().lastFailure.rfind("cannot resolve host hung-client.example", 0),
        0u)
        << client->connectionStatus().lastFailure;

    // The worker may be waiting out a lookup's bound; never for the lookup itself.
    auto again = client->getState();
    EXPECT_LT(timed([&] { client.reset(); }), kResolveTimeout + kSlack);
    EXPECT_EQ(again.wait_for(0s), std::future_status::ready);
}

TEST(DriverResolutionTest, NamesResolveOrFailAsSuch) {
    ScopedLogCapture logs;
    std::mutex mutex;
    std::string hostHeader;
    RawHttpServer server([&](RawConnection& c) {
        if (c.isFor("GET /state")) {
            const std::string& head = c.request();
            const auto at = head.find("\r\nHost: ");
            std::lock_guard lock(mutex);
            hostHeader = at == std::string::npos
                             ? ""
                             : head.substr(at + 8, head.find("\r\n", at + 2) - at - 8);
        }
        c.respond(200, "{}");
    });
    struct Case {
        const char* host;
        bool resolves;
    };
    const Case cases[] = {
        {"localhost", true},
        {"127.0.0.1", true},
        {"no-such-host.invalid", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        {
            std::lock_guard lock(mutex);
            hostHeader.clear();
        }
        auto api = steamvr::createDriverApi(c.host, server.port(), server.port());
        steamvr::ConnectResult result{};
        const auto took = timed([&] { result = api->connect(); });
        EXPECT_LT(took, kResolveTimeout + kSlack);
        if (!c.resolves) {
            EXPECT_EQ(result, steamvr::ConnectResult::Unresolved);
            EXPECT_EQ(
                api->getLastError().rfind(std::string("cannot resolve host ") + c.host + ": ", 0),
                0u)
                << api->getLastError();
            continue;
        }
        ASSERT_EQ(result, steamvr::ConnectResult::Connected) << api->getLastError();
        ASSERT_TRUE(api->getState().has_value()) << api->getLastError();
        // The name the client was given, whatever address it connected to.
        std::lock_guard lock(mutex);
        EXPECT_EQ(hostHeader, std::string(c.host) + ":" + std::to_string(server.port()));
    }
}

}  // namespace
}  // namespace quillon::test
