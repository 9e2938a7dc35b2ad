// fork(): a child has only the thread that forked. A request made there keeps its deadline,
// and a client made before the fork refuses at once and is destroyed at once. Each child reports
// by its exit status; the parent waits a bounded time and kills a child that overruns.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "steamvr/driver_client.h"
#include "tests/steamvr/driver_test_support.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/sanitizers.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// The child's exit status; -1 when it had not ended within `limit` (it is killed then).
int runInChild(const std::function<int()>& child, std::chrono::milliseconds limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        int status = 90;
        try {
            status = child();
        } catch (...) {
        }
        _exit(status);  // nothing of the parent's (static objects, the test framework) runs here
    }
    if (pid < 0) {
        return -2;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);  // polling the child's end, not waiting for an event
    }
}

// A service that answers GET /health and, for GET /state, sends its headers one byte every
// 50 ms for up to 10 s: only the request's deadline ends that early.
void trickleState(RawConnection& c) {
    if (!c.isFor("GET /state")) {
        c.respond(200, "{}");
        return;
    }
    c.send("HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 200 && !c.peerClosed(); ++i) {
        if (!c.send("X")) {
            return;
        }
        c.stall(50ms);
    }
}

// The child has 8 s: a request that ignores its deadline holds it for the 10 s of the trickle.
TEST(DriverForkTest, RequestInChildKeepsItsDeadline) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers' runtimes do not support threads after a threaded fork";
    }
    ScopedLogCapture logs;
    RawHttpServer server(trickleState);
    // The parent's requests start the watchdog's thread, which the child does not get.
    auto parentApi = steamvr::createDriverApi("127.0.0.1", server.port(), server.port());
    ASSERT_EQ(parentApi->connect(), steamvr::ConnectResult::Connected);

    const int status = runInChild(
        [&] {
            // GET /state's deadline is 500 ms, on a client made before the fork and on one
            // made after it.
            if (timed([&] { parentApi->getState(); }) > 3s) {
                return 2;
            }
            auto childApi = steamvr::createDriverApi("127.0.0.1", server.port(), server.port());
            if (childApi->connect() != steamvr::ConnectResult::Connected) {
                return 3;
            }
            return timed([&] { childApi->getState(); }) > 3s ? 4 : 0;
        },
        8s);
    EXPECT_EQ(status, 0);
}

TEST(DriverForkTest, ClientMadeBeforeForkRefusesInChild) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers' runtimes do not support threads after a threaded fork";
    }
    ScopedLogCapture logs;
    RawHttpServer server([](RawConnection& c) { c.respond(200, "{}"); });
    steamvr::DriverClientOptions options;
    options.ports = {server.port(), server.port()};
    auto client = steamvr::createDriverClient(options);
    ASSERT_EQ(client->getHealth().wait_for(20s), std::future_status::ready);

    const int status = runInChild(
        [&] {
            auto future = client->getState();
            if (future.wait_for(3s) != std::future_status::ready) {
                return 1;
            }
            const auto result = future.get();
            if (result.ok() || result.error().kind != steamvr::DriverErrorKind::NotConnected ||
                result.error().message.find("fork") == std::string::npos) {
                return 2;
            }
            // A client of the child's own is alive meanwhile: its worker may have been given
            // the parent's worker's thread slot, which the old client must not touch.
            auto own = steamvr::createDriverClient(options);
            if (own->getHealth().wait_for(5s) != std::future_status::ready) {
                return 4;
            }
            if (timed([&] { client.reset(); }) > 1s) {
                return 3;
            }
            return own->getHealth().wait_for(5s) == std::future_status::ready ? 0 : 5;
        },
        8s);
    EXPECT_EQ(status, 0);
}

// The fork comes while the level poller's thread is inside a subscriber's callback, holding it:
// in the child, ending that subscription must not wait for a thread it does not have.
TEST(DriverForkTest, ALevelSubscriptionBusyAtTheForkEndsInTheChild) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers' runtimes do not support threads after a threaded fork";
    }
    ScopedLogCapture logs;
    RawHttpServer server(
        [](RawConnection& c) { c.respond(200, R"({"rms_normalized": 0.1, "dbfs": -20})"); });
    steamvr::DriverClientOptions options;
    options.ports = {server.port(), server.port()};
    auto client = steamvr::createDriverClient(options);
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    auto levels = client->onLevel([&](const steamvr::TelemetryLevel&) {
        if (first.exchange(false)) {
            inside.set_value();
            released.wait();
        }
    });
    ASSERT_EQ(inside.get_future().wait_for(20s), std::future_status::ready);

    const int status = runInChild(
        [&] {
            if (timed([&] { levels.reset(); }) > 1s) {
                return 1;
            }
            return timed([&] { client.reset(); }) > 1s ? 2 : 0;
        },
        8s);
    release.set_value();
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quillon::test

#endif  // _WIN32
