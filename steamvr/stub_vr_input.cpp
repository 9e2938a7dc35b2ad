/*
 * Satisfies the input interface with one flag and a stored callback: initialize() sets the flag,
 * shutdown() clears it, and polling produces nothing.
 */
#include "steamvr/stub_vr_input.h"

#include <utility>

#include "common/logger.h"

namespace quillon::steamvr {

std::unique_ptr<IVRInput> createStubVRInput() {
    return std::make_unique<StubVRInput>();
}

bool StubVRInput::initialize() {
    common::logInfo("Initializing VR input (stub implementation)");
    initialized = true;
    return true;
}

void StubVRInput::shutdown() {
    common::logInfo("Shutting down VR input (stub)");
    initialized = false;
}

bool StubVRInput::isInitialized() const {
    return initialized;
}

bool StubVRInput::isAvailable() const {
    return false;
}

void StubVRInput::pollEvents() {}

void StubVRInput::setEventCallback(VRInputEventCallback callback) {
    // Lets any thread replace the callback; the previous one is destroyed while this lock is held.
    std::lock_guard<std::mutex> lock(callbackMutex);
    eventCallback = std::move(callback);
}

std::string StubVRInput::getRuntimeName() const {
    return "Stub VR Runtime";
}

std::string StubVRInput::getLastError() const {
    // Empty, since no method here records an error.
    return lastError;
}

}  // namespace quillon::steamvr
