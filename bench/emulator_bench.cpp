// Requests per second of GET /state with a new connection per request, as the driver client
// makes them, from 1 and from 4 client threads, against two servers on loopback: the emulator
// program and nginx serving the same body from a static file. The rounds alternate between the
// servers, so that the machine's drift favours neither; the medians are compared.
//
//     emulator_bench --emulator_port=P --nginx_port=N [--seconds=S] [--rounds=R]
//
// Prints the table rows of scripts/bench.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/report_table.h"

namespace {

using quillon::bench::fixed;
using quillon::bench::row;

int argument(int argc, char** argv, const std::string& name, int fallback) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(prefix, 0) == 0) {
            return std::atoi(arg.c_str() + prefix.size());
        }
    }
    return fallback;
}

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

}  // namespace

int main(int argc, char** argv) {
    const int emulatorPort = argument(argc, argv, "emulator_port", 0);
    const int nginxPort = argument(argc, argv, "nginx_port", 0);
    const double seconds = argument(argc, argv, "seconds", 2);
    const int rounds = std::max(1, argument(argc, argv, "rounds", 5));
    if (emulatorPort <= 0 || nginxPort <= 0) {
        std::cerr << "usage: emulator_bench --emulator_port=P --nginx_port=N [--seconds=S] "
                     "[--rounds=R]\n";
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
            ">= x0.50", ratio >= 0.5);
    }
    return 0;
}
