// Scripting of the stand-in OpenVR runtime, for tests and tools. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <openvr.h>

namespace openvr_sim {

// How often each runtime call was made since the last reset().
struct CallCounts {
    int isRuntimeInstalled;
    int isHmdPresent;
    int init;
    int shutdown;
    int pollNextEvent;
    int acknowledgeQuit;
    int lastApplicationType;  // of the last VR_Init; -1 before any
};

// One call that reached the runtime, with when it was made (the steady clock).
struct Call {
    enum class Kind {
        Init,             // VR_Init, also one that failed
        Shutdown,         // VR_Shutdown
        EventRead,        // PollNextEvent handed over an event: `eventType`
        AcknowledgeQuit,  // IVRSystem::AcknowledgeQuit_Exiting
    };
    Kind kind;
    std::uint32_t eventType;
    std::chrono::steady_clock::time_point at;
};

// No runtime installed, no headset, VR_Init succeeds, an empty event queue, counts zero.
void reset();
void setRuntimeInstalled(bool installed);
void setHmdPresent(bool present);
// What VR_Init reports from now on; VRInitError_None lets it succeed.
void setInitError(vr::EVRInitError error);
// Appends an event to the queue that PollNextEvent drains.
void queueEvent(std::uint32_t eventType);
CallCounts callCounts();
// The calls since the last reset(), in order.
std::vector<Call> calls();

// Makes the runtime follow a control folder (openvr_fake_runtime/runtime_control.h: its script,
// events and calls log) instead of the in-process script above, so that a test may script a
// program it starts; an empty folder goes back to the in-process script. At start, the folder
// that the variable QUILLON_VR_CONTROL names, if any. The counts and calls() above are kept in
// both cases.
void useControlFolder(const std::string& folder);

}  // namespace openvr_sim
