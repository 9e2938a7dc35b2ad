/*
 * Starts and stops the server around one ServerCore, which holds the event loop, the listener, the
 * threads and the list of live connections. start() binds, completes the options and only then
 * lets threads run; stop() closes the listener, asks the connections to stop, waits briefly and
 * ends the loop. The `stopping` flag makes that sequence run once.
 */
#include "serving/http_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "serving/connection.h"
#include "serving/listener.h"
#include "serving/server_core.h"

namespace quillon::serving {

namespace {

// How long stop() lets answers to requests in flight leave before it ends the loop.
constexpr auto kStopGrace = std::chrono::milliseconds(800);

}  // namespace

std::string_view Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return {};
}

HttpServer::Started HttpServer::start(ServerOptions options, Handler handler, Observer observer) {
    Started started;
    raiseOpenFileLimit();
    auto core = std::make_unique<ServerCore>(std::move(options));
    core->handler = std::move(handler);
    core->observer = std::move(observer);
    started.error = core->listener.bind();
    // No thread runs yet, so returning here just destroys the core and leaves `server` empty.
    if (!started.error.empty()) {
        return started;
    }
    // The cookies named after the port, now that it is known.
    if (core->options.cookies) {
        const std::string port = std::to_string(core->port);
        for (std::string& name : *core->options.cookies) {
            // The search resumes after the inserted port: with port 8765, "sid_{port}" becomes
            // "sid_8765" and the next search starts at 8.
            for (std::size_t at = name.find("{port}"); at != name.npos;
                 at = name.find("{port}", at + port.size())) {
                name.replace(at, 6, port);
            }
        }
    }

    core->listener.start();
    // With zero or fewer threads asked for, one still runs, or nothing would drive the loop.
    for (int i = 0; i < std::max(1, core->options.threads); ++i) {
        core->threads.emplace_back([c = core.get()] { c->io.run(); });
    }
    // The constructor is private, so std::make_unique cannot call it.
    started.server.reset(new HttpServer(std::move(core)));
    return started;
}

HttpServer::HttpServer(std::unique_ptr<ServerCore> core) : core(std::move(core)) {}

HttpServer::~HttpServer() {
    stop();
    // Streams share the gate and can outlive the core, so it is closed under its mutex before the
    // core is destroyed.
    std::lock_guard<std::mutex> lock(core->gate->mutex);
    core->gate->open = false;
}

std::int32_t HttpServer::port() const {
    return core->port;
}

std::string HttpServer::address() const {
    return core->address;
}

bool HttpServer::isLoopback() const {
    return core->loopback;
}

std::size_t HttpServer::connections() const {
    return core->open.load();
}

// Must not be called on one of the server's own threads, which would then join itself.
void HttpServer::stop() {
    if (core->stopping.exchange(true)) {
        for (auto& thread : core->threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        return;
    }
    core->listener.close();
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        for (Connection* listed : core->live) {
            // lock() gives nothing for a connection whose last owner has gone though it is still
            // listed. The others are held by the copies, so they can be stopped after the mutex is
            // released.
            if (auto connection = listed->weak_from_this().lock()) {
                connections.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : connections) {
        connection->stop();
    }
    // Dropped before the wait, so that this list keeps no connection alive during it.
    connections.clear();
    // Answers to requests in flight have a moment to leave; then the loop ends regardless.
    {
        std::unique_lock<std::mutex> lock(core->mutex);
        core->drained.wait_for(lock, kStopGrace, [this] { return core->open.load() == 0; });
    }
    // Makes run() return even with work pending, so the joins need not wait for a slow client.
    core->io.stop();
    for (auto& thread : core->threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace quillon::serving
