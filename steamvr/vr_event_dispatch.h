// How the VR input layer answers a runtime event, written against two small seams so that it
// runs without a runtime.
#pragma once

#include <cstdint>

#include "steamvr/vr_input.h"

namespace quillon::steamvr {

// What the dispatch needs from the VR system.
class IVRSystemSeam {
public:
    virtual ~IVRSystemSeam() {}
    // Tells the runtime that the application is exiting.
    virtual void acknowledgeQuit() = 0;
};

// Where the dispatch emits the layer's input events.
class IEventSink {
public:
    virtual ~IEventSink() {}
    virtual void emitEvent(VRInputEventType type) = 0;
};

// The runtime's OpenVR event number for a quit request.
inline constexpr std::uint32_t kVREventQuit = 700;

// A quit request (700) logs "SteamVR quit event received", acknowledges the quit on `system`,
// then emits RuntimeQuit on `sink`, in that order. Every other event type does nothing.
void dispatchVREvent(IVRSystemSeam& system, IEventSink& sink, std::uint32_t eventType);

}  // namespace quillon::steamvr
