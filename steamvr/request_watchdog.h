// Ends HTTP requests that outlive their deadline. A client's read timeout bounds each wait for
// bytes, not the whole answer: without this, a service that sends a byte now and then, or an
// answer without end, could hold a call (and every caller queued behind it) for as long as it
// liked. Private to the library.
//
// One thread watches every request of the process. In a child of fork() a fresh one starts at
// the child's first request (POSIX only; Windows has no fork).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace httplib {
class Client;
}

namespace quillon::steamvr::detail {

class Watchdog;

// Watches `client` from construction to destruction; at `deadline` it shuts the client's
// socket, so that the request in flight ends. Safe to use from any thread.
class RequestDeadline {
public:
    RequestDeadline(httplib::Client& client, std::chrono::steady_clock::time_point deadline);
    // Returns once the watchdog has let go of the client.
    ~RequestDeadline();

    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    // The deadline came while the request ran: whatever it read is not a whole answer.
    bool expired() const { return fired.load(); }

private:
    std::atomic<bool> fired{false};
    Watchdog* watchdog;    // the process's when the request started
    std::uint64_t id = 0;  // 0: not watched (no watchdog thread could be started)
};

}  // namespace quillon::steamvr::detail
