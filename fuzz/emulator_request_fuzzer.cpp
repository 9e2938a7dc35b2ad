#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "driver_emulator/driver_emulator.h"

// Raw bytes as one client's request stream to the emulator, through its parser, its rules and
// the model's dispatch: whatever they are, every answer that comes back is a well-formed
// HTTP/1.1 response with a JSON body, and the emulator goes on serving. The control interface
// stays off, so that no input can ask for a malformed answer on purpose.
namespace {

using namespace quillon;

driver_emulator::DriverEmulator& emulator() {
    static const auto started = [] {
        common::getLogger()->setLevel(common::LogLevel::Error);
        driver_emulator::EmulatorOptions options;
        options.firstPort = options.lastPort = 0;
        options.model.clock = driver_emulator::ManualClock().clock();
        auto result = driver_emulator::DriverEmulator::start(options);
        if (!result.emulator) {
            std::abort();
        }
        return std::shared_ptr<driver_emulator::DriverEmulator>(std::move(result.emulator));
    }();
    return *started;
}

// Says what was wrong, and with what the emulator answered, before the fuzzer keeps the input.
[[noreturn]] void fail(const char* why, std::string_view received) {
    std::fprintf(stderr, "emulator_request_fuzzer: %s; %zu bytes received:\n", why,
                 received.size());
    for (const char c : received) {
        if (c == '\n' || (c >= ' ' && c <= '~')) {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
        }
    }
    std::fputc('\n', stderr);
    std::abort();
}

// libFuzzer's timeout watchdog is a SIGALRM every second: any of the calls below may be
// interrupted, and an interrupted call is neither an answer nor its end.
int connectTo(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        fail(std::strerror(errno), {});
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return s;
    }
    if (errno != EINTR) {
        fail(std::strerror(errno), {});
    }
    // An interrupted connect goes on in the background: wait for it and read how it ended.
    pollfd fd{s, POLLOUT, 0};
    while (poll(&fd, 1, -1) < 0) {
        if (errno != EINTR) {
            fail(std::strerror(errno), {});
        }
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        fail(std::strerror(error != 0 ? error : errno), {});
    }
    return s;
}

// Sends everything, ends the sending side and reads until the emulator closes (bounded).
std::string exchange(int port, std::string_view bytes) {
    const int s = connectTo(port);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // the emulator refused the rest, as it may
        }
        sent += static_cast<std::size_t>(n);
    }
    shutdown(s, SHUT_WR);
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{s, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A reset ends the stream too: the emulator closing with a refused request's rest
        // unread. What it answered before is still read first.
        if (n <= 0) {
            close(s);
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    fail("the emulator neither answered nor closed in 20 s", received);
}

// Every answer in `stream`: a status line, headers with a Content-Length, and that many bytes
// of JSON, or no body at all after a HEAD (the next answer, or the end, follows at once).
void checkAnswers(const std::string_view received) {
    std::string_view stream = received;
    while (!stream.empty()) {
        if (stream.substr(0, 9) != "HTTP/1.1 " || stream.size() < 13 || stream[12] != ' ') {
            fail("an answer does not start with a status line", received);
        }
        const int status = std::atoi(std::string(stream.substr(9, 3)).c_str());
        const std::size_t headEnd = stream.find("\r\n\r\n");
        if (status < 100 || status > 599 || headEnd == std::string_view::npos) {
            fail("an answer has no valid status or no end of header", received);
        }
        const std::string_view head = stream.substr(0, headEnd);
        stream.remove_prefix(headEnd + 4);
        if (status == 100) {
            continue;
        }
        const std::size_t at = head.find("\r\nContent-Length: ");
        if (at == std::string_view::npos) {
            fail("an answer has no Content-Length", received);
        }
        const std::size_t length =
            std::strtoul(std::string(head.substr(at + 18)).c_str(), nullptr, 10);
        if (stream.empty() || stream.substr(0, 5) == "HTTP/") {
            continue;  // a HEAD request's answer
        }
        if (stream.size() < length || !nlohmann::json::accept(stream.substr(0, length))) {
            fail("an answer's body is cut short or not JSON", received);
        }
        stream.remove_prefix(length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& service = emulator();
    checkAnswers(exchange(service.port(), {reinterpret_cast<const char*>(data), size}));
    service.reset();
    return 0;
}
