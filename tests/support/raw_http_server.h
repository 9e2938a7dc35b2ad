// A hostile HTTP peer on 127.0.0.1 for fault-injection tests: it accepts connections, reads
// the request and then does whatever the test scripts, byte for byte, without any HTTP
// library in between.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace quillon::test {

class RawConnection {
public:
    explicit RawConnection(std::intptr_t socket) : socket(socket) {}

    // The request as received, e.g. "GET /state HTTP/1.1\r\nHost: ...".
    const std::string& request() const { return head; }
    // Whether the request line starts with `methodAndPath` followed by a blank.
    bool isFor(const std::string& methodAndPath) const {
        return head.rfind(methodAndPath + " ", 0) == 0;
    }
    // Answers with a well-formed response.
    bool respond(int status, const std::string& body);

    // Writes all of `bytes`; false once the peer has gone.
    bool send(const std::string& bytes);
    // Sends a reset instead of an orderly close when the connection ends.
    void abortOnClose();
    // Whether the peer has closed its side (or reset the connection); never waits.
    bool peerClosed() const;
    // Waits up to `limit`, returning early when the peer closes or the server is stopping.
    void stall(std::chrono::milliseconds limit);

private:
    friend class RawHttpServer;
    std::intptr_t socket;
    std::string head;
    const std::atomic<bool>* stopping = nullptr;
};

class RawHttpServer {
public:
    // Serves every connection with `script`, one connection at a time, until destroyed.
    explicit RawHttpServer(std::function<void(RawConnection&)> script);
    ~RawHttpServer();

    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return boundPort; }

private:
    void serve();

    std::function<void(RawConnection&)> script;
    std::intptr_t listener;
    int boundPort = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace quillon::test
