// StubVRInput, and the dispatch of runtime events through recording seams.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "steamvr/openvr_input.h"
#include "steamvr/vr_event_dispatch.h"
#include "steamvr/vr_input.h"
#include "tests/support/recording_logger.h"

namespace quillon::steamvr {
namespace {

using common::LogLevel;
using test::LogRecord;
using test::ScopedLogCapture;

TEST(VRInputEventTest, DefaultIsAllZero) {
    // A const object without an initialiser compiles only because the struct gives its members
    // default values.
    const VRInputEvent event;
    EXPECT_EQ(static_cast<std::int32_t>(event.type), 0);
    EXPECT_EQ(event.timestampMs, 0);
    // Fixes the numbers themselves: the dispatch tests below compare events by number, as in
    // "emitEvent 7".
    EXPECT_EQ(static_cast<std::int32_t>(VRInputEventType::RuntimeInitialized), 5);
    EXPECT_EQ(static_cast<std::int32_t>(VRInputEventType::RuntimeShutdown), 6);
    EXPECT_EQ(static_cast<std::int32_t>(VRInputEventType::RuntimeQuit), 7);
}

TEST(StubVRInputTest, BehavesWithoutARuntime) {
    // Starts before the stub is created, so that creating it is shown to log nothing.
    ScopedLogCapture logs;
    auto stub = createStubVRInput();
    EXPECT_TRUE(logs.take().empty());
    EXPECT_FALSE(stub->isInitialized());
    EXPECT_FALSE(stub->isAvailable());
    EXPECT_EQ(stub->getRuntimeName(), "Stub VR Runtime");
    EXPECT_EQ(stub->getLastError(), "");

    int calls = 0;
    stub->setEventCallback([&calls](const VRInputEvent&) { ++calls; });
    // Shut down before any initialize: still logs, still not initialised.
    stub->shutdown();
    EXPECT_FALSE(stub->isInitialized());
    EXPECT_TRUE(stub->initialize());
    // A second initialize() is not refused or skipped: it succeeds and logs its line again. The
    // stub counts as initialised from then on, yet never as available.
    EXPECT_TRUE(stub->initialize());
    EXPECT_TRUE(stub->isInitialized());
    EXPECT_FALSE(stub->isAvailable());
    stub->pollEvents();
    stub->shutdown();
    EXPECT_FALSE(stub->isInitialized());
    stub->setEventCallback(nullptr);
    // Destroying the stub after its shutdown logs nothing more; the expected lines end with that
    // shutdown.
    stub.reset();

    // The callback was in place through both shutdowns, both initialisations and the poll, and
    // none of them called it.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(logs.take(), (std::vector<LogRecord>{
                               {LogLevel::Info, "Shutting down VR input (stub)"},
                               {LogLevel::Info, "Initializing VR input (stub implementation)"},
                               {LogLevel::Info, "Initializing VR input (stub implementation)"},
                               {LogLevel::Info, "Shutting down VR input (stub)"},
                           }));
}

// Records the seams' calls in one sequence, so that their order shows.
struct Recorder : IVRSystemSeam, IEventSink {
    void acknowledgeQuit() override { calls.push_back("acknowledgeQuit"); }
    void emitEvent(VRInputEventType type) override {
        calls.push_back("emitEvent " + std::to_string(static_cast<int>(type)));
    }
    // One list for both interfaces: a test passes the same object as system and as sink, and the
    // calls land here in the order made.
    std::vector<std::string> calls;
};

TEST(VREventDispatchTest, QuitRequestIsLoggedAcknowledgedThenEmitted) {
    ScopedLogCapture logs;
    Recorder recorder;
    // 700 is OpenVR's VREvent_Quit.
    dispatchVREvent(recorder, recorder, 700);
    EXPECT_EQ(logs.take(),
              (std::vector<LogRecord>{{LogLevel::Info, "SteamVR quit event received"}}));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"acknowledgeQuit", "emitEvent 7"}));
}

TEST(VREventDispatchTest, OtherEventsDoNothing) {
    ScopedLogCapture logs;
    Recorder recorder;
    // Covers the neighbours of 700 and both ends of the range. 700 + 0x10000 is 66236, whose low
    // 16 bits are 700, so a type cut to 16 bits would be taken for a quit.
    for (std::uint32_t type : {0u, 699u, 701u, 703u, 0xFFFFFFFFu, 700u + 0x10000u}) {
        dispatchVREvent(recorder, recorder, type);
    }
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_TRUE(logs.take().empty());
}

TEST(VREventDispatchTest, AdaptersWithoutSystemOrCallbackStillComplete) {
    ScopedLogCapture logs;
    Recorder recorder;
    // With a null system there is nothing to acknowledge, but the event must still reach the sink.
    OpenVRInput::VRSystemAdapter noSystem(nullptr);
    dispatchVREvent(noSystem, recorder, 700);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"emitEvent 7"}));

    OpenVRInput owner;  // no callback registered
    OpenVRInput::EventSinkAdapter sink(&owner);
    dispatchVREvent(recorder, sink, 700);
    // The list carries on from the first dispatch: "emitEvent 7" is from there, and this dispatch
    // added only the acknowledgement, since its event went to the owner without a callback.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"emitEvent 7", "acknowledgeQuit"}));
}

}  // namespace
}  // namespace quillon::steamvr
