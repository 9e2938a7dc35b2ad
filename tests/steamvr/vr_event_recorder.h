// Records what an IVRInput delivers, from whichever thread delivers it.
#pragma once

#include <mutex>
#include <vector>

#include "steamvr/vr_input.h"

namespace quillon::steamvr {

class VREventRecorder {
public:
    // Replaces the input's callback with one that records; the recorder must outlive it.
    void attach(IVRInput& input) {
        input.setEventCallback([this](const VRInputEvent& event) {
            std::lock_guard lock(mutex);
            seen.push_back(event);
        });
    }

    std::vector<VRInputEvent> events() const {
        std::lock_guard lock(mutex);
        return seen;
    }

    std::vector<VRInputEventType> types() const {
        std::vector<VRInputEventType> types;
        for (const auto& event : events()) {
            types.push_back(event.type);
        }
        return types;
    }

    void clear() {
        std::lock_guard lock(mutex);
        seen.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<VRInputEvent> seen;
};

}  // namespace quillon::steamvr
