#include "steamvr/level_stream.h"

#include <atomic>
#include <system_error>
#include <utility>

#include "common/logger.h"

namespace quillon::steamvr::detail {

void LevelDemand::set(std::size_t subscriberCount, std::size_t visibleCount) {
    {
        std::lock_guard lock(mutex);
        restart = restart || (visible == 0 && visibleCount > 0);
        ++generation;
        subscribers = subscriberCount;
        visible = visibleCount;
    }
    changed.notify_all();
}

LevelStream::LevelStream(std::unique_ptr<IDriverApi> driver,
                         std::function<void(IDriverApi&)> reader)
    : api(std::move(driver)), read(std::move(reader)), supervisor([this] { supervise(); }) {}

LevelStream::~LevelStream() {
    {
        std::lock_guard lock(wanted->mutex);
        wanted->stopping = true;
    }
    wanted->changed.notify_all();
    supervisor.join();
}

// Replacing the poller happens here, not on the thread that changed the demand: a poller's
// destruction waits for the level read in flight.
void LevelStream::supervise() {
    std::atomic<bool> visible{false};
    std::unique_ptr<ILevelMeterPolling> poller;
    std::unique_lock lock(wanted->mutex);
    while (!wanted->stopping) {
        const bool wantPoller = wanted->subscribers > 0;
        const bool restart = std::exchange(wanted->restart, false);
        visible = wanted->visible > 0;
        if ((!wantPoller || restart) && poller) {
            lock.unlock();
            poller.reset();
            lock.lock();
            continue;  // the demand may have changed meanwhile
        }
        if (wantPoller && !poller) {
            const std::uint64_t seen = wanted->generation;
            lock.unlock();
            // The first cycle begins at once: a hidden stream turned visible reads now.
            try {
                poller = createLevelMeterPolling([&visible] { return visible.load(); },
                                                 [this](float) { read(*api); });
            } catch (const std::system_error& e) {
                common::logError("Level stream: cannot start the poller: ", e.what());
            }
            lock.lock();
            if (!poller) {
                // Tried again at the next change, which may have come while unlocked.
                wanted->changed.wait(
                    lock, [&] { return wanted->stopping || wanted->generation != seen; });
            }
            continue;
        }
        wanted->changed.wait(lock);
    }
    lock.unlock();
    poller.reset();
}

}  // namespace quillon::steamvr::detail
