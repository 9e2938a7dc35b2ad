// Construction, finding the service, and the request patterns every call shares.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <exception>
#include <utility>

#include <httplib.h>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

#include "common/logger.h"
#include "steamvr/driver_api_impl.h"
#include "steamvr/driver_readers.h"
#include "steamvr/host_resolver.h"
#include "steamvr/request_watchdog.h"

namespace quillon::steamvr {
namespace {

#ifndef _WIN32
// Keeps SIGPIPE from the application while a request runs on this thread: the HTTP library
// (0.11.4) writes without MSG_NOSIGNAL on Linux, and a socket the watchdog shut, or that the
// peer reset, raises SIGPIPE on the next write, which by default ends the process. Blocked in
// this thread only, so the signal stays with it (a write raises it for the writing thread); one
// that came during the request is taken before the mask is restored, unless it was already
// pending before: the application's own SIGPIPE handling is left as it was.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        held = pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) == 0;
        pendingBefore = held && isPending();
    }
    ~SigpipeHeld() {
        if (!held) {
            return;
        }
        const int savedErrno = errno;
        if (!pendingBefore && isPending()) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = savedErrno;
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    static bool isPending() {
        sigset_t pending;
        sigemptyset(&pending);
        return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }

    sigset_t pipeOnly;
    sigset_t previous;
    bool held = false;
    bool pendingBefore = false;
};
#else
// Windows has no SIGPIPE.
struct SigpipeHeld {};
#endif

// The HTTP library's timeouts are seconds and microseconds.
std::pair<std::time_t, std::time_t> secondsAndMicroseconds(std::chrono::milliseconds timeout) {
    return {static_cast<std::time_t>(timeout.count() / 1000),
            static_cast<std::time_t>(timeout.count() % 1000 * 1000)};
}
constexpr const char* kJsonContentType = "application/json";
constexpr std::size_t kLongestAnswer = 4u << 20;

// Compared by name: the enumerators' numbers differ between library versions.
TransportError transportError(httplib::Error error) {
    switch (error) {
        case httplib::Error::Success:
            return TransportError::None;
        case httplib::Error::Connection:
            return TransportError::Connection;
        case httplib::Error::ConnectionTimeout:
            return TransportError::ConnectionTimeout;
        case httplib::Error::Read:
            return TransportError::Read;
        case httplib::Error::Write:
            return TransportError::Write;
        default:
            return TransportError::Other;
    }
}

}  // namespace

DriverApi::DriverApi(const std::string& host, std::int32_t firstPort, std::int32_t lastPort)
    : host(host), firstPort(firstPort), lastPort(lastPort) {
    common::logDebug("DriverApi created (host: ", host, ", ports: ", firstPort, "-", lastPort, ")");
}

DriverApi::~DriverApi() {
    disconnect();
}

std::unique_ptr<IDriverApi> createDriverApi(const std::string& host, std::int32_t firstPort,
                                            std::int32_t lastPort) {
    return std::make_unique<DriverApi>(host, firstPort, lastPort);
}

std::optional<PortRange> parsePortRange(std::string_view text) {
    const auto number = [](std::string_view digits) -> std::optional<std::int32_t> {
        std::int32_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || value < 1 ||
            value > 65535) {
            return std::nullopt;
        }
        return value;
    };
    const std::size_t dash = text.find('-');
    const auto first = number(text.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : number(text.substr(dash + 1));
    if (!first || !last || *first > *last) {
        return std::nullopt;
    }
    return PortRange{*first, *last};
}

ConnectResult DriverApi::connect() {
    if (connected) {
        return ConnectResult::Connected;
    }
    common::logInfo("Connecting to Quillon driver...");
    // Looked up again at each probe: the service found anew may be elsewhere.
    const detail::ResolvedHost resolved = detail::resolveHost(host);
    if (resolved.failure != detail::ResolveFailure::None) {
        fail(resolved.reason, DriverCallFailure::Kind::NoService);
        common::logWarn(lastError);
        return ConnectResult::Unresolved;
    }
    address = resolved.address;
    bool slow = false;
    // 64-bit, so that a range ending at the largest 32-bit number still ends.
    for (std::int64_t p = firstPort; p <= lastPort; ++p) {
        const auto candidate = static_cast<std::int32_t>(p);
        common::logDebug("Trying port ", candidate, "...");
        const Reply reply = send(DriverEndpoint::Probe, candidate);
        if (reply.answered && reply.status == 200) {
            port = candidate;
            connected = true;
            common::logInfo("Connected to Quillon driver on port ", port);
            return ConnectResult::Connected;
        }
        // A refused connection and one not accepted in time both mean nothing listens there.
        if (reply.answered || (reply.error != TransportError::Connection &&
                               reply.error != TransportError::ConnectionTimeout)) {
            slow = true;
        }
    }
    if (slow) {
        fail("Driver responded slowly (timeout) on at least one port",
             DriverCallFailure::Kind::NoService);
        common::logWarn(lastError);
        return ConnectResult::Timeout;
    }
    fail("Driver not listening on any port (ECONNREFUSED on all ports)",
         DriverCallFailure::Kind::NoService);
    common::logWarn(lastError);
    return ConnectResult::NotListening;
}

void DriverApi::disconnect() {
    if (!connected) {
        return;
    }
    common::logInfo("Disconnecting from Quillon driver");
    connected = false;
    port = 0;
}

bool DriverApi::isConnected() const {
    return connected;
}

std::int32_t DriverApi::getPort() const {
    return port;
}

std::string DriverApi::getLastError() const {
    return lastError;
}

DriverCallFailure DriverApi::getLastFailure() const {
    return lastFailure;
}

void DriverApi::fail(std::string text, DriverCallFailure::Kind kind, int httpStatus) {
    lastError = std::move(text);
    lastFailure = DriverCallFailure{kind, httpStatus};
}

DriverCallFailure::Kind DriverApi::unanswered(const Reply& reply) {
    return reply.error == TransportError::Connection ? DriverCallFailure::Kind::Refused
                                                     : DriverCallFailure::Kind::NoAnswer;
}

bool DriverApi::ensureConnected() {
    if (connected) {
        return true;
    }
    return connect() == ConnectResult::Connected;
}

std::string DriverApi::requestName(DriverEndpoint endpoint) {
    return requestLine(endpoint);
}

std::string DriverApi::tooDeepText() {
    return "the answer is nested deeper than " + std::to_string(common::kMaxJsonDepth) + " levels";
}

DriverApi::Reply DriverApi::send(DriverEndpoint endpoint, std::int32_t toPort,
                                 const std::string& body) const {
    const DriverEndpointInfo& info = driverEndpoint(endpoint);
    Reply reply;
    [[maybe_unused]] const SigpipeHeld noSigpipe{};
    try {
        // The address, not the name: the HTTP library would look the name up again, without a
        // bound, for every request.
        httplib::Client client(address.empty() ? host : address, toPort);
        const auto [connectSeconds, connectMicroseconds] =
            secondsAndMicroseconds(info.connectTimeout);
        client.set_connection_timeout(connectSeconds, connectMicroseconds);
        const auto [readSeconds, readMicroseconds] = secondsAndMicroseconds(info.readTimeout);
        client.set_read_timeout(readSeconds, readMicroseconds);
        // The whole request, answer included, within both timeouts: the read timeout alone
        // bounds only each wait for bytes.
        detail::RequestDeadline deadline(client, std::chrono::steady_clock::now() + info.budget());
        // The service never compresses (nothing asks it to); a compressed answer would only be
        // a way to make the client inflate a bomb.
        client.set_decompress(false);
        std::string answer;
        bool tooLong = false;
        httplib::Request request;
        request.method = std::string(info.method);
        request.path = std::string(info.path);
        if (!address.empty() && address != host) {
            // The name the service was given, as a client that looked it up itself would send.
            request.set_header("Host", host + ":" + std::to_string(toPort));
        }
        if (info.method != "GET") {
            request.body = body;
            request.set_header("Content-Type", kJsonContentType);
        }
        // The service's answers are a few kilobytes, a command's too; one without end is not
        // read to its end, nor held in memory until the deadline.
        request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                       std::uint64_t) {
            if (answer.size() + size > kLongestAnswer) {
                tooLong = true;
                return false;
            }
            answer.append(data, size);
            return true;
        };
        httplib::Response response;
        httplib::Error error = httplib::Error::Success;
        const bool sent = client.send(request, response, error);
        if (deadline.expired()) {
            // Cut off: what came is not the whole answer, even when the end of a body without a
            // length looked like its end.
            reply.error = TransportError::Read;
        } else if (sent) {
            reply.answered = true;
            reply.status = response.status;
            reply.body = std::move(answer);
        } else {
            reply.error = tooLong ? TransportError::Read : transportError(error);
        }
    } catch (const std::exception&) {
        // Whatever the HTTP layer throws on hostile input (or when memory runs out for a
        // huge body) is a failed request, not the caller's problem.
        reply = Reply{};
    }
    return reply;
}

DriverApi::CommandOutcome DriverApi::command(DriverEndpoint endpoint, const std::string& body,
                                             const CommandAnswers& answers) {
    CommandOutcome outcome;
    const std::string name = requestName(endpoint);
    if (!ensureConnected()) {
        outcome.status = CommandStatus::NotConnected;
        fail(name + ": not connected", DriverCallFailure::Kind::NoService);
        return outcome;
    }
    const Reply reply = send(endpoint, port, body);
    if (!reply.answered) {
        if (reply.error == TransportError::Connection) {
            outcome.status = CommandStatus::NotConnected;
            fail(name + answers.refusedEnding, DriverCallFailure::Kind::Refused);
        } else {
            outcome.status = CommandStatus::Failed;
            fail(name + ": transport error", unanswered(reply));
        }
        return outcome;
    }

    const auto readBody = [&](const char* firstKey) {
        detail::ErrorBodyTexts texts = detail::readErrorBody(reply.body, firstKey);
        outcome.first = std::move(texts.first);
        outcome.reason = std::move(texts.reason);
    };
    if (reply.status == 200) {
        outcome.status = CommandStatus::Ok;
    } else if (reply.status == 400 && answers.reads400) {
        outcome.status = CommandStatus::ValidationRejected;
        readBody("field");
        fail(name + ": 400 validation rejected", DriverCallFailure::Kind::Status, 400);
    } else if (reply.status == 409 && answers.reads409) {
        outcome.status = CommandStatus::Conflict;
        readBody("error");
        fail(name + ": 409 conflict", DriverCallFailure::Kind::Status, 409);
    } else if (reply.status == 503 && answers.reads503) {
        outcome.status = CommandStatus::Failed;
        readBody("error");
        fail(name + ": 503 service unavailable", DriverCallFailure::Kind::Status, 503);
    } else {
        outcome.status = CommandStatus::Failed;
        fail(name + ": HTTP " + std::to_string(reply.status), DriverCallFailure::Kind::Status,
             reply.status);
    }
    return outcome;
}

}  // namespace quillon::steamvr
