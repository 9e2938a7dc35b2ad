// OpenVRInput over the scripted runtime: the stand-in, or the fake runtime behind the OpenVR
// SDK's real loader when the build has the SDK. Texts the runtime itself writes are compared
// only through the script's describeInitError().
#include <gtest/gtest.h>

#include <openvr.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "steamvr/openvr_input.h"
#include "tests/steamvr/vr_event_recorder.h"
#include "tests/support/recording_logger.h"
#include "tests/support/vr_runtime_script.h"

namespace quillon::steamvr {
namespace {

using common::LogLevel;
using test::LogRecord;
using test::VRRuntimeCall;
using Type = VRInputEventType;

// Runs OpenVRInput through its life, from initialize through polling to shutdown or destruction,
// on a scripted runtime. The script sets what the runtime reports and records the calls it
// receives; the recorder, when attached, keeps the delivered events, and the log capture the lines
// written. Tests compare these with return values and the last error. The last few use callbacks
// that throw, replace themselves or call back into the input. Fixture members outlive the locals
// of a test body, so an input destroyed at the end of a test still finds its script and recorder.
class OpenVRInputTest : public ::testing::Test {
protected:
    // Counts from the script now installed, so a case that makes a new script starts again at
    // zero.
    int count(VRRuntimeCall::Kind kind) const {
        int n = 0;
        for (const auto& call : script->calls()) {
            n += call.kind == kind ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<test::VRRuntimeScript> script = test::createVRRuntimeScript();
    test::ScopedLogCapture logs;
    VREventRecorder recorder;
};

using Kind = VRRuntimeCall::Kind;

TEST_F(OpenVRInputTest, InitializeOutcomes) {
    struct Case {
        const char* name;
        bool runtimeInstalled;
        bool hmdPresent;
        vr::EVRInitError initError;
        bool expected;
        std::string lastError;
        std::vector<LogRecord> logs;
        int inits;
    };
    script.reset();  // one runtime at a time: each case makes its own
    // The temporary script lives until the end of this statement, long enough to supply its text,
    // and is gone before the first case makes its own.
    const std::string initFailure = std::string("Failed to initialize OpenVR: ") +
                                    test::createVRRuntimeScript()->describeInitError(
                                        vr::VRInitError_Init_NoServerForBackgroundApp);
    // A missing headset is a warning, not a failure: initialize returns true and sends its event,
    // yet the last error keeps No HMD detected. A missing runtime stops before init, hence 0
    // inits, while an init error has made its 1 call.
    const std::vector<Case> cases = {
        {"no runtime",
         false,
         true,
         vr::VRInitError_None,
         false,
         "OpenVR runtime is not installed",
         {{LogLevel::Info, "Initializing OpenVR input"},
          {LogLevel::Error, "OpenVR runtime is not installed"}},
         0},
        {"no headset, then success",
         true,
         false,
         vr::VRInitError_None,
         true,
         "No HMD detected",
         {{LogLevel::Info, "Initializing OpenVR input"},
          {LogLevel::Warn, "No HMD detected"},
          {LogLevel::Info, "OpenVR initialized successfully"}},
         1},
        {"success",
         true,
         true,
         vr::VRInitError_None,
         true,
         "",
         {{LogLevel::Info, "Initializing OpenVR input"},
          {LogLevel::Info, "OpenVR initialized successfully"}},
         1},
        {"runtime not running",
         true,
         true,
         vr::VRInitError_Init_NoServerForBackgroundApp,
         false,
         initFailure,
         {{LogLevel::Info, "Initializing OpenVR input"}, {LogLevel::Error, initFailure}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old script must go before the new one is made; assigning alone would build the
        // second while the first still exists.
        script.reset();
        script = test::createVRRuntimeScript();
        script->setInstalled(c.runtimeInstalled);
        script->setHmdPresent(c.hmdPresent);
        script->setInitError(c.initError);
        recorder.clear();
        auto input = createOpenVRInput();
        recorder.attach(*input);
        EXPECT_EQ(logs.take(),
                  (std::vector<LogRecord>{{LogLevel::Debug, "Created OpenVR input handler"}}));

        EXPECT_EQ(input->initialize(), c.expected);
        EXPECT_EQ(input->isInitialized(), c.expected);
        EXPECT_EQ(input->getLastError(), c.lastError);
        EXPECT_EQ(logs.take(), c.logs);
        EXPECT_EQ(recorder.types(),
                  c.expected ? std::vector<Type>{Type::RuntimeInitialized} : std::vector<Type>{});
        EXPECT_EQ(count(Kind::Init), c.inits);
        // Destroyed before the next case replaces the script, so it shuts down on the runtime it
        // was initialized with. The lines this logs are dropped, as the next case expects just its
        // creation line.
        input.reset();
        logs.take();
    }
}

TEST_F(OpenVRInputTest, InitializeAndShutdownAreIdempotent) {
    auto input = createOpenVRInput();
    recorder.attach(*input);
    input->shutdown();  // never initialised: nothing at all
    ASSERT_TRUE(input->initialize());
    logs.take();
    // Already initialized: success again, but without a log line, a second event or a second init
    // call.
    EXPECT_TRUE(input->initialize());
    EXPECT_TRUE(logs.take().empty());

    input->shutdown();
    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(logs.take(),
              (std::vector<LogRecord>{{LogLevel::Info, "Shutting down OpenVR input"}}));
    input->shutdown();
    EXPECT_TRUE(logs.take().empty());

    EXPECT_EQ(count(Kind::Init), 1);
    EXPECT_EQ(count(Kind::Shutdown), 1);
    EXPECT_EQ(recorder.types(),
              (std::vector<Type>{Type::RuntimeInitialized, Type::RuntimeShutdown}));

    // It may be initialised again after a shutdown.
    EXPECT_TRUE(input->initialize());
    EXPECT_EQ(count(Kind::Init), 2);
}

TEST_F(OpenVRInputTest, AvailabilityNeedsRuntimeAndHeadset) {
    struct Case {
        bool installed, hmd, expected;
    };
    for (const Case& c :
         {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
        script.reset();
        script = test::createVRRuntimeScript();
        script->setInstalled(c.installed);
        script->setHmdPresent(c.hmd);
        auto input = createOpenVRInput();
        EXPECT_EQ(input->isAvailable(), c.expected);
        // Availability is asked again after this because the two can differ: with a runtime and no
        // headset, initialize succeeds while availability stays false.
        input->initialize();
        EXPECT_EQ(input->isAvailable(), c.expected);
    }
    EXPECT_EQ(createOpenVRInput()->getRuntimeName(), "OpenVR (SteamVR)");
}

TEST_F(OpenVRInputTest, PollingNeedsAnInitialisedRuntime) {
    // Queued before the first poll and never taken, so the count stays 0 only if both polls stop
    // before the runtime.
    script->queueEvent(700);
    auto input = createOpenVRInput();
    input->pollEvents();
    ASSERT_TRUE(input->initialize());
    input->shutdown();
    input->pollEvents();
    EXPECT_EQ(count(Kind::EventRead), 0);
}

TEST_F(OpenVRInputTest, PollDrainsTheQueueAndAnswersAQuitRequest) {
    auto input = createOpenVRInput();
    recorder.attach(*input);
    ASSERT_TRUE(input->initialize());
    for (std::uint32_t type : {100u, 700u, 699u, 701u}) {
        script->queueEvent(type);
    }
    logs.take();
    input->pollEvents();

    // Counts events handed out, 4 for the four queued; the final look at the empty queue is not an
    // EventRead.
    EXPECT_EQ(count(Kind::EventRead), 4);
    EXPECT_EQ(count(Kind::AcknowledgeQuit), 1);
    EXPECT_EQ(recorder.types(), (std::vector<Type>{Type::RuntimeInitialized, Type::RuntimeQuit}));
    EXPECT_EQ(logs.take(),
              (std::vector<LogRecord>{{LogLevel::Info, "SteamVR quit event received"}}));
    EXPECT_TRUE(input->isInitialized());  // quitting is the owner's decision
}

TEST_F(OpenVRInputTest, DestructionDeliversRuntimeShutdownWithOrderedTimestamps) {
    auto input = createOpenVRInput();
    recorder.attach(*input);
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(input->initialize());
    script->queueEvent(700);
    input->pollEvents();
    input.reset();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();

    EXPECT_EQ(recorder.types(), (std::vector<Type>{Type::RuntimeInitialized, Type::RuntimeQuit,
                                                   Type::RuntimeShutdown}));
    // Starting from before and ending at after puts the three timestamps in one non-decreasing
    // chain. Equal values pass, since several events can fall in the same millisecond.
    std::int64_t previous = before;
    for (const auto& event : recorder.events()) {
        EXPECT_GE(event.timestampMs, previous);
        previous = event.timestampMs;
    }
    EXPECT_LE(previous, after);
    EXPECT_EQ(count(Kind::Shutdown), 1);
}

TEST_F(OpenVRInputTest, EmptyCallbackReceivesNothing) {
    auto input = createOpenVRInput();
    // Attached first so that the null callback has something to replace; the recorder must then
    // stay empty to the end, destruction included.
    recorder.attach(*input);
    input->setEventCallback(nullptr);
    ASSERT_TRUE(input->initialize());
    script->queueEvent(700);
    input->pollEvents();
    // The quit is answered even with nobody listening.
    EXPECT_EQ(count(Kind::AcknowledgeQuit), 1);
    input.reset();
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(OpenVRInputTest, CallbackThrowingLeavesTheObjectUsable) {
    auto input = createOpenVRInput();
    input->setEventCallback([](const VRInputEvent&) { throw std::runtime_error("callback"); });
    EXPECT_THROW(input->initialize(), std::runtime_error);
    EXPECT_TRUE(input->isInitialized());
    recorder.attach(*input);  // the mutex was released
    input->shutdown();
    // RuntimeInitialized went to the callback that threw and is not sent again to the recorder.
    EXPECT_EQ(recorder.types(), (std::vector<Type>{Type::RuntimeShutdown}));
}

TEST_F(OpenVRInputTest, CallbackReplacingItselfTakesEffectAfterTheDelivery) {
    auto input = createOpenVRInput();
    std::vector<std::string> seen;
    input->setEventCallback([&](const VRInputEvent& event) {
        seen.push_back("first " + std::to_string(static_cast<int>(event.type)));
        // Registers from inside the delivery of event 5. That event has already gone to the first
        // callback and is not repeated for the second, which gets 7 from the poll and 6 from the
        // shutdown.
        input->setEventCallback([&](const VRInputEvent& e) {
            seen.push_back("second " + std::to_string(static_cast<int>(e.type)));
        });
    });
    ASSERT_TRUE(input->initialize());
    script->queueEvent(700);
    input->pollEvents();
    // Shuts down while seen still exists: it is declared after input and therefore destroyed
    // before it.
    input->shutdown();
    EXPECT_EQ(seen, (std::vector<std::string>{"first 5", "second 7", "second 6"}));
}

TEST_F(OpenVRInputTest, ShutdownFromACallbackStopsThePollLoop) {
    auto input = createOpenVRInput();
    std::vector<Type> seen;
    input->setEventCallback([&](const VRInputEvent& event) {
        seen.push_back(event.type);
        if (event.type == Type::RuntimeQuit) {
            input->shutdown();
            // Carried out only after this delivery returns.
            EXPECT_TRUE(input->isInitialized());
        }
        if (event.type == Type::RuntimeShutdown) {
            EXPECT_FALSE(input->initialize());  // refused while delivering
        }
    });
    ASSERT_TRUE(input->initialize());
    script->queueEvent(700);
    // The second quit is there to be left behind: a loop that went on after the shutdown would
    // read it and raise EventRead to 2.
    script->queueEvent(700);
    input->pollEvents();

    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(seen, (std::vector<Type>{Type::RuntimeInitialized, Type::RuntimeQuit,
                                       Type::RuntimeShutdown}));
    EXPECT_EQ(count(Kind::EventRead), 1);  // never through the released interface
    EXPECT_EQ(count(Kind::Shutdown), 1);
    // Still 1, so the initialize refused inside the RuntimeShutdown delivery did not reach the
    // runtime.
    EXPECT_EQ(count(Kind::Init), 1);
}

TEST_F(OpenVRInputTest, ShutdownFromTheInitializedEventUndoesTheInitialize) {
    auto input = createOpenVRInput();
    input->setEventCallback([&](const VRInputEvent& event) {
        if (event.type == Type::RuntimeInitialized) {
            input->shutdown();
        }
    });
    // The event is delivered inside initialize, and the shutdown it asks for is carried out before
    // initialize returns, so the result is false although the runtime had been started.
    EXPECT_FALSE(input->initialize());
    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(count(Kind::Shutdown), 1);
}

}  // namespace
}  // namespace quillon::steamvr
