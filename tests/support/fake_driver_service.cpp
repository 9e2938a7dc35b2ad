/*
 * Runs an httplib server on a thread of its own that answers GET, POST and PUT from a table keyed
 * by method and path. Each request enters handle(), which records it, copies its scripted answer
 * and may wait out a delay before replying. The table, the record and the state that ends delays
 * are shared by the server's threads and the test, under one mutex.
 */
#include "tests/support/fake_driver_service.h"

#include <stdexcept>

namespace quillon::test {

FakeDriverService::FakeDriverService(int port) {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    if (port == 0) {
        boundPort = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", port)) {
        boundPort = port;
    }
    // Covers both failures: a negative result from bind_to_any_port, and boundPort still at its
    // initial 0 when the given port could not be bound. The thread has not started yet, so the
    // throw leaves nothing to join.
    if (boundPort <= 0) {
        throw std::runtime_error("fake driver service could not bind");
    }
    thread = std::thread([this] { server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeDriverService::~FakeDriverService() {
    {
        // Delayed handlers must be woken before the join, which would otherwise last until their
        // delays had run out.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    stopped.notify_all();
    server.stop();
    thread.join();
}

void FakeDriverService::answer(const std::string& method, const std::string& path, Answer reply) {
    std::lock_guard<std::mutex> lock(mutex);
    answers[{method, path}] = std::move(reply);
}

std::vector<ReceivedRequest> FakeDriverService::requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

std::size_t FakeDriverService::requestCount(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (const auto& request : received) {
        count += request.method == method && request.path == path ? 1 : 0;
    }
    return count;
}

void FakeDriverService::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
}

void FakeDriverService::releaseDelayed() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++releases;
    }
    stopped.notify_all();
}

void FakeDriverService::handle(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock<std::mutex> lock(mutex);
    received.push_back({request.method, request.path, request.has_header("Content-Type"),
                        request.get_header_value("Content-Type"), request.body});
    Answer reply{404, "{}", {}};
    if (const auto it = answers.find({request.method, request.path}); it != answers.end()) {
        reply = it->second;
    }
    if (reply.delay.count() > 0) {
        // A counter, not a flag: a request waiting since releases was 0 ends when it becomes 1,
        // while one that arrives later starts from 1 and waits its own delay. The wait gives up
        // the mutex, so other requests and the test go on meanwhile.
        const unsigned releasesBefore = releases;
        stopped.wait_for(lock, reply.delay, [&] { return stopping || releases != releasesBefore; });
    }
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
}

}  // namespace quillon::test
