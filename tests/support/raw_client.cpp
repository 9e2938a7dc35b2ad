/*
 * Talks to a loopback server over a plain socket and cuts the byte stream into answers itself. The
 * readers share pending: receive() appends to it, and they remove only what they consume, so bytes
 * that arrive behind one answer are there for the next call. Each reader fixes its deadline once,
 * so a slow trickle of data does not extend the limit. A failed connection is kept as kNoSocket.
 */
#include "tests/support/raw_client.h"

#include <cstdlib>
#include <utility>

#include "tests/support/sockets.h"

namespace quillon::test {

using namespace sockets;

namespace {

Socket asSocket(std::intptr_t s) {
    return static_cast<Socket>(s);
}

}  // namespace

RawClient::RawClient(int port) {
    startup();
    Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s != kNoSocket &&
        connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closeSocket(s);
        s = kNoSocket;
    }
    socket = static_cast<std::intptr_t>(s);
}

RawClient::~RawClient() {
    if (asSocket(socket) != kNoSocket) {
        closeSocket(asSocket(socket));
    }
}

RawClient::RawClient(RawClient&& other) noexcept
    : socket(other.socket), pending(std::move(other.pending)) {
    // The source gives up the socket, or its destructor would close the one this object now uses.
    other.socket = static_cast<std::intptr_t>(kNoSocket);
}

bool RawClient::connected() const {
    return asSocket(socket) != kNoSocket;
}

bool RawClient::send(const std::string& bytes) {
    return sendAll(asSocket(socket), bytes);
}

// Only the sending half is shut, so the answer can still be read afterwards.
void RawClient::finishSending() {
#ifdef _WIN32
    shutdown(asSocket(socket), SD_SEND);
#else
    shutdown(asSocket(socket), SHUT_WR);
#endif
}

bool RawClient::receive(std::chrono::steady_clock::time_point deadline, bool& ended) {
    ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pollReadable(asSocket(socket), 20) <= 0) {
            continue;
        }
        char buffer[16384];
        const auto n = recv(asSocket(socket), buffer, sizeof buffer, 0);
        // Zero is an orderly close, a negative result an error such as a reset. Both set ended,
        // which is how callers tell them from a deadline that passed.
        if (n <= 0) {
            ended = true;
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

std::optional<RawAnswer> RawClient::readAnswer(std::chrono::milliseconds limit, bool toHead) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const std::size_t headEnd = pending.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            RawAnswer answer;
            answer.head = pending.substr(0, headEnd);
            if (answer.head.rfind("HTTP/1.1 100 ", 0) == 0) {
                pending.erase(0, headEnd + 4);  // an interim answer
                continue;
            }
            // The number after the first space: "HTTP/1.1 404 Not Found" gives 404.
            answer.status = std::atoi(answer.head.c_str() + answer.head.find(' ') + 1);
            std::size_t length = 0;
            const std::size_t at = answer.head.find("Content-Length: ");
            if (at != std::string::npos && !toHead) {
                length = std::strtoul(answer.head.c_str() + at + 16, nullptr, 10);
            }
            // The 4 counts the CRLF pairs that end the head: with headEnd at 40 and a length of 2,
            // the answer is whole at 46 bytes. After a HEAD, or without the header, length stays 0
            // and the head alone completes the answer.
            if (pending.size() >= headEnd + 4 + length) {
                answer.body = pending.substr(headEnd + 4, length);
                pending.erase(0, headEnd + 4 + length);
                return answer;
            }
        }
        bool ended = false;
        if (!receive(deadline, ended)) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> RawClient::readUntilClosed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended) {
        // False with ended set is the success here and leaves the loop. False without it means the
        // limit passed; what has arrived then stays in pending for a later read.
        if (!receive(deadline, ended) && !ended) {
            return std::nullopt;
        }
    }
    return std::exchange(pending, {});
}

std::optional<std::string> RawClient::readThrough(std::string_view marker,
                                                  std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (pending.find(marker) == std::string::npos) {
        if (!receive(deadline, ended)) {
            return std::nullopt;
        }
    }
    const std::size_t end = pending.find(marker) + marker.size();
    std::string through = pending.substr(0, end);
    pending.erase(0, end);
    return through;
}

bool RawClient::closedWithin(std::chrono::milliseconds limit) {
    // When the connection has closed, the bytes that came before are dropped with the returned
    // string.
    return readUntilClosed(limit).has_value();
}

}  // namespace quillon::test
