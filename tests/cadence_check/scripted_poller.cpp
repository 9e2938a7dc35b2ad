// A misbehaving stand-in for the level meter poller: on creation it calls the level callback
// a fixed number of times, chosen at build time, depending on what the predicate answers.
#include <functional>
#include <memory>

#include "steamvr/level_meter_polling.h"

namespace quillon::steamvr {
namespace {

class ScriptedPoller final : public ILevelMeterPolling {};

}  // namespace

std::unique_ptr<ILevelMeterPolling> createLevelMeterPolling(std::function<bool()> isVisible,
                                                            std::function<void(float)> onLevel) {
    const int calls = isVisible() ? QUILLON_SCRIPTED_VISIBLE_CALLS : QUILLON_SCRIPTED_HIDDEN_CALLS;
    for (int i = 0; i < calls; ++i) {
        onLevel(0.0f);
    }
    return std::make_unique<ScriptedPoller>();
}

}  // namespace quillon::steamvr
