#include "steamvr/openvr_input.h"

#include <openvr.h>

#include <chrono>
#include <exception>
#include <utility>

#include "common/logger.h"

namespace quillon::steamvr {

std::unique_ptr<IVRInput> createOpenVRInput() {
    return std::make_unique<OpenVRInput>();
}

OpenVRInput::OpenVRInput() {
    common::logDebug("Created OpenVR input handler");
}

OpenVRInput::~OpenVRInput() {
    shutdown();
}

bool OpenVRInput::initialize() {
    // From a callback it cannot run while the callback mutex is held, and deferring it would
    // lose its result.
    if (initialized || reentry.deferred() != nullptr) {
        return initialized;
    }
    common::logInfo("Initializing OpenVR input");
    if (!vr::VR_IsRuntimeInstalled()) {
        lastError = "OpenVR runtime is not installed";
        common::logError(lastError);
        return false;
    }
    if (!vr::VR_IsHmdPresent()) {
        // A missing headset alone does not end the attempt.
        lastError = "No HMD detected";
        common::logWarn(lastError);
    }
    vr::EVRInitError initError = vr::VRInitError_None;
    vrSystem = vr::VR_Init(&initError, vr::VRApplication_Background);
    if (initError != vr::VRInitError_None) {
        lastError = std::string("Failed to initialize OpenVR: ") +
                    vr::VR_GetVRInitErrorAsEnglishDescription(initError);
        common::logError(lastError);
        vrSystem = nullptr;
        return false;
    }
    // Set before the event, so that a callback asking isInitialized() gets true.
    initialized = true;
    common::logInfo("OpenVR initialized successfully");
    emitEvent(VRInputEventType::RuntimeInitialized);
    return initialized;
}

void OpenVRInput::shutdown() {
    if (!initialized) {
        return;
    }
    if (Reentry::Requests* deferred = reentry.deferred()) {
        deferred->shutdown = true;
        return;
    }
    common::logInfo("Shutting down OpenVR input");
    // Cleared first: the interface must not be used once VR_Shutdown has released it.
    vrSystem = nullptr;
    vr::VR_Shutdown();
    initialized = false;
    emitEvent(VRInputEventType::RuntimeShutdown);
}

bool OpenVRInput::isInitialized() const {
    return initialized;
}

bool OpenVRInput::isAvailable() const {
    return vr::VR_IsRuntimeInstalled() && vr::VR_IsHmdPresent();
}

void OpenVRInput::pollEvents() {
    if (Reentry::Requests* deferred = reentry.deferred()) {
        deferred->poll = true;
        return;
    }
    // Never nested: a poll deferred from a callback runs only while no poll is in progress.
    polling = true;
    const struct PollingDone {
        bool& polling;
        ~PollingDone() { polling = false; }
    } done{polling};
    vr::VREvent_t event{};
    // vrSystem is read anew for every event: a callback may have shut the connection down.
    while (initialized && vrSystem != nullptr &&
           vrSystem->PollNextEvent(&event, sizeof(vr::VREvent_t))) {
        handleEvent(event);
    }
}

void OpenVRInput::setEventCallback(VRInputEventCallback callback) {
    if (Reentry::Requests* deferred = reentry.deferred()) {
        // This thread holds callbackMutex already, inside the callback.
        deferred->callback = std::move(callback);
        return;
    }
    std::lock_guard<std::mutex> lock(callbackMutex);
    eventCallback = std::move(callback);
}

std::string OpenVRInput::getRuntimeName() const {
    return "OpenVR (SteamVR)";
}

std::string OpenVRInput::getLastError() const {
    return lastError;
}

void OpenVRInput::handleEvent(const vr::VREvent_t& event) {
    VRSystemAdapter sysAdapter(vrSystem);
    EventSinkAdapter sinkAdapter(this);
    dispatchVREvent(sysAdapter, sinkAdapter, event.eventType);
}

void OpenVRInput::emitEvent(VRInputEventType type) {
    std::exception_ptr failure;
    Reentry::Requests requests;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (eventCallback) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            const VRInputEvent event{
                type, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()};
            const Reentry::DeliveryScope delivery(reentry);
            try {
                eventCallback(event);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        requests = reentry.take();
        if (requests.callback) {
            eventCallback = std::move(*requests.callback);
        }
    }
    if (requests.shutdown) {
        shutdown();
    }
    // A poll in progress drains the queue anyway; a callback that threw cancels its poll.
    if (requests.poll && !polling && !failure) {
        pollEvents();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

OpenVRInput::Reentry::DeliveryScope::DeliveryScope(Reentry& reentry) : reentry(reentry) {
    reentry.deliveringThread.store(std::this_thread::get_id());
}

OpenVRInput::Reentry::DeliveryScope::~DeliveryScope() {
    reentry.deliveringThread.store(std::thread::id());
}

OpenVRInput::Reentry::Requests* OpenVRInput::Reentry::deferred() {
    return deliveringThread.load() == std::this_thread::get_id() ? &requests : nullptr;
}

OpenVRInput::Reentry::Requests OpenVRInput::Reentry::take() {
    return std::exchange(requests, Requests{});
}

void OpenVRInput::VRSystemAdapter::acknowledgeQuit() {
    if (system != nullptr) {
        system->AcknowledgeQuit_Exiting();
    }
}

void OpenVRInput::EventSinkAdapter::emitEvent(VRInputEventType type) {
    owner->emitEvent(type);
}

}  // namespace quillon::steamvr
