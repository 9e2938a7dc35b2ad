// StubVRInput: IVRInput without any runtime.
#pragma once

#include <mutex>
#include <string>

#include "steamvr/vr_input.h"

namespace quillon::steamvr {

class StubVRInput final : public IVRInput {
public:
    // Logs "Initializing VR input (stub implementation)" and succeeds, every time.
    bool initialize() override;
    // Logs "Shutting down VR input (stub)", also when not initialised.
    void shutdown() override;
    bool isInitialized() const override;
    bool isAvailable() const override;
    void pollEvents() override;
    void setEventCallback(VRInputEventCallback callback) override;
    std::string getRuntimeName() const override;
    std::string getLastError() const override;

private:
    bool initialized = false;
    std::string lastError;
    VRInputEventCallback eventCallback;
    std::mutex callbackMutex;
};

}  // namespace quillon::steamvr
