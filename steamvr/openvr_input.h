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
// deadlock nor reach the runtime through a released interface. Those that act are carried out
// when the current delivery returns, before the call that emitted the event goes on:
//   - setEventCallback() takes effect then (the last call wins);
//   - shutdown() is carried out then; a pollEvents() in progress then stops draining;
//   - pollEvents() is carried out then, unless a pollEvents() in progress will drain the
//     queue anyway, or the callback throws;
//   - initialize() does nothing and returns isInitialized();
//   - the queries (isInitialized(), isAvailable(), getRuntimeName(), getLastError()) answer
//     at once;
//   - destroying the object from its own callback is not allowed.
// When several were asked for, shutdown comes before the poll, which then finds nothing to do.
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
    // Everything about calls made from a callback into the object delivering to it: whether
    // this thread is delivering, and what its callback asked for meanwhile. Every member that
    // acts asks deferred() first.
    class Reentry {
    public:
        struct Requests {
            std::optional<VRInputEventCallback> callback;
            bool shutdown = false;
            bool poll = false;
        };

        // Marks a delivery in progress on the calling thread for as long as it lives.
        class DeliveryScope {
        public:
            explicit DeliveryScope(Reentry& reentry);
            ~DeliveryScope();
            DeliveryScope(const DeliveryScope&) = delete;
            DeliveryScope& operator=(const DeliveryScope&) = delete;

        private:
            Reentry& reentry;
        };

        // The requests to defer into when the calling thread is delivering, null otherwise.
        // Only the delivering thread touches them, so they need no lock of their own.
        Requests* deferred();
        // Hands over, and clears, what the delivery that just ended asked for.
        Requests take();

    private:
        std::atomic<std::thread::id> deliveringThread{};
        Requests requests;
    };

    void handleEvent(const vr::VREvent_t& event);
    void emitEvent(VRInputEventType type);

    bool initialized = false;
    bool polling = false;
    vr::IVRSystem* vrSystem = nullptr;
    std::string lastError;
    VRInputEventCallback eventCallback;
    std::mutex callbackMutex;
    Reentry reentry;
};

}  // namespace quillon::steamvr
