// The scripted VR runtime as the runtime calls reach it, on whichever backend the build has.
#include <gtest/gtest.h>

#include <openvr.h>

#include <cstring>

#include "tests/support/vr_runtime_script.h"

namespace quillon::test {
namespace {

using Kind = VRRuntimeCall::Kind;

std::vector<Kind> kinds(const std::vector<VRRuntimeCall>& calls) {
    std::vector<Kind> result;
    for (const auto& call : calls) {
        result.push_back(call.kind);
    }
    return result;
}

// Follows one connection from VR_Init to VR_Shutdown. The events are queued before connecting, so
// they must wait in the script until the first poll.
TEST(VRRuntimeScriptTest, ScriptedEventsArriveInOrderAndEveryCallIsLogged) {
    auto script = createVRRuntimeScript();
    script->queueEvent(100);
    script->queueEvent(700);
    const auto before = std::chrono::steady_clock::now();
    // Starts as Unknown, so that None afterwards can only have been written by VR_Init.
    vr::EVRInitError error = vr::VRInitError_Unknown;
    vr::IVRSystem* system = vr::VR_Init(&error, vr::VRApplication_Background);
    ASSERT_EQ(error, vr::VRInitError_None);
    ASSERT_NE(system, nullptr);
    std::vector<std::uint32_t> read;
    vr::VREvent_t event;
    // Ten polls are more than the two events need; the limit ends the loop if an event were handed
    // over again and again.
    for (int i = 0; i < 10 && system->PollNextEvent(&event, sizeof(event)); ++i) {
        read.push_back(event.eventType);
    }
    EXPECT_EQ(read, (std::vector<std::uint32_t>{100, 700}));
    system->AcknowledgeQuit_Exiting();
    vr::VR_Shutdown();
    const auto after = std::chrono::steady_clock::now();

    const auto calls = script->calls();
    EXPECT_EQ(kinds(calls), (std::vector<Kind>{Kind::Init, Kind::EventRead, Kind::EventRead,
                                               Kind::AcknowledgeQuit, Kind::Shutdown}));
    // Chains the times: the first call is not before `before`, each later one not before its
    // predecessor, and the last not after `after`.
    auto previous = before;
    for (const auto& call : calls) {
        EXPECT_GE(call.at, previous);
        previous = call.at;
    }
    EXPECT_LE(previous, after);
    // Stops here on a wrong count, before the entries are indexed.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1].eventType, 100u);
    EXPECT_EQ(calls[2].eventType, 700u);
}

TEST(VRRuntimeScriptTest, InitOutcomes) {
    struct Case {
        const char* name;
        bool installed;
        vr::EVRInitError scripted;
        vr::EVRInitError expected;
    };
    const Case cases[] = {
        {"success", true, vr::VRInitError_None, vr::VRInitError_None},
        {"runtime not running", true, vr::VRInitError_Init_NoServerForBackgroundApp,
         vr::VRInitError_Init_NoServerForBackgroundApp},
        {"no headset", true, vr::VRInitError_Init_HmdNotFound, vr::VRInitError_Init_HmdNotFound},
        {"not installed", false, vr::VRInitError_None, vr::VRInitError_Init_InstallationNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop, so it is destroyed at the end of each pass before the next one is
        // created; only one may exist per process.
        auto script = createVRRuntimeScript();
        script->setInstalled(c.installed);
        script->setInitError(c.scripted);
        // Depends on the installation alone: a scripted init error still leaves the runtime
        // installed.
        EXPECT_EQ(vr::VR_IsRuntimeInstalled(), c.installed);
        vr::EVRInitError error = vr::VRInitError_Unknown;
        vr::IVRSystem* system = vr::VR_Init(&error, vr::VRApplication_Background);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(system != nullptr, c.expected == vr::VRInitError_None);
        // Only a successful VR_Init has a connection to shut down.
        if (system != nullptr) {
            vr::VR_Shutdown();
        }
        EXPECT_FALSE(script->describeInitError(c.expected).empty());
        // Once the runtime is there again, it connects (and the library is loaded again).
        script->setInstalled(true);
        // Clears the scripted error as well, since either setting alone would keep VR_Init
        // failing.
        script->setInitError(vr::VRInitError_None);
        ASSERT_NE(vr::VR_Init(&error, vr::VRApplication_Background), nullptr);
        vr::VR_Shutdown();
    }
}

}  // namespace
}  // namespace quillon::test
