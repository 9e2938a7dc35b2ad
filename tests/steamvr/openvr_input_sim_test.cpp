// OpenVRInput over the stand-in runtime's in-process script, for what only it counts: queries
// of the runtime, polls that found nothing, and a storm of events (openvr_input_test.cpp has
// the rest, on both backends).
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
#include "tests/steamvr/vr_event_recorder.h"
#include "tests/support/recording_logger.h"

namespace quillon::steamvr::sim {
namespace {

using common::LogLevel;
using test::LogRecord;
using Type = VRInputEventType;

// Drives OpenVRInput against a runtime script held in process-wide state, and judges it mainly by
// how often the runtime was asked. A test scripts the runtime, queues numbered events and creates
// an input, then compares callCounts with the events and log lines that came out. Some tests call
// back into the input from inside a delivery, where polls and shutdowns wait until that delivery
// returns. The script is reset around each test, because its counts would otherwise carry over.
class OpenVRInputSimTest : public ::testing::Test {
protected:
    void SetUp() override { openvr_sim::reset(); }
    void TearDown() override { openvr_sim::reset(); }

    void installRuntime(bool withHeadset = true) {
        openvr_sim::setRuntimeInstalled(true);
        openvr_sim::setHmdPresent(withHeadset);
    }

    test::ScopedLogCapture logs;
    VREventRecorder recorder;
};

TEST_F(OpenVRInputSimTest, InitializeAsksTheRuntimeOnceAsABackgroundApplication) {
    struct Case {
        const char* name;
        bool runtimeInstalled;
        bool hmdPresent;
        vr::EVRInitError initError;
        int hmdQueries;
        int inits;
    };
    // Without a runtime neither the headset query nor init is tried. A missing headset does not
    // stop initialize, which still reaches init once.
    const Case cases[] = {
        {"no runtime", false, true, vr::VRInitError_None, 0, 0},
        {"no headset", true, false, vr::VRInitError_None, 1, 1},
        {"success", true, true, vr::VRInitError_None, 1, 1},
        {"runtime not running", true, true, vr::VRInitError_Init_NoServerForBackgroundApp, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openvr_sim::reset();
        openvr_sim::setRuntimeInstalled(c.runtimeInstalled);
        openvr_sim::setHmdPresent(c.hmdPresent);
        openvr_sim::setInitError(c.initError);
        auto input = createOpenVRInput();
        input->initialize();
        const auto counts = openvr_sim::callCounts();
        EXPECT_EQ(counts.isRuntimeInstalled, 1);
        EXPECT_EQ(counts.isHmdPresent, c.hmdQueries);
        EXPECT_EQ(counts.init, c.inits);
        if (c.inits > 0) {
            EXPECT_EQ(counts.lastApplicationType, 3);  // a background application
        }
    }
}

TEST_F(OpenVRInputSimTest, AvailabilityAsksForTheHeadsetOnlyWithARuntime) {
    struct Case {
        bool installed, hmd;
        int hmdQueries;
    };
    // With no runtime the headset is not asked for, even though the script has one: 0 queries,
    // against 1 in the other two cases.
    for (const Case& c : {Case{false, true, 0}, Case{true, false, 1}, Case{true, true, 1}}) {
        openvr_sim::reset();
        openvr_sim::setRuntimeInstalled(c.installed);
        openvr_sim::setHmdPresent(c.hmd);
        auto input = createOpenVRInput();
        input->isAvailable();
        EXPECT_EQ(openvr_sim::callCounts().isHmdPresent, c.hmdQueries);
    }
}

// The quit is queued from the start, so a poll that did reach the runtime, before initialize or
// after shutdown, would show up in the count.
TEST_F(OpenVRInputSimTest, NoPollReachesTheRuntimeWithoutAConnection) {
    installRuntime();
    openvr_sim::queueEvent(700);
    auto input = createOpenVRInput();
    input->pollEvents();
    ASSERT_TRUE(input->initialize());
    input->shutdown();
    input->pollEvents();
    EXPECT_EQ(openvr_sim::callCounts().pollNextEvent, 0);
}

TEST_F(OpenVRInputSimTest, PollAsksUntilTheQueueIsEmpty) {
    installRuntime();
    auto input = createOpenVRInput();
    recorder.attach(*input);
    ASSERT_TRUE(input->initialize());
    // 699 and 701 sit on either side of 700, the quit, so the match has to be exact; the other
    // types are read and dropped without an event or a log line.
    for (std::uint32_t type : {100u, 700u, 699u, 701u}) {
        openvr_sim::queueEvent(type);
    }
    logs.take();
    input->pollEvents();

    const auto counts = openvr_sim::callCounts();
    EXPECT_EQ(counts.pollNextEvent, 5);  // four events, then the empty queue
    EXPECT_EQ(counts.acknowledgeQuit, 1);
    EXPECT_EQ(recorder.types(), (std::vector<Type>{Type::RuntimeInitialized, Type::RuntimeQuit}));
    EXPECT_EQ(logs.take(),
              (std::vector<LogRecord>{{LogLevel::Info, "SteamVR quit event received"}}));
    EXPECT_TRUE(input->isInitialized());  // quitting is the owner's decision
}

TEST_F(OpenVRInputSimTest, PollFromACallbackRunsWhenTheDeliveryReturns) {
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
    // Two quits and one empty read. The polls asked for by the quit callbacks add no read of their
    // own, as the running poll already goes on until the queue is empty.
    EXPECT_EQ(counts.pollNextEvent, 3);
    EXPECT_EQ(counts.acknowledgeQuit, 2);

    input->pollEvents();
    EXPECT_EQ(openvr_sim::callCounts().pollNextEvent, 4);
    // seen is declared after input and so is destroyed first; the input has to go here, while its
    // RuntimeShutdown callback can still append to seen.
    input.reset();
    EXPECT_EQ(seen.back(), Type::RuntimeShutdown);
}

TEST_F(OpenVRInputSimTest, DeferredPollYieldsToShutdownAndToAThrowingCallback) {
    struct Case {
        const char* name;
        bool shutdown;
        bool throws;
        int pollsAfterInitialize;
        bool initializedAfter;
    };
    // With one quit queued, a poll that runs makes 2 reads: the quit, then the empty queue. A poll
    // that is dropped makes 0.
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
                // Keeps the steps below to the first event; the quit and the shutdown event must
                // not trigger them again.
                return;
            }
            // Asked for first, yet in the shutdown case the shutdown is carried out before it,
            // which leaves the poll no connection to read from.
            input->pollEvents();
            if (c.shutdown) {
                input->shutdown();
            }
            if (c.throws) {
                throw std::runtime_error("callback");
            }
        });
        if (c.throws) {
            // The exception passes through initialize to its caller, but the connection made
            // before the delivery stays.
            EXPECT_THROW(input->initialize(), std::runtime_error);
        } else {
            EXPECT_EQ(input->initialize(), c.initializedAfter);
        }
        EXPECT_EQ(input->isInitialized(), c.initializedAfter);
        EXPECT_EQ(openvr_sim::callCounts().pollNextEvent, c.pollsAfterInitialize);
    }
}

TEST_F(OpenVRInputSimTest, CallbackCanBeReplacedFromAnotherThreadDuringDelivery) {
    installRuntime();
    auto input = createOpenVRInput();
    std::atomic<int> firstCalls{0};
    std::atomic<int> secondCalls{0};
    // Initialized before a callback is set, so RuntimeInitialized is not counted and the total is
    // made of quits alone.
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
            // Once only: a second set_value on the same promise would throw.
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
    // One call drains the whole queue on this thread while the other thread keeps swapping the
    // callback.
    input->pollEvents();
    done.store(true);
    replacer.join();
    // How the quits split between the two depends on scheduling, so just the sum is checked: a
    // lost or doubled delivery would move it off 2000.
    EXPECT_EQ(firstCalls.load() + secondCalls.load(), kQuits);
}

}  // namespace
}  // namespace quillon::steamvr::sim
