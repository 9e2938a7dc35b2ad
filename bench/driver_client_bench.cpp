// The driver client as a GUI's main thread sees it, against the in-process emulator:
//   - a 30 s scripted timeline (normal; delay faults; the service killed; back on another
//     port behind a port that never answers; a 3 s delay on GET /state; normal) with a 60 Hz
//     frame loop: the worst and 99th-percentile time of one member call;
//   - how old latestState() gets under the 3 s delay on GET /state;
//   - the frames that show a value as fresh when it is not, counted by the bench itself apart
//     from Snapshot::fresh()'s own code, two ways: fresh() holds while readAt is older than
//     the bound; or fresh() holds while the service cannot have given the value that recently
//     (once the bench stops the service, or delays a read past its read timeout, no read ends
//     later than that request's connect and read timeouts, so past those plus the bound a
//     fresh value is a lie whatever readAt says); and each resource's longest age against its
//     bound;
//   - the requests an idle client sends, with and without a visible level subscription.
// Prints rows of the table scripts/bench ends with. All traffic stays on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/report_table.h"
#include "common/logger.h"
#include "driver_emulator/driver_emulator.h"
#include "steamvr/driver_client.h"
#include "tests/support/port_block.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillon::driver_emulator::DriverEmulator;
using quillon::driver_emulator::Fault;
namespace steamvr = quillon::steamvr;

namespace {

std::unique_ptr<DriverEmulator> startEmulator(int port) {
    quillon::driver_emulator::EmulatorOptions options;
    options.firstPort = options.lastPort = port;
    auto started = DriverEmulator::start(std::move(options));
    if (!started.emulator) {
        std::fprintf(stderr, "driver_client_bench: %s\n", started.error.c_str());
        std::exit(1);
    }
    return std::move(started.emulator);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Requests per second an idle client sends over `span`.
double idleRate(bool levelVisible, std::chrono::seconds span) {
    auto emulator = startEmulator(0);
    steamvr::DriverClientOptions options;
    options.ports = {emulator->port(), emulator->port()};
    auto client = steamvr::createDriverClient(options);
    steamvr::LevelSubscription level;
    if (levelVisible) {
        level = client->onLevel([](const steamvr::TelemetryLevel&) {}, true);
    }
    std::this_thread::sleep_for(2s);  // past the first reads
    emulator->clearRequests();
    std::this_thread::sleep_for(span);
    return static_cast<double>(emulator->requests().size()) / static_cast<double>(span.count());
}

// The resources the frames watch, and how long one request of each may take (connect plus read
// timeout, as driver_client.h lists them): the latest a read can end once the service stops
// answering it.
enum Watched { kState, kLevel, kSettings, kTraining, kWatched };
constexpr const char* kWatchedName[kWatched] = {"state", "level", "settings", "training"};
constexpr Clock::duration kRequestLimit[kWatched] = {500ms, 500ms, 1000ms, 500ms};
// Between an answer's arrival and the worker stamping readAt: scheduling, not the service.
constexpr Clock::duration kStampMargin = 100ms;

// One resource's truth over the timeline.
struct Truth {
    Clock::duration requestLimit{};
    std::optional<Clock::time_point> downSince;  // the service cannot answer it since then
    int lies = 0;                                // frames showing it fresh when it is not
    Clock::duration longestAge{};
    std::chrono::milliseconds bound{0};

    // Whether the frame at `now` (taken after the snapshot) shows `snapshot` as fresh when it
    // is not; counts it.
    template <typename T>
    bool liesAt(const steamvr::Snapshot<T>& snapshot, Clock::time_point now) {
        if (!snapshot.value) {
            return false;
        }
        const Clock::duration age = now - snapshot.readAt;
        longestAge = std::max(longestAge, age);
        bound = snapshot.bound;
        if (!snapshot.fresh(now)) {
            return false;
        }
        const bool olderThanBound = age > snapshot.bound;
        const bool newerThanPossible =
            downSince && now - snapshot.bound > *downSince + requestLimit + kStampMargin;
        if (olderThanBound || newerThanPossible) {
            ++lies;
            return true;
        }
        return false;
    }
};

}  // namespace

int main() {
    quillon::common::getLogger()->setLevel(quillon::common::LogLevel::Error);
    quillon::test::PortBlock ports(3);
    auto emulator = startEmulator(ports.release(1));

    steamvr::CompletionQueue frame;
    steamvr::DriverClientOptions options;
    options.ports = {ports.firstPort(), ports.lastPort()};
    options.executor = frame.executor();
    auto client = steamvr::createDriverClient(options);
    auto level = client->onLevel([](const steamvr::TelemetryLevel&) {}, true);
    auto states = client->onState([](const steamvr::DriverState&) {});

    std::vector<double> calls;
    calls.reserve(30 * 60 * 8);
    const auto timed = [&](auto&& call) {
        const auto start = Clock::now();
        call();
        calls.push_back(ms(Clock::now() - start));
    };
    double worstStateAge = 0;
    Truth truth[kWatched];
    for (int r = 0; r < kWatched; ++r) {
        truth[r].requestLimit = kRequestLimit[r];
    }
    int lyingFrames = 0;
    int frameCount = 0;
    int phase = -1;
    int answers = 0;
    const auto begin = Clock::now();
    for (auto next = begin; next < begin + 30s; next += 16667us) {
        const auto at = Clock::now() - begin;
        const int now = static_cast<int>(at / 5s);
        if (now != phase) {
            phase = now;
            switch (phase) {
                case 1:
                    // Both delays outlast their request's read timeout (250 ms, 500 ms): no
                    // answer of either can be read from now on.
                    truth[kState].downSince = Clock::now();
                    truth[kSettings].downSince = Clock::now();
                    emulator->setFault("GET /state", Fault::delayed(400ms));
                    emulator->setFault("GET /settings", Fault::delayed(700ms));
                    emulator->setFault("POST /training/finalize", Fault::delayed(1500ms));
                    break;
                case 2:
                    for (Truth& t : truth) {
                        t.downSince = t.downSince.value_or(Clock::now());
                    }
                    emulator.reset();
                    ports.reclaim(1);
                    break;
                case 3:
                    ports.makeSilent(0);
                    emulator = startEmulator(ports.release(2));
                    for (Truth& t : truth) {
                        t.downSince.reset();
                    }
                    break;
                case 4:
                    truth[kState].downSince = Clock::now();
                    emulator->setFault("GET /state", Fault::delayed(3000ms));
                    break;
                case 5:
                    emulator->clearFaults();
                    truth[kState].downSince.reset();
                    break;
            }
        }
        timed([&] { frame.drain(); });
        timed([&] { (void)client->connectionStatus(); });
        timed([&] { (void)client->latestState(); });
        timed([&] { (void)client->latestLevel(); });
        timed([&] { (void)client->latestTrainingProgress(); });
        steamvr::Snapshot<steamvr::DriverState> state;
        steamvr::Snapshot<steamvr::TelemetryLevel> level;
        steamvr::Snapshot<steamvr::Settings> settings;
        steamvr::Snapshot<steamvr::TrainingProgress> training;
        timed([&] { state = client->stateSnapshot(); });
        timed([&] { level = client->levelSnapshot(); });
        timed([&] { settings = client->settingsSnapshot(); });
        timed([&] { training = client->trainingSnapshot(); });
        const auto shownAt = Clock::now();
        // Each resource is judged on every frame, so each one's count is whole.
        const bool stateLies = truth[kState].liesAt(state, shownAt);
        const bool levelLies = truth[kLevel].liesAt(level, shownAt);
        const bool settingsLies = truth[kSettings].liesAt(settings, shownAt);
        const bool trainingLies = truth[kTraining].liesAt(training, shownAt);
        lyingFrames += stateLies || levelLies || settingsLies || trainingLies ? 1 : 0;
        ++frameCount;
        if (phase == 4) {
            const auto read = client->latestStateTime();
            worstStateAge = std::max(worstStateAge, ms(Clock::now() - read) / 1000.0);
        }
        static int frames = 0;
        if (++frames % 30 == 0) {  // a user's action twice a second
            timed([&] { client->getSettings([&](auto) { ++answers; }); });
            timed([&] { client->getState([&](auto) { ++answers; }); });
            if (frames % 300 == 0) {
                timed([&] {
                    client->finalizeTraining(true, std::nullopt, std::nullopt,
                                             [&](auto) { ++answers; });
                });
            }
        }
        std::this_thread::sleep_until(next);
    }
    client.reset();
    frame.drain();

    std::sort(calls.begin(), calls.end());
    const double worst = calls.back();
    const double p99 = calls[calls.size() * 99 / 100];
    using quillon::bench::fixed;
    using quillon::bench::row;
    row("client: main thread per member call, 30 s timeline",
        "worst " + fixed(worst, 3) + " ms, p99 " + fixed(p99, 4) + " ms", "worst < 1 ms",
        worst < 1.0);
    row("client: latestState() age, 5 s of 3 s GET /state delay", fixed(worstStateAge, 2) + " s",
        "<= fault + 1 s", worstStateAge <= 6.0);
    row("client: frames showing a stale value as fresh",
        std::to_string(lyingFrames) + " of " + std::to_string(frameCount) + " frames", "0",
        lyingFrames == 0);
    for (int r = 0; r < kWatched; ++r) {
        row(std::string("client: ") + kWatchedName[r] + " longest age / bound",
            fixed(ms(truth[r].longestAge) / 1000.0, 2) + " s / " +
                fixed(static_cast<double>(truth[r].bound.count()) / 1000.0, 2) + " s, " +
                std::to_string(truth[r].lies) + " lies",
            "0 lies", truth[r].lies == 0);
    }
    const double idle = idleRate(false, 10s);
    row("client: idle requests/s (state, settings)", fixed(idle, 2) + " /s", "-", true);
    const double idleLevel = idleRate(true, 10s);
    row("client: idle requests/s, visible level", fixed(idleLevel, 2) + " /s", "-", true);
    std::printf("(%zu member calls timed, %d completions)\n", calls.size(), answers);
    return 0;
}
