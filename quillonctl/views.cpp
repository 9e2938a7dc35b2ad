#include "quillonctl/views.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillonctl/records.h"
#include "steamvr/level_meter_polling.h"

namespace quillon::quillonctl {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

extern "C" void onInterrupt(int) {
    interrupted = true;
}

// Catches Ctrl+C (and SIGTERM) for the life of a view, then puts the previous handlers back.
class InterruptScope {
public:
    InterruptScope()
        : previousInt(std::signal(SIGINT, onInterrupt)),
          previousTerm(std::signal(SIGTERM, onInterrupt)) {
        interrupted = false;
    }
    ~InterruptScope() {
        std::signal(SIGINT, previousInt);
        std::signal(SIGTERM, previousTerm);
    }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    void (*previousInt)(int);
    void (*previousTerm)(int);
};

// Draws a view's line: in place on a terminal (the cursor hidden meanwhile), else one line each.
class LiveLine {
public:
    explicit LiveLine(Console console) : console(console) {
        if (console.interactive) {
            console.out << "\x1b[?25l" << std::flush;
        }
    }
    ~LiveLine() {
        if (console.interactive) {
            console.out << (drawn ? "\n" : "") << "\x1b[?25h" << std::flush;
        }
    }
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;

    void draw(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (console.interactive) {
            console.out << "\r\x1b[2K" << text << std::flush;
            drawn = true;
        } else {
            console.out << text << std::endl;
        }
    }

private:
    Console console;
    std::mutex mutex;
    bool drawn = false;
};

std::string bar(double fraction, int width) {
    const int filled = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * width));
    std::string text(static_cast<std::size_t>(width) + 2, '.');
    text.front() = '[';
    text.back() = ']';
    text.replace(1, static_cast<std::size_t>(filled), static_cast<std::size_t>(filled), '#');
    return text;
}

// Waits until interrupted, `done` holds or the duration is over.
template <typename Done>
void waitUntil(const ViewOptions& options, Done done) {
    const auto start = Clock::now();
    while (!interrupted && !done()) {
        if (options.duration &&
            std::chrono::duration<double>(Clock::now() - start).count() >= *options.duration) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

int watchLevel(steamvr::IDriverApi& driver, Console console, const ViewOptions& options) {
    InterruptScope interrupt;
    LiveLine line(console);
    {
        // The driver client is used on the poller's thread only while the poller lives.
        auto poller = steamvr::createLevelMeterPolling(
            [] { return true; },
            [&](float) {
                const auto level = driver.getTelemetryLevel();
                if (!level) {
                    line.draw(options.json ? nlohmann::json{{"error", driver.getLastError()}}.dump()
                                           : "no level: " + driver.getLastError());
                    return;
                }
                if (options.json) {
                    line.draw(toJson(*level).dump());
                    return;
                }
                // The bar spans -60 to 0 dBFS, as a meter would.
                std::ostringstream text;
                text << std::fixed << std::setprecision(4) << "rms " << level->rmsNormalized
                     << std::setprecision(1) << "  " << std::setw(6) << level->dbfs << " dBFS";
                if (console.interactive) {
                    text << "  " << bar((level->dbfs + 60.0) / 60.0, 40);
                }
                line.draw(text.str());
            });
        waitUntil(options, [] { return false; });
    }
    return kSuccess;
}

int watchTraining(steamvr::IDriverApi& driver, Console console, const ViewOptions& options) {
    InterruptScope interrupt;
    std::optional<steamvr::TrainingProgress> last;
    int status = kSuccess;
    {
        LiveLine line(console);
        waitUntil(options, [&] {
            last = driver.getTrainingProgress();
            if (!last) {
                status = kServiceFailure;
                return true;
            }
            if (options.json) {
                line.draw(toJson(*last).dump());
            } else {
                const double fraction = last->target == 0
                                            ? 1.0
                                            : static_cast<double>(last->samplesCollected) /
                                                  static_cast<double>(last->target);
                line.draw((console.interactive ? bar(fraction, 40) + " " : std::string()) +
                          std::to_string(last->samplesCollected) + " / " +
                          std::to_string(last->target) + " samples, " + last->state);
            }
            if (last->state != "collecting") {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        });
    }
    if (status != kSuccess) {
        console.err << "quillonctl: " << driver.getLastError() << '\n';
        return status;
    }
    if (last && last->state != "collecting" && !options.json) {
        console.out << formatTable(toTable(*last));
    }
    return kSuccess;
}

int watchVrEvents(steamvr::IVRInput& vr, Console console, const ViewOptions& options) {
    InterruptScope interrupt;
    std::atomic<bool> quit{false};
    vr.setEventCallback([&](const steamvr::VRInputEvent& event) {
        const char* name =
            event.type == steamvr::VRInputEventType::RuntimeInitialized ? "runtime_initialized"
            : event.type == steamvr::VRInputEventType::RuntimeShutdown  ? "runtime_shutdown"
                                                                        : "runtime_quit";
        if (options.json) {
            console.out
                << nlohmann::json{{"event", name}, {"timestamp_ms", event.timestampMs}}.dump()
                << std::endl;
        } else {
            console.out << event.timestampMs << " ms  " << name << std::endl;
        }
        if (event.type == steamvr::VRInputEventType::RuntimeQuit) {
            quit = true;
        }
    });
    if (!vr.initialize()) {
        vr.setEventCallback(nullptr);
        console.err << "quillonctl: " << vr.getLastError() << '\n';
        return kUnreachable;
    }
    waitUntil(options, [&] {
        vr.pollEvents();
        return quit.load();
    });
    vr.shutdown();
    vr.setEventCallback(nullptr);
    return kSuccess;
}

}  // namespace quillon::quillonctl
