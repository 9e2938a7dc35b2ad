#include "steamvr/vr_event_dispatch.h"

#include "common/logger.h"

namespace quillon::steamvr {

void dispatchVREvent(IVRSystemSeam& system, IEventSink& sink, std::uint32_t eventType) {
    if (eventType != kVREventQuit) {
        return;
    }
    common::logInfo("SteamVR quit event received");
    // The runtime hears of the exit before the callback does.
    system.acknowledgeQuit();
    sink.emitEvent(VRInputEventType::RuntimeQuit);
}

}  // namespace quillon::steamvr
