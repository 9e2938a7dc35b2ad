// The client's snapshots under a faulty endpoint: each resource fails alone, says so, and the
// others stay fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver_emulator/driver_emulator.h"
#include "steamvr/driver_api.h"
#include "steamvr/driver_client.h"
#include "steamvr/driver_client_errors.h"
#include "steamvr/level_meter_polling.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/recording_logger.h"
#include "tests/support/waiting.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using driver_emulator::DriverEmulator;
using driver_emulator::Fault;
using steamvr::ConnectionStatus;
using steamvr::DriverError;
using steamvr::DriverErrorKind;
using steamvr::DriverResource;
using State = ConnectionStatus::State;
using Clock = std::chrono::steady_clock;

constexpr std::array<DriverResource, 4> kResources = {
    DriverResource::State, DriverResource::Settings, DriverResource::Training,
    DriverResource::Level};

const char* pathOf(DriverResource resource) {
    switch (resource) {
        case DriverResource::State:
            return "/state";
        case DriverResource::Settings:
            return "/settings";
        case DriverResource::Training:
            return "/training/progress";
        case DriverResource::Level:
            return "/telemetry/level";
    }
    return "/state";
}

// One resource's snapshot without its value's type: what the checks below read.
struct Seen {
    bool hasValue = false;
    Clock::duration age{};
    std::optional<DriverError> failure;
    std::chrono::milliseconds bound{0};
};

Seen snapshotOf(const steamvr::IDriverClient& client, DriverResource resource) {
    const auto now = Clock::now();
    const auto seen = [now](const auto& snapshot) {
        return Seen{snapshot.value.has_value(), snapshot.age(now), snapshot.failure,
                    snapshot.bound};
    };
    switch (resource) {
        case DriverResource::State:
            return seen(client.stateSnapshot());
        case DriverResource::Settings:
            return seen(client.settingsSnapshot());
        case DriverResource::Training:
            return seen(client.trainingSnapshot());
        case DriverResource::Level:
            return seen(client.levelSnapshot());
    }
    return {};
}

// Each resource's period in the table below. A request that hangs holds the worker for its
// timeouts (1 s for GET /settings): periods of 1 s keep the others' bounds (period + their own
// timeouts) above that.
steamvr::DriverClientOptions tableOptions(int port) {
    steamvr::DriverClientOptions options;
    options.ports = {port, port};
    options.stateRefresh = 1000ms;
    options.trainingRefresh = 1000ms;
    options.settingsRefresh = 1000ms;
    options.firstBackoff = 20ms;
    options.longestBackoff = 100ms;
    return options;
}

std::chrono::milliseconds periodOf(const steamvr::DriverClientOptions& options,
                                   DriverResource resource) {
    switch (resource) {
        case DriverResource::State:
            return options.stateRefresh;
        case DriverResource::Settings:
            return options.settingsRefresh;
        case DriverResource::Training:
            return options.trainingRefresh;
        case DriverResource::Level:
            return steamvr::kLevelVisiblePeriod;
    }
    return options.stateRefresh;
}

std::chrono::milliseconds timeoutsOf(DriverResource resource) {
    return 2 * (resource == DriverResource::Settings ? steamvr::kLongQueryTimeout
                                                     : steamvr::kShortQueryTimeout);
}

// How long the faulty endpoint is watched: as long as a user would watch a panel that says
// nothing. The cases run at once, so the table takes about this long in all.
constexpr auto kFaultLasts = 10s;
// A resource's first retries come sooner than its period; after this they do not.
constexpr auto kRetriesSettled = 3s;
// Scheduling delays on a loaded machine (sanitizers, a CPU hog beside the tests), on top of
// the bounds, which hold the requests' timeouts already.
constexpr auto kJitter = 1s;
// A loaded machine can make any request, the probe's included, outlast its timeouts: a
// resource that then says it failed tells the truth, and a probe that fails loses the
// connection once. What the fault on another endpoint must never cause is a value that ages
// past its bound without a failure that says why, or a client that keeps losing the service.
constexpr int kLossesALoadedMachineMayCause = 1;

struct FaultCase {
    DriverResource resource;
    const char* what;
    Fault fault;
};

// What one case saw; checked on the test's thread.
struct Outcome {
    std::vector<std::string> problems;
    void fail(std::string text) {
        if (problems.size() < 10) {  // the first say enough
            problems.push_back(std::move(text));
        }
    }
};

void runFaultCase(const FaultCase& c, Outcome& out) {
    driver_emulator::ManualClock clock;  // not advanced: the round keeps collecting
    auto emulator = startEmulator(0, &clock);
    if (!emulator) {
        return out.fail("no emulator");
    }
    const auto options = tableOptions(emulator->port());
    auto client = steamvr::createDriverClient(options);
    std::atomic<int> losses{0};
    std::atomic<bool> faultSet{false};
    auto statuses = client->onConnection([&](const ConnectionStatus& status) {
        if (status.state == State::Lost && faultSet) {
            ++losses;
        }
    });
    auto levels = client->onLevel([](const steamvr::TelemetryLevel&) {});
    if (!eventually([&] {
            return client->connectionStatus().state == State::Connected &&
                   client->latestSettings() && client->latestLevel();
        })) {
        return out.fail("never connected");
    }
    if (!await(client->startTraining()).ok()) {
        return out.fail("the round did not start");
    }
    if (!eventually([&] {
            const auto progress = client->latestTrainingProgress();
            return progress && progress->state == "collecting";
        })) {
        return out.fail("the round is not seen");
    }

    const std::string path = pathOf(c.resource);
    emulator->setFault("GET " + path, c.fault);
    faultSet = true;
    const auto faultAt = Clock::now();
    const auto faultAtWall = std::chrono::system_clock::now();
    const auto failureBy =
        faultAt + periodOf(options, c.resource) + timeoutsOf(c.resource) + 2 * kJitter;
    bool failureSeen = false;
    while (Clock::now() - faultAt < kFaultLasts) {
        for (const DriverResource other : kResources) {
            const Seen seen = snapshotOf(*client, other);
            if (other == c.resource) {
                failureSeen = failureSeen || seen.failure.has_value();
                continue;
            }
            if (seen.age > seen.bound + kJitter && !seen.failure) {
                out.fail(
                    std::string(steamvr::driverResourceName(other)) + " aged " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(seen.age).count()) +
                    " ms" + (seen.failure ? ", failing: " + seen.failure->message : ""));
            }
        }
        if (!failureSeen && Clock::now() > failureBy) {
            out.fail("no failure in time");
            failureSeen = true;  // said once
        }
        std::this_thread::sleep_for(50ms);  // a sampling period, not a wait for anything
    }
    const auto names = [&c](const ConnectionStatus& status) {
        return status.state == State::Degraded &&
               std::any_of(status.failing.begin(), status.failing.end(),
                           [&c](const auto& f) { return f.resource == c.resource; });
    };
    if (!eventually([&] { return names(client->connectionStatus()); })) {
        const ConnectionStatus status = client->connectionStatus();
        out.fail(std::string("status ") + steamvr::connectionStateName(status.state) + " with " +
                 std::to_string(status.failing.size()) + " failing");
    }
    if (losses > kLossesALoadedMachineMayCause) {
        out.fail("the connection was lost " + std::to_string(losses) + " times");
    }
    // After its first retries, the faulty endpoint is asked at most once per period.
    const auto settled = faultAtWall + kRetriesSettled;
    const auto until = std::chrono::system_clock::now();
    std::size_t asked = 0;
    for (const auto& request : emulator->requests()) {
        asked += request.path == path && request.time >= settled ? 1 : 0;
    }
    const auto allowed =
        static_cast<std::size_t>((until - settled) / periodOf(options, c.resource)) + 1;
    if (asked > allowed) {
        out.fail("asked " + std::to_string(asked) + " times, at most " + std::to_string(allowed));
    }
}

// 24 cases of 10 s each, eight at once, one emulator and one client each: about 35 s in all.
TEST(DriverClientFreshnessTest, AFaultyEndpointFailsItsResourceAloneAndTheOthersStayFresh) {
    ScopedLogCapture logs;
    const std::vector<std::pair<const char*, Fault>> faults = {
        {"hang", Fault::hang()},
        {"reset", Fault::reset()},
        {"truncated", Fault::truncated(20)},
        {"500", Fault::withStatus(500)},
        {"503", Fault::withStatus(503)},
        {"delayed past the timeout", Fault::delayed(1500ms)},
    };
    std::vector<FaultCase> cases;
    for (const DriverResource resource : kResources) {
        for (const auto& [what, fault] : faults) {
            cases.push_back({resource, what, fault});
        }
    }
    std::vector<Outcome> outcomes(cases.size());
    // A batch at a time: the cases' own load stays small beside whatever else the machine runs.
    constexpr std::size_t kAtOnce = 8;
    for (std::size_t first = 0; first < cases.size(); first += kAtOnce) {
        std::vector<std::thread> running;
        for (std::size_t i = first; i < std::min(first + kAtOnce, cases.size()); ++i) {
            running.emplace_back([&, i] { runFaultCase(cases[i], outcomes[i]); });
        }
        for (auto& thread : running) {
            thread.join();
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(steamvr::driverResourceName(cases[i].resource)) + ", " +
                     cases[i].what);
        for (const auto& problem : outcomes[i].problems) {
            ADD_FAILURE() << problem;
        }
    }
}

class FreshnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        emulator = startEmulator(0, &clock);
        ASSERT_TRUE(emulator);
    }

    steamvr::DriverClientOptions fastOptions() const {
        steamvr::DriverClientOptions options;
        options.ports = {emulator->port(), emulator->port()};
        options.stateRefresh = 50ms;
        options.trainingRefresh = 50ms;
        options.settingsRefresh = 50ms;
        options.firstBackoff = 20ms;
        options.longestBackoff = 100ms;
        return options;
    }

    std::size_t count(const std::string& path, int status = -1) const {
        std::size_t n = 0;
        for (const auto& request : emulator->requests()) {
            n += request.path == path && (status < 0 || request.status == status) ? 1 : 0;
        }
        return n;
    }

    ScopedLogCapture logs;
    driver_emulator::ManualClock clock;
    std::unique_ptr<DriverEmulator> emulator;
};

// A query's failure keeps what the answer said, through the contract layer's record and the
// client alike; the contract layer's texts stay as they were.
TEST_F(FreshnessTest, AQueryFailureKeepsItsStatus) {
    using Kind = steamvr::DriverCallFailure::Kind;
    struct Case {
        const char* what;
        Fault fault;
        Kind recorded;
        DriverErrorKind kind;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"503", Fault::withStatus(503), Kind::Status, DriverErrorKind::Unavailable, 503,
         "GET /state failed"},
        {"500", Fault::withStatus(500), Kind::Status, DriverErrorKind::Protocol, 500,
         "GET /state failed"},
        {"a body that is not JSON", Fault::withBody("not json"), Kind::BadBody,
         DriverErrorKind::Protocol, 200, "GET /state parse: "},
    };
    auto options = fastOptions();
    options.stateRefresh = 1h;
    auto client = steamvr::createDriverClient(options);
    auto driver = steamvr::createDriverApi("127.0.0.1", emulator->port(), emulator->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        emulator->setFault("GET /state", c.fault);

        EXPECT_FALSE(driver->getState());
        EXPECT_EQ(driver->getLastFailure(), (steamvr::DriverCallFailure{c.recorded, c.status}));
        EXPECT_TRUE(driver->getLastError().starts_with(c.message)) << driver->getLastError();

        const auto answer = await(client->getState());
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, c.kind) << steamvr::driverErrorKindName(answer.error().kind);
        EXPECT_EQ(answer.error().httpStatus, c.status);
        EXPECT_TRUE(answer.error().message.starts_with(c.message)) << answer.error().message;
        // An answer, however wrong, is the resource's failure, not a loss.
        const auto status = client->connectionStatus();
        EXPECT_EQ(status.state, State::Degraded);
        ASSERT_EQ(status.failing.size(), 1u);
        EXPECT_EQ(status.failing[0].error, answer.error());
        EXPECT_EQ(client->stateSnapshot().failure, answer.error());
        emulator->clearFaults();
    }
}

// A failure callback hears a resource start failing once, however many refreshes fail, and
// recover once; through the executor, like the other notifications.
TEST_F(FreshnessTest, FailureCallbacksFireOnceWhenFailingStartsAndOnceOnRecovery) {
    for (const DriverResource resource : kResources) {
        SCOPED_TRACE(steamvr::driverResourceName(resource));
        emulator->reset();
        auto options = fastOptions();
        std::atomic<int> posted{0};
        options.executor = [&posted](std::function<void()> task) {
            ++posted;
            task();
        };
        auto client = steamvr::createDriverClient(options);
        std::mutex mutex;
        std::vector<std::optional<DriverError>> heard;
        const auto failed = [&](const std::optional<DriverError>& failure) {
            std::lock_guard lock(mutex);
            heard.push_back(failure);
        };
        const auto heardCount = [&] {
            std::lock_guard lock(mutex);
            return heard.size();
        };
        steamvr::Subscription subscription;
        steamvr::LevelSubscription level;
        switch (resource) {
            case DriverResource::State:
                subscription = client->onState([](const auto&) {}, failed);
                break;
            case DriverResource::Settings:
                subscription = client->onSettings([](const auto&) {}, failed);
                break;
            case DriverResource::Training:
                subscription = client->onTraining([](const auto&) {}, failed);
                break;
            case DriverResource::Level:
                level = client->onLevel([](const auto&) {}, true, failed);
                break;
        }
        ASSERT_TRUE(eventually([&] {
            return client->connectionStatus().state == State::Connected &&
                   client->latestSettings() &&
                   (resource != DriverResource::Level || client->latestLevel());
        }));
        if (resource == DriverResource::Training) {
            ASSERT_TRUE(await(client->startTraining()).ok());  // the progress is read while it runs
        }
        const std::string path = pathOf(resource);
        emulator->setFault("GET " + path, Fault::withStatus(500));
        const std::size_t before = count(path, 500);
        ASSERT_TRUE(eventually([&] { return count(path, 500) >= before + 3; }));
        EXPECT_EQ(heardCount(), 1u);
        emulator->clearFaults();
        ASSERT_TRUE(eventually([&] { return heardCount() >= 2; }));
        const std::size_t after = count(path, 200);
        ASSERT_TRUE(eventually([&] { return count(path, 200) >= after + 3; }));

        std::lock_guard lock(mutex);
        ASSERT_EQ(heard.size(), 2u);
        ASSERT_TRUE(heard[0]);
        EXPECT_EQ(heard[0]->kind, DriverErrorKind::Protocol);
        EXPECT_EQ(heard[0]->httpStatus, 500);
        EXPECT_FALSE(heard[1]);
        EXPECT_GT(posted.load(), 0);
    }
}

// A level read that is refused says the service is gone, not that the level fails: the client
// goes to Lost without a level failure, and a failure from before the loss is no news about the
// service found again. Only the level is read here, so only the level stream can notice.
TEST_F(FreshnessTest, AServiceThatStopsIsLostNotDegradedAndFoundAgainWhole) {
    auto options = fastOptions();
    options.stateRefresh = options.settingsRefresh = options.trainingRefresh = 1h;
    auto client = steamvr::createDriverClient(options);
    std::mutex mutex;
    std::vector<ConnectionStatus> statuses;
    int levelFailures = 0;
    auto connection = client->onConnection([&](const ConnectionStatus& status) {
        std::lock_guard lock(mutex);
        statuses.push_back(status);
    });
    auto level = client->onLevel([](const auto&) {}, true,
                                 [&](const std::optional<DriverError>& failure) {
                                     std::lock_guard lock(mutex);
                                     levelFailures += failure ? 1 : 0;
                                 });
    ASSERT_TRUE(eventually([&] { return client->latestLevel().has_value(); }));
    const int port = emulator->port();
    emulator.reset();
    ASSERT_TRUE(eventually([&] { return client->connectionStatus().state == State::Lost; }));
    emulator = startEmulator(port, &clock);
    ASSERT_TRUE(emulator);
    ASSERT_TRUE(eventually([&] {
        return client->connectionStatus().state == State::Connected &&
               client->levelSnapshot().readAt > client->connectionStatus().since;
    }));

    std::lock_guard lock(mutex);
    EXPECT_EQ(levelFailures, 0);
    bool lost = false;
    for (const auto& status : statuses) {
        lost = lost || status.state == State::Lost;
        EXPECT_NE(status.state, State::Degraded)
            << (status.failing.empty() ? "" : status.failing.front().error.message);
    }
    EXPECT_TRUE(lost);
}

// While no round runs the progress is not read; a state read that agrees (no round open, the
// progress idle) keeps it fresh.
TEST_F(FreshnessTest, AnIdleProgressIsConfirmedByTheState) {
    auto client = steamvr::createDriverClient(fastOptions());
    ASSERT_TRUE(eventually([&] {
        const auto progress = client->latestTrainingProgress();
        return progress && progress->state == "idle" && client->latestState();
    }));
    const std::size_t progressReads = count("/training/progress");
    const std::size_t stateReads = count("/state");
    // Twenty state reads: a second, twice the progress' bound.
    ASSERT_TRUE(eventually([&] { return count("/state") >= stateReads + 20; }));
    const auto snapshot = client->trainingSnapshot();
    EXPECT_TRUE(snapshot.fresh())
        << std::chrono::duration_cast<std::chrono::milliseconds>(snapshot.age()).count();
    EXPECT_EQ(count("/training/progress"), progressReads);
}

// Any request that succeeds restarts the probing backoff, a command's too: a loss after a good
// write is probed again at once, not after the pause grown by an earlier loss.
TEST_F(FreshnessTest, AGoodCommandRestartsTheProbingBackoff) {
    auto options = fastOptions();
    // No refresh that succeeds: only the command may restart the backoff.
    options.stateRefresh = options.settingsRefresh = options.trainingRefresh = 1h;
    options.firstBackoff = 10ms;
    options.longestBackoff = 1500ms;
    emulator->setFault("GET /training/progress", Fault::withStatus(500));
    auto client = steamvr::createDriverClient(options);
    ASSERT_TRUE(eventually([&] { return client->latestSettings().has_value(); }));
    const auto lose = [&] {
        emulator->setFault("GET /health", Fault::withStatus(500));
        emulator->setFault("GET /state", Fault::reset());
        EXPECT_FALSE(await(client->getState()).ok());
        EXPECT_EQ(client->connectionStatus().state, State::Lost);
    };
    lose();
    // Eight failed probes after the one that found the loss: the pause has grown to 1.5 s.
    ASSERT_TRUE(eventually([&] { return count("/health", 500) >= 9; }));
    emulator->clearFault("GET /health");
    emulator->clearFault("GET /state");
    ASSERT_TRUE(eventually([&] { return client->connectionStatus().state != State::Lost; }));
    // The settings read back after the write fail too: only the write succeeds.
    emulator->setFault("GET /settings", Fault::withStatus(500));
    ASSERT_TRUE(await(client->putSettings(*client->latestSettings())).ok());

    lose();
    const auto lostAt = std::chrono::system_clock::now();
    const auto probesSince = [&] {
        std::vector<std::chrono::system_clock::time_point> times;
        for (const auto& request : emulator->requests()) {
            if (request.path == "/health" && request.time >= lostAt) {
                times.push_back(request.time);
            }
        }
        return times;
    };
    ASSERT_TRUE(eventually([&] { return !probesSince().empty(); }));
    // 10 ms after the loss; half the grown pause leaves room for a loaded machine.
    EXPECT_LT(probesSince().front() - lostAt, 750ms);
}

// An endpoint that answers too slowly holds the worker for its timeouts (1 s for GET
// /settings) once; its later retries run elsewhere, so a resource refreshed faster than that
// keeps its bound meanwhile. Watched for several of the slow endpoint's periods: about 7 s.
TEST_F(FreshnessTest, ASlowEndpointDoesNotHoldTheOthersAfterItsFirstFailure) {
    auto options = fastOptions();
    options.stateRefresh = 100ms;  // bound 600 ms, well below GET /settings' 1 s
    options.settingsRefresh = 1000ms;
    auto client = steamvr::createDriverClient(options);
    ASSERT_TRUE(eventually([&] { return client->latestSettings().has_value(); }));
    emulator->setFault("GET /settings", Fault::dribbled(3000ms));  // cut off after 1 s
    // The first failure holds the worker; from the second on, the retries run elsewhere.
    ASSERT_TRUE(eventually([&] { return client->settingsSnapshot().failure.has_value(); }));
    const std::size_t hung = count("/settings");
    ASSERT_TRUE(eventually([&] { return count("/settings") >= hung + 1; }));
    const auto watchedFrom = Clock::now();
    Clock::duration oldest{};
    while (Clock::now() - watchedFrom < 5s) {
        const auto snapshot = client->stateSnapshot();
        oldest = std::max(oldest, snapshot.age());
        std::this_thread::sleep_for(20ms);  // a sampling period, not a wait for anything
    }
    EXPECT_LE(oldest, client->stateSnapshot().bound + kJitter)
        << std::chrono::duration_cast<std::chrono::milliseconds>(oldest).count() << " ms";
    EXPECT_GE(count("/settings"), hung + 3);  // still retried, about once a second
    EXPECT_EQ(client->connectionStatus().state, State::Degraded);
}

// The client's texts are valid UTF-8 whatever bytes the service sent: a byte outside
// well-formed UTF-8 is written as \xHH; valid text, multi-byte included, is kept as it is.
TEST(DriverErrorTexts, AreValidUtf8) {
    struct Case {
        const char* name;
        std::string raw;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"plain", "GET /state failed", "GET /state failed"},
        {"multi-byte", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"stray bytes", "body: \xFF\xFE{", "body: \\xFF\\xFE{"},
        {"cut sequence", "end \xE2\x82", "end \\xE2\\x82"},
        {"overlong", "\xC0\xAF", "\\xC0\\xAF"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        steamvr::DriverCallFailure badBody;
        badBody.kind = steamvr::DriverCallFailure::Kind::BadBody;
        badBody.httpStatus = 200;
        const auto query = steamvr::detail::readFailedQuery(badBody, c.raw, true);
        ASSERT_TRUE(query.error);
        EXPECT_EQ(query.error->message, c.shown);

        steamvr::PutSettingsResult rejected;
        rejected.status = steamvr::PutSettingsStatus::ValidationRejected;
        rejected.field = c.raw;
        rejected.reason = c.raw;
        steamvr::DriverCallFailure status400;
        status400.kind = steamvr::DriverCallFailure::Kind::Status;
        status400.httpStatus = 400;
        const auto put = steamvr::detail::readPutSettings(rejected, status400, c.raw);
        ASSERT_TRUE(put.error);
        EXPECT_EQ(put.error->message, c.shown);
        EXPECT_EQ(put.error->field, c.shown);
        EXPECT_EQ(put.error->reason, c.shown);
    }
}

}  // namespace
}  // namespace quillon::test
