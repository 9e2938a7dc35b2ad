#include "steamvr/host_resolver.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "steamvr/process_fork.h"

namespace quillon::steamvr::detail {
namespace {

using Clock = std::chrono::steady_clock;

// One lookup's state, shared by its thread and whoever waits for it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    LookupAnswer answer;
};

// The lookups still running, by name, and the lookup function. One per process (a child of fork
// has none of its parent's lookup threads).
struct Lookups {
    explicit Lookups(std::uint64_t forkGeneration) : generation(forkGeneration) {}

    const std::uint64_t generation;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Lookup>> running;
    HostLookup lookup;
};

constinit PerProcess<Lookups> lookups;

// Waits for `lookup` until `deadline`; its answer, or nothing when the deadline came first.
std::optional<LookupAnswer> waitFor(Lookup& lookup, Clock::time_point deadline) {
    std::unique_lock lock(lookup.mutex);
    if (!lookup.finished.wait_until(lock, deadline, [&] { return lookup.done; })) {
        return std::nullopt;
    }
    return lookup.answer;
}

bool finished(Lookup& lookup) {
    std::lock_guard lock(lookup.mutex);
    return lookup.done;
}

// Runs `how` on a detached thread that owns `state`: a caller that gave up leaves nothing the
// lookup could touch.
void startLookup(std::shared_ptr<Lookup> state, HostLookup how, const std::string& host) {
    std::thread([state = std::move(state), how = std::move(how), host] {
        LookupAnswer answer;
        try {
            answer = how(host);
        } catch (const std::exception& e) {
            answer.error = e.what();
        }
        {
            std::lock_guard lock(state->mutex);
            state->answer = std::move(answer);
            state->done = true;
        }
        state->finished.notify_all();
    }).detach();
}

std::string numericAddress(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (address->sa_family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    } else if (address->sa_family == AF_INET6) {
        bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    } else {
        return {};
    }
    return inet_ntop(address->sa_family, bytes, text, sizeof text) != nullptr ? text : "";
}

}  // namespace

bool isNumericHost(const std::string& host) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

LookupAnswer systemLookup(const std::string& host) {
    LookupAnswer answer;
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        answer.error = "the network is not available";
        return answer;
    }
#endif
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
#ifdef _WIN32
        answer.error = "lookup error " + std::to_string(status);
#else
        answer.error = gai_strerror(status);
#endif
    }
    std::vector<std::string> ipv6;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        std::string address = numericAddress(entry->ai_addr);
        if (address.empty()) {
            continue;
        }
        // The servers prefer IPv4 when a name has both ("localhost"), and so does the client.
        auto& into = entry->ai_family == AF_INET ? answer.addresses : ipv6;
        if (std::find(into.begin(), into.end(), address) == into.end()) {
            into.push_back(std::move(address));
        }
    }
    answer.addresses.insert(answer.addresses.end(), ipv6.begin(), ipv6.end());
    if (found != nullptr) {
        freeaddrinfo(found);
    }
#ifdef _WIN32
    WSACleanup();
#endif
    if (answer.addresses.empty() && answer.error.empty()) {
        answer.error = "no address";
    }
    return answer;
}

void setHostLookup(HostLookup lookup) {
    Lookups& all = lookups.get();
    std::lock_guard lock(all.mutex);
    all.lookup = std::move(lookup);
}

ResolvedHost resolveHost(const std::string& host, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    ResolvedHost resolved;
    if (isNumericHost(host)) {
        resolved.address = host;
        return resolved;
    }
    const std::string prefix = "cannot resolve host " + host + ": ";
    // A NUL would cut the name short: the lookup would answer for another host.
    if (host.empty() || host.find('\0') != std::string::npos) {
        resolved.failure = ResolveFailure::NotFound;
        resolved.reason = prefix + "not a host name";
        return resolved;
    }
    try {
        Lookups& all = lookups.get();
        std::shared_ptr<Lookup> lookup;
        {
            std::lock_guard lock(all.mutex);
            auto& slot = all.running[host];
            // A lookup that answered after all its callers gave up answered them, not this one.
            if (slot == nullptr || finished(*slot)) {
                slot = std::make_shared<Lookup>();
                HostLookup how = all.lookup ? all.lookup : HostLookup(&systemLookup);
                try {
                    startLookup(slot, std::move(how), host);
                } catch (...) {
                    all.running.erase(host);  // nobody is to wait for a lookup that never ran
                    throw;
                }
            }
            lookup = slot;
        }
        const std::optional<LookupAnswer> answer = waitFor(*lookup, deadline);
        if (answer) {
            // Answered: the next caller asks again (the name may have moved meanwhile).
            std::lock_guard lock(all.mutex);
            const auto it = all.running.find(host);
            if (it != all.running.end() && it->second == lookup) {
                all.running.erase(it);
            }
        }
        if (!answer) {
            resolved.failure = ResolveFailure::TimedOut;
            resolved.reason =
                prefix + "no answer within " + std::to_string(timeout.count()) + " ms";
        } else if (answer->addresses.empty()) {
            resolved.failure = ResolveFailure::NotFound;
            resolved.reason = prefix + answer->error;
        } else {
            resolved.address = answer->addresses.front();
        }
    } catch (const std::exception& e) {
        // No thread, or no memory for one: the name is not resolved, and the call says why.
        resolved.failure = ResolveFailure::NotFound;
        resolved.reason = prefix + e.what();
    }
    return resolved;
}

}  // namespace quillon::steamvr::detail
