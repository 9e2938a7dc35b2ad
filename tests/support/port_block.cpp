#include "tests/support/port_block.h"

#include <random>
#include <stdexcept>

#include "tests/support/sockets.h"

namespace quillon::test {
namespace {

using namespace sockets;

Socket bindLoopback(int port, bool afterService = false) {
    startup();
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) {
        return kNoSocket;
    }
#ifndef _WIN32
    // The service's closed connections may linger in TIME_WAIT on this port, marked with
    // whichever reuse option the HTTP library set. (On Windows the option would let the socket
    // share a port that another process listens on.)
    if (afterService) {
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#ifdef SO_REUSEPORT
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#endif
    }
#else
    (void)afterService;
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closeSocket(s);
        return kNoSocket;
    }
    return s;
}

[[maybe_unused]] bool accepts(int port) {
    Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    closeSocket(s);
    return connected;
}

}  // namespace

PortBlock::PortBlock(int count) {
    std::mt19937 random{std::random_device{}()};
    // Below the usual ephemeral ranges of Linux (32768-60999) and Windows (49152-65535).
    std::uniform_int_distribution<int> base(20000, 32000 - count);
    for (int attempt = 0; attempt < 200; ++attempt) {
        first = base(random);
        for (int i = 0; i < count; ++i) {
            const Socket s = bindLoopback(first + i);
            if (s == kNoSocket) {
                break;
            }
            sockets.push_back(static_cast<std::intptr_t>(s));
        }
        if (static_cast<int>(sockets.size()) == count) {
            return;
        }
        for (std::intptr_t s : sockets) {
            closeSocket(static_cast<Socket>(s));
        }
        sockets.clear();
    }
    throw std::runtime_error("no block of free loopback ports found");
}

PortBlock::~PortBlock() {
    for (std::intptr_t s : sockets) {
        if (static_cast<Socket>(s) != kNoSocket) {
            closeSocket(static_cast<Socket>(s));
        }
    }
}

int PortBlock::release(int index) {
    auto& s = sockets.at(static_cast<std::size_t>(index));
    if (static_cast<Socket>(s) != kNoSocket) {
        closeSocket(static_cast<Socket>(s));
        s = static_cast<std::intptr_t>(kNoSocket);
    }
    return port(index);
}

bool PortBlock::reclaim(int index) {
    auto& s = sockets.at(static_cast<std::size_t>(index));
    if (static_cast<Socket>(s) == kNoSocket) {
        s = static_cast<std::intptr_t>(bindLoopback(port(index), true));
    }
    if (static_cast<Socket>(s) == kNoSocket) {
        return false;
    }
#ifdef _WIN32
    return true;
#else
    // The reuse options would also let the socket share the port with a listener: make sure
    // that nobody answers there.
    return !accepts(port(index));
#endif
}

void PortBlock::makeSilent(int index) {
    listen(static_cast<Socket>(sockets.at(static_cast<std::size_t>(index))), 16);
}

}  // namespace quillon::test
