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
    if (initialized || deliveringOnThisThread()) {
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
    if (deliveringOnThisThread()) {
        shutdownDeferred = true;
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
    vr::VREvent_t event{};
    // vrSystem is read anew for every event: a callback may have shut the connection down.
    while (initialized && vrSystem != nullptr &&
           vrSystem->PollNextEvent(&event, sizeof(vr::VREvent_t))) {
        handleEvent(event);
    }
}

void OpenVRInput::setEventCallback(VRInputEventCallback callback) {
    if (deliveringOnThisThread()) {
        // This thread holds callbackMutex already, inside the callback.
        pendingCallback = std::move(callback);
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
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (eventCallback) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            const VRInputEvent event{
                type, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()};
            deliveringThread.store(std::this_thread::get_id());
            try {
                eventCallback(event);
            } catch (...) {
                failure = std::current_exception();
            }
            deliveringThread.store(std::thread::id());
        }
        if (pendingCallback) {
            eventCallback = std::move(*pendingCallback);
            pendingCallback.reset();
        }
    }
    if (std::exchange(shutdownDeferred, false)) {
        shutdown();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool OpenVRInput::deliveringOnThisThread() const {
    return deliveringThread.load() == std::this_thread::get_id();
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
