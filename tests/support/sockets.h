// The few socket calls the test peers need, the same on POSIX and Winsock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quillon::test::sockets {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline void closeSocket(Socket s) {
    closesocket(s);
}
inline int pollReadable(Socket s, int timeoutMs) {
    WSAPOLLFD fd{s, POLLRDNORM, 0};
    return WSAPoll(&fd, 1, timeoutMs);
}
// Winsock needs starting once per process before the first socket.
inline void startup() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline void closeSocket(Socket s) {
    close(s);
}
inline int pollReadable(Socket s, int timeoutMs) {
    pollfd fd{s, POLLIN, 0};
    return poll(&fd, 1, timeoutMs);
}
inline void startup() {}
#endif

// Writes all of `bytes`; false once the peer has gone (never a SIGPIPE).
inline bool sendAll(Socket s, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(s, bytes.data() + sent,
                              static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)),
#ifdef MSG_NOSIGNAL
                              MSG_NOSIGNAL
#else
                              0
#endif
        );
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace quillon::test::sockets
