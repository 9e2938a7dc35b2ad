// The VR runtime a test build talks to, scripted by the test: the stand-in (openvr_sim) when the
// build has no OpenVR SDK, or the fake runtime behind the SDK's real loader when it has one.
// Tests written against this run unchanged on both. The runtime's own texts differ between
// the two (the SDK describes init errors in its own words): compare them only with
// describeInitError().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openvr.h>

namespace quillon::test {

// A runtime call the runtime saw, with when it was made (the steady clock of this machine).
struct VRRuntimeCall {
    enum class Kind {
        Init,             // VR_Init reached the runtime (also one that failed)
        Shutdown,         // the connection was shut down (VR_Shutdown)
        EventRead,        // PollNextEvent handed over an event: `eventType`
        AcknowledgeQuit,  // IVRSystem::AcknowledgeQuit_Exiting
    };
    Kind kind = Kind::Init;
    std::uint32_t eventType = 0;
    std::chrono::steady_clock::time_point at;
};

class VRRuntimeScript {
public:
    virtual ~VRRuntimeScript() = default;

    // Installed or not, as VR_IsRuntimeInstalled sees it. Installed at first.
    virtual void setInstalled(bool installed) = 0;
    // Whether a headset is present. Present at first.
    virtual void setHmdPresent(bool present) = 0;
    // What VR_Init reports from now on; VRInitError_None (at first) lets it succeed.
    virtual void setInitError(vr::EVRInitError error) = 0;
    // Appends an event for PollNextEvent to hand over, once, while connected.
    virtual void queueEvent(std::uint32_t eventType) = 0;
    // What the runtime saw since the script was made, in order.
    virtual std::vector<VRRuntimeCall> calls() const = 0;

    // The variables a program started by the test needs to reach this runtime (its
    // environment); the program must be built against the same backend.
    virtual std::vector<std::pair<std::string, std::string>> childEnvironment() const = 0;

    // The runtime's description of an init error, as "Failed to initialize OpenVR: " + this
    // appears in the runtime layer's error.
    virtual std::string describeInitError(vr::EVRInitError error) const = 0;
};

// A fresh runtime for one test: installed, a headset present, initialisation succeeding, no
// event queued, no call seen. One at a time per process.
std::unique_ptr<VRRuntimeScript> createVRRuntimeScript();

}  // namespace quillon::test
