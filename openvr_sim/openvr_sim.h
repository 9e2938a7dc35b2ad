// Scripting of the stand-in OpenVR runtime, for tests and tools. All functions are thread-safe.
#pragma once

#include <cstdint>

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

// No runtime installed, no headset, VR_Init succeeds, an empty event queue, counts zero.
void reset();
void setRuntimeInstalled(bool installed);
void setHmdPresent(bool present);
// What VR_Init reports from now on; VRInitError_None lets it succeed.
void setInitError(vr::EVRInitError error);
// Appends an event to the queue that PollNextEvent drains.
void queueEvent(std::uint32_t eventType);
CallCounts callCounts();

}  // namespace openvr_sim
