// The lock-out figure: a server with the real default limits while 2000 hostile connections are
// held open, a third silent, a third with half a header, a third idle after one request, each
// reopened as soon as the server closes it; meanwhile a user makes N requests, each on a new
// connection as the driver client makes them. Reports how many were answered and the median,
// p99 and maximum answer time.
//
//     lockout_bench [--hostile=H] [--requests=N]
//
// Prints a table row of scripts/bench. Loopback only; POSIX only.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/report_table.h"
#include "serving/http_server.h"

namespace {

using quillon::bench::argument;
using quillon::bench::fixed;
using quillon::bench::row;
using namespace std::chrono_literals;

const std::string kRequest = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One hostile connection of kind 0 (silent), 1 (half a header) or 2 (one request, then
// idle); -1 when it could not be opened.
int openHostile(int port, int kind) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    const std::string bytes = kind == 0 ? "" : kind == 1 ? "GET /state HTTP/1.1\r\nHo" : kRequest;
    if (!bytes.empty()) {
        send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    return s;
}

// Holds `count` hostile connections until `stop`, reopening each one the server closes.
void holdHostile(int port, int count, const std::atomic<bool>& stop, std::atomic<int>& held,
                 std::atomic<long>& reopened) {
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        fds[static_cast<std::size_t>(i)] = {openHostile(port, i % 3), POLLIN, 0};
    }
    char scratch[4096];
    while (!stop.load()) {
        int open = 0;
        for (int i = 0; i < count; ++i) {
            auto& entry = fds[static_cast<std::size_t>(i)];
            if (entry.fd < 0) {
                entry.fd = openHostile(port, i % 3);
            }
            open += entry.fd >= 0 ? 1 : 0;
        }
        held = open;
        if (poll(fds.data(), fds.size(), 50) <= 0) {
            continue;
        }
        for (int i = 0; i < count; ++i) {
            auto& entry = fds[static_cast<std::size_t>(i)];
            if (entry.fd >= 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                // An answer to an idle one is read and dropped; a close is answered by a new one.
                if (recv(entry.fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
                    close(entry.fd);
                    entry.fd = openHostile(port, i % 3);
                    ++reopened;
                }
            }
            entry.revents = 0;
        }
    }
    for (const auto& entry : fds) {
        if (entry.fd >= 0) {
            close(entry.fd);
        }
    }
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int hostile = std::max(1, argument(argc, argv, "hostile", 2000));
    const int requests = std::max(1, argument(argc, argv, "requests", 400));

    // The real default limits. Starting the server also raises this process's open-file
    // limit, which the hostile side needs as much as the server.
    quillon::serving::ServerOptions options;
    auto started = quillon::serving::HttpServer::start(options, [](const auto&) {
        return quillon::serving::Answer::respond({200, R"({"ok":true})", "application/json", {}});
    });
    if (!started.server) {
        std::cerr << "lockout_bench: " << started.error << '\n';
        return 1;
    }
    auto& server = *started.server;
    const int port = server.port();
    const std::size_t limit = options.limits.maxConnections;

    std::atomic<bool> stop{false};
    std::atomic<int> held{0};
    std::atomic<long> reopened{0};
    std::thread attacker([&] { holdHostile(port, hostile, stop, held, reopened); });
    // Until the server is full and the attack is in place (bounded).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((server.connections() < limit || held.load() < hostile) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const long reopenedBefore = reopened.load();

    std::vector<double> ms;
    int answered = 0;
    int slow = 0;
    for (int i = 0; i < requests; ++i) {
        const auto start = std::chrono::steady_clock::now();
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(5, 0);
        const auto result = client.Get("/state");
        const double took =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (result && result->status == 200) {
            ++answered;
            ms.push_back(took);
        } else {
            ms.push_back(5000.0);  // counted as the timeout, and as unanswered
        }
        slow += took > 100.0 ? 1 : 0;
    }
    const long churn = reopened.load() - reopenedBefore;
    const std::size_t open = server.connections();
    stop = true;
    attacker.join();

    const double max = *std::max_element(ms.begin(), ms.end());
    std::cerr << "lockout_bench: " << held.load() << " hostile connections held, " << churn
              << " reopened during the requests, server at " << open << "/" << limit << ", " << slow
              << " answers over 100 ms\n";
    row("lock-out, " + std::to_string(hostile) + " hostile: answered, med/p99/max",
        std::to_string(answered) + "/" + std::to_string(requests) + ", " +
            fixed(percentile(ms, 0.5), 1) + "/" + fixed(percentile(ms, 0.99), 1) + "/" +
            fixed(max, 0) + " ms",
        "all, max < 1 s", answered == requests && max < 1000.0);
    return 0;
}
