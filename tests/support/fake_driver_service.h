// An in-process stand-in for the driver service on 127.0.0.1: answers each method and path
// as scripted by the test and records every request it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace quillon::test {

struct Answer {
    int status = 200;
    std::string body = "{}";
    // Before answering; cut short by releaseDelayed() and when the service stops.
    std::chrono::milliseconds delay{0};
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    bool hasContentType = false;
    std::string contentType;
    std::string body;
};

class FakeDriverService {
public:
    // Listens on `port`, or on any free port when it is 0.
    explicit FakeDriverService(int port = 0);
    ~FakeDriverService();

    FakeDriverService(const FakeDriverService&) = delete;
    FakeDriverService& operator=(const FakeDriverService&) = delete;

    int port() const { return boundPort; }

    // Scripts the answer to `method` `path`; unscripted requests get 404 with "{}".
    void answer(const std::string& method, const std::string& path, Answer reply);
    void answer(const std::string& method, const std::string& path, int status,
                std::string body = "{}") {
        answer(method, path, Answer{status, std::move(body), {}});
    }

    std::vector<ReceivedRequest> requests();
    std::size_t requestCount(const std::string& method, const std::string& path);
    void clearRequests();
    // Ends the delay of every request waiting now, so that a test that has seen its client give
    // up does not keep a server thread for the rest of the delay.
    void releaseDelayed();

private:
    void handle(const httplib::Request& request, httplib::Response& response);

    httplib::Server server;
    std::thread thread;
    int boundPort = 0;

    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    unsigned releases = 0;
    std::map<std::pair<std::string, std::string>, Answer> answers;
    std::vector<ReceivedRequest> received;
};

}  // namespace quillon::test
