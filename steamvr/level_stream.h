// The application-level client's level stream: the contract's level meter poller on a client
// of its own, started, slowed and restarted as the level subscriptions ask. Private to the
// library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "steamvr/driver_api.h"
#include "steamvr/level_meter_polling.h"

namespace quillon::steamvr::detail {

// What the subscriptions ask for. Shared with them, since a subscription may end after the
// stream has gone; it holds no thread.
class LevelDemand {
public:
    // Never blocks: the stream's supervisor acts on it.
    void set(std::size_t subscribers, std::size_t visible);

private:
    friend class LevelStream;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t subscribers = 0;
    std::size_t visible = 0;
    std::uint64_t generation = 0;  // counts the changes
    bool restart = false;          // hidden became visible
    bool stopping = false;
};

class LevelStream {
public:
    // `read` runs on the poller's thread with the stream's own IDriverApi at each cycle.
    LevelStream(std::unique_ptr<IDriverApi> api, std::function<void(IDriverApi&)> read);
    // Returns after the poller has ended: at most one level read.
    ~LevelStream();

    LevelStream(const LevelStream&) = delete;
    LevelStream& operator=(const LevelStream&) = delete;

    const std::shared_ptr<LevelDemand>& demand() const { return wanted; }

private:
    void supervise();

    std::unique_ptr<IDriverApi> api;
    std::function<void(IDriverApi&)> read;
    std::shared_ptr<LevelDemand> wanted = std::make_shared<LevelDemand>();
    std::thread supervisor;
};

}  // namespace quillon::steamvr::detail
