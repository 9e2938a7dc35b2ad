// What a Responder shares with the connection whose request it answers. Private to serving/.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "serving/http_server.h"
#include "serving/server_gate.h"

namespace quillon::serving {

class Connection;

struct Responder::State {
    std::shared_ptr<Gate> gate;
    std::weak_ptr<Connection> connection;
    std::uint64_t request = 0;
    std::atomic<bool> answered{false};
    std::stop_source abandoned;  // shared with the connection, which fires it

    // Posts the answer to the connection's strand, unless the server's loop is gone or the
    // connection has closed. Any thread.
    void give(Response response);
    // Unanswered: the handler's bug, answered like one.
    ~State();
};

}  // namespace quillon::serving
