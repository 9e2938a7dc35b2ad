// OpenVRInput over the scripted stand-in runtime.
#include <gtest/gtest.h>

#include <openvr.h>
#include <openvr_sim.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "steamvr/openvr_input.h"
#include "tests/support/recording_logger.h"

namespace quillon::steamvr {
namespace {

using common::LogLevel;
using test::LogRecord;
using Type = VRInputEventType;

class OpenVRInputTest : public ::testing::Test {
protected:
    void SetUp() override { openvr_sim::reset(); }
    void TearDown() override { openvr_sim::reset(); }

    void installRuntime(bool withHeadset = true) {
        openvr_sim::setRuntimeInstalled(true);
        openvr_sim::setHmdPresent(withHeadset);
    }

    // Registers a callback that records every event it receives.
    void record(IVRInput& input) {
        input.setEventCallback([this](const VRInputEvent& event) {
            std::lock_guard<std::mutex> lock(eventsMutex);
            events.push_back(event);
        });
    }

    std::vector<Type> eventTypes() {
        std::lock_guard<std::mutex> lock(eventsMutex);
        std::vector<Type> types;
        for (const auto& event : events) {
            types.push_back(event.type);
        }
        return types;
    }

    test::ScopedLogCapture logs;
    std::mutex eventsMutex;
    std::vector<VRInputEvent> events;
};

TEST_F(OpenVRInputTest, InitializeOutcomes) {
    struct Case {
        const char* name;
        bool runtimeInstalled;
        bool hmdPresent;
        vr::EVRInitError initError;
        bool expected;
        std::string lastError;
        std::vector<LogRecord> logs;
        int hmdQueries;
        int inits;
    };
    const std::string initFailure =
        std::string("Failed to initialize OpenVR: ") +
        vr::VR_GetVRInitErrorAsEnglishDescription(vr::VRInitError_Init_NoServerForBackgroundApp);
    const std::vector<Case> cases = {
        {"no runtime",
         false,
         true,
         vr::VRInitError_None,
         false,
         "OpenVR runtime is not installed",
         {{LogLevel::Info, "Initializing OpenVR input"},
          {LogLevel::Error, "OpenVR runtime is not installed"}},
         0,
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
         1,
         1},
        {"success",
         true,
         true,
         vr::VRInitError_None,
         true,
         "",
         {{LogLevel::Info, "Initializing OpenVR input"},
          {LogLevel::Info, "OpenVR initialized successfully"}},
         1,
         1},
        {"runtime not running",
         true,
         true,
         vr::VRInitError_Init_NoServerForBackgroundApp,
         false,
         initFailure,
         {{LogLevel::Info, "Initializing OpenVR input"}, {LogLevel::Error, initFailure}},
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openvr_sim::reset();
        openvr_sim::setRuntimeInstalled(c.runtimeInstalled);
        openvr_sim::setHmdPresent(c.hmdPresent);
        openvr_sim::setInitError(c.initError);
        events.clear();
        auto input = createOpenVRInput();
        record(*input);
        EXPECT_EQ(logs.take(),
                  (std::vector<LogRecord>{{LogLevel::Debug, "Created OpenVR input handler"}}));

        EXPECT_EQ(input->initialize(), c.expected);
        EXPECT_EQ(input->isInitialized(), c.expected);
        EXPECT_EQ(input->getLastError(), c.lastError);
        EXPECT_EQ(logs.take(), c.logs);
        EXPECT_EQ(eventTypes(),
                  c.expected ? std::vector<Type>{Type::RuntimeInitialized} : std::vector<Type>{});
        const auto counts = openvr_sim::callCounts();
        EXPECT_EQ(counts.isRuntimeInstalled, 1);
        EXPECT_EQ(counts.isHmdPresent, c.hmdQueries);
        EXPECT_EQ(counts.init, c.inits);
        if (c.inits > 0) {
            EXPECT_EQ(counts.lastApplicationType, 3);  // a background application
        }
        input.reset();
        logs.take();
    }
}

TEST_F(OpenVRInputTest, InitializeAndShutdownAreIdempotent) {
    installRuntime();
    auto input = createOpenVRInput();
    record(*input);
    input->shutdown();  // never initialised: nothing at all
    ASSERT_TRUE(input->initialize());
    logs.take();
    EXPECT_TRUE(input->initialize());
    EXPECT_TRUE(logs.take().empty());

    input->shutdown();
    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(logs.take(),
              (std::vector<LogRecord>{{LogLevel::Info, "Shutting down OpenVR input"}}));
    input->shutdown();
    EXPECT_TRUE(logs.take().empty());

    const auto counts = openvr_sim::callCounts();
    EXPECT_EQ(counts.init, 1);
    EXPECT_EQ(counts.shutdown, 1);
    EXPECT_EQ(eventTypes(), (std::vector<Type>{Type::RuntimeInitialized, Type::RuntimeShutdown}));

    // It may be initialised again after a shutdown.
    EXPECT_TRUE(input->initialize());
    EXPECT_EQ(openvr_sim::callCounts().init, 2);
}

TEST_F(OpenVRInputTest, AvailabilityNeedsRuntimeAndHeadset) {
    struct Case {
        bool installed, hmd, expected;
        int hmdQueries;
    };
    for (const Case& c :
         {Case{false, true, false, 0}, Case{true, false, false, 1}, Case{true, true, true, 1}}) {
        openvr_sim::reset();
        openvr_sim::setRuntimeInstalled(c.installed);
        openvr_sim::setHmdPresent(c.hmd);
        auto input = createOpenVRInput();
        EXPECT_EQ(input->isAvailable(), c.expected);
        EXPECT_EQ(openvr_sim::callCounts().isHmdPresent, c.hmdQueries);
        input->initialize();
        EXPECT_EQ(input->isAvailable(), c.expected);
    }
    EXPECT_EQ(createOpenVRInput()->getRuntimeName(), "OpenVR (SteamVR)");
}

TEST_F(OpenVRInputTest, PollingNeedsAnInitialisedRuntime) {
    installRuntime();
    openvr_sim::queueEvent(700);
    auto input = createOpenVRInput();
    input->pollEvents();
    ASSERT_TRUE(input->initialize());
    input->shutdown();
    input->pollEvents();
    EXPECT_EQ(openvr_sim::callCounts().pollNextEvent, 0);
}

TEST_F(OpenVRInputTest, PollDrainsTheQueueAndAnswersAQuitRequest) {
    installRuntime();
    auto input = createOpenVRInput();
    record(*input);
    ASSERT_TRUE(input->initialize());
    for (std::uint32_t type : {100u, 700u, 699u, 701u}) {
        openvr_sim::queueEvent(type);
    }
    logs.take();
    input->pollEvents();

    const auto counts = openvr_sim::callCounts();
    EXPECT_EQ(counts.pollNextEvent, 5);  // four events, then the empty queue
    EXPECT_EQ(counts.acknowledgeQuit, 1);
    EXPECT_EQ(eventTypes(), (std::vector<Type>{Type::RuntimeInitialized, Type::RuntimeQuit}));
    EXPECT_EQ(logs.take(),
              (std::vector<LogRecord>{{LogLevel::Info, "SteamVR quit event received"}}));
    EXPECT_TRUE(input->isInitialized());  // quitting is the owner's decision
}

TEST_F(OpenVRInputTest, DestructionDeliversRuntimeShutdownWithOrderedTimestamps) {
    installRuntime();
    auto input = createOpenVRInput();
    record(*input);
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(input->initialize());
    openvr_sim::queueEvent(700);
    input->pollEvents();
    input.reset();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();

    EXPECT_EQ(eventTypes(), (std::vector<Type>{Type::RuntimeInitialized, Type::RuntimeQuit,
                                               Type::RuntimeShutdown}));
    std::int64_t previous = before;
    for (const auto& event : events) {
        EXPECT_GE(event.timestampMs, previous);
        previous = event.timestampMs;
    }
    EXPECT_LE(previous, after);
    EXPECT_EQ(openvr_sim::callCounts().shutdown, 1);
}

TEST_F(OpenVRInputTest, EmptyCallbackReceivesNothing) {
    installRuntime();
    auto input = createOpenVRInput();
    record(*input);
    input->setEventCallback(nullptr);
    ASSERT_TRUE(input->initialize());
    openvr_sim::queueEvent(700);
    input->pollEvents();
    EXPECT_EQ(openvr_sim::callCounts().acknowledgeQuit, 1);
    input.reset();
    EXPECT_TRUE(events.empty());
}

TEST_F(OpenVRInputTest, CallbackThrowingLeavesTheObjectUsable) {
    installRuntime();
    auto input = createOpenVRInput();
    input->setEventCallback([](const VRInputEvent&) { throw std::runtime_error("callback"); });
    EXPECT_THROW(input->initialize(), std::runtime_error);
    EXPECT_TRUE(input->isInitialized());
    record(*input);  // the mutex was released
    input->shutdown();
    EXPECT_EQ(eventTypes(), (std::vector<Type>{Type::RuntimeShutdown}));
}

TEST_F(OpenVRInputTest, CallbackReplacingItselfTakesEffectAfterTheDelivery) {
    installRuntime();
    auto input = createOpenVRInput();
    std::vector<std::string> seen;
    input->setEventCallback([&](const VRInputEvent& event) {
        seen.push_back("first " + std::to_string(static_cast<int>(event.type)));
        input->setEventCallback([&](const VRInputEvent& e) {
            seen.push_back("second " + std::to_string(static_cast<int>(e.type)));
        });
    });
    ASSERT_TRUE(input->initialize());
    openvr_sim::queueEvent(700);
    input->pollEvents();
    input->shutdown();
    EXPECT_EQ(seen, (std::vector<std::string>{"first 5", "second 7", "second 6"}));
}

TEST_F(OpenVRInputTest, ShutdownFromACallbackStopsThePollLoop) {
    installRuntime();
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
    openvr_sim::queueEvent(700);
    openvr_sim::queueEvent(700);
    input->pollEvents();

    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(seen, (std::vector<Type>{Type::RuntimeInitialized, Type::RuntimeQuit,
                                       Type::RuntimeShutdown}));
    const auto counts = openvr_sim::callCounts();
    EXPECT_EQ(counts.pollNextEvent, 1);  // never through the released interface
    EXPECT_EQ(counts.shutdown, 1);
    EXPECT_EQ(counts.init, 1);
}

TEST_F(OpenVRInputTest, ShutdownFromTheInitializedEventUndoesTheInitialize) {
    installRuntime();
    auto input = createOpenVRInput();
    input->setEventCallback([&](const VRInputEvent& event) {
        if (event.type == Type::RuntimeInitialized) {
            input->shutdown();
        }
    });
    EXPECT_FALSE(input->initialize());
    EXPECT_FALSE(input->isInitialized());
    EXPECT_EQ(openvr_sim::callCounts().shutdown, 1);
}

TEST_F(OpenVRInputTest, PollFromACallbackRunsWhenTheDeliveryReturns) {
    installRuntime();
    openvr_sim::queueEvent(700);
    auto input = createOpenVRInput();
    std::vector<Type> seen;
    input->setEventCallback([&](const VRInputEvent& event) {
        seen.push_back(event.type);
        if (event.type != Type::RuntimeShutdown) {
            input->pollEvents();
        }
        if (event.type == Type::RuntimeInitialized) {
            // Nothing was drained yet: the poll waits for this delivery to return.
            EXPECT_EQ(openvr_sim::callCounts().pollNextEvent, 0);
            openvr_sim::queueEvent(700);
        }
    });

    // The first quit is drained by the poll the RuntimeInitialized callback asked for; the
    // second one by that same poll, from which each RuntimeQuit callback asks again.
    ASSERT_TRUE(input->initialize());
    EXPECT_EQ(seen,
              (std::vector<Type>{Type::RuntimeInitialized, Type::RuntimeQuit, Type::RuntimeQuit}));
    auto counts = openvr_sim::callCounts();
    EXPECT_EQ(counts.pollNextEvent, 3);
    EXPECT_EQ(counts.acknowledgeQuit, 2);

    input->pollEvents();
    EXPECT_EQ(openvr_sim::callCounts().pollNextEvent, 4);
    input.reset();
    EXPECT_EQ(seen.back(), Type::RuntimeShutdown);
}

TEST_F(OpenVRInputTest, DeferredPollYieldsToShutdownAndToAThrowingCallback) {
    struct Case {
        const char* name;
        bool shutdown;
        bool throws;
        int pollsAfterInitialize;
        bool initializedAfter;
    };
    const Case cases[] = {
        {"poll alone", false, false, 2, true},
        {"shutdown first, then nothing to poll", true, false, 0, false},
        {"a throwing callback cancels its poll", false, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openvr_sim::reset();
        installRuntime();
        openvr_sim::queueEvent(700);
        auto input = createOpenVRInput();
        input->setEventCallback([&](const VRInputEvent& event) {
            if (event.type != Type::RuntimeInitialized) {
                return;
            }
            input->pollEvents();
            if (c.shutdown) {
                input->shutdown();
            }
            if (c.throws) {
                throw std::runtime_error("callback");
            }
        });
        if (c.throws) {
            EXPECT_THROW(input->initialize(), std::runtime_error);
        } else {
            EXPECT_EQ(input->initialize(), c.initializedAfter);
        }
        EXPECT_EQ(input->isInitialized(), c.initializedAfter);
        EXPECT_EQ(openvr_sim::callCounts().pollNextEvent, c.pollsAfterInitialize);
    }
}

TEST_F(OpenVRInputTest, CallbackCanBeReplacedFromAnotherThreadDuringDelivery) {
    installRuntime();
    auto input = createOpenVRInput();
    std::atomic<int> firstCalls{0};
    std::atomic<int> secondCalls{0};
    ASSERT_TRUE(input->initialize());

    constexpr int kQuits = 2000;
    std::atomic<bool> done{false};
    std::promise<void> registered;
    std::thread replacer([&] {
        for (int i = 0; !done.load(); ++i) {
            if (i % 2 == 0) {
                input->setEventCallback([&](const VRInputEvent&) { firstCalls.fetch_add(1); });
            } else {
                input->setEventCallback([&](const VRInputEvent&) { secondCalls.fetch_add(1); });
            }
            if (i == 0) {
                registered.set_value();
            }
            std::this_thread::yield();
        }
    });
    // From the first registration on, every quit below is delivered to one of the two.
    registered.get_future().wait();
    for (int i = 0; i < kQuits; ++i) {
        openvr_sim::queueEvent(700);
    }
    input->pollEvents();
    done.store(true);
    replacer.join();
    EXPECT_EQ(firstCalls.load() + secondCalls.load(), kQuits);
}

}  // namespace
}  // namespace quillon::steamvr
