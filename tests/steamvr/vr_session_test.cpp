// The VR session against a scripted runtime: the stand-in, or the fake runtime behind the SDK's
// real loader. Written only against the script (vr_runtime_script.h), so that it runs unchanged
// on both; the runtime's own texts are compared only through describeInitError().
#include <gtest/gtest.h>

#include <openvr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "steamvr/vr_session.h"
#include "tests/support/recording_logger.h"
#include "tests/support/vr_runtime_script.h"
#include "tests/support/waiting.h"

namespace quillon::steamvr {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Kind = test::VRRuntimeCall::Kind;
using State = VRSessionState;
using test::eventually;
using test::kPatience;

// The session's reasons, as its header gives them.
const std::string kQuitReason = "the runtime asked the application to quit";
const std::string kConnectionTaken =
    "another VR session of this process holds the runtime connection";
const std::string kInstallationChanged =
    "the OpenVR runtime was installed or removed during the attempt";
// The runtime layer's.
const std::string kNotInstalled = "OpenVR runtime is not installed";

// Longer than any test: the session does not act on its own while one runs.
constexpr milliseconds kNever = std::chrono::hours(1);

VRSessionOptions quick() {
    VRSessionOptions options;
    options.pollPeriod = milliseconds(10);
    options.firstRetry = milliseconds(20);
    options.longestRetry = milliseconds(80);
    return options;
}

// Attempts only when asked to (retryNow()).
VRSessionOptions onRequest() {
    VRSessionOptions options = quick();
    options.firstRetry = kNever;
    options.longestRetry = kNever;
    return options;
}

std::string initFailure(const test::VRRuntimeScript& runtime, vr::EVRInitError error) {
    return std::string("Failed to initialize OpenVR: ") + runtime.describeInitError(error);
}

// Every notification, status or event, in the order it ran, with the thread it ran on.
class Recorder {
public:
    struct Entry {
        std::optional<VRSessionStatus> status;
        std::optional<VRInputEventType> event;
        std::thread::id thread;
    };

    void attach(IVRSession& session) {
        statusSubscription = session.onStatus([this](const VRSessionStatus& status) {
            std::lock_guard lock(mutex);
            entries.push_back({status, std::nullopt, std::this_thread::get_id()});
        });
        eventSubscription = session.onEvent([this](const VRInputEvent& event) {
            std::lock_guard lock(mutex);
            entries.push_back({std::nullopt, event.type, std::this_thread::get_id()});
        });
    }

    std::vector<Entry> all() const {
        std::lock_guard lock(mutex);
        return entries;
    }

    std::vector<VRSessionStatus> statuses() const {
        std::vector<VRSessionStatus> result;
        for (const auto& entry : all()) {
            if (entry.status) {
                result.push_back(*entry.status);
            }
        }
        return result;
    }

    bool sawStatus(const std::function<bool(const VRSessionStatus&)>& matches) const {
        const auto seen = statuses();
        return std::any_of(seen.begin(), seen.end(), matches);
    }

private:
    mutable std::mutex mutex;
    std::vector<Entry> entries;
    // Ended before the entries go.
    Subscription statusSubscription;
    Subscription eventSubscription;
};

// Status notifications come only on a change.
void expectEachAChange(const std::vector<VRSessionStatus>& statuses) {
    for (std::size_t i = 1; i < statuses.size(); ++i) {
        EXPECT_FALSE(statuses[i] == statuses[i - 1]) << "notification " << i;
    }
}

class VRSessionTest : public ::testing::Test {
protected:
    std::vector<test::VRRuntimeCall> calls(Kind kind, std::uint32_t eventType = 0) const {
        std::vector<test::VRRuntimeCall> result;
        for (const auto& call : runtime->calls()) {
            if (call.kind == kind && (kind != Kind::EventRead || call.eventType == eventType)) {
                result.push_back(call);
            }
        }
        return result;
    }
    std::size_t count(Kind kind, std::uint32_t eventType = 0) const {
        return calls(kind, eventType).size();
    }

    static bool reaches(const IVRSession& session,
                        const std::function<bool(const VRSessionStatus&)>& matches) {
        return eventually([&] { return matches(session.status()); });
    }
    static bool reaches(const IVRSession& session, State state) {
        return reaches(session, [state](const VRSessionStatus& s) { return s.state == state; });
    }
    // Connected since the last shutdown the runtime saw: right after a quit request's
    // shutdown, status() still says connected until the session has told its change.
    bool connectedAgain(const IVRSession& session) const {
        return reaches(session, [&](const VRSessionStatus& s) {
            if (s.state != State::Connected) {
                return false;
            }
            const auto shutdowns = calls(Kind::Shutdown);
            return shutdowns.empty() || s.since >= shutdowns.back().at;
        });
    }
    // Failed at least once and waits for the next attempt.
    static bool failsIn(const IVRSession& session, State state) {
        return reaches(session, [state](const VRSessionStatus& s) {
            return s.state == state && s.failedAttempts > 0 && s.nextAttempt.has_value();
        });
    }

    // Every quit request read was acknowledged and the connection shut down right after it,
    // before anything else reached the runtime, within the product's bound.
    void expectQuitsShutDownInTime() const {
        const auto seen = runtime->calls();
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].kind != Kind::EventRead || seen[i].eventType != vr::VREvent_Quit) {
                continue;
            }
            SCOPED_TRACE("quit request read as call " + std::to_string(i));
            ASSERT_LT(i + 2, seen.size());
            EXPECT_EQ(seen[i + 1].kind, Kind::AcknowledgeQuit);
            EXPECT_EQ(seen[i + 2].kind, Kind::Shutdown);
            EXPECT_LE(seen[i + 2].at - seen[i].at, kVRQuitShutdownBound);
        }
    }

    // No initialisation reached the runtime while a connection was open: OpenVR's one
    // connection per process would be shared, and either shutdown would end it. (Every
    // initialisation from call `from` on succeeds in the tests that ask this.) Returns how many
    // there were.
    std::size_t expectOneConnectionAtATime(std::size_t from = 0) const {
        bool open = false;
        std::size_t inits = 0;
        const auto seen = runtime->calls();
        for (std::size_t i = from; i < seen.size(); ++i) {
            if (seen[i].kind == Kind::Init) {
                EXPECT_FALSE(open) << "an initialisation while connected, call " << i;
                open = true;
                ++inits;
            } else if (seen[i].kind == Kind::Shutdown) {
                open = false;
            }
        }
        EXPECT_FALSE(open) << "the last connection was not shut down";
        return inits;
    }

    std::unique_ptr<test::VRRuntimeScript> runtime = test::createVRRuntimeScript();
};

TEST_F(VRSessionTest, WaitsForTheRuntimeThenConnects) {
    enum class Then { Install, ClearError };
    struct Case {
        const char* name;
        bool installed;
        vr::EVRInitError error;
        State first;
        VRSessionOptions options;
        Then then;
        bool askAtOnce;  // retryNow() after the change
    };
    const Case cases[] = {
        {"not installed, installed later", false, vr::VRInitError_None, State::NotInstalled,
         quick(), Then::Install, false},
        {"not running for a background application", true,
         vr::VRInitError_Init_NoServerForBackgroundApp, State::Waiting, quick(), Then::ClearError,
         false},
        {"no headset", true, vr::VRInitError_Init_HmdNotFound, State::Waiting, quick(),
         Then::ClearError, false},
        // The loader says it is installed: the state follows it, whatever VR_Init said.
        {"installed, but the runtime reports its installation missing", true,
         vr::VRInitError_Init_InstallationNotFound, State::Waiting, quick(), Then::ClearError,
         false},
        {"retryNow() once the runtime runs", true, vr::VRInitError_Init_NoServerForBackgroundApp,
         State::Waiting, onRequest(), Then::ClearError, true},
        {"retryNow() once the runtime is installed", false, vr::VRInitError_None,
         State::NotInstalled, onRequest(), Then::Install, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.reset();
        runtime = test::createVRRuntimeScript();
        runtime->setInstalled(c.installed);
        runtime->setInitError(c.error);
        test::ScopedLogCapture logs;

        const auto created = Clock::now();
        auto session = createVRSession(c.options);
        ASSERT_TRUE(failsIn(*session, c.first));
        const VRSessionStatus waiting = session->status();
        EXPECT_GE(waiting.since, created);
        if (c.installed) {
            EXPECT_EQ(waiting.reason, initFailure(*runtime, c.error));
            EXPECT_GE(count(Kind::Init), 1u);
        } else {
            EXPECT_EQ(waiting.reason, "OpenVR runtime is not installed");
            EXPECT_EQ(count(Kind::Init), 0u);
        }
        if (c.askAtOnce) {
            EXPECT_GT(*waiting.nextAttempt, Clock::now() + kPatience);
        }

        Recorder recorder;
        recorder.attach(*session);
        if (c.then == Then::Install) {
            runtime->setInstalled(true);
        } else {
            runtime->setInitError(vr::VRInitError_None);
        }
        if (c.askAtOnce) {
            session->retryNow();
        }
        ASSERT_TRUE(reaches(*session, State::Connected));
        const VRSessionStatus connected = session->status();
        EXPECT_EQ(connected.reason, "");
        EXPECT_FALSE(connected.nextAttempt.has_value());
        EXPECT_EQ(connected.failedAttempts, 0);
        EXPECT_GE(connected.since, waiting.since);
        EXPECT_EQ(count(Kind::Shutdown), 0u);

        // Told, unless the session is destroyed first.
        ASSERT_TRUE(eventually([&] {
            return recorder.sawStatus([](const auto& s) { return s.state == State::Connected; });
        }));

        // Retrying while connected does nothing.
        session->retryNow();
        EXPECT_EQ(session->status(), connected);
        session.reset();
        EXPECT_EQ(count(Kind::Shutdown), 1u);
        expectEachAChange(recorder.statuses());
        const auto lines = logs.take();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            test::LogRecord{common::LogLevel::Info, "VR session: connected"}),
                  lines.end());
    }
}

// The pause after a failed attempt doubles up to the longest; periods are taken between 10 ms
// and 1 h. About 2.5 s: the pauses must be long enough to tell a capped one from a doubled one
// on a loaded machine.
TEST_F(VRSessionTest, RetryPauseDoublesUpToTheLongest) {
    struct Case {
        const char* name;
        milliseconds first;
        milliseconds longest;
        std::vector<milliseconds> pauses;  // the least gap between attempts, in turn
        // Above the last pause, below the one it would be if the pause had doubled on: far
        // enough apart that a loaded machine cannot take one for the other.
        std::optional<milliseconds> lastBelow;
    };
    const Case cases[] = {
        {"doubling, then capped",
         milliseconds(250),
         milliseconds(500),
         {milliseconds(250), milliseconds(500), milliseconds(500)},
         milliseconds(1000)},
        {"the longest is at least the first",
         milliseconds(200),
         milliseconds(50),
         {milliseconds(200), milliseconds(200), milliseconds(200)},
         milliseconds(800)},
        {"periods below 10 ms",
         milliseconds(0),
         milliseconds(-5),
         {milliseconds(10), milliseconds(10), milliseconds(10)},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.reset();
        runtime = test::createVRRuntimeScript();
        runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
        VRSessionOptions options = quick();
        options.firstRetry = c.first;
        options.longestRetry = c.longest;
        auto session = createVRSession(options);
        ASSERT_TRUE(eventually([&] { return count(Kind::Init) > c.pauses.size(); }));
        session.reset();

        const auto inits = calls(Kind::Init);
        for (std::size_t i = 0; i < c.pauses.size(); ++i) {
            SCOPED_TRACE("pause " + std::to_string(i));
            const auto gap = inits[i + 1].at - inits[i].at;
            EXPECT_GE(gap, c.pauses[i]);
        }
        if (c.lastBelow) {
            const auto n = c.pauses.size();
            EXPECT_LT(inits[n].at - inits[n - 1].at, *c.lastBelow);
        }
    }
}

TEST_F(VRSessionTest, QuitRequests) {
    struct Case {
        const char* name;
        bool reconnectAfterQuit;
        int quits;                  // queued at once
        bool runtimeGoneMeanwhile;  // refuses until the test lets it back
        milliseconds pollPeriod = quick().pollPeriod;
    };
    const Case cases[] = {
        {"shut down, then reconnected once the runtime is back", true, 1, true},
        {"shut down, then reconnected at once", true, 1, false},
        {"stays stopped until retryNow()", false, 1, false},
        {"a storm of quit requests: each one shut down in time", true, 3, false},
        // Polled at least every second all the same (so this row takes up to a second): a
        // quit request left unread for longer could outlast the runtime's patience.
        {"a poll period above a second", true, 1, false, std::chrono::hours(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.reset();
        runtime = test::createVRRuntimeScript();
        VRSessionOptions options = quick();
        options.reconnectAfterQuit = c.reconnectAfterQuit;
        options.pollPeriod = c.pollPeriod;
        auto session = createVRSession(options);
        ASSERT_TRUE(reaches(*session, State::Connected));

        Recorder recorder;
        recorder.attach(*session);
        if (c.runtimeGoneMeanwhile) {
            runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
        }
        for (int i = 0; i < c.quits; ++i) {
            runtime->queueEvent(vr::VREvent_Quit);
        }
        const State after = c.reconnectAfterQuit ? State::Waiting : State::Stopped;
        ASSERT_TRUE(eventually([&] {
            return recorder.sawStatus([&](const VRSessionStatus& s) {
                return s.state == after && s.reason == kQuitReason;
            });
        }));

        // The runtime layer's events, then the status. A subscription made as the session
        // connected may hear that connection first.
        auto first = recorder.all();
        const auto ofTheConnection = [](const Recorder::Entry& entry) {
            return entry.event == VRInputEventType::RuntimeInitialized ||
                   (entry.status && entry.status->state == State::Connected);
        };
        while (!first.empty() && ofTheConnection(first.front())) {
            first.erase(first.begin());
        }
        ASSERT_GE(first.size(), 3u);
        EXPECT_EQ(first[0].event, VRInputEventType::RuntimeQuit);
        EXPECT_EQ(first[1].event, VRInputEventType::RuntimeShutdown);
        ASSERT_TRUE(first[2].status.has_value());
        EXPECT_EQ(first[2].status->state, after);
        EXPECT_EQ(first[2].status->reason, kQuitReason);
        EXPECT_EQ(first[2].status->failedAttempts, 0);
        EXPECT_EQ(first[2].status->nextAttempt.has_value(), c.reconnectAfterQuit);
        if (c.reconnectAfterQuit) {
            EXPECT_GE(*first[2].status->nextAttempt - first[2].status->since, options.firstRetry);
        }

        if (!c.reconnectAfterQuit) {
            // No attempt on its own, over many retry periods.
            const auto inits = count(Kind::Init);
            EXPECT_FALSE(
                eventually([&] { return count(Kind::Init) > inits; }, 10 * options.longestRetry));
            EXPECT_EQ(session->status().state, State::Stopped);
            session->retryNow();
        }
        if (c.runtimeGoneMeanwhile) {
            ASSERT_TRUE(reaches(*session, [&](const VRSessionStatus& s) {
                return s.failedAttempts > 0 &&
                       s.reason ==
                           initFailure(*runtime, vr::VRInitError_Init_NoServerForBackgroundApp);
            }));
            runtime->setInitError(vr::VRInitError_None);
        }
        const auto quits = static_cast<std::size_t>(c.quits);
        ASSERT_TRUE(eventually([&] {
            return count(Kind::EventRead, vr::VREvent_Quit) == quits &&
                   count(Kind::Shutdown) == quits;
        }));
        ASSERT_TRUE(connectedAgain(*session));
        session.reset();

        expectQuitsShutDownInTime();
        EXPECT_EQ(count(Kind::AcknowledgeQuit), static_cast<std::size_t>(c.quits));
        if (c.reconnectAfterQuit) {
            // The first attempt after a quit comes `firstRetry` after the shutdown.
            const auto seen = runtime->calls();
            for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
                if (seen[i].kind == Kind::Shutdown && seen[i + 1].kind == Kind::Init) {
                    EXPECT_GE(seen[i + 1].at - seen[i].at, options.firstRetry);
                }
            }
        }
        expectEachAChange(recorder.statuses());
    }
}

TEST_F(VRSessionTest, DestructionReturnsPromptlyAndShutsDown) {
    struct Case {
        const char* name;
        bool installed;
        vr::EVRInitError error;
        bool quit;  // asked to quit once connected, and stays stopped
        State state;
        std::size_t shutdowns;
    };
    const Case cases[] = {
        {"not installed", false, vr::VRInitError_None, false, State::NotInstalled, 0},
        {"waiting", true, vr::VRInitError_Init_NoServerForBackgroundApp, false, State::Waiting, 0},
        {"connected", true, vr::VRInitError_None, false, State::Connected, 1},
        {"stopped", true, vr::VRInitError_None, true, State::Stopped, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.reset();
        runtime = test::createVRRuntimeScript();
        runtime->setInstalled(c.installed);
        runtime->setInitError(c.error);
        // Nothing is due while it is destroyed: no poll, no attempt.
        VRSessionOptions options = onRequest();
        options.pollPeriod = c.quit ? milliseconds(10) : kNever;
        options.reconnectAfterQuit = false;
        auto session = createVRSession(options);
        if (c.quit) {
            ASSERT_TRUE(reaches(*session, State::Connected));
            runtime->queueEvent(vr::VREvent_Quit);
        }
        ASSERT_TRUE(reaches(*session, [&](const VRSessionStatus& s) {
            return s.state == c.state && (c.state == State::Connected || !s.reason.empty());
        }));

        const auto before = Clock::now();
        session.reset();
        // Promptly: far from any of its periods.
        EXPECT_LT(Clock::now() - before, kPatience);
        EXPECT_EQ(count(Kind::Shutdown), c.shutdowns);
        const auto seen = runtime->calls();
        if (c.shutdowns > 0) {
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().kind, Kind::Shutdown);
        }
    }
}

// A notification may destroy the session, on the session's thread or on the application's.
// Either way the connection is shut down before the destructor returns, and nothing reaches the
// runtime afterwards.
TEST_F(VRSessionTest, DestructionFromANotification) {
    enum class From { UnderWay, Status, Event };
    struct Case {
        const char* name;
        From from;
        bool throughQueue;
        std::size_t shutdowns;  // when the destructor returns
    };
    const Case cases[] = {
        {"attempt under way, on the session's thread", From::UnderWay, false, 0},
        {"status, on the session's thread", From::Status, false, 1},
        {"event, on the session's thread", From::Event, false, 1},
        {"status, on the thread that drains the queue", From::Status, true, 1},
        {"event, on the thread that drains the queue", From::Event, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.reset();
        runtime = test::createVRRuntimeScript();
        runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);

        CompletionQueue queue;
        VRSessionOptions options = onRequest();
        // Runs a notification where it is handed over (as no executor does) or through the
        // queue; the session lets go of it when its thread has ended.
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> threadAlive = held;
        options.executor = [held = std::move(held),
                            post = c.throughQueue ? queue.executor()
                                                  : Executor{}](std::function<void()> task) {
            if (post) {
                post(std::move(task));
            } else {
                task();
            }
        };
        std::mutex mutex;
        std::unique_ptr<IVRSession> session;
        std::atomic<bool> destroyed{false};
        std::atomic<std::size_t> shutdownsThen{0};
        std::atomic<std::size_t> callsThen{0};
        auto destroy = [&] {
            std::unique_ptr<IVRSession> last;
            {
                std::lock_guard lock(mutex);
                last = std::move(session);
            }
            if (!last) {
                return;
            }
            last.reset();
            shutdownsThen = count(Kind::Shutdown);
            callsThen = runtime->calls().size();
            destroyed = true;
        };
        {
            std::lock_guard lock(mutex);
            session = createVRSession(std::move(options));
        }
        ASSERT_TRUE(failsIn(*session, State::Waiting));

        Subscription subscription;
        if (c.from == From::Event) {
            subscription = session->onEvent([&](const VRInputEvent& event) {
                if (event.type == VRInputEventType::RuntimeInitialized) {
                    destroy();
                }
            });
        } else {
            subscription = session->onStatus([&](const VRSessionStatus& status) {
                const bool underWay = status.state != State::Connected && !status.nextAttempt;
                if (c.from == From::UnderWay ? underWay : status.state == State::Connected) {
                    destroy();
                }
            });
        }
        runtime->setInitError(vr::VRInitError_None);
        {
            std::lock_guard lock(mutex);
            session->retryNow();
        }
        ASSERT_TRUE(eventually([&] {
            queue.drain();
            return destroyed.load();
        }));
        EXPECT_EQ(shutdownsThen, c.shutdowns);
        ASSERT_TRUE(eventually([&] { return threadAlive.expired(); }));
        EXPECT_EQ(runtime->calls().size(), callsThen);
        subscription.reset();
    }
}

// OpenVR has one connection per process: sessions of one process take turns with it, and the
// one that waits takes it as soon as the other lets go, long before its own next attempt.
TEST_F(VRSessionTest, SessionsOfOneProcessTakeTurnsWithTheConnection) {
    auto a = createVRSession(onRequest());
    ASSERT_TRUE(reaches(*a, State::Connected));
    auto b = createVRSession(onRequest());
    ASSERT_TRUE(failsIn(*b, State::Waiting));
    EXPECT_EQ(b->status().reason, kConnectionTaken);
    EXPECT_EQ(count(Kind::Init), 1u);

    // The quit request reaches the one connected: it lets go, the other connects.
    runtime->queueEvent(vr::VREvent_Quit);
    ASSERT_TRUE(reaches(*a, [](const VRSessionStatus& s) { return s.reason == kQuitReason; }));
    ASSERT_TRUE(connectedAgain(*b));
    a->retryNow();
    ASSERT_TRUE(reaches(*a, [](const VRSessionStatus& s) {
        return s.state == State::Waiting && s.reason == kConnectionTaken && s.failedAttempts > 0;
    }));

    // Destroyed, the holder lets go too.
    b.reset();
    ASSERT_TRUE(connectedAgain(*a));
    a.reset();
    EXPECT_EQ(count(Kind::Init), 3u);
    expectOneConnectionAtATime();
    expectQuitsShutDownInTime();
}

// "Reconnect from scratch": an application replaces its session from the old one's "connected"
// notification on the session's thread. The new one makes its first attempt while the old one's
// thread is still in that notification.
TEST_F(VRSessionTest, ASessionReplacedFromItsOwnNotification) {
    std::mutex mutex;
    std::unique_ptr<IVRSession> session;
    std::atomic<bool> replaced{false};
    std::atomic<bool> firstAttemptSeen{false};
    Subscription subscription;
    runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
    {
        std::lock_guard lock(mutex);
        session = createVRSession(onRequest());
        subscription = session->onStatus([&](const VRSessionStatus& status) {
            if (status.state != State::Connected || replaced) {
                return;
            }
            std::lock_guard guard(mutex);
            session = createVRSession(onRequest());  // the old one is destroyed here
            firstAttemptSeen = eventually([&] {
                const VRSessionStatus now = session->status();
                return now.state == State::Connected || now.failedAttempts > 0;
            });
            replaced = true;
        });
    }
    // Connected only once the subscription is there.
    ASSERT_TRUE(failsIn(*session, State::Waiting));
    const std::size_t refused = runtime->calls().size();
    runtime->setInitError(vr::VRInitError_None);
    {
        std::lock_guard lock(mutex);
        session->retryNow();
    }
    ASSERT_TRUE(eventually([&] { return replaced.load(); }));
    EXPECT_TRUE(firstAttemptSeen);
    // Not under the lock the notification takes: ending it waits for a run of it.
    subscription.reset();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(connectedAgain(*session));

    // The new one holds the one connection: a quit request ends it.
    runtime->queueEvent(vr::VREvent_Quit);
    ASSERT_TRUE(
        reaches(*session, [](const VRSessionStatus& s) { return s.reason == kQuitReason; }));
    session.reset();
    EXPECT_EQ(expectOneConnectionAtATime(refused), 2u);
    expectQuitsShutDownInTime();
}

// Changes the runtime's installation once, when the runtime layer logs `line`: in the middle
// of an attempt, after the runtime layer's own look at the installation.
class InstallationChange final : public common::ILogger {
public:
    InstallationChange(std::string line, std::function<void()> change)
        : line(std::move(line)), change(std::move(change)) {}

    void log(common::LogLevel, std::string_view message) override {
        if (message == line && !done.exchange(true)) {
            change();
        }
    }
    void setLevel(common::LogLevel) override {}
    common::LogLevel getLevel() const override { return common::LogLevel::Trace; }

private:
    const std::string line;
    const std::function<void()> change;
    std::atomic<bool> done{false};
};

// A runtime installed or removed during an attempt: that attempt says nothing sure, and the
// state never disagrees with the reason, also while the runtime then stays as it is.
TEST_F(VRSessionTest, ARuntimeInstalledOrRemovedDuringAnAttempt) {
    using Seen = std::pair<std::string, std::string>;  // the state's name, the reason
    struct Case {
        const char* name;
        bool installed;           // at first; the other way from the first attempt's failure on
        std::vector<Seen> after;  // each attempt, in turn
    };
    const std::string refused =
        initFailure(*runtime, vr::VRInitError_Init_NoServerForBackgroundApp);
    const Case cases[] = {
        {"removed as the runtime refuses",
         true,
         {{"waiting", kInstallationChanged},
          {"not installed", kNotInstalled},
          {"not installed", kNotInstalled}}},
        {"installed as the runtime layer finds none",
         false,
         {{"waiting", kInstallationChanged}, {"waiting", refused}, {"waiting", refused}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.reset();
        runtime = test::createVRRuntimeScript();
        runtime->setInstalled(c.installed);
        runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
        const auto previous = common::getLogger();
        common::setLogger(std::make_shared<InstallationChange>(
            c.installed ? refused : kNotInstalled, [&] { runtime->setInstalled(!c.installed); }));
        struct Restore {
            std::shared_ptr<common::ILogger> logger;
            ~Restore() { common::setLogger(logger); }
        } restore{previous};

        auto session = createVRSession(onRequest());
        for (std::size_t i = 0; i < c.after.size(); ++i) {
            SCOPED_TRACE("attempt " + std::to_string(i + 1));
            if (i > 0) {
                session->retryNow();
            }
            ASSERT_TRUE(reaches(*session, [&](const VRSessionStatus& s) {
                return s.failedAttempts == static_cast<std::int32_t>(i + 1) &&
                       s.nextAttempt.has_value();
            }));
            const VRSessionStatus now = session->status();
            EXPECT_EQ(Seen(vrSessionStateName(now.state), now.reason), c.after[i]);
        }
        session.reset();
    }
}

// A notification on the session's thread may ask for the status, retry, subscribe and end its
// own subscription.
TEST_F(VRSessionTest, NotificationsMayCallTheSession) {
    runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
    auto session = createVRSession(onRequest());
    ASSERT_TRUE(failsIn(*session, State::Waiting));

    std::mutex mutex;
    Subscription own;
    std::vector<Subscription> added;
    std::atomic<int> addedHeard{0};
    std::atomic<int> heard{0};
    {
        std::lock_guard lock(mutex);
        own = session->onStatus([&](const VRSessionStatus& status) {
            std::lock_guard guard(mutex);
            ++heard;
            EXPECT_EQ(session->status().state == State::Connected,
                      status.state == State::Connected);
            session->retryNow();
            added.push_back(session->onStatus([&](const VRSessionStatus&) { ++addedHeard; }));
            if (status.state == State::Connected) {
                own.reset();
            }
        });
    }
    runtime->setInitError(vr::VRInitError_None);
    session->retryNow();
    ASSERT_TRUE(reaches(*session, State::Connected));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !own;
    }));
    const int heardBefore = heard;

    // Later changes reach the subscriptions made inside, and no longer the one that ended.
    runtime->queueEvent(vr::VREvent_Quit);
    ASSERT_TRUE(eventually([&] { return addedHeard > 0; }));
    ASSERT_TRUE(reaches(*session, State::Waiting));
    session.reset();
    EXPECT_EQ(heard, heardBefore);
    std::lock_guard lock(mutex);
    added.clear();
}

// An event told on the session's thread finds the status it led to already in status().
TEST_F(VRSessionTest, AnEventFindsTheStatusItLedTo) {
    runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
    VRSessionOptions options = onRequest();
    options.reconnectAfterQuit = false;
    auto session = createVRSession(options);
    ASSERT_TRUE(failsIn(*session, State::Waiting));
    std::mutex mutex;
    std::vector<std::pair<VRInputEventType, VRSessionStatus>> seen;
    auto subscription = session->onEvent([&](const VRInputEvent& event) {
        const VRSessionStatus now = session->status();
        std::lock_guard lock(mutex);
        seen.emplace_back(event.type, now);
    });
    runtime->setInitError(vr::VRInitError_None);
    session->retryNow();
    ASSERT_TRUE(reaches(*session, State::Connected));
    runtime->queueEvent(vr::VREvent_Quit);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return seen.size() == 3;
    }));
    session.reset();

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, VRInputEventType::RuntimeInitialized);
    EXPECT_EQ(seen[0].second.state, State::Connected);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(seen[i].second.state, State::Stopped);
        EXPECT_EQ(seen[i].second.reason, kQuitReason);
    }
}

TEST_F(VRSessionTest, NotificationsRunThroughTheExecutorInOrderAndNotAfterDestruction) {
    runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
    CompletionQueue queue;
    std::atomic<int> posted{0};
    VRSessionOptions options = quick();
    options.executor = [&posted, post = queue.executor()](std::function<void()> task) {
        ++posted;
        post(std::move(task));
    };
    auto session = createVRSession(options);
    ASSERT_TRUE(failsIn(*session, State::Waiting));
    Recorder recorder;
    recorder.attach(*session);
    queue.drain();

    runtime->setInitError(vr::VRInitError_None);
    session->retryNow();
    ASSERT_TRUE(eventually([&] {
        queue.drain();
        return recorder.sawStatus([](const auto& s) { return s.state == State::Connected; });
    }));
    runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
    runtime->queueEvent(vr::VREvent_Quit);
    ASSERT_TRUE(eventually([&] {
        queue.drain();
        return recorder.sawStatus([](const auto& s) { return s.reason == kQuitReason; });
    }));

    const auto entries = recorder.all();
    std::vector<std::string> order;
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.thread, std::this_thread::get_id());
        if (entry.event) {
            order.push_back("event " + std::to_string(static_cast<int>(*entry.event)));
        } else if (entry.status->state == State::Connected ||
                   (entry.status->reason == kQuitReason && entry.status->nextAttempt)) {
            order.push_back(vrSessionStateName(entry.status->state));
        }
    }
    const std::vector<std::string> expected = {
        "event " + std::to_string(static_cast<int>(VRInputEventType::RuntimeInitialized)),
        "connected",
        "event " + std::to_string(static_cast<int>(VRInputEventType::RuntimeQuit)),
        "event " + std::to_string(static_cast<int>(VRInputEventType::RuntimeShutdown)),
        "waiting",
    };
    EXPECT_EQ(order, expected);
    expectEachAChange(recorder.statuses());

    // Attempts go on, each told through the queue; what is still queued when the session is
    // destroyed no longer runs.
    queue.drain();
    const int before = posted;
    ASSERT_TRUE(eventually([&] { return posted > before; }));
    const auto heard = recorder.all().size();
    session.reset();
    EXPECT_GT(queue.drain(), 0u);
    EXPECT_EQ(recorder.all().size(), heard);
}

// status(), subscriptions and retryNow() from other threads while the runtime comes and goes.
TEST_F(VRSessionTest, CallsFromOtherThreadsWhileTheRuntimeFlaps) {
    auto session = createVRSession(quick());
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    auto reader = [&] {
        while (!done) {
            const VRSessionStatus s = session->status();
            if (s.state == State::Connected) {
                EXPECT_EQ(s.reason, "");
                EXPECT_FALSE(s.nextAttempt.has_value());
                EXPECT_EQ(s.failedAttempts, 0);
            }
            EXPECT_NE(s.state, State::Stopped);
            EXPECT_LE(s.since, Clock::now());
            ++reads;
            std::this_thread::yield();
        }
    };
    auto subscriber = [&] {
        while (!done) {
            auto a = session->onStatus([](const VRSessionStatus&) {});
            auto b = session->onEvent([](const VRInputEvent&) {});
            session->retryNow();
            std::this_thread::yield();
        }
    };
    std::vector<std::thread> threads;
    // Joined also when an assertion ends the test early.
    struct Join {
        std::atomic<bool>& done;
        std::vector<std::thread>& threads;
        void now() {
            done = true;
            for (auto& thread : threads) {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        }
        ~Join() { now(); }
    } join{done, threads};
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    threads.emplace_back(subscriber);
    Recorder recorder;
    recorder.attach(*session);

    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(connectedAgain(*session));
        if (round % 2 == 1) {
            runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
        }
        runtime->queueEvent(vr::VREvent_Quit);
        ASSERT_TRUE(eventually(
            [&] { return count(Kind::Shutdown) == static_cast<std::size_t>(round + 1); }));
        if (round % 2 == 1) {
            // Not failsIn(): the storm of retryNow() keeps an attempt under way nearly all the
            // time, so a status with its next attempt set may never be there when looked at
            // (the loader takes 200 ms an attempt under Wine).
            ASSERT_TRUE(reaches(*session, [](const VRSessionStatus& s) {
                return s.state == State::Waiting && s.failedAttempts > 0;
            }));
            runtime->setInitError(vr::VRInitError_None);
        }
    }
    ASSERT_TRUE(connectedAgain(*session));
    join.now();
    EXPECT_GT(reads, 0);
    session.reset();
    expectQuitsShutDownInTime();
    expectEachAChange(recorder.statuses());
}

}  // namespace
}  // namespace quillon::steamvr
