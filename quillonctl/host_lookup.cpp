#include "quillonctl/host_lookup.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace quillon::quillonctl {

bool hostResolves(const std::string& host) {
    // A NUL would cut the name short: the lookup would answer for another host.
    if (host.empty() || host.find('\0') != std::string::npos) {
        return false;
    }
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const bool resolves = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0;
    if (found != nullptr) {
        freeaddrinfo(found);
    }
#ifdef _WIN32
    WSACleanup();
#endif
    return resolves;
}

}  // namespace quillon::quillonctl
