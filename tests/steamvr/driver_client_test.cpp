// The application-level client against the in-process emulator: what a GUI relies on.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "driver_emulator/driver_emulator.h"
#include "steamvr/driver_client.h"
#include "tests/support/driver_calls.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/port_block.h"
#include "tests/support/recording_logger.h"
#include "tests/support/waiting.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using driver_emulator::DriverEmulator;
using driver_emulator::Fault;
using steamvr::ConnectionStatus;
using steamvr::DriverErrorKind;
using State = ConnectionStatus::State;

// Values a callback reported, for the test thread to wait on.
template <typename T>
class Reported {
public:
    void operator()(const T& value) {
        {
            std::lock_guard lock(mutex);
            values.push_back(value);
        }
        changed.notify_all();
    }
    bool waitFor(std::function<bool(const std::vector<T>&)> enough) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return enough(values); });
    }
    bool waitForCount(std::size_t count) {
        return waitFor([count](const auto& v) { return v.size() >= count; });
    }
    std::vector<T> all() {
        std::lock_guard lock(mutex);
        return values;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<T> values;
};

class DriverClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        emulator = startEmulator(0, &clock);
        ASSERT_TRUE(emulator);
    }

    // Refreshes fast, so that tests wait little for what a GUI would see within a second.
    steamvr::DriverClientOptions optionsFor(int port) {
        steamvr::DriverClientOptions options;
        options.ports = {port, port};
        options.stateRefresh = 20ms;
        options.trainingRefresh = 20ms;
        options.settingsRefresh = 50ms;
        options.firstBackoff = 20ms;
        options.longestBackoff = 100ms;
        return options;
    }

    std::unique_ptr<steamvr::IDriverClient> connectedClient(steamvr::DriverClientOptions options) {
        auto client = steamvr::createDriverClient(std::move(options));
        // Connected, and the first reads done (the settings come last).
        EXPECT_TRUE(eventually([&] {
            return client->connectionStatus().state == State::Connected && client->latestSettings();
        }));
        return client;
    }

    ScopedLogCapture logs;
    driver_emulator::ManualClock clock;
    std::unique_ptr<DriverEmulator> emulator;
};

// The frame loop of a GUI: every frame reads the snapshots and now and then sends a call,
// while the service answers slowly; the loop never waits on the network.
TEST_F(DriverClientTest, AFrameLoopIsNeverHeldByTheService) {
    steamvr::CompletionQueue frame;  // an ImGui-style executor, drained by the frame
    auto options = optionsFor(emulator->port());
    options.executor = frame.executor();
    auto client = connectedClient(options);
    emulator->setFault("GET /state", Fault::delayed(400ms));
    emulator->setFault("GET /settings", Fault::delayed(300ms));
    emulator->setFault("POST /training/finalize", Fault::delayed(1500ms));

    int settingsAnswers = 0;
    int finalizeAnswers = 0;
    std::chrono::steady_clock::duration worst{};
    const auto frameStart = std::chrono::steady_clock::now();
    const auto measure = [&](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        worst = std::max(worst, std::chrono::steady_clock::now() - start);
    };
    for (int i = 0; settingsAnswers < 3 || finalizeAnswers < 1; ++i) {
        ASSERT_LT(std::chrono::steady_clock::now() - frameStart, kPatience);
        measure([&] { frame.drain(); });
        measure([&] { (void)client->latestState(); });
        measure([&] { (void)client->latestLevel(); });
        measure([&] { (void)client->connectionStatus(); });
        if (i % 30 == 0) {
            measure([&] {
                client->getSettings([&](steamvr::DriverResult<steamvr::Settings>) {
                    ++settingsAnswers;  // on this thread, through the frame queue
                });
            });
            measure([&] { (void)client->getState(); });
        }
        if (i == 0) {
            measure([&] {
                client->finalizeTraining(
                    true, std::nullopt, std::nullopt,
                    [&](steamvr::DriverResult<steamvr::Done>) { ++finalizeAnswers; });
            });
        }
        std::this_thread::sleep_for(16ms);  // the frame's pacing, not a wait for anything
    }
    // Any call that waited on the network would take 250 ms or more.
    EXPECT_LT(worst, 200ms);
}

// A service killed, then back on another port of the range, behind a port that accepts
// connections and never answers: subscribers hear each change, with the port and the reason.
TEST_F(DriverClientTest, ConnectionStatusFollowsTheServiceAcrossPorts) {
    PortBlock ports(3);
    ports.makeSilent(0);
    auto options = optionsFor(0);
    options.ports = {ports.firstPort(), ports.lastPort()};
    auto client = steamvr::createDriverClient(options);
    Reported<ConnectionStatus> statuses;
    auto subscription = client->onConnection(std::ref(statuses));
    const auto reached = [&](State state, int port) {
        return statuses.waitFor([=](const auto& all) {
            return !all.empty() && all.back().state == state && all.back().port == port;
        });
    };

    auto first = startEmulator(ports.release(1), nullptr);
    ASSERT_TRUE(reached(State::Connected, ports.port(1)));

    first.reset();
    ASSERT_TRUE(ports.reclaim(1));
    ASSERT_TRUE(reached(State::Lost, 0));
    const ConnectionStatus lost = client->connectionStatus();
    EXPECT_FALSE(lost.lastFailure.empty());

    auto second = startEmulator(ports.release(2), nullptr);
    ASSERT_TRUE(reached(State::Connected, ports.port(2)));
    EXPECT_GE(client->connectionStatus().since, lost.since);

    // Each change once, in order; repeated failed probes while lost are not changes.
    std::vector<std::pair<State, int>> seen;
    for (const auto& status : statuses.all()) {
        seen.emplace_back(status.state, status.port);
    }
    const std::vector<std::pair<State, int>> expected = {
        {State::Connected, ports.port(1)}, {State::Lost, 0}, {State::Connected, ports.port(2)}};
    EXPECT_EQ(seen, expected);
}

// A command that finds the service gone counts as a loss too: the contract layer alone would
// stay on the dead port (commands never clear its connection).
TEST_F(DriverClientTest, ACommandThatFindsTheServiceGoneLosesTheConnection) {
    using Endpoint = steamvr::DriverEndpoint;
    for (const auto endpoint : {Endpoint::PutSettings, Endpoint::ClearError, Endpoint::DebugTrigger,
                                Endpoint::TrainingStart}) {
        const DriverCall& command = driverCall(endpoint);
        SCOPED_TRACE(command.request());
        PortBlock ports(1);
        auto service = startEmulator(ports.release(0), nullptr);
        auto options = optionsFor(ports.port(0));
        options.stateRefresh = options.settingsRefresh = 1h;  // only the command finds out
        auto client = connectedClient(options);
        Reported<ConnectionStatus> statuses;
        auto subscription = client->onConnection(std::ref(statuses));
        service.reset();
        ASSERT_TRUE(ports.reclaim(0));

        const std::optional<steamvr::DriverError> failure = command.onClient(*client);
        ASSERT_TRUE(failure);
        EXPECT_TRUE(statuses.waitFor(
            [](const auto& all) { return !all.empty() && all.back().state == State::Lost; }));
        if (endpoint != Endpoint::PutSettings) {
            continue;
        }
        const steamvr::DriverError& error = *failure;
        const bool refused = error.kind == DriverErrorKind::NotConnected &&
                             error.message == "PUT /settings: connection refused";
#ifdef _WIN32
        // Windows reports a refused connection as a timeout (Wine does not): the request may
        // have gone out.
        EXPECT_TRUE(refused || (error.kind == DriverErrorKind::OutcomeUnknown &&
                                error.message == "PUT /settings: transport error"))
            << error.message;
#else
        EXPECT_TRUE(refused) << error.message;
#endif
    }
}

// A query that gets no answer, however it fails, is a timeout; an answer sent slowly is cut
// off at the request's deadline (250 ms + 250 ms for GET /state). While the service still
// answers the probe, that is a failure of the resource alone; a loss once the probe fails too.
TEST_F(DriverClientTest, AQueryWithoutAnAnswerIsATimeoutAndALossOnlyWithoutTheService) {
    const std::vector<std::pair<const char*, Fault>> faults = {
        {"reset", Fault::reset()},
        {"dropped", Fault::dropped()},
        {"truncated", Fault::truncated(20)},
        {"hang", Fault::hang()},
        {"dribbled over 3 s", Fault::dribbled(3000ms)},
    };
    for (const auto& [what, fault] : faults) {
        for (const bool healthFails : {false, true}) {
            SCOPED_TRACE(std::string(what) + (healthFails ? ", health too" : ""));
            auto options = optionsFor(emulator->port());
            options.stateRefresh = 1h;
            auto client = connectedClient(options);
            Reported<ConnectionStatus> statuses;
            auto subscription = client->onConnection(std::ref(statuses));
            emulator->setFault("GET /state", fault);
            if (healthFails) {
                emulator->setFault("GET /health", Fault::withStatus(500));
            }

            const auto answer = await(client->getState());
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().kind, DriverErrorKind::Timeout);
            EXPECT_EQ(answer.error().message, "GET /state failed");
            ASSERT_TRUE(statuses.waitForCount(1));
            const ConnectionStatus first = statuses.all().front();
            if (healthFails) {
                EXPECT_EQ(first.state, State::Lost);
            } else {
                EXPECT_EQ(first.state, State::Degraded);
                ASSERT_EQ(first.failing.size(), 1u);
                EXPECT_EQ(first.failing[0].resource, steamvr::DriverResource::State);
                EXPECT_EQ(first.failing[0].error.kind, DriverErrorKind::Timeout);
                EXPECT_EQ(first.lastFailure, "GET /state failed");
            }
            emulator->clearFaults();
        }
    }
}

// A service that answers the probe and fails one request is not lost: that request alone is
// retried, ever more slowly, not several times a second for ever.
TEST_F(DriverClientTest, AHalfBrokenServiceIsRetriedWithGrowingPauses) {
    auto options = optionsFor(emulator->port());
    options.stateRefresh = 10s;
    emulator->setFault("GET /state", Fault::reset());
    auto client = steamvr::createDriverClient(options);
    ASSERT_TRUE(eventually([&] { return countRequests(*emulator, "GET", "/state") >= 4; }));
    std::vector<std::chrono::system_clock::time_point> reads;
    for (const auto& request : emulator->requests()) {
        if (request.path == "/state") {
            reads.push_back(request.time);
        }
    }
    // 250 ms doubled twice: a machine's load only lengthens the pauses.
    EXPECT_GE(reads[3] - reads[2], 1000ms);
    EXPECT_NE(client->connectionStatus().state, State::Lost);
}

TEST_F(DriverClientTest, SubscriptionsFireOnChangeOnly) {
    auto client = connectedClient(optionsFor(emulator->port()));
    Reported<steamvr::DriverState> states;
    Reported<steamvr::TriggerSeen> triggers;
    Reported<steamvr::Settings> settings;
    Reported<steamvr::TrainingProgress> training;
    auto s1 = client->onState(std::ref(states));
    auto s2 = client->onTrigger(std::ref(triggers));
    auto s3 = client->onSettings(std::ref(settings));
    auto s4 = client->onTraining(std::ref(training));

    // Many refreshes of an unchanged service, then one change of each kind.
    const auto refreshed = [&](std::size_t more) {
        const std::size_t start = countRequests(*emulator, "GET", "/state");
        return eventually(
            [&] { return countRequests(*emulator, "GET", "/state") >= start + more; });
    };
    ASSERT_TRUE(refreshed(10));
    const auto statesBefore = states.all().size();
    const auto settingsBefore = settings.all().size();
    ASSERT_TRUE(refreshed(10));
    EXPECT_EQ(states.all().size(), statesBefore);
    EXPECT_EQ(settings.all().size(), settingsBefore);
    EXPECT_TRUE(triggers.all().empty());

    clock.advance(5s);
    ASSERT_TRUE(await(client->debugTrigger()).ok());
    ASSERT_TRUE(triggers.waitForCount(1));
    EXPECT_EQ(triggers.all().front().at, client->latestState()->lastTriggerAt);

    steamvr::Settings changed = *client->latestSettings();
    changed.detection.sensitivity = 0.25f;
    ASSERT_TRUE(await(client->putSettings(changed)).ok());
    ASSERT_TRUE(settings.waitFor(
        [](const auto& all) { return !all.empty() && all.back().detection.sensitivity == 0.25f; }));

    // A round: "collecting" with growing counts, then "ready"; each reading once.
    ASSERT_TRUE(await(client->startTraining()).ok());
    ASSERT_TRUE(training.waitFor(
        [](const auto& all) { return !all.empty() && all.back().state == "collecting"; }));
    clock.advance(2s);
    ASSERT_TRUE(training.waitFor([](const auto& all) {
        return !all.empty() && all.back().state == "collecting" && all.back().samplesCollected > 0;
    }));
    clock.advance(10s);
    ASSERT_TRUE(training.waitFor(
        [](const auto& all) { return !all.empty() && all.back().state == "ready"; }));
    ASSERT_TRUE(refreshed(10));
    const auto rounds = training.all();
    for (std::size_t i = 1; i < rounds.size(); ++i) {
        EXPECT_NE(rounds[i], rounds[i - 1]) << "reading " << i;
    }
    EXPECT_EQ(rounds.back().state, "ready");
    EXPECT_EQ(triggers.all().size(), 1u);
    EXPECT_EQ(settings.all().size(), settingsBefore + 1);
}

// Each failure reads as its kind, with the status and the contract layer's text.
TEST_F(DriverClientTest, ErrorsSayWhatHappened) {
    auto client = connectedClient(optionsFor(emulator->port()));
    auto outOfRange = *client->latestSettings();
    outOfRange.detection.sensitivity = 5.0f;

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<steamvr::DriverError()> call;
        DriverErrorKind kind;
        int status;
        std::string message;
        std::string field;
    };
    const auto errorOf = [](auto future) { return await(std::move(future)).error(); };
    const std::vector<Case> cases = {
        {"400 with its field", [] {}, [&] { return errorOf(client->putSettings(outOfRange)); },
         DriverErrorKind::Rejected, 400, "PUT /settings: 400 validation rejected",
         "detection.sensitivity"},
        {"409 with the service's error", [] {},
         [&] { return errorOf(client->finalizeTraining(true, std::nullopt, std::nullopt)); },
         DriverErrorKind::Conflict, 409, "POST /training/finalize: 409 conflict", ""},
        {"503", [&] { emulator->setFault("POST /training/start", Fault::withStatus(503)); },
         [&] { return errorOf(client->startTraining()); }, DriverErrorKind::Unavailable, 503,
         "POST /training/start: 503 service unavailable", "injected_fault"},
        {"another status", [&] { emulator->setFault("PUT /settings", Fault::withStatus(418)); },
         [&] { return errorOf(client->putSettings(*client->latestSettings())); },
         DriverErrorKind::Protocol, 418, "PUT /settings: HTTP 418", ""},
        {"503 to a command that reads no 503",
         [&] { emulator->setFault("PUT /settings", Fault::withStatus(503)); },
         [&] { return errorOf(client->putSettings(*client->latestSettings())); },
         DriverErrorKind::Unavailable, 503, "PUT /settings: HTTP 503", ""},
        {"409 to a command that reads no 409",
         [&] { emulator->setFault("PUT /settings", Fault::withStatus(409)); },
         [&] { return errorOf(client->putSettings(*client->latestSettings())); },
         DriverErrorKind::Conflict, 409, "PUT /settings: HTTP 409", ""},
        {"a body that is not JSON",
         [&] { emulator->setFault("GET /devices", Fault::withBody("not json")); },
         [&] { return errorOf(client->getDevices()); }, DriverErrorKind::Protocol, 200,
         "GET /devices parse: ", ""},
        {"a query answered 500", [&] { emulator->setFault("GET /health", Fault::withStatus(500)); },
         [&] { return errorOf(client->getHealth()); }, DriverErrorKind::Protocol, 500,
         "GET /health failed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const steamvr::DriverError error = c.call();
        EXPECT_EQ(error.kind, c.kind) << steamvr::driverErrorKindName(error.kind);
        EXPECT_EQ(error.httpStatus, c.status);
        EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
        if (c.field.size() > 0) {
            EXPECT_EQ(error.field, c.field);
            EXPECT_FALSE(error.reason.empty());
        }
        emulator->clearFaults();
    }
    // None of these is a lost connection.
    EXPECT_EQ(client->connectionStatus().state, State::Connected);

    PortBlock nothing(1);
    auto lonely = steamvr::createDriverClient(optionsFor(nothing.port(0)));
    const auto error = await(lonely->getState()).error();
    EXPECT_EQ(error.kind, DriverErrorKind::NotConnected);
    EXPECT_EQ(error.message, "Driver not listening on any port (ECONNREFUSED on all ports)");
}

// A finalize whose answer comes after the read timeout: the emulator, like a web server,
// drops a request whose client has gone, so the round is still there. The client reads the
// progress and finds it "ready", but a request cut off by its own timeout may still be applied
// by a service that keeps working on it: the outcome stays unknown.
TEST_F(DriverClientTest, AFinalizeWhoseAnswerIsLostIsResolvedByTheProgress) {
    auto client = connectedClient(optionsFor(emulator->port()));
    ASSERT_TRUE(await(client->startTraining()).ok());
    clock.advance(10s);
    ASSERT_EQ(await(client->getTrainingProgress())->state, "ready");

    Fault slowOnce = Fault::delayed(1500ms);
    slowOnce.times = 1;
    emulator->setFault("POST /training/finalize", slowOnce);
    const auto answer = await(client->finalizeTraining(true, std::nullopt, std::nullopt));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, DriverErrorKind::OutcomeUnknown);
    EXPECT_EQ(answer.error().message, "POST /training/finalize: transport error");
    EXPECT_NE(answer.error().reason.find("\"ready\""), std::string::npos) << answer.error().reason;
    EXPECT_NE(answer.error().reason.find("may still apply"), std::string::npos)
        << answer.error().reason;

    ASSERT_EQ(client->latestTrainingProgress()->state, "ready");
    ASSERT_TRUE(await(client->finalizeTraining(true, std::nullopt, std::nullopt)).ok());
    EXPECT_EQ(client->latestTrainingProgress()->state, "idle");
}

// Queued calls end at once when their token fires or the client goes; the call in flight runs
// to its end, and the destructor waits for it.
TEST_F(DriverClientTest, CancellationAndDestructionWithACallInFlight) {
    auto client = connectedClient(optionsFor(emulator->port()));
    emulator->setFault("GET /devices", Fault::hang());
    auto inFlight = client->getDevices();
    ASSERT_TRUE(eventually([&] { return countRequests(*emulator, "GET", "/devices") == 1; }));

    std::stop_source stop;
    auto queued = client->getState(stop.get_token());
    Reported<steamvr::DriverErrorKind> callbackKinds;
    std::stop_source stopCallback;
    client->getSettings(
        [&](steamvr::DriverResult<steamvr::Settings> r) {
            callbackKinds(r.ok() ? DriverErrorKind::Protocol : r.error().kind);
        },
        stopCallback.get_token());
    auto abandoned = client->getHealth();
    EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);

    stop.request_stop();
    stopCallback.request_stop();
    ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);  // at once, not after the hang
    EXPECT_EQ(queued.get().error().kind, DriverErrorKind::Cancelled);
    ASSERT_EQ(callbackKinds.all(), std::vector{DriverErrorKind::Cancelled});

    std::stop_source alreadyStopped;
    alreadyStopped.request_stop();
    EXPECT_EQ(client->getState(alreadyStopped.get_token()).get().error().kind,
              DriverErrorKind::Cancelled);

    client.reset();  // waits for the hanging GET /devices to time out
    ASSERT_EQ(inFlight.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(inFlight.get().error().kind, DriverErrorKind::Timeout);
    ASSERT_EQ(abandoned.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(abandoned.get().error().kind, DriverErrorKind::Cancelled);
    // The first probe's and the one that found the service still there; not the call's.
    EXPECT_EQ(countRequests(*emulator, "GET", "/health"), 2u);
}

// Without an executor a cancelled call's callback runs on the thread that fired the token;
// it may use the client like any other thread, and the worker does not wait for it.
TEST_F(DriverClientTest, ACancelledCallbackMayWaitOnItsClient) {
    auto client = connectedClient(optionsFor(emulator->port()));
    Fault slowOnce = Fault::delayed(300ms);  // within GET /devices' 500 ms read timeout
    slowOnce.times = 1;
    emulator->setFault("GET /devices", slowOnce);
    auto busy = client->getDevices();  // the worker is held while the next call is cancelled
    ASSERT_TRUE(eventually([&] { return countRequests(*emulator, "GET", "/devices") == 1; }));

    std::stop_source stop;
    std::promise<bool> inner;
    client->getState(
        [&](steamvr::DriverResult<steamvr::DriverState> cancelled) {
            EXPECT_EQ(cancelled.error().kind, DriverErrorKind::Cancelled);
            // Queued behind the cancelled call, which the worker pops meanwhile.
            auto settings = client->getSettings();
            inner.set_value(settings.wait_for(kPatience) == std::future_status::ready &&
                            settings.get().ok());
        },
        stop.get_token());
    std::thread firing([&] { stop.request_stop(); });
    auto innerDone = inner.get_future();
    EXPECT_TRUE(await(std::move(innerDone)));
    firing.join();
    EXPECT_TRUE(await(std::move(busy)).ok());
}

// A subscription ended from its own callback, and callbacks that throw, harm nothing.
TEST_F(DriverClientTest, CallbacksMayEndTheirSubscriptionOrThrow) {
    auto client = connectedClient(optionsFor(emulator->port()));
    Reported<int> calls;
    steamvr::Subscription self;
    self = client->onTrigger([&](const steamvr::TriggerSeen&) {
        calls(1);
        self.reset();
    });
    auto throwing = client->onTrigger([](const steamvr::TriggerSeen&) { throw 7; });
    for (int i = 0; i < 3; ++i) {
        clock.advance(2s);
        ASSERT_TRUE(await(client->debugTrigger()).ok());
        ASSERT_TRUE(await(client->getState()).ok());  // the change is seen, and notified
    }
    client->getState([](auto) { throw std::runtime_error("from a callback"); });
    EXPECT_TRUE(await(client->getState()).ok());
    EXPECT_EQ(calls.all().size(), 1u);

    // Through an executor, the throw happens where the task runs.
    steamvr::CompletionQueue queue;
    auto options = optionsFor(emulator->port());
    options.executor = queue.executor();
    auto queued = connectedClient(options);
    queued->getState([](auto) { throw std::runtime_error("from a queued callback"); });
    EXPECT_TRUE(await(queued->getState()).ok());  // calls run in order: the first is posted
    std::size_t ran = 0;
    EXPECT_NO_THROW(ran = queue.drain());
    EXPECT_GE(ran, 1u);
}

// Hidden, the level is read at the poller's 2 s cadence; made visible, at once and every 200
// ms; without a subscription, not at all.
TEST_F(DriverClientTest, TheLevelStreamFollowsVisibility) {
    auto client = connectedClient(optionsFor(emulator->port()));
    EXPECT_FALSE(client->latestLevel());
    Reported<steamvr::TelemetryLevel> levels;
    auto level = client->onLevel(std::ref(levels), false);
    ASSERT_TRUE(levels.waitForCount(1));  // the first read comes at once
    const auto firstRead = std::chrono::steady_clock::now();
    level.setVisible(true);
    ASSERT_TRUE(levels.waitForCount(4));
    // Hidden, three more reads would take 6 s.
    EXPECT_LT(std::chrono::steady_clock::now() - firstRead, 3s);
    EXPECT_TRUE(client->latestLevel());

    level.reset();
    const std::size_t reads = countRequests(*emulator, "GET", "/telemetry/level");
    auto other = client->onLevel(std::ref(levels), true);  // a fresh stream reads at once
    ASSERT_TRUE(levels.waitForCount(5));
    other.reset();
    EXPECT_GE(countRequests(*emulator, "GET", "/telemetry/level"), reads + 1);
}

// Holds the worker in a callback until released: calls queue behind it, whatever the load.
class HeldWorker {
public:
    explicit HeldWorker(steamvr::IDriverClient& client) {
        auto entered = std::make_shared<std::promise<void>>();
        auto inside = entered->get_future();
        client.getHealth([entered, gate = gate.get_future().share()](auto) {
            entered->set_value();
            gate.wait();
        });
        EXPECT_EQ(inside.wait_for(kPatience), std::future_status::ready);
    }
    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;
    ~HeldWorker() { release(); }

    void release() {
        std::call_once(once, [this] { gate.set_value(); });
    }

private:
    std::promise<void> gate;
    std::once_flag once;
};

// The client ends, and each call completes once and never inside another call, however its
// callbacks use it while it goes: each case ends with the client gone and its worker ended.
TEST_F(DriverClientTest, DestructionAndCancellationCompleteEachCallOnceAndElsewhere) {
    using Client = std::unique_ptr<steamvr::IDriverClient>;
    struct Case {
        const char* what;
        // Through an executor that runs each task where it is posted, as none would: it shows
        // when the client that holds it has gone, though it ended on another thread.
        bool inlineExecutor;
        std::function<void(Client&)> run;
    };
    const std::vector<Case> cases = {
        {"a callback that calls again each time it is cancelled", true,
         [](Client& client) {
             HeldWorker held(*client);
             std::mutex mutex;
             int runs = 0;
             int inside = 0;
             int deepest = 0;
             std::function<void(steamvr::DriverResult<steamvr::DriverState>)> retry;
             steamvr::IDriverClient* raw = client.get();
             retry = [&](steamvr::DriverResult<steamvr::DriverState> result) {
                 {
                     std::lock_guard lock(mutex);
                     ++runs;
                     deepest = std::max(deepest, ++inside);
                 }
                 EXPECT_FALSE(result.ok());
                 if (!result.ok()) {
                     EXPECT_EQ(result.error().kind, DriverErrorKind::Cancelled);
                     held.release();  // the destructor waits for the worker
                     raw->getState(retry);
                 }
                 std::lock_guard lock(mutex);
                 --inside;
             };
             client->getState(retry);
             client.reset();
             std::lock_guard lock(mutex);
             EXPECT_EQ(deepest, 1);  // no callback ran inside another
             EXPECT_GE(runs, 1);
             EXPECT_LE(runs, 2);  // the call and its one retry
         }},
        {"a callback of a call whose token fired before it", false,
         [](Client& client) {
             std::stop_source stop;
             stop.request_stop();
             std::recursive_mutex callerLock;  // recursive: run inside the call, it would pass
             bool returned = false;
             Reported<std::pair<bool, std::thread::id>> ran;
             {
                 std::lock_guard lock(callerLock);
                 client->getState(
                     [&](steamvr::DriverResult<steamvr::DriverState> result) {
                         EXPECT_EQ(result.error().kind, DriverErrorKind::Cancelled);
                         std::lock_guard callback(callerLock);
                         ran({returned, std::this_thread::get_id()});
                     },
                     stop.get_token());
                 returned = true;
             }
             ASSERT_TRUE(ran.waitForCount(1));
             EXPECT_TRUE(ran.all().front().first);
             EXPECT_NE(ran.all().front().second, std::this_thread::get_id());
             client.reset();
             EXPECT_EQ(ran.all().size(), 1u);
         }},
        {"a queued call's token fires and its callback destroys the client", false,
         [](Client& client) {
             HeldWorker held(*client);
             std::stop_source stop;
             std::promise<void> destroyed;
             client->getState(
                 [&](steamvr::DriverResult<steamvr::DriverState> result) {
                     EXPECT_EQ(result.error().kind, DriverErrorKind::Cancelled);
                     held.release();  // the destructor waits for the worker
                     client.reset();
                     destroyed.set_value();
                 },
                 stop.get_token());
             stop.request_stop();  // runs the callback here, while the token's callback runs
             ASSERT_EQ(destroyed.get_future().wait_for(kPatience), std::future_status::ready);
         }},
        {"a callback that destroys its client on the worker", true,
         [](Client& client) {
             HeldWorker held(*client);
             std::promise<void> destroyed;
             client->getState([&](auto) {
                 client.reset();
                 destroyed.set_value();
             });
             auto behind = client->getSettings();
             held.release();
             ASSERT_EQ(destroyed.get_future().wait_for(kPatience), std::future_status::ready);
             EXPECT_EQ(await(std::move(behind)).error().kind, DriverErrorKind::Cancelled);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> clientAlive = alive;
        auto options = optionsFor(emulator->port());
        options.stateRefresh = options.settingsRefresh = 1h;
        if (c.inlineExecutor) {
            options.executor = [alive](std::function<void()> task) { task(); };
        }
        alive.reset();
        Client client = connectedClient(options);
        options = {};
        c.run(client);
        client.reset();
        EXPECT_TRUE(eventually([&] { return clientAlive.expired(); }));
    }
}

// Calls beyond the limit complete at once as Unavailable; queries of one resource queued with
// no command after them share one request, and a command is never shared.
TEST_F(DriverClientTest, QueuedCallsAreBoundedAndQueriesShareARequest) {
    auto options = optionsFor(emulator->port());
    options.stateRefresh = options.settingsRefresh = 1h;
    auto client = connectedClient(options);
    const steamvr::Settings settings = *client->latestSettings();
    HeldWorker held(*client);
    emulator->clearRequests();

    std::vector<steamvr::DriverFuture<steamvr::DriverState>> before;  // share one GET /state
    std::vector<steamvr::DriverFuture<steamvr::DriverState>> after;   // and these another
    std::vector<steamvr::DriverFuture<steamvr::Done>> puts;
    std::vector<steamvr::DriverFuture<std::vector<steamvr::AudioDevice>>> devices;
    for (int i = 0; i < 100; ++i) {
        before.push_back(client->getState());
    }
    puts.push_back(client->putSettings(settings));
    puts.push_back(client->putSettings(settings));
    for (int i = 0; i < 50; ++i) {
        after.push_back(client->getState());
    }
    while (before.size() + after.size() + puts.size() + devices.size() <
           steamvr::kMaxQueuedDriverCalls) {
        devices.push_back(client->getDevices());
    }

    auto refused = client->getState();
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);  // at once
    const steamvr::DriverError error = refused.get().error();
    EXPECT_EQ(error.kind, DriverErrorKind::Unavailable);
    EXPECT_EQ(error.message, "too many calls queued (limit 1024)");
    Reported<std::thread::id> refusedCallback;
    client->getState([&](steamvr::DriverResult<steamvr::DriverState> result) {
        EXPECT_EQ(result.error().kind, DriverErrorKind::Unavailable);
        refusedCallback(std::this_thread::get_id());
    });

    held.release();
    for (auto& f : before) {
        EXPECT_TRUE(await(std::move(f)).ok());
    }
    for (auto& f : after) {
        EXPECT_TRUE(await(std::move(f)).ok());
    }
    for (auto& f : puts) {
        EXPECT_TRUE(await(std::move(f)).ok());
    }
    for (auto& f : devices) {
        EXPECT_TRUE(await(std::move(f)).ok());
    }
    ASSERT_TRUE(refusedCallback.waitForCount(1));
    EXPECT_NE(refusedCallback.all().front(), std::this_thread::get_id());  // not inside the call
    EXPECT_EQ(countRequests(*emulator, "GET", "/state"), 2u);
    EXPECT_EQ(countRequests(*emulator, "GET", "/devices"), 1u);
    EXPECT_EQ(countRequests(*emulator, "PUT", "/settings"), 2u);

    // Once the queue has room again, calls are taken.
    EXPECT_TRUE(await(client->getState()).ok());
}

}  // namespace
}  // namespace quillon::test
