// Turns the service's host name into a numeric address within a bound. The system's lookup
// (getaddrinfo) takes as long as the resolver it asks: without a bound, one call waited 39 s and
// a program could not stop meanwhile. Private to the library.
//
// Threads: each lookup runs on a detached thread that owns its state, so a caller that gives up
// (its deadline passed, or it is being destroyed) leaves nothing behind that the lookup could
// touch. A lookup of a name still running when another caller asks for the same name is waited
// for again, not started twice: a resolver that never answers costs one thread per name.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quillon::steamvr::detail {

// How long a caller waits for a name to resolve. The service is local: its name is in the
// hosts file, and an answer that takes this long will not come.
inline constexpr std::chrono::milliseconds kResolveTimeout{1000};

// What one lookup found: numeric addresses, or why there are none.
struct LookupAnswer {
    std::vector<std::string> addresses;  // "127.0.0.1", "::1"
    std::string error;                   // when there are none: "Name or service not known"
};

// A way to look a name up. It runs on a thread of its own and may block for as long as it likes.
using HostLookup = std::function<LookupAnswer(const std::string& host)>;

// getaddrinfo, for TCP, any family.
LookupAnswer systemLookup(const std::string& host);

// For tests: every lookup started from now on, in this process, uses `lookup`; an empty function
// brings back systemLookup. Lookups already running keep theirs.
void setHostLookup(HostLookup lookup);

enum class ResolveFailure {
    None,
    NotFound,  // the lookup answered: no such name, or no address for it
    TimedOut,  // no answer by the deadline
};

struct ResolvedHost {
    std::string address;  // numeric, when resolved; an IPv4 address before an IPv6 one
    ResolveFailure failure = ResolveFailure::None;
    std::string reason;  // when not resolved: "cannot resolve host NAME: ..."
};

// Whether `host` is a numeric IPv4 or IPv6 address (then it needs no lookup).
bool isNumericHost(const std::string& host);

// A numeric host at once; otherwise the lookup's first address, waiting for it `timeout` at
// most. Never throws.
ResolvedHost resolveHost(const std::string& host,
                         std::chrono::milliseconds timeout = kResolveTimeout);

}  // namespace quillon::steamvr::detail
