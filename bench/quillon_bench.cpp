// Measures the library against what a user would otherwise pick, side by side in one run, and
// prints each figure beside its goal. Traffic goes only to 127.0.0.1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/report_table.h"
#include "common/logger.h"
#include "steamvr/driver_api.h"
#include "steamvr/level_meter_polling.h"
#include "tests/support/fake_driver_service.h"
#include "tests/support/port_block.h"

#ifdef QUILLON_BENCH_WITH_SPDLOG
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#endif

#ifdef _WIN32
#include <io.h>
#define QUILLON_NULL_DEVICE "NUL"
#else
#include <unistd.h>
// main reopens stderr onto this path, so it must name a device that accepts writes and discards
// them.
#define QUILLON_NULL_DEVICE "/dev/null"
#endif

// Counts the heap allocations made on the poller's worker thread.
namespace {

using quillon::bench::fixed;
using quillon::bench::row;

// Running total that is never reset: a measurement has to take the difference of two readings, as
// measurePoller does.
std::atomic<long> workerAllocations{0};
// Starts false in each new thread. The visibility callback in measurePoller sets it on the thread
// that calls it, so allocations of the main thread and of the benchmark threads stay out of the
// total.
thread_local bool countAllocations = false;
}  // namespace

// GCC sees the malloc inside operator new and the free inside operator delete when it inlines
// them, and warns about a pairing that is correct here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaces the global operator new for the whole program; the default array and nothrow forms come
// through here too. It must not allocate with new itself, or it would call itself without end.
// Relaxed order is enough, since only the count matters and it orders no other data.
void* operator new(std::size_t size) {
    if (countAllocations) {
        workerAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so free has to release it. The two must
// change together.
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form, which compilers may call when they know the type. free needs no size, so it is
// ignored.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillon;

// ---- logger ------------------------------------------------------------------------------

void BM_LoggerQuillon(benchmark::State& state) {
    // Local to each benchmark thread, so with four threads the loop adds no contention of its own
    // to the logger's.
    std::int64_t i = 0;
    for (auto _ : state) {
        common::logInfo("benchmark line ", i++, " from the driver client");
    }
    // Makes the library add the counter items_per_second, summed over the threads. Collector picks
    // it up by that name, and without it medianRate would find nothing for this benchmark.
    state.SetItemsProcessed(state.iterations());
}
// Repetitions, real time and threads become part of the reported name, for example
// BM_LoggerQuillon/repeats:5/real_time/threads:4_median. main looks up exactly that text, so a
// change here needs the same change there. Real time makes the rate of four threads their joint
// throughput by the wall clock.
BENCHMARK(BM_LoggerQuillon)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The two costs of a log call besides writing its line, apart, to show which one grows when
// threads log at once: a message built and then dropped by the level filter (stream, handle
// copy and filter), and the copy of the process-wide handle alone.
void BM_LoggerDroppedMessage(benchmark::State& state) {
    std::int64_t i = 0;
    for (auto _ : state) {
        common::logDebug("benchmark line ", i++, " from the driver client");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerDroppedMessage)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_LoggerHandleCopy(benchmark::State& state) {
    for (auto _ : state) {
        // DoNotOptimize makes the result count as used, so the compiler cannot drop the copy being
        // measured.
        benchmark::DoNotOptimize(common::getLogger());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerHandleCopy)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

#ifdef QUILLON_BENCH_WITH_SPDLOG
// The same line from spdlog: stderr sink, time and level prefix, flushed after every line.
std::shared_ptr<spdlog::logger> spdlogLogger() {
    // A function-local static is initialised once even when four benchmark threads arrive
    // together. That matters because spdlog registers the logger by name and throws when the same
    // name is created again.
    static auto logger = [] {
        auto l = spdlog::stderr_logger_mt("bench");
        l->set_pattern("[%H:%M:%S.%e] [%l] %v");
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return logger;
}

void BM_LoggerSpdlog(benchmark::State& state) {
    // Fetched before the loop, so copying the shared pointer is not part of the time per line.
    const auto logger = spdlogLogger();
    std::int64_t i = 0;
    for (auto _ : state) {
        logger->info("benchmark line {} from the driver client", i++);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerSpdlog)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
#endif

// ---- driver client -----------------------------------------------------------------------

constexpr const char* kStateBody =
    R"({"driver_loaded":true,"steamvr_running":true,"detection_state":"listening",)"
    R"("last_trigger_at":"2024-03-05T07:08:09Z","last_error":null,)"
    R"("audio_device_id":"{0.0.1.00000000}.{4f1c7f3a}","audio_device_state":"ok"})";
constexpr const char* kSettingsBody =
    R"({"audio":{"bufferSizeMs":10},"detection":{"cooldownMs":300,"fftSize":2048,)"
    R"("minDurationMs":300,"sensitivity":0.699999988079071},"shownTrayNotification":false,)"
    R"("steamvr":{"customActionBinding":"","dashboardClickEnabled":true},)"
    R"("training":{"dataFile":"training_data.bin"},"version":1})";

// One service for every driver benchmark, scripted with typical bodies.
test::FakeDriverService& scriptedService() {
    // Both statics are set up on the first call only: the service starts, then the lambda scripts
    // its answers. Later callers get the same running service and port.
    static test::FakeDriverService s;
    static const bool scripted = [] {
        s.answer("GET", "/health", 200);
        s.answer("GET", "/state", 200, kStateBody);
        s.answer("GET", "/settings", 200, kSettingsBody);
        return true;
    }();
    (void)scripted;
    return s;
}

// The baseline: a new connection, one GET and a parse of the body. The timeout applies to the
// connect and to the read separately, so 250000 allows a quarter of a second for each. Returns
// false on a transport error or a status other than 200; a body that is not JSON makes parse
// throw.
bool bareGet(test::FakeDriverService& s, const char* path, std::time_t microseconds) {
    httplib::Client client("127.0.0.1", s.port());
    client.set_connection_timeout(0, microseconds);
    client.set_read_timeout(0, microseconds);
    auto result = client.Get(path);
    if (!result || result->status != 200) {
        return false;
    }
    benchmark::DoNotOptimize(nlohmann::json::parse(result->body));
    return true;
}

// The driver call and the bare request with its parse, alternately in one loop, so that both
// see the same machine; each is timed on its own and reported as counters.
template <typename Call>
void runPaired(benchmark::State& state, Call driverCall, const char* path,
               std::time_t microseconds) {
    test::FakeDriverService& s = scriptedService();
    auto client = steamvr::createDriverApi("127.0.0.1", s.port(), s.port());
    // The service is there: the connect result is the benchmark's own business, not timed.
    static_cast<void>(client->connect());
    Clock::duration driverTime{};
    Clock::duration bareTime{};
    for (auto _ : state) {
        const auto start = Clock::now();
        // driverCall has to return whether the request succeeded, so that the time of a failed
        // call never enters the averages.
        const bool driverOk = driverCall(*client);
        const auto middle = Clock::now();
        const bool bareOk = bareGet(s, path, microseconds);
        const auto end = Clock::now();
        if (!driverOk || !bareOk) {
            // Marks the run as failed, and Collector then leaves it out. The library does not end
            // the loop itself, hence the break.
            state.SkipWithError("request failed");
            break;
        }
        driverTime += middle - start;
        bareTime += end - middle;
        // Comes after `end`, so neither side pays for it. The library's own time per iteration
        // does include it, as well as both requests, which is why main reads the two counters for
        // these benchmarks and not realNs.
        s.clearRequests();
    }
    // At least 1, so that a run without iterations does not divide by zero.
    const double n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    // Average nanoseconds per call: 3 ms over 10 iterations gives 300000. main reads both counters
    // by these names.
    state.counters["driver_ns"] = std::chrono::duration<double, std::nano>(driverTime).count() / n;
    state.counters["bare_ns"] = std::chrono::duration<double, std::nano>(bareTime).count() / n;
}

void BM_GetStateVsBare(benchmark::State& state) {
    runPaired(
        state, [](steamvr::IDriverApi& c) { return c.getState().has_value(); }, "/state", 250000);
}
// The bare request gets 500 ms here against 250 ms for /state, the same read timeouts that
// driver_client_bench.cpp notes for these two requests.
void BM_GetSettingsVsBare(benchmark::State& state) {
    runPaired(
        state, [](steamvr::IDriverApi& c) { return c.getSettings().has_value(); }, "/settings",
        500000);
}
// No Threads() here: runPaired clears the shared service's requests on every iteration. The
// repetition count may change freely, since medianCounters matches only the start and the end of
// the name.
BENCHMARK(BM_GetStateVsBare)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_GetSettingsVsBare)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

// Used twice: as the size of the refused block and as main's divisor for the cost of one port.
constexpr int kProbePorts = 16;

// One iteration is one connect() over the whole range, so its time covers all 16 ports. `refused`
// has to stay alive through the loop, as it holds the ports. Any result but NotListening ends the
// run, since the time would then no longer be that of refusals alone.
void BM_ProbeRefusedPorts(benchmark::State& state) {
    test::PortBlock refused(kProbePorts);
    auto client = steamvr::createDriverApi("127.0.0.1", refused.firstPort(), refused.lastPort());
    for (auto _ : state) {
        if (client->connect() != steamvr::ConnectResult::NotListening) {
            state.SkipWithError("a refused port answered");
            break;
        }
    }
}
BENCHMARK(BM_ProbeRefusedPorts)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// ---- settings ----------------------------------------------------------------------------

void BM_SettingsRoundTrip(benchmark::State& state) {
    steamvr::Settings settings;
    settings.steamvr.customActionBinding = "/actions/main/in/click";
    for (auto _ : state) {
        const std::string text = steamvr::settingsToJson(settings).dump();
        // The parsed result becomes the next iteration's input, so each pass depends on the one
        // before. One iteration is one full trip: to JSON, to text, parsed, and back to Settings.
        settings = steamvr::settingsFromJson(nlohmann::json::parse(text));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);

// ---- collecting the figures --------------------------------------------------------------

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The base class prints the normal console lines; without this call they would be lost.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.benchmark_name();
            // The adjusted time is per iteration in the run's own unit, and the multiplier is how
            // many of those units make a second. For 2.5 us that is 2.5 * 1e9 / 1e6 = 2500 ns.
            realNs[name] =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // Present only for benchmarks that call SetItemsProcessed; the others get no entry in
            // `rate`.
            if (const auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
                rate[name] = it->second.value;
            }
            for (const auto& [counter, value] : run.counters) {
                counters[name][counter] = value.value;
            }
        }
    }

    std::map<std::string, double> realNs;
    std::map<std::string, double> rate;
    std::map<std::string, std::map<std::string, double>> counters;
};

// Takes a copy, so the caller's order survives the sort. With an even count it returns the upper
// of the two middle values: for 20 values, the eleventh smallest. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct PollerFigures {
    double medianLateMs = 0;
    double worstLateMs = 0;
    double medianDestroyMs = 0;
    double idleCpuMs = 0;
    double allocationsPerCycle = 0;
};

// Runs three pollers one after another, each gone before the next starts, so that none disturbs
// the timing or the CPU time of another. `cycles` sets the length of the first part only, at about
// 200 ms each.
PollerFigures measurePoller(int cycles) {
    PollerFigures figures;
    // Period error: how late each visible cycle starts against 200 ms after the previous one.
    {
        std::vector<Clock::time_point> starts;
        // Reserved before the poller exists: the callback's push_back runs on the counted thread,
        // and a vector growing there would be charged to the poller. The 8 spare places cover
        // cycles that start between the main thread's checks.
        starts.reserve(static_cast<std::size_t>(cycles) + 8);
        std::mutex m;
        std::vector<long> allocationsAt;
        allocationsAt.reserve(static_cast<std::size_t>(cycles) + 8);
        auto poller = steamvr::createLevelMeterPolling(
            [] {
                // Set from inside the callback because the flag is thread-local and only the
                // worker can set its own. Returning true keeps the poller on its visible period.
                countAllocations = true;
                return true;
            },
            [&](float) {
                // The main thread reads starts.size() while the poller runs, so both sides take
                // the lock.
                std::lock_guard<std::mutex> lock(m);
                starts.push_back(Clock::now());
                allocationsAt.push_back(workerAllocations.load());
            });
        // Bounds the wait should cycles stop coming: 100 cycles give 200 * 100 + 5000 ms, which is
        // 25 s.
        const auto deadline = Clock::now() + std::chrono::milliseconds(200 * cycles + 5000);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard<std::mutex> lock(m);
            // More than `cycles`, because N periods need N + 1 starts: 101 starts for 100 cycles.
            if (static_cast<int>(starts.size()) > cycles || Clock::now() > deadline) {
                break;
            }
        }
        // The code below reads both vectors without the lock, so the poller has to be gone first.
        poller.reset();
        std::vector<double> late;
        for (std::size_t i = 1; i < starts.size(); ++i) {
            const double period =
                std::chrono::duration<double, std::milli>(starts[i] - starts[i - 1]).count();
            // Signed: a gap of 200.4 ms gives 0.4, and a cycle that comes early gives a negative
            // value.
            late.push_back(period - 200.0);
        }
        figures.medianLateMs = median(late);
        figures.worstLateMs = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
        if (allocationsAt.size() > 2) {
            // Counts from the second sample, so allocations made while starting up are left out.
            // 101 samples leave 99 periods, from index 1 to index 100. With two samples or fewer
            // there is no period to divide by, and the figure stays 0.
            figures.allocationsPerCycle =
                static_cast<double>(allocationsAt.back() - allocationsAt[1]) /
                static_cast<double>(allocationsAt.size() - 2);
        }
    }
    // Destruction during a 2000 ms pause.
    {
        std::vector<double> took;
        for (int i = 0; i < 20; ++i) {
            // Declared before the poller, whose callback refers to it, so it is destroyed after
            // the poller.
            std::atomic<bool> ran{false};
            auto poller = steamvr::createLevelMeterPolling([] { return false; },
                                                           [&ran](float) { ran.store(true); });
            while (!ran.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The callback has run, and 20 ms more let the worker settle into its pause. A reset()
            // that had to sit out the rest of a 2000 ms pause would show up as nearly 2 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto start = Clock::now();
            poller.reset();
            took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        figures.medianDestroyMs = median(took);
    }
    // CPU time of an idle (hidden) poller over two seconds; the main thread only sleeps.
    {
        auto poller = steamvr::createLevelMeterPolling([] { return false; }, [](float) {});
        // Leaves the cost of starting the thread out of the measured two seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // On POSIX, std::clock covers the CPU time of the whole process, so no other thread may be
        // busy during this part.
        const std::clock_t before = std::clock();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::clock_t after = std::clock();
        poller.reset();
        figures.idleCpuMs = 1000.0 * static_cast<double>(after - before) / CLOCKS_PER_SEC;
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int pollerCycles = 100;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--poller_cycles=", 0) == 0) {
            // 16 is the length of "--poller_cycles=". The argument stays in argv and
            // benchmark::Initialize passes over it; a later call to ReportUnrecognizedArguments
            // would reject it. std::stoi throws when no number follows.
            pollerCycles = std::stoi(std::string(argv[i]).substr(16));
        }
    }
    // Log lines go to the null device; the report goes to the standard output.
    if (std::freopen(QUILLON_NULL_DEVICE, "w", stderr) == nullptr) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Runs after the benchmarks, so that their load does not show up as poller lateness or CPU
    // time.
    const PollerFigures poller = measurePoller(pollerCycles);

    // The median of a repeated benchmark, by the benchmark's name.
    auto medianNs = [&](const std::string& benchmarkName) {
        for (const auto& [name, ns] : collector.realNs) {
            // The added slash keeps a benchmark from matching another whose name merely begins the
            // same. The size check comes first because size() is unsigned and size() - 7 would
            // wrap on a shorter name.
            if (name.rfind(benchmarkName + "/", 0) == 0 && name.size() >= 7 &&
                name.compare(name.size() - 7, 7, "_median") == 0) {
                return ns;
            }
        }
        return 0.0;
    };
    auto medianRate = [&](const std::string& benchmarkName) {
        for (const auto& [name, perSecond] : collector.rate) {
            // Adds no slash, unlike its neighbours: callers may pass a name that already runs up
            // to the thread count, where _median follows directly. Such a name must be complete,
            // since threads:1 would also match threads:16.
            if (name.rfind(benchmarkName, 0) == 0 && name.size() >= 7 &&
                name.compare(name.size() - 7, 7, "_median") == 0) {
                return perSecond;
            }
        }
        return 0.0;
    };
    auto medianCounters = [&](const std::string& benchmarkName) {
        for (const auto& [name, values] : collector.counters) {
            if (name.rfind(benchmarkName + "/", 0) == 0 && name.size() >= 7 &&
                name.compare(name.size() - 7, 7, "_median") == 0) {
                return values;
            }
        }
        // An empty map, from which the caller's values["driver_ns"] yields 0.
        return std::map<std::string, double>{};
    };

    std::cout << "\n| figure | value | goal | |\n|---|---|---|---|\n";
    for (const char* threads : {"1", "4"}) {
        // Lines per second of all threads together, medians of the repetitions.
        const double ours =
            medianRate(std::string("BM_LoggerQuillon/") + "repeats:5/real_time/threads:" + threads);
        const double theirs =
            medianRate(std::string("BM_LoggerSpdlog/") + "repeats:5/real_time/threads:" + threads);
        // Without a figure for spdlog, as when the build leaves it out, the ratio is 0 and the row
        // misses its goal.
        const double r = theirs > 0 ? ours / theirs : 0.0;
        row(std::string("logger lines/s, ") + threads + " thread(s), vs spdlog",
            fixed(ours / 1e6, 3) + " M/s vs " + fixed(theirs / 1e6, 3) + " M/s, x" + fixed(r, 2),
            ">= x1.00", r >= 1.0);
    }
    for (const char* threads : {"1", "4"}) {
        // Wall time per call of the whole process, all threads together, as for the lines.
        const auto perCallNs = [&](const std::string& benchmarkName) {
            const double rate =
                medianRate(benchmarkName + "/repeats:5/real_time/threads:" + threads);
            // The rate is that of all threads together: 20 million calls a second become 50 ns per
            // call, whether one thread or four made them.
            return rate > 0 ? 1e9 / rate : 0.0;
        };
        row(std::string("logger: message built and dropped, ") + threads + " thread(s)",
            fixed(perCallNs("BM_LoggerDroppedMessage"), 1) + " ns/call, of which handle copy " +
                fixed(perCallNs("BM_LoggerHandleCopy"), 1) + " ns",
            "-", true);
    }
    for (const auto& [call, benchmarkName] : {std::pair{"getState", "BM_GetStateVsBare"},
                                              std::pair{"getSettings", "BM_GetSettingsVsBare"}}) {
        auto values = medianCounters(benchmarkName);
        const double driver = values["driver_ns"];
        const double bare = values["bare_ns"];
        // Overhead in percent: 105 us against 100 us gives +5.0, and a driver call faster than the
        // bare one gives a negative figure.
        const double o = bare > 0 ? (driver / bare - 1.0) * 100.0 : 0.0;
        row(std::string(call) + " vs bare httplib Get + parse",
            fixed(driver / 1000, 1) + " us vs " + fixed(bare / 1000, 1) + " us, " +
                (o >= 0 ? "+" : "") + fixed(o, 1) + "%",
            "<= +10%", o <= 10.0);
    }
    // One iteration tries every port of the block, so a median of 1.6 ms means 0.1 ms per port.
    const double probeNs = medianNs("BM_ProbeRefusedPorts") / kProbePorts;
    row("probe cost per refused port (median)", fixed(probeNs / 1e6, 3) + " ms", "< 0.5 ms",
        probeNs < 0.5e6);
    row("poller: median lateness over " + std::to_string(pollerCycles) + " cycles",
        fixed(poller.medianLateMs, 3) + " ms", "< 1 ms", poller.medianLateMs < 1.0);
    row("poller: worst lateness", fixed(poller.worstLateMs, 3) + " ms", "< 5 ms",
        poller.worstLateMs < 5.0);
    row("poller: destruction in a 2000 ms pause (median)", fixed(poller.medianDestroyMs, 3) + " ms",
        "< 1 ms", poller.medianDestroyMs < 1.0);
    row("poller: CPU time while idle for 2 s", fixed(poller.idleCpuMs, 3) + " ms", "-", true);
    // The exact comparison is deliberate in effect: no allocations give exactly 0, while a single
    // one in 99 periods shows as 0.01 and misses the goal.
    row("poller: heap allocations per cycle", fixed(poller.allocationsPerCycle, 2), "0",
        poller.allocationsPerCycle == 0.0);
    row("settings round trips/s", fixed(medianRate("BM_SettingsRoundTrip") / 1e3, 1) + " k/s", "-",
        true);
    // Returns 0 even when rows miss their goals; only the table tells.
    return 0;
}
