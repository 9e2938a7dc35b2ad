#include "serving/listener.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "serving/connection.h"
#include "serving/server_core.h"

namespace quillon::serving {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Accepting again after an error that is not a passing one (out of descriptors, out of
// memory): soon, since a place may have been freed meanwhile, but not at once, which would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);
// Looking for a connection to close in a newcomer's favour: each try fails only when the one
// chosen has begun a request meanwhile.
constexpr int kEvictionTries = 4;

#ifndef _WIN32
// The soft limit of open files a server raises its process's to, at most: enough for several
// servers at their connection limit, and not so much that a child we start inherits a limit
// that a program iterating over every possible descriptor would spend long on.
constexpr rlim_t kOpenFilesWanted = 65536;

void raiseOnce() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= kOpenFilesWanted) {
        return;
    }
    const rlim_t wanted = std::min(files.rlim_max, kOpenFilesWanted);
    if (wanted > files.rlim_cur) {
        files.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}
#endif

}  // namespace

void raiseOpenFileLimit() {
#ifndef _WIN32
    static std::once_flag raised;
    std::call_once(raised, raiseOnce);
#endif
}

Listener::Listener(ServerCore& core)
    : core(core), strand(net::make_strand(core.io)), pause(strand) {}

std::string Listener::bind() {
    const ServerOptions& opts = core.options;
    boost::system::error_code ec;
    tcp::resolver resolver(core.io);
    const auto endpoints = resolver.resolve(opts.host, "0", tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) {
        return std::string("cannot resolve ") + opts.host + ": " + ec.message();
    }
    if (!opts.allowRemote) {
        for (const auto& entry : endpoints) {
            if (!entry.endpoint().address().is_loopback()) {
                return std::string("refusing to listen on ") + opts.host + " (" +
                       entry.endpoint().address().to_string() +
                       "): it is not a loopback address, and the service has no "
                       "authentication; allow it explicitly to serve other hosts";
            }
        }
    }

    // "localhost" resolves to ::1 first on many systems, but clients mostly dial 127.0.0.1.
    std::vector<tcp::endpoint> candidates;
    for (const auto& entry : endpoints) {
        candidates.push_back(entry.endpoint());
    }
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v4(); });
    const bool anyPort = opts.firstPort == 0 && opts.lastPort == 0;
    for (std::int32_t port = opts.firstPort; port <= opts.lastPort && !acceptor; ++port) {
        if (port <= 0 && !anyPort) {
            continue;
        }
        for (const auto& candidate : candidates) {
            tcp::endpoint endpoint(candidate.address(), static_cast<std::uint16_t>(port));
            tcp::acceptor bound(strand);
            bound.open(endpoint.protocol(), ec);
            if (ec) {
                continue;
            }
#ifdef _WIN32
            // SO_REUSEADDR on Windows would let a second server share a busy port.
            BOOL exclusive = TRUE;
            setsockopt(bound.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
            bound.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
            bound.bind(endpoint, ec);
            if (!ec) {
                bound.listen(net::socket_base::max_listen_connections, ec);
            }
            if (!ec) {
                acceptor.emplace(std::move(bound));
                core.port = acceptor->local_endpoint().port();
                core.address = endpoint.address().to_string();
                core.loopback = endpoint.address().is_loopback();
                break;
            }
        }
    }
    if (!acceptor) {
        return std::string("no free port in ") + std::to_string(opts.firstPort) + "-" +
               std::to_string(opts.lastPort) + " on " + opts.host;
    }
    return {};
}

void Listener::start() {
    net::post(strand, [this] { accept(); });
}

void Listener::close() {
    net::post(strand, [this] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        pause.cancel();
    });
}

void Listener::accept() {
    acceptor->async_accept(
        net::make_strand(core.io), [this](boost::system::error_code ec, tcp::socket socket) {
            if (core.stopping.load() || !acceptor->is_open()) {
                return;
            }
            if (!ec) {
                admit(std::move(socket));
                return accept();
            }
            // Asio retries the passing errors itself (a client gone before it was accepted);
            // what comes here would come again at once, and accepting again at once would spin.
            if (ec == net::error::no_descriptors ||
                ec == boost::system::errc::too_many_files_open_in_system ||
                ec == net::error::no_buffer_space || ec == net::error::no_memory) {
                return awaitNewcomer();
            }
            acceptAfterPause();
        });
}

void Listener::awaitNewcomer() {
    // Out of descriptors, accept fails whether or not a client is waiting: the descriptor is
    // taken before the queue is looked at. Closing a connection then would close one for
    // nobody, such as the one just admitted before its request is read. Wait until a client
    // is there, then free a place for it (the waiting clients may include the user's own).
    acceptor->async_wait(tcp::acceptor::wait_read,
                         net::bind_executor(strand, [this](boost::system::error_code ec) {
                             if (core.stopping.load() || !acceptor->is_open()) {
                                 return;
                             }
                             if (!ec) {
                                 evictOne();
                             }
                             acceptAfterPause();
                         }));
}

void Listener::acceptAfterPause() {
    pause.expires_after(kAcceptPause);
    pause.async_wait([this](boost::system::error_code) {
        if (!core.stopping.load()) {
            accept();
        }
    });
}

void Listener::admit(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (core.held.load() >= core.options.limits.maxConnections && !evictOne()) {
        socket.close(ignored);  // every place has a request under way
        return;
    }
    core.held.fetch_add(1);
    core.open.fetch_add(1);
    auto connection = std::make_shared<Connection>(core, std::move(socket));
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        connection->place = core.live.insert(core.live.end(), connection.get());
        connection->listed = true;
    }
    connection->start();
}

bool Listener::evictOne() {
    using Standing = Connection::Standing;
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        bool chosen = false;
        for (int attempt = 0; attempt < kEvictionTries && !chosen; ++attempt) {
            Connection* best = nullptr;
            Standing bestStanding = Standing::Busy;
            std::uint64_t bestStamp = 0;
            for (Connection* candidate : core.live) {
                const Standing standing = candidate->standing.load();
                if (!Connection::evictable(standing)) {
                    continue;
                }
                const std::uint64_t stamp = candidate->stamp.load();
                if (best == nullptr || standing < bestStanding ||
                    (standing == bestStanding && stamp < bestStamp)) {
                    best = candidate;
                    bestStanding = standing;
                    bestStamp = stamp;
                }
            }
            if (best == nullptr) {
                return false;
            }
            // Fails when it has just begun a request (or closed): then look again.
            if (best->standing.compare_exchange_strong(bestStanding, Standing::Evicted)) {
                chosen = true;
                // Empty if it is being destroyed: its descriptor is then closing already.
                victim = best->weak_from_this().lock();
            }
        }
        if (!chosen) {
            return false;
        }
    }
    core.held.fetch_sub(1);
    if (victim) {
        victim->evict();
    }
    // Released outside the lock: the last reference runs the destructor, which takes it.
    victim.reset();
    return true;
}

}  // namespace quillon::serving
