// The client's writes against the in-process emulator: what a completion sees, what a write
// keeps of another writer's, how a lost answer is resolved and when a call with a deadline ends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver_emulator/driver_emulator.h"
#include "steamvr/driver_client.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_logger.h"
#include "tests/support/waiting.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using driver_emulator::DriverEmulator;
using driver_emulator::Fault;
using steamvr::CallOptions;
using steamvr::DriverErrorKind;
using steamvr::DriverResult;
using steamvr::IDriverClient;
using steamvr::Settings;
using Clock = std::chrono::steady_clock;
using State = steamvr::ConnectionStatus::State;

class DriverClientWritesTest : public ::testing::Test {
public:
    void SetUp() override {
        emulator = startEmulator(0, &clock);
        ASSERT_TRUE(emulator);
    }

    // No refresh comes by itself during a test: what the snapshots hold after a call, the
    // call read. Probing is fast.
    steamvr::DriverClientOptions quietOptions(int port) {
        steamvr::DriverClientOptions options;
        options.ports = {port, port};
        options.stateRefresh = 1h;
        options.trainingRefresh = 1h;
        options.settingsRefresh = 1h;
        options.firstBackoff = 20ms;
        options.longestBackoff = 100ms;
        return options;
    }

    std::unique_ptr<IDriverClient> connectedClient(steamvr::DriverClientOptions options) {
        auto client = steamvr::createDriverClient(std::move(options));
        EXPECT_TRUE(eventually([&] {
            return client->connectionStatus().state == State::Connected &&
                   client->latestSettings() && client->latestTrainingProgress();
        }));
        return client;
    }

    std::unique_ptr<IDriverClient> connectedClient() {
        return connectedClient(quietOptions(emulator->port()));
    }

    // A round collected to its target: finalize may be sent.
    void readyRound(IDriverClient& client) {
        ASSERT_TRUE(await(client.startTraining()).ok());
        clock.advance(10s);
        ASSERT_EQ(await(client.getTrainingProgress())->state, "ready");
    }

    ScopedLogCapture logs;
    driver_emulator::ManualClock clock;
    std::unique_ptr<DriverEmulator> emulator;
};

// A completion reads the snapshots its own command changed, without waiting for a refresh.
TEST_F(DriverClientWritesTest, ACompletionSeesWhatItsCommandChanged) {
    auto client = connectedClient();
    readyRound(*client);
    ASSERT_NE(client->latestSettings()->detection.sensitivity, 0.42f);

    std::promise<std::pair<float, std::string>> seen;
    client->finalizeTraining(true, 0.42f, std::nullopt, [&](DriverResult<steamvr::Done> done) {
        EXPECT_TRUE(done.ok());
        seen.set_value({client->latestSettings()->detection.sensitivity,
                        client->latestTrainingProgress()->state});
    });
    const auto [sensitivity, progress] = await(seen.get_future());
    EXPECT_EQ(sensitivity, 0.42f);
    EXPECT_EQ(progress, "idle");

    // Also a settings write and an update, and the settings snapshot is fresh from them.
    Settings wanted = *client->latestSettings();
    wanted.detection.cooldownMs = 777;
    std::promise<int> afterPut;
    client->putSettings(wanted, [&](DriverResult<steamvr::Done> done) {
        EXPECT_TRUE(done.ok());
        afterPut.set_value(client->settingsSnapshot().value->detection.cooldownMs);
    });
    EXPECT_EQ(await(afterPut.get_future()), 777);
}

// Writing one key keeps another writer's change to another key; a whole document written from
// a stale snapshot, as putSettings does, reverts it.
TEST_F(DriverClientWritesTest, AnUpdateKeepsAnotherWritersChange) {
    auto client = connectedClient();
    auto other = connectedClient();
    const Settings stale = *client->latestSettings();

    Settings theirs = stale;
    theirs.detection.cooldownMs = 4321;
    ASSERT_TRUE(await(other->putSettings(theirs)).ok());

    const auto updated = await(client->updateSettings([](Settings& document) {
        document.detection.minDurationMs = 123;
        return true;
    }));
    ASSERT_TRUE(updated.ok()) << updated.error().message;
    EXPECT_EQ(updated->detection.minDurationMs, 123);
    EXPECT_EQ(updated->detection.cooldownMs, 4321);
    EXPECT_EQ(*client->latestSettings(), *updated);

    // The fault updateSettings avoids.
    Settings fromSnapshot = stale;
    fromSnapshot.detection.minDurationMs = 124;
    ASSERT_TRUE(await(client->putSettings(fromSnapshot)).ok());
    EXPECT_NE(client->latestSettings()->detection.cooldownMs, 4321);
}

// A command whose answer is lost: dropped after the service handled it (applied), or the
// connection reset before it did (not applied), or lost with the read that would tell.
TEST_F(DriverClientWritesTest, ALostAnswerIsResolvedByARead) {
    struct Command {
        const char* name;
        std::string request;  // "POST /training/finalize"
        std::string readBy;   // the request that resolves it
        std::function<void(DriverClientWritesTest&, IDriverClient&)> prepare;
        // Sends it; `armRead` makes the resolving read fail, once the command no longer needs it.
        std::function<DriverResult<steamvr::Done>(IDriverClient&, const std::function<void()>&)>
            send;
        std::function<bool(IDriverClient&)> applied;  // after a fresh read
    };
    const std::vector<Command> commands = {
        {"finalize", "POST /training/finalize", "GET /training/progress",
         [](DriverClientWritesTest& t, IDriverClient& c) { t.readyRound(c); },
         [](IDriverClient& c, const auto& armRead) {
             armRead();
             return await(c.finalizeTraining(true, 0.33f, std::nullopt));
         },
         [](IDriverClient& c) { return await(c.getTrainingProgress())->state == "idle"; }},
        {"putSettings", "PUT /settings", "GET /settings", nullptr,
         [](IDriverClient& c, const auto& armRead) {
             armRead();
             Settings s = *c.latestSettings();
             s.detection.cooldownMs = 555;
             return await(c.putSettings(s));
         },
         [](IDriverClient& c) { return await(c.getSettings())->detection.cooldownMs == 555; }},
        {"updateSettings", "PUT /settings", "GET /settings", nullptr,
         [](IDriverClient& c, const auto& armRead) {
             // Its own read comes first: the read that would resolve it fails after that.
             const auto r = await(c.updateSettings([&armRead](Settings& s) {
                 armRead();
                 s.detection.fftSize = 4096;
                 return true;
             }));
             return r.ok() ? DriverResult<steamvr::Done>(steamvr::Done{})
                           : DriverResult<steamvr::Done>(r.error());
         },
         [](IDriverClient& c) { return await(c.getSettings())->detection.fftSize == 4096; }},
        {"clearError", "POST /state/clear-error", "GET /state",
         [](DriverClientWritesTest& t, IDriverClient& c) {
             t.emulator->model().setDeviceLost(true);
             t.emulator->model().setDeviceLost(false);
             ASSERT_TRUE(await(c.getState())->lastError);
         },
         [](IDriverClient& c, const auto& armRead) {
             armRead();
             return await(c.clearError());
         },
         [](IDriverClient& c) { return !await(c.getState())->lastError; }},
        {"debugTrigger", "POST /debug/trigger", "GET /state",
         [](DriverClientWritesTest& t, IDriverClient& c) {
             // Only this call can move the trigger time.
             t.emulator->model().setDetectionEnabled(false);
             ASSERT_TRUE(await(c.getState()).ok());
             t.clock.advance(2s);  // a trigger now is a second the state has not shown
         },
         [](IDriverClient& c, const auto& armRead) {
             armRead();
             return await(c.debugTrigger());
         },
         [](IDriverClient& c) { return await(c.getState())->lastTriggerAt.has_value(); }},
    };
    struct Loss {
        const char* name;
        Fault fault;
        bool readFails;
        std::optional<DriverErrorKind> expected;  // empty: success
    };
    const std::vector<Loss> losses = {
        {"dropped", Fault::dropped(), false, std::nullopt},
        {"reset before it is applied", Fault::resetUnapplied(), false, DriverErrorKind::Timeout},
        {"dropped, read lost too", Fault::dropped(), true, DriverErrorKind::OutcomeUnknown},
    };
    for (const auto& command : commands) {
        for (const auto& loss : losses) {
            SCOPED_TRACE(std::string(command.name) + ", " + loss.name);
            ASSERT_TRUE(emulator->reset().empty());
            auto client = connectedClient();
            if (command.prepare) {
                command.prepare(*this, *client);
            }
            Fault once = loss.fault;
            once.times = 1;
            emulator->setFault(command.request, once);
            const auto answer = command.send(*client, [&] {
                if (loss.readFails) {
                    emulator->setFault(command.readBy, Fault::withStatus(503));
                }
            });
            emulator->clearFaults();
            if (!loss.expected) {
                EXPECT_TRUE(answer.ok()) << answer.error().message << "; " << answer.error().reason;
                EXPECT_TRUE(command.applied(*client));
                continue;
            }
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().kind, *loss.expected)
                << answer.error().message << "; " << answer.error().reason;
            EXPECT_FALSE(answer.error().reason.empty());
            if (*loss.expected == DriverErrorKind::Timeout) {
                EXPECT_FALSE(command.applied(*client));
            }
        }
    }
}

// "idle" after a lost finalize means applied only when a round was ready before it: with none
// open, the service refused it, and "idle" tells nothing.
TEST_F(DriverClientWritesTest, ALostFinalizeWithNoRoundReadyIsNotASuccess) {
    auto client = connectedClient();
    ASSERT_EQ(client->latestTrainingProgress()->state, "idle");
    Fault once = Fault::dropped();
    once.times = 1;
    emulator->setFault("POST /training/finalize", once);
    const auto answer = await(client->finalizeTraining(true, std::nullopt, std::nullopt));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, DriverErrorKind::OutcomeUnknown);
    EXPECT_NE(answer.error().reason.find("as before the call"), std::string::npos)
        << answer.error().reason;
}

// Updates queued while one is in flight share one read and one write; the newest edit of a
// key wins, and one that declines changes nothing and says so.
TEST_F(DriverClientWritesTest, UpdatesQueuedTogetherShareOneReadAndOneWrite) {
    auto client = connectedClient();
    std::promise<void> editing;
    std::promise<void> release;
    auto first = client->updateSettings([&](Settings& s) {
        // Holds the worker, between the first update's read and its write, until the others
        // are queued.
        editing.set_value();
        release.get_future().wait();
        s.detection.cooldownMs = 100;
        return true;
    });
    ASSERT_EQ(editing.get_future().wait_for(kPatience), std::future_status::ready);
    emulator->clearRequests();

    const auto set = [](auto member, auto value) {
        return [member, value](Settings& s) {
            s.detection.*member = value;
            return true;
        };
    };
    using D = steamvr::DetectionSettings;
    std::vector<steamvr::DriverFuture<Settings>> queued;
    queued.push_back(client->updateSettings(set(&D::sensitivity, 0.1f)));
    queued.push_back(client->updateSettings(set(&D::minDurationMs, 222)));
    queued.push_back(client->updateSettings([](Settings& s) {
        s.detection.minDurationMs = 999;  // then declines: this must not land
        return false;
    }));
    queued.push_back(client->updateSettings(set(&D::sensitivity, 0.2f)));
    release.set_value();

    ASSERT_TRUE(await(std::move(first)).ok());
    std::vector<DriverResult<Settings>> results;
    for (auto& future : queued) {
        results.push_back(await(std::move(future)));
    }
    // The first update's write and read back, then one read, one write, one read back.
    EXPECT_EQ(countRequests(*emulator, "PUT", "/settings"), 2u);
    EXPECT_EQ(countRequests(*emulator, "GET", "/settings"), 3u);

    ASSERT_FALSE(results[2].ok());
    EXPECT_EQ(results[2].error().kind, DriverErrorKind::Conflict);
    EXPECT_EQ(results[2].error().httpStatus, 0);
    EXPECT_EQ(results[2].error().reason, "declined by the edit");
    for (const std::size_t i : {0u, 1u, 3u}) {
        ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error().message;
        EXPECT_EQ(results[i]->detection.sensitivity, 0.2f);
        EXPECT_EQ(results[i]->detection.minDurationMs, 222);
        EXPECT_EQ(results[i]->detection.cooldownMs, 100);
    }
}

// A call queued behind a request that hangs completes at its deadline, unsent; one whose
// deadline leaves less than its request's timeouts is not sent.
TEST_F(DriverClientWritesTest, ADeadlineEndsACallThatCannotBeSentInTime) {
    auto client = connectedClient();
    // Too near: GET /settings may take 1 s. No refresh comes by itself: the log shows all.
    CallOptions tooNear;
    tooNear.deadline = Clock::now() + 100ms;
    const std::size_t settingsReads = countRequests(*emulator, "GET", "/settings");
    const auto refused = await(client->getSettings(tooNear));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, DriverErrorKind::Timeout);
    EXPECT_EQ(refused.error().reason, "the deadline leaves less than the request's timeouts");
    EXPECT_EQ(countRequests(*emulator, "GET", "/settings"), settingsReads);

    // A finalize that hangs keeps the worker 1.5 s (its timeouts).
    emulator->setFault("POST /training/finalize", Fault::hang());
    auto hung = client->finalizeTraining(true, std::nullopt, std::nullopt);
    ASSERT_TRUE(eventually([&] { return countRequests(*emulator, "POST", "/training/finalize"); }));

    CallOptions call;
    call.deadline = Clock::now() + 200ms;
    const auto answer = await(client->getDevices(call));
    const auto ended = Clock::now();
    // Before the hung finalize let go of the worker: at the deadline, not when it was reached.
    EXPECT_NE(hung.wait_for(0s), std::future_status::ready);
    EXPECT_GE(ended, *call.deadline);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, DriverErrorKind::Timeout);
    EXPECT_EQ(answer.error().message, "GET /devices: the deadline passed before it was sent");
    EXPECT_EQ(answer.error().reason, "the deadline passed before it was sent");

    // Once the worker is free again, the expired call is passed over.
    static_cast<void>(await(std::move(hung)));
    emulator->clearFaults();
    ASSERT_TRUE(await(client->getHealth()).ok());  // queued after it
    EXPECT_EQ(countRequests(*emulator, "GET", "/devices"), 0u);
}

// With waitForConnection, a call made while no service is known waits for one to appear.
TEST_F(DriverClientWritesTest, ACallThatWaitsForAConnectionFindsAServiceStartedLater) {
    // A peer that answers every probe 503: a port the client probes, and counts them.
    std::atomic<int> probes{0};
    auto refusing = std::make_unique<RawHttpServer>([&](RawConnection& connection) {
        ++probes;
        connection.respond(503, "{}");
        // The client closes first, so that the port is not held after the peer is gone.
        connection.stall(5s);
    });
    const int port = refusing->port();
    auto options = quietOptions(port);
    auto client = steamvr::createDriverClient(options);
    ASSERT_TRUE(eventually([&] { return probes.load() >= 1; }));

    CallOptions call;
    call.deadline = Clock::now() + kPatience;
    call.waitForConnection = true;
    const int before = probes.load();
    auto state = client->getState(call);
    // The call's own probe has failed (the one after the next at the latest is the call's).
    ASSERT_TRUE(eventually([&] { return probes.load() >= before + 2; }));
    EXPECT_NE(state.wait_for(0s), std::future_status::ready);

    refusing.reset();
    auto later = startEmulator(port, &clock);
    ASSERT_TRUE(later);
    const auto answer = await(std::move(state));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(client->connectionStatus().state, State::Connected);
}

// How long another writer's change may land between an update's read and its write unseen:
// from the GET's answer to the PUT's arrival, as the emulator logs them. Reported, not
// bounded (it depends on the machine); the figures are in driver_client.h.
TEST_F(DriverClientWritesTest, TheUpdateWindowIsMeasured) {
    auto client = connectedClient();
    emulator->clearRequests();
    constexpr int kUpdates = 200;
    for (int i = 0; i < kUpdates; ++i) {
        ASSERT_TRUE(await(client->updateSettings([](Settings& s) {
                        s.detection.cooldownMs = s.detection.cooldownMs == 300 ? 301 : 300;
                        return true;
                    })).ok());
    }
    std::vector<double> windows;
    std::optional<driver_emulator::RecordedRequest> read;
    for (const auto& request : emulator->requests()) {
        if (request.path != "/settings") {
            continue;
        }
        if (request.method == "PUT" && read) {
            const auto answered =
                read->time + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double, std::milli>(read->milliseconds));
            windows.push_back(
                std::chrono::duration<double, std::milli>(request.time - answered).count());
        }
        read = request.method == "GET" ? std::optional(request) : std::nullopt;
    }
    ASSERT_EQ(windows.size(), static_cast<std::size_t>(kUpdates));
    std::sort(windows.begin(), windows.end());
    const double median = windows[windows.size() / 2];
    const double longest = windows.back();
    RecordProperty("median_ms", std::to_string(median));
    RecordProperty("max_ms", std::to_string(longest));
    std::printf("update window over %d updates: median %.3f ms, max %.3f ms\n", kUpdates, median,
                longest);
}

// No service by the deadline: NotConnected, at the deadline rather than after one probe.
TEST_F(DriverClientWritesTest, ACallThatWaitsForAConnectionEndsAtItsDeadline) {
    std::atomic<int> probes{0};
    RawHttpServer refusing([&](RawConnection& connection) {
        ++probes;
        connection.respond(503, "{}");
        connection.stall(5s);
    });
    auto client = steamvr::createDriverClient(quietOptions(refusing.port()));
    ASSERT_TRUE(eventually([&] { return probes.load() >= 1; }));

    CallOptions call;
    call.deadline = Clock::now() + 800ms;  // GET /state's timeouts fit: it waits
    call.waitForConnection = true;
    const auto answer = await(client->getState(call));
    EXPECT_GE(Clock::now(), *call.deadline);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, DriverErrorKind::NotConnected);
    // Found waiting by the worker, or, when a probe held it past the deadline, still queued.
    EXPECT_TRUE(answer.error().reason == "no service found before the deadline" ||
                answer.error().reason == "the deadline passed before it was sent")
        << answer.error().reason;
}

// A call waiting for a connection does not hold the client's destruction: it completes as
// Cancelled, long before its deadline.
TEST_F(DriverClientWritesTest, DestructionEndsACallWaitingForAConnection) {
    std::atomic<int> probes{0};
    RawHttpServer refusing([&](RawConnection& connection) {
        ++probes;
        connection.respond(503, "{}");
        connection.stall(5s);
    });
    auto client = steamvr::createDriverClient(quietOptions(refusing.port()));
    ASSERT_TRUE(eventually([&] { return probes.load() >= 1; }));

    CallOptions call;
    call.deadline = Clock::now() + 1h;
    call.waitForConnection = true;
    const int before = probes.load();
    auto state = client->getState(call);
    ASSERT_TRUE(eventually([&] { return probes.load() >= before + 2; }));
    client.reset();
    ASSERT_EQ(state.wait_for(0s), std::future_status::ready);
    const auto answer = state.get();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, DriverErrorKind::Cancelled);
}

// An edit the service cannot take fails its own caller alone: a number that is not finite is
// refused before anything is sent, and a merged write the service refuses is sent again one
// edit at a time.
TEST_F(DriverClientWritesTest, ABadEditFailsOnlyItsOwnCaller) {
    const auto sensitivity = [](float value) {
        return [value](Settings& s) {
            s.detection.sensitivity = value;
            return true;
        };
    };
    const auto good = [](Settings& s) {
        s.detection.minDurationMs = 222;
        return true;
    };
    struct Case {
        const char* name;
        std::vector<steamvr::SettingsEdit> edits;
        // Per edit: empty when it succeeds, else the field it is rejected for.
        std::vector<std::optional<std::string>> rejectedField;
        std::vector<std::string> reasons;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"NaN alone", {sensitivity(nan)}, {"detection.sensitivity"}, {"not a finite number"}},
        {"infinity alone", {sensitivity(inf)}, {"detection.sensitivity"}, {"not a finite number"}},
        {"NaN merged with a good edit",
         {sensitivity(nan), good},
         {"detection.sensitivity", std::nullopt},
         {"not a finite number", ""}},
        {"out of range merged with a good edit",
         {sensitivity(5.0f), good},
         {"detection.sensitivity", std::nullopt},
         {"", ""}},
        {"good edit before one out of range",
         {good, sensitivity(-3.0f)},
         {std::nullopt, "detection.sensitivity"},
         {"", ""}},
    };
    auto client = connectedClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(await(client->updateSettings([](Settings& s) {
                        s.detection.minDurationMs = 111;
                        s.detection.sensitivity = 0.5f;
                        return true;
                    })).ok());
        // Holds the worker so that the case's edits are queued together.
        std::promise<void> editing;
        std::promise<void> release;
        auto holder = client->updateSettings([&](Settings&) {
            editing.set_value();
            release.get_future().wait();
            return false;
        });
        ASSERT_EQ(editing.get_future().wait_for(kPatience), std::future_status::ready);
        std::vector<steamvr::DriverFuture<Settings>> queued;
        for (const auto& edit : c.edits) {
            queued.push_back(client->updateSettings(edit));
        }
        release.set_value();
        (void)await(std::move(holder));
        bool goodEditLanded = false;
        for (std::size_t i = 0; i < queued.size(); ++i) {
            const auto result = await(std::move(queued[i]));
            if (!c.rejectedField[i]) {
                ASSERT_TRUE(result.ok()) << i << ": " << result.error().message;
                EXPECT_EQ(result->detection.minDurationMs, 222);
                EXPECT_EQ(result->detection.sensitivity, 0.5f);
                goodEditLanded = true;
                continue;
            }
            ASSERT_FALSE(result.ok()) << i;
            EXPECT_EQ(result.error().kind, DriverErrorKind::Rejected) << i;
            EXPECT_EQ(result.error().field, *c.rejectedField[i]) << i;
            if (!c.reasons[i].empty()) {
                EXPECT_EQ(result.error().reason, c.reasons[i]) << i;
                EXPECT_EQ(result.error().httpStatus, 0) << i;
            }
        }
        const auto read = await(client->getSettings());
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read->detection.sensitivity, 0.5f);
        EXPECT_EQ(read->detection.minDurationMs, goodEditLanded ? 222 : 111);
    }
}
// Passes a request on to the emulator and its answer back, as the service would answer it.
void forwardTo(int port, RawConnection& c) {
    const std::string& request = c.request();
    const auto methodEnd = request.find(' ');
    const auto pathEnd = request.find(' ', methodEnd + 1);
    const auto headEnd = request.find("\r\n\r\n");
    if (methodEnd == std::string::npos || pathEnd == std::string::npos ||
        headEnd == std::string::npos) {
        return;
    }
    const std::string method = request.substr(0, methodEnd);
    const std::string path = request.substr(methodEnd + 1, pathEnd - methodEnd - 1);
    const std::string body = request.substr(headEnd + 4);
    httplib::Client emulator("127.0.0.1", port);
    const auto answer = method == "GET"   ? emulator.Get(path)
                        : method == "PUT" ? emulator.Put(path, body, "application/json")
                                          : emulator.Post(path, body, "application/json");
    if (answer) {
        c.respond(answer->status, answer->body);
    }
}

// A command whose answer is lost and whose effect a read right after does not show: proof that
// it was not applied only when the connection ended before the client's own timeout. One cut
// off by that timeout may still be applied by the service after the read. About 3 s: four
// requests run to their timeouts.
TEST_F(DriverClientWritesTest, ACommandCutOffByItsTimeoutMayStillBeApplied) {
    struct Command {
        const char* name;
        std::string request;
        std::function<void(DriverClientWritesTest&, IDriverClient&)> prepare;
        std::function<DriverResult<steamvr::Done>(IDriverClient&)> send;
    };
    const std::vector<Command> commands = {
        {"putSettings", "PUT /settings", nullptr,
         [](IDriverClient& c) {
             Settings s = *c.latestSettings();
             s.detection.cooldownMs = 555;
             return await(c.putSettings(s));
         }},
        {"clearError", "POST /state/clear-error",
         [](DriverClientWritesTest& t, IDriverClient& c) {
             t.emulator->model().setDeviceLost(true);
             t.emulator->model().setDeviceLost(false);
             ASSERT_TRUE(await(c.getState())->lastError);
         },
         [](IDriverClient& c) { return await(c.clearError()); }},
        {"debugTrigger", "POST /debug/trigger",
         [](DriverClientWritesTest& t, IDriverClient& c) {
             ASSERT_TRUE(await(c.getState()).ok());
             t.clock.advance(2s);
         },
         [](IDriverClient& c) { return await(c.debugTrigger()); }},
        {"finalize", "POST /training/finalize",
         [](DriverClientWritesTest& t, IDriverClient& c) { t.readyRound(c); },
         [](IDriverClient& c) { return await(c.finalizeTraining(true, 0.33f, std::nullopt)); }},
    };
    struct Loss {
        const char* name;
        bool untilTheClientLeaves;  // else reset at once
        DriverErrorKind expected;
    };
    const std::vector<Loss> losses = {
        {"cut off by the client's timeout", true, DriverErrorKind::OutcomeUnknown},
        {"reset before the client's timeout", false, DriverErrorKind::Timeout},
    };
    for (const auto& command : commands) {
        for (const auto& loss : losses) {
            SCOPED_TRACE(std::string(command.name) + ", " + loss.name);
            ASSERT_TRUE(emulator->reset().empty());
            std::atomic<bool> losing{false};
            const int emulatorPort = emulator->port();
            RawHttpServer proxy([&](RawConnection& c) {
                if (losing.load() && c.isFor(command.request)) {
                    losing = false;
                    if (loss.untilTheClientLeaves) {
                        // Never applied while the client waits: the service is still at it.
                        c.stall(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
                    } else {
                        c.abortOnClose();
                    }
                    return;
                }
                forwardTo(emulatorPort, c);
            });
            auto client = connectedClient(quietOptions(proxy.port()));
            if (command.prepare) {
                command.prepare(*this, *client);
            }
            losing = true;
            const auto answer = command.send(*client);
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().kind, loss.expected)
                << answer.error().message << "; " << answer.error().reason;
            if (loss.untilTheClientLeaves) {
                EXPECT_NE(answer.error().reason.find("may still apply"), std::string::npos)
                    << answer.error().reason;
            }
        }
    }
}

// A trigger time that moved while the debug trigger's answer was lost proves it only when the
// detector could not have triggered.
TEST_F(DriverClientWritesTest, ATriggerTimeMovedByTheDetectorIsNoProof) {
    struct Case {
        const char* name;
        bool detecting;
        Fault fault;                              // on the debug trigger
        std::optional<DriverErrorKind> expected;  // empty: success
    };
    const std::vector<Case> cases = {
        {"detector triggers, the call never arrives", true, Fault::resetUnapplied(),
         DriverErrorKind::OutcomeUnknown},
        {"detector triggers, the call's answer is lost", true, Fault::dropped(),
         DriverErrorKind::OutcomeUnknown},
        {"detection off, the call's answer is lost", false, Fault::dropped(), std::nullopt},
        {"detection off, the call never arrives", false, Fault::resetUnapplied(),
         DriverErrorKind::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emulator->reset().empty());
        auto client = connectedClient();
        // Every burst fires.
        ASSERT_TRUE(await(client->updateSettings([](Settings& s) {
                        s.detection.sensitivity = 1.0f;
                        return true;
                    })).ok());
        emulator->model().setDetectionEnabled(c.detecting);
        ASSERT_TRUE(await(client->getState()).ok());
        // A burst period later: the detector's trigger is in the next read when it listens.
        clock.advance(4s);
        Fault once = c.fault;
        once.times = 1;
        emulator->setFault("POST /debug/trigger", once);
        const auto answer = await(client->debugTrigger());
        emulator->clearFaults();
        if (!c.expected) {
            EXPECT_TRUE(answer.ok()) << answer.error().message << "; " << answer.error().reason;
            continue;
        }
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, *c.expected)
            << answer.error().message << "; " << answer.error().reason;
        if (c.detecting) {
            EXPECT_NE(answer.error().reason.find("may be the detector's"), std::string::npos)
                << answer.error().reason;
        }
    }
}

// A call that waits for a connection with a deadline its request's timeouts would not fit in
// fails at once, as it would without waiting: no service found later could answer it in time.
TEST_F(DriverClientWritesTest, AWaitThatCouldNotEndInTimeFailsAtOnce) {
    std::atomic<int> probes{0};
    RawHttpServer refusing([&](RawConnection& connection) {
        ++probes;
        connection.respond(503, "{}");
    });
    auto client = steamvr::createDriverClient(quietOptions(refusing.port()));
    ASSERT_TRUE(eventually([&] { return probes.load() >= 1; }));
    struct Case {
        const char* name;
        std::function<steamvr::DriverError(const CallOptions&)> call;
    };
    const std::vector<Case> cases = {
        {"getState", [&](const CallOptions& c) { return await(client->getState(c)).error(); }},
        {"updateSettings",
         [&](const CallOptions& c) {
             return await(client->updateSettings([](Settings&) { return true; }, c)).error();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallOptions call;
        // Less than either request's timeouts (500 ms, 2 s).
        call.deadline = Clock::now() + 450ms;
        call.waitForConnection = true;
        const auto error = c.call(call);
        EXPECT_EQ(error.reason, "the deadline leaves less than the request's timeouts");
    }
}

#ifndef _WIN32
// A peer that answers the probe and, for the PUT, reads only the start of the request and then
// either resets the connection or holds it unread until the client's deadline shuts it: either
// way the client's next write of the body fails, which by default raises SIGPIPE.
class CuttingPeer {
public:
    explicit CuttingPeer(bool reset) : reset(reset) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // A small window: the client's writes fill it long before the body is sent.
        const int receiveWindow = 4096;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof receiveWindow);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        boundPort = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~CuttingPeer() {
        release.set_value();
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    int port() const { return boundPort; }

private:
    void serve() {
        // The probe, then the PUT: bounded.
        for (int i = 0; i < 2; ++i) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            char start[1024];
            const auto got = ::recv(connection, start, sizeof start, 0);
            if (got > 4 && std::string(start, 4) == "GET ") {
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
                ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(connection);
                continue;
            }
            if (reset) {
                // An early answer and an orderly end first, as a server refusing a body does:
                // the reset then finds the client's side half closed, where its next write
                // fails with EPIPE.
                const std::string answer =
                    "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::shutdown(connection, SHUT_WR);
            } else {
                (void)releasing.wait_for(kPatience);
            }
            const linger abortive{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(connection);
        }
    }

    const bool reset;
    int listener = -1;
    int boundPort = 0;
    std::promise<void> release;
    std::shared_future<void> releasing = release.get_future().share();
    std::thread thread;
};

// A request whose socket fails while its body is being written ends as a transport error; the
// process, left with SIGPIPE's default disposition (which ends it), lives on. About 2 s: the
// held case waits for the PUT's deadline.
TEST(DriverApiSigpipe, AWriteToAClosedSocketDoesNotEndTheProcess) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL) << "nothing in the test may ignore SIGPIPE";
    Settings big;
    big.steamvr.customActionBinding = std::string(16 * 1024 * 1024, 'a');
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset by the peer" : "shut at the client's deadline");
        CuttingPeer peer(reset);
        auto api = steamvr::createDriverApi("127.0.0.1", peer.port(), peer.port());
        ASSERT_EQ(api->connect(), steamvr::ConnectResult::Connected);
        const auto result = api->putSettings(big);
        EXPECT_NE(result.status, steamvr::PutSettingsStatus::Ok);
        EXPECT_EQ(api->getLastFailure().kind, steamvr::DriverCallFailure::Kind::NoAnswer);
    }
}
#endif

}  // namespace
}  // namespace quillon::test
