#include "steamvr/request_watchdog.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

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

    std::uint64_t watch(httplib::Client& client, Clock::time_point deadline) {
        std::lock_guard lock(mutex);
        if (!running) {
            return 0;
        }
        const std::uint64_t id = ++lastId;
        watched.emplace(id, Entry{deadline, &client});
        // Requests one after the other rarely need the thread woken: it is already waiting
        // for an earlier deadline, and finds this one when it wakes.
        if (deadline < wakeAt) {
            wakeAt = deadline;
            changed.notify_one();
        }
        return id;
    }

    void forget(std::uint64_t id) {
        // Taken while stop() runs, so the client outlives it.
        std::lock_guard lock(mutex);
        watched.erase(id);
    }

private:
    struct Entry {
        Clock::time_point deadline;
        httplib::Client* client;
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
        for (;;) {
            const Clock::time_point now = Clock::now();
            Clock::time_point next = Clock::time_point::max();
            for (auto it = watched.begin(); it != watched.end();) {
                if (it->second.deadline <= now) {
                    // Shuts the socket down only; the request's own thread closes it.
                    it->second.client->stop();
                    it = watched.erase(it);
                } else {
                    next = std::min(next, it->second.deadline);
                    ++it;
                }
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
    std::map<std::uint64_t, Entry> watched;
    std::uint64_t lastId = 0;
    Clock::time_point wakeAt = Clock::time_point::max();  // when the thread wakes by itself
    bool running = false;
};

}  // namespace

RequestDeadline::RequestDeadline(httplib::Client& client, Clock::time_point deadline)
    : id(Watchdog::instance().watch(client, deadline)) {}

RequestDeadline::~RequestDeadline() {
    if (id != 0) {
        Watchdog::instance().forget(id);
    }
}

}  // namespace quillon::steamvr::detail
