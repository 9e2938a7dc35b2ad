// Where a server's connections come from: the listening socket, bound on the first free port
// of the options' range; the accept loop, on a strand of its own so that stop() may close the
// socket from another thread; and the limit on connections held at once, past which a
// newcomer takes the place of the connection that matters least (Limits::maxConnections).
// Private to serving/.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <string>

namespace quillon::serving {

struct ServerCore;

// On POSIX, raises the process's soft limit of open files towards the hard one (at most
// 65536), once per process: every connection is a descriptor. Nothing on Windows.
void raiseOpenFileLimit();

class Listener {
public:
    // `core` outlives the listener, and its event loop is made before it.
    explicit Listener(ServerCore& core);

    // Resolves the options' host and binds the first port of their range that is free,
    // setting the core's port, address and loopback. Before the loop runs. Empty when bound;
    // otherwise why not, for the user (an unresolvable host, one that is not loopback when
    // only loopback is allowed, no free port).
    std::string bind();
    // Accepts connections on the loop's threads until close().
    void start();
    // From any thread: stops accepting.
    void close();

private:
    void accept();
    // Out of descriptors: frees a place once a client waits to be accepted.
    void awaitNewcomer();
    void acceptAfterPause();
    // On the strand: a new connection, or the one that makes room for it.
    void admit(boost::asio::ip::tcp::socket socket);
    // Closes the connection that matters least; false when every connection has a request
    // under way.
    bool evictOne();

    ServerCore& core;
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    // Accepting again after an error that would come again at once.
    boost::asio::steady_timer pause;
};

}  // namespace quillon::serving
