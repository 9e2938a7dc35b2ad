// Requests per second of GET /state with a new connection per request, as the driver client
// makes them, from 1 and from 4 client threads, against two servers on loopback: the emulator
// program and nginx serving the same body from a static file. The rounds alternate between the
// servers, so that the machine's drift favours neither; the medians are compared.
//
// Then, against the emulator alone: the latency of GET /state (new connection each) while 200
// idle keep-alive connections and 50 delayed requests are open (the emulator must delay
// GET /devices), and its resident memory with 500 connections open. Last, GET /state's answer
// time while two readers read the full request log page by page (the emulator must serve its
// control interface); --only=log runs that alone, without nginx.
//
//     emulator_bench --emulator_port=P --nginx_port=N --emulator_pid=PID [--seconds=S]
//                    [--rounds=R]
//     emulator_bench --only=log --emulator_port=P
//
// Prints the table rows of scripts/bench.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/report_table.h"

namespace {

using quillon::bench::argument;
using quillon::bench::fixed;
using quillon::bench::row;

// Requests per second over `seconds` from `threads` threads, each request on a connection of
// its own. Failed requests do not count.
double rate(int port, int threads, double seconds) {
    std::atomic<long> answered{0};
    std::atomic<long> failed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // Bounded in time by `end`, and in count as a safeguard.
            for (long i = 0; i < 10000000 && std::chrono::steady_clock::now() < end; ++i) {
                httplib::Client client("127.0.0.1", port);
                client.set_connection_timeout(0, 250000);
                client.set_read_timeout(0, 250000);
                const auto result = client.Get("/state");
                if (result && result->status == 200) {
                    ++answered;
                } else {
                    ++failed;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed.load() > 0) {
        std::cerr << "port " << port << ": " << failed.load() << " failed requests\n";
    }
    return static_cast<double>(answered.load()) / elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

// A connection to the emulator that sends `request` and keeps the socket open; with
// `readAnswer`, waits for the answer's first bytes (a kept-alive, idle connection).
int openConnection(int port, const std::string& request, bool readAnswer) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(s, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        std::cerr << "could not open a connection\n";
        std::exit(1);
    }
    if (readAnswer) {
        char buffer[4096];
        if (recv(s, buffer, sizeof buffer, 0) <= 0) {
            std::cerr << "no answer on an idle connection\n";
            std::exit(1);
        }
    }
    return s;
}

double residentMiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return 0.0;
}

// GET /state's latency, a new connection per request as the library makes them, while idle
// and delayed connections are open; then the emulator's memory with 500 connections.
void underOpenConnections(int port, int pid) {
    std::vector<int> open;
    const std::string state = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 200; ++i) {
        open.push_back(openConnection(port, state, true));
    }
    for (int i = 0; i < 50; ++i) {
        open.push_back(
            openConnection(port, "GET /devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false));
    }
    std::vector<double> ms;
    for (int i = 0; i < 2000; ++i) {
        const auto start = std::chrono::steady_clock::now();
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(1, 0);
        client.set_read_timeout(1, 0);
        const auto result = client.Get("/state");
        if (!result || result->status != 200) {
            std::cerr << "GET /state failed under open connections\n";
            std::exit(1);
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    const double p99 = percentile(ms, 0.99);
    row("emulator GET /state with 250 open: median, p99",
        fixed(median(ms), 3) + " ms, " + fixed(p99, 3) + " ms", "p99 < 2 ms", p99 < 2.0);

    while (open.size() < 500) {
        open.push_back(openConnection(port, state, true));
    }
    row("emulator: resident memory, 500 connections", fixed(residentMiB(pid), 1) + " MiB", "-",
        true);
    for (int s : open) {
        close(s);
    }
}

// The whole request log, page by page; false when a page failed.
bool readTheLog(httplib::Client& client) {
    std::string since = "0";
    for (int page = 0; page < 100000; ++page) {
        const auto result = client.Get("/_emulator/requests?limit=1000&since=" + since);
        if (!result || result->status != 200) {
            return false;
        }
        const std::string& body = result->body;
        if (body.find("\"more\":true") == std::string::npos) {
            return true;
        }
        const std::size_t next = body.find("\"next\":");
        if (next == std::string::npos) {
            return false;
        }
        since = body.substr(next + 7, body.find_first_not_of("0123456789", next + 7) - next - 7);
    }
    return true;
}

// GET /state's answer time, a new connection per request, while two readers read the full
// request log (16 MiB) page by page, over and over.
void whileTheLogIsRead(int port) {
    httplib::Client filler("127.0.0.1", port);
    filler.set_keep_alive(true);
    const std::string target = "/health?" + std::string(15000, 'q');
    // About 1100 requests fill the log; its "dropped" count says when it is full.
    for (int i = 0; i < 5000; ++i) {
        filler.Get(target);
        if (i % 100 == 99) {
            const auto log = filler.Get("/_emulator/requests?limit=1");
            if (!log || log->status != 200) {
                std::cerr << "no request log: start the emulator with --control\n";
                std::exit(1);
            }
            if (log->body.find("\"dropped\":0,") == std::string::npos) {
                break;
            }
        }
    }
    std::atomic<bool> reading{true};
    std::atomic<int> fullReads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            httplib::Client reader("127.0.0.1", port);
            reader.set_keep_alive(true);
            reader.set_read_timeout(60, 0);
            while (reading.load()) {
                if (!readTheLog(reader)) {
                    std::cerr << "a page of the log failed\n";
                    std::exit(1);
                }
                ++fullReads;
            }
        });
    }
    std::vector<double> ms;
    for (int i = 0; i < 1000; ++i) {
        const auto start = std::chrono::steady_clock::now();
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(5, 0);
        const auto result = client.Get("/state");
        if (!result || result->status != 200) {
            std::cerr << "GET /state failed while the log was read\n";
            std::exit(1);
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    reading = false;
    for (auto& reader : readers) {
        reader.join();
    }
    const double p99 = percentile(ms, 0.99);
    const double worst = *std::max_element(ms.begin(), ms.end());
    row("emulator GET /state while the full log is read: median, p99, max",
        fixed(median(ms), 3) + " ms, " + fixed(p99, 3) + " ms, " + fixed(worst, 3) + " ms (" +
            std::to_string(fullReads.load()) + " full reads)",
        "p99 < 10 ms", p99 < 10.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::find(argv + 1, argv + argc, std::string("--only=log")) != argv + argc) {
        const int port = argument(argc, argv, "emulator_port", 0);
        if (port <= 0) {
            std::cerr << "usage: emulator_bench --only=log --emulator_port=P\n";
            return 2;
        }
        whileTheLogIsRead(port);
        return 0;
    }
    const int emulatorPort = argument(argc, argv, "emulator_port", 0);
    const int nginxPort = argument(argc, argv, "nginx_port", 0);
    const double seconds = argument(argc, argv, "seconds", 2);
    const int rounds = std::max(1, argument(argc, argv, "rounds", 5));
    const int emulatorPid = argument(argc, argv, "emulator_pid", 0);
    if (emulatorPort <= 0 || nginxPort <= 0 || emulatorPid <= 0) {
        std::cerr << "usage: emulator_bench --emulator_port=P --nginx_port=N --emulator_pid=PID "
                     "[--seconds=S] [--rounds=R]\n";
        return 2;
    }
    for (int threads : {1, 4}) {
        std::vector<double> emulator;
        std::vector<double> nginx;
        for (int round = 0; round < rounds; ++round) {
            emulator.push_back(rate(emulatorPort, threads, seconds));
            nginx.push_back(rate(nginxPort, threads, seconds));
        }
        const double ours = median(emulator);
        const double theirs = median(nginx);
        const double ratio = theirs > 0 ? ours / theirs : 0.0;
        row("emulator GET /state/s, " + std::to_string(threads) + " client thread(s), vs nginx",
            fixed(ours / 1000, 2) + " k/s vs " + fixed(theirs / 1000, 2) + " k/s, x" +
                fixed(ratio, 2),
            ">= x1.00", ratio >= 1.0);
    }
    underOpenConnections(emulatorPort, emulatorPid);
    whileTheLogIsRead(emulatorPort);
    return 0;
}
