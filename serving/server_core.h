// What a server's parts share: its options, handler and observer, the event loop and its
// threads, the listener, and the connections open. Private to serving/.
//
// Threads: the counters are atomics read anywhere; `live` is guarded by `mutex`; the rest is
// set before the loop runs and only read afterwards.
#pragma once

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serving/http_server.h"
#include "serving/listener.h"
#include "serving/server_gate.h"

namespace quillon::serving {

class Connection;

struct ServerCore {
    ServerOptions options;
    HttpServer::Handler handler;
    HttpServer::Observer observer;
    std::int32_t port = 0;
    std::string address;
    bool loopback = true;

    std::atomic<std::uint64_t> nextId{1};
    std::atomic<std::size_t> open{0};  // Connection objects alive
    // Connections counted against maxConnections: admitted, and neither closed nor chosen to
    // make room yet.
    std::atomic<std::size_t> held{0};
    // Orders connections by age within a class when one must make room; rises.
    std::atomic<std::uint64_t> nextStamp{1};
    std::atomic<bool> stopping{false};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    // Guards `live`. A connection leaves the list in its destructor, under the lock, so that
    // whoever holds it may read a listed connection's atomics.
    std::mutex mutex;
    std::list<Connection*> live;
    std::condition_variable drained;

    // Declared last: destroyed first, with the connections its handlers still own.
    boost::asio::io_context io;
    Listener listener{*this};
    std::vector<std::thread> threads;

    explicit ServerCore(ServerOptions opts)
        : options(std::move(opts)), io(std::max(1, options.threads)) {}

    void report(const Request& request, const Outcome& outcome) {
        if (observer) {
            observer(request, outcome);
        }
    }
};

// The answer to a request whose handler failed (threw, or left a deferred request
// unanswered): the same for every such failure, never an exception's text.
inline Response handlerFailure() {
    return errorResponse(500, "server_error", "the request could not be handled");
}

}  // namespace quillon::serving
