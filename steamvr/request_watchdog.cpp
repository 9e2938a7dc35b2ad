#include "steamvr/request_watchdog.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "common/logger.h"
#include "steamvr/process_fork.h"

namespace quillon::steamvr::detail {

using Clock = std::chrono::steady_clock;

// One thread for the process, started at the first request, and again at the first in a child
// of fork() (the parent's is not there). Never destroyed: requests may still be made while
// static objects are destroyed at exit.
class Watchdog {
public:
    explicit Watchdog(std::uint64_t forkGeneration) : generation(forkGeneration) {}

    const std::uint64_t generation;

    // 0 when no thread could be started: the request runs without its deadline.
    std::uint64_t watch(httplib::Client& client, std::atomic<bool>& fired,
                        Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        if (!started) {
            started = true;
            try {
                std::thread([this] { run(); }).detach();
                running = true;
            } catch (const std::system_error& e) {
                lock.unlock();
                common::logWarn("Requests run without a deadline: ", e.what());
                return 0;
            }
        }
        if (!running) {
            return 0;
        }
        const std::uint64_t id = ++lastId;
        watched.emplace(id, Entry{deadline, &client, &fired, false});
        // Requests one after the other rarely need the thread woken: it is already waiting
        // for an earlier deadline, and finds this one when it wakes.
        if (deadline < wakeAt) {
            wakeAt = deadline;
            changed.notify_one();
        }
        return id;
    }

    void forget(std::uint64_t id) {
        std::unique_lock lock(mutex);
        // While the watchdog stops this client, the client must live on.
        stopped.wait(lock, [&] {
            const auto it = watched.find(id);
            return it == watched.end() || !it->second.stopping;
        });
        watched.erase(id);
    }

private:
    struct Entry {
        Clock::time_point deadline;
        httplib::Client* client;
        std::atomic<bool>* fired;
        bool stopping;
    };

    void run() {
        std::unique_lock lock(mutex);
        std::vector<std::pair<std::uint64_t, httplib::Client*>> due;
        for (;;) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            for (auto& [id, entry] : watched) {
                if (entry.stopping) {
                    continue;
                }
                if (entry.deadline <= now) {
                    entry.stopping = true;
                    entry.fired->store(true);
                    due.emplace_back(id, entry.client);
                } else {
                    next = std::min(next, entry.deadline);
                }
            }
            if (!due.empty()) {
                // Outside the lock: stop() waits for a connection attempt in progress, and the
                // other requests' starts and ends must not wait with it.
                lock.unlock();
                for (const auto& [id, client] : due) {
                    // Shuts the socket down only; the request's own thread closes it.
                    client->stop();
                }
                lock.lock();
                for (const auto& [id, client] : due) {
                    watched.erase(id);
                }
                due.clear();
                stopped.notify_all();
                continue;  // deadlines may have come meanwhile
            }
            wakeAt = next;
            if (next == Clock::time_point::max()) {
                changed.wait(lock);
            } else {
                changed.wait_until(lock, next);
            }
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable stopped;
    std::map<std::uint64_t, Entry> watched;
    std::uint64_t lastId = 0;
    Clock::time_point wakeAt = Clock::time_point::max();  // when the thread wakes by itself
    bool started = false;
    bool running = false;
};

namespace {

constinit PerProcess<Watchdog> watchdogs;

}  // namespace

RequestDeadline::RequestDeadline(httplib::Client& client, Clock::time_point deadline)
    : watchdog(&watchdogs.get()), id(watchdog->watch(client, fired, deadline)) {}

RequestDeadline::~RequestDeadline() {
    if (id != 0) {
        watchdog->forget(id);
    }
}

}  // namespace quillon::steamvr::detail
