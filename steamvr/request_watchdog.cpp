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

namespace quillon::steamvr::detail {
namespace {

using Clock = std::chrono::steady_clock;

class Watchdog {
public:
    // One thread for the process, started at the first request. Never destroyed: requests may
    // still be made while static objects are destroyed at exit.
    static Watchdog& instance() {
        static Watchdog* const watchdog = new Watchdog;
        return *watchdog;
    }

    std::uint64_t watch(httplib::Client& client, std::atomic<bool>& fired,
                        Clock::time_point deadline) {
        std::lock_guard lock(mutex);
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

    Watchdog() {
        try {
            std::thread([this] { run(); }).detach();
            running = true;
        } catch (const std::system_error& e) {
            common::logWarn("Requests run without a deadline: ", e.what());
        }
    }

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
    bool running = false;
};

}  // namespace

RequestDeadline::RequestDeadline(httplib::Client& client, Clock::time_point deadline)
    : id(Watchdog::instance().watch(client, fired, deadline)) {}

RequestDeadline::~RequestDeadline() {
    if (id != 0) {
        Watchdog::instance().forget(id);
    }
}

}  // namespace quillon::steamvr::detail
