// A bare TCP client on 127.0.0.1 for tests of HTTP servers: sends exactly the bytes it is
// given, and reads answers byte for byte, with no HTTP library in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::test {

struct RawAnswer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
};

class RawClient {
public:
    // Connects at once; connected() tells whether it worked.
    explicit RawClient(int port);
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient& operator=(RawClient&&) = delete;

    bool connected() const;
    bool send(const std::string& bytes);
    // Ends the sending side: the server reads the end of the stream.
    void finishSending();

    // One whole answer (Content-Length framed, no body after a HEAD), or nothing when the
    // connection ends first or `limit` passes.
    std::optional<RawAnswer> readAnswer(std::chrono::milliseconds limit = std::chrono::seconds(30),
                                        bool toHead = false);
    // Whatever arrives until the server closes, or `limit` passes (then nullopt).
    std::optional<std::string> readUntilClosed(
        std::chrono::milliseconds limit = std::chrono::seconds(30));
    // What arrives up to and including the first `marker`; nothing when the connection ends
    // or `limit` passes first.
    std::optional<std::string> readThrough(
        std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Whether the server closed (or reset) the connection within `limit`.
    bool closedWithin(std::chrono::milliseconds limit);

private:
    // Appends what arrives within `limit`; false when the connection ended or time ran out.
    bool receive(std::chrono::steady_clock::time_point deadline, bool& ended);

    std::intptr_t socket;
    std::string pending;
};

}  // namespace quillon::test
