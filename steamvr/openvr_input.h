// OpenVRInput: IVRInput over the OpenVR runtime, connected as a background application.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "steamvr/vr_event_dispatch.h"
#include "steamvr/vr_input.h"

namespace vr {
class IVRSystem;
struct VREvent_t;
}  // namespace vr

namespace quillon::steamvr {

// Starts no thread: it acts only when called. initialize(), shutdown(), pollEvents() and the
// queries are called from one thread at a time; setEventCallback() from any thread.
//
// The callback runs under the object's callback mutex. Calls that a callback makes on the
// object delivering to it, on the delivering thread, are handled so that they can neither
// deadlock nor reach the runtime through a released interface:
//   - setEventCallback() takes effect when the current delivery returns (the last call wins);
//   - shutdown() is carried out when the current delivery returns, before the call that
//     emitted the event goes on; a pollEvents() in progress then stops draining;
//   - initialize() does nothing and returns isInitialized();
//   - destroying the object from its own callback is not allowed.
class OpenVRInput final : public IVRInput {
public:
    // Logs "Created OpenVR input handler" at DEBUG; does not touch the runtime.
    OpenVRInput();
    // Shuts down an initialised connection first, which delivers RuntimeShutdown.
    ~OpenVRInput() override;

    OpenVRInput(const OpenVRInput&) = delete;
    OpenVRInput& operator=(const OpenVRInput&) = delete;

    bool initialize() override;
    void shutdown() override;
    bool isInitialized() const override;
    bool isAvailable() const override;
    void pollEvents() override;
    void setEventCallback(VRInputEventCallback callback) override;
    std::string getRuntimeName() const override;
    std::string getLastError() const override;

    // Acknowledges quit requests on the runtime's system interface, when there is one.
    class VRSystemAdapter final : public IVRSystemSeam {
    public:
        explicit VRSystemAdapter(vr::IVRSystem* system) : system(system) {}
        void acknowledgeQuit() override;

    private:
        vr::IVRSystem* system;
    };

    // Hands emitted events to the owner's callback.
    class EventSinkAdapter final : public IEventSink {
    public:
        explicit EventSinkAdapter(OpenVRInput* owner) : owner(owner) {}
        void emitEvent(VRInputEventType type) override;

    private:
        OpenVRInput* owner;
    };

private:
    void handleEvent(const vr::VREvent_t& event);
    void emitEvent(VRInputEventType type);
    bool deliveringOnThisThread() const;

    bool initialized = false;
    vr::IVRSystem* vrSystem = nullptr;
    std::string lastError;
    VRInputEventCallback eventCallback;
    std::mutex callbackMutex;

    // Re-entry from a callback: the thread delivering (empty when none), and what its
    // callback asked for, carried out when the delivery returns.
    std::atomic<std::thread::id> deliveringThread{};
    std::optional<VRInputEventCallback> pendingCallback;  // guarded by callbackMutex
    bool shutdownDeferred = false;
};

}  // namespace quillon::steamvr
