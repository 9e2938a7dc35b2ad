// Level meter poller: calls a level callback on a worker thread of its own, every 200 ms while
// a visibility predicate holds and every 2000 ms while it does not.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quillon::steamvr {

// The pause after each cycle, while the predicate holds and while it does not.
inline constexpr std::chrono::milliseconds kLevelVisiblePeriod{200};
inline constexpr std::chrono::milliseconds kLevelHiddenPeriod{2000};

// Destroying the poller stops its worker at once (also in the middle of a pause) and returns
// after the worker has ended, so no callback runs afterwards. Never destroy a poller from
// inside one of its own callbacks.
class ILevelMeterPolling {
public:
    virtual ~ILevelMeterPolling() {}
};

// Starts a poller. Each cycle calls `isVisible` (empty or throwing counts as false), then
// `onLevel` with 0.0 (exceptions are dropped), then pauses 200 ms if the predicate held and
// 2000 ms otherwise. The first cycle begins at once. Both function objects run only on the
// worker thread; whatever they share with other threads is theirs to guard.
// Throws std::system_error when the worker thread cannot be started.
std::unique_ptr<ILevelMeterPolling> createLevelMeterPolling(std::function<bool()> isVisible,
                                                            std::function<void(float)> onLevel);

}  // namespace quillon::steamvr
