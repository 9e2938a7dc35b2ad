/*
 * Accepts loopback connections on one thread, reads a request from each and hands the connection
 * to the test's script, which decides what bytes go back and when. Connections are served one at a
 * time: the next waits in the listen backlog until the script returns and the socket is closed.
 * The stopping flag is shared with the reading loop and with stall(), so that destruction need not
 * wait for a silent peer.
 */
#include "tests/support/raw_http_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/sockets.h"

namespace quillon::test {
namespace {

using namespace sockets;

Socket asSocket(std::intptr_t s) {
    return static_cast<Socket>(s);
}

// Reads the request head and as much of the body as Content-Length announces, so that closing
// the connection later never turns into a reset because of unread data.
std::string readRequest(Socket s, const std::atomic<bool>& stopping) {
    std::string data;
    std::size_t wanted = std::string::npos;
    char buffer[4096];
    // Until the head is complete, wanted is npos and does not limit the loop. The 1 MiB bound is
    // checked before each read, so the result may exceed it by less than one buffer.
    while (!stopping.load() && data.size() < wanted && data.size() < (1u << 20)) {
        if (pollReadable(s, 50) <= 0) {
            continue;
        }
        const auto n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        const std::size_t headEnd = data.find("\r\n\r\n");
        if (wanted == std::string::npos && headEnd != std::string::npos) {
            // Header names are case-insensitive, so the search runs on a lowercased copy and data
            // keeps its bytes.
            std::string lower = data.substr(0, headEnd);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const std::size_t at = lower.find("content-length:");
            const std::size_t length =
                at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 15, nullptr, 10);
            // With headEnd at 60 and "Content-Length: 5", reading goes on until 69 bytes are
            // there: 60, the 4 of the blank line, and 5 of body.
            wanted = headEnd + 4 + length;
        }
    }
    return data;
}

}  // namespace

bool RawConnection::send(const std::string& bytes) {
    return sendAll(asSocket(socket), bytes);
}

bool RawConnection::respond(int status, const std::string& body) {
    return send("HTTP/1.1 " + std::to_string(status) +
                " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Lingering for zero seconds turns the later close into a reset instead of an orderly end. Nothing
// is closed here; that happens in serve() after the script returns.
void RawConnection::abortOnClose() {
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    setsockopt(asSocket(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option),
               sizeof option);
}

bool RawConnection::peerClosed() const {
    if (pollReadable(asSocket(socket), 0) <= 0) {
        return false;
    }
    char byte;
    // Peeking leaves the byte in place for a later read. Waiting data counts as still open, even
    // if the peer has closed behind it.
    return recv(asSocket(socket), &byte, 1, MSG_PEEK) <= 0;
}

void RawConnection::stall(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping->load() && std::chrono::steady_clock::now() < deadline) {
        // The peer giving up ends the stall, so that the next connection is served.
        if (pollReadable(asSocket(socket), 10) > 0) {
            char byte;
            // Data that arrives during the stall is discarded byte by byte; only an end or error
            // of the connection returns early.
            if (recv(asSocket(socket), &byte, 1, 0) <= 0) {
                return;
            }
        }
    }
}

RawHttpServer::RawHttpServer(std::function<void(RawConnection&)> script)
    : script(std::move(script)) {
    startup();
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s == kNoSocket ||
        bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, 16) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("raw HTTP server could not listen");
    }
    listener = static_cast<std::intptr_t>(s);
    // The bind asked for port 0, so the system chose one, and getsockname has since written it
    // into address. The socket already listens, so a client may connect before the thread first
    // accepts.
    boundPort = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
    stopping.store(true);
    // The listener is closed only after the join, since serve() polls it until it sees the flag. A
    // script still running is waited for.
    thread.join();
    closeSocket(asSocket(listener));
}

void RawHttpServer::serve() {
    while (!stopping.load()) {
        if (pollReadable(asSocket(listener), 50) <= 0) {
            continue;
        }
        const Socket client = accept(asSocket(listener), nullptr, nullptr);
        if (client == kNoSocket) {
            continue;
        }
        RawConnection connection(static_cast<std::intptr_t>(client));
        connection.head = readRequest(client, stopping);
        // Must be set before the script runs, because stall() reads the flag through this pointer.
        connection.stopping = &stopping;
        script(connection);
        closeSocket(client);
    }
}

}  // namespace quillon::test
