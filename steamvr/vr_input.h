// VR input: one interface over a VR runtime, with an OpenVR implementation and a stub that
// needs no runtime.
//
//     auto vr = quillon::steamvr::createOpenVRInput();
//     vr->setEventCallback([](const VRInputEvent& e) { ... });
//     if (vr->initialize()) { ... vr->pollEvents(); ... }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quillon::steamvr {

enum class VRInputEventType : std::int32_t {
    RuntimeInitialized = 5,  // initialize() has just succeeded
    RuntimeShutdown = 6,     // shutdown() has just released the runtime connection
    RuntimeQuit = 7,         // the runtime asked the application to quit; acknowledged
};

struct VRInputEvent {
    VRInputEventType type{};
    // Emission time on the steady clock, in whole milliseconds since its epoch: for ordering
    // and intervals, not a wall-clock time.
    std::int64_t timestampMs = 0;
};

// Receives events on the thread that caused them. The event is only valid during the call.
using VRInputEventCallback = std::function<void(const VRInputEvent&)>;

class IVRInput {
public:
    virtual ~IVRInput() {}

    // Brings the runtime connection up; true when initialised on return (also when it already
    // was). On false, getLastError() says why.
    virtual bool initialize() = 0;
    virtual void shutdown() = 0;
    virtual bool isInitialized() const = 0;
    // Whether a runtime and a headset are present now; independent of initialize().
    virtual bool isAvailable() const = 0;
    // Drains the runtime's pending events; callbacks run on the calling thread before it
    // returns.
    virtual void pollEvents() = 0;
    // Replaces the one registered callback; an empty function removes it. Callable from any
    // thread; waits for a delivery in progress on another thread to end.
    virtual void setEventCallback(VRInputEventCallback callback) = 0;
    virtual std::string getRuntimeName() const = 0;
    // The last error or warning recorded; empty when none.
    virtual std::string getLastError() const = 0;
};

// A VR input that needs no runtime: initialize() always succeeds, isAvailable() is always
// false and no event is ever delivered.
std::unique_ptr<IVRInput> createStubVRInput();

// The OpenVR implementation (steamvr/openvr_input.h). Touches no runtime until initialize().
std::unique_ptr<IVRInput> createOpenVRInput();

}  // namespace quillon::steamvr
