// The EventStream a connection hands to the handler that opens a stream: events queue here
// from any thread, and the connection's strand writes them, one write at a time. A client
// whose backlog passes Limits::maxStreamBacklog is cut off. Private to serving/.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "serving/http_server.h"
#include "serving/server_gate.h"

namespace quillon::serving {

class Connection;

class StreamImpl : public EventStream {
public:
    StreamImpl(std::shared_ptr<Gate> gate, std::weak_ptr<Connection> connection,
               std::size_t maxBacklog)
        : gate(std::move(gate)), connection(std::move(connection)), maxBacklog(maxBacklog) {}

    bool send(std::string_view event, std::string_view data) override;
    void close() override;
    void whenEnded(std::function<void()> ended) override;

    // On the connection's strand: what waits to be written, taken; empty when nothing does
    // (the stream is then idle until the next send).
    std::string take();
    // The stream is over: later sends fail, and the callbacks run.
    void end();
    // Queues bytes ahead of any event (the head), before the stream is handed out.
    void queueHead(std::string head) { pending = std::move(head); }

private:
    // Asks the connection to write, unless it is writing already. Under `mutex`.
    void kick();

    std::shared_ptr<Gate> gate;
    std::weak_ptr<Connection> connection;
    const std::size_t maxBacklog;
    std::mutex mutex;
    std::string pending;
    bool writing = false;
    bool ended = false;
    std::vector<std::function<void()>> onEnd;
};

}  // namespace quillon::serving
