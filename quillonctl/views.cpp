#include "quillonctl/views.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "quillonctl/arguments.h"
#include "quillonctl/records.h"
#include "quillonctl/reporting.h"
#include "quillonctl/terminal.h"
#include "steamvr/detection_threshold.h"
#include "steamvr/level_meter_polling.h"

namespace quillon::quillonctl {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// How often a view that writes only on a change asks whether its output's reader has gone.
constexpr std::chrono::milliseconds kReaderCheckPeriod{250};

std::string bar(double fraction, int width) {
    const int filled = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * width));
    std::string text(static_cast<std::size_t>(width) + 2, '.');
    text.front() = '[';
    text.back() = ']';
    std::fill_n(text.begin() + 1, filled, '#');
    return text;
}

Console plain(Console console) {
    return {console.out, console.err, false, false, {}, console.readerGone};
}

// Connects if needed, then reads; the read's status as the command would give it.
template <typename Read>
auto readFrame(steamvr::IDriverApi& driver, int& status, Read read) -> decltype(read()) {
    if (driver.connect() != steamvr::ConnectResult::Connected) {
        status = kUnreachable;
        return std::nullopt;
    }
    auto value = read();
    status = value ? kSuccess : kServiceFailure;
    return value;
}

json errorFrame(const std::string& error) {
    return {{"time", isoTime(std::chrono::system_clock::now())}, {"error", error}};
}

// Waits until a signal, the duration, a failed write or `done`; redraws after a resize.
template <typename Done>
void waitUntil(const ViewOptions& options, LiveLine& line, Done done) {
    const auto start = Clock::now();
    while (!InterruptScope::interrupted() && !line.failed() && !done()) {
        if (options.duration &&
            std::chrono::duration<double>(Clock::now() - start).count() >= *options.duration) {
            return;
        }
        if (InterruptScope::takeResized()) {
            line.redraw();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The last read's failure on the standard error, after the view, when it failed.
int finish(int status, const std::string& error, Console console, const ViewOptions& options) {
    if (status != kSuccess && !options.quiet) {
        writeLine(console.err, std::string("quillonctl: ") + printable(error));
        if (status == kUnreachable && !options.tried.empty()) {
            writeLine(console.err, std::string("  tried ") + printable(options.tried));
        }
    }
    return status;
}

// What the level meter shows besides the level, carried from frame to frame.
class Meter {
public:
    explicit Meter(Console console) : console(console) {}

    void readSettings(steamvr::IDriverApi& driver) {
        if (const auto settings = driver.getSettings()) {
            sensitivity = settings->detection.sensitivity;
        }
    }

    // A trigger is marked for a second after "last_trigger_at" moves.
    void readState(steamvr::IDriverApi& driver, Clock::time_point now) {
        const auto state = driver.getState();
        if (!state) {
            return;
        }
        if (seenState && state->lastTriggerAt != lastTrigger) {
            markUntil = now + std::chrono::seconds(1);
        }
        seenState = true;
        lastTrigger = state->lastTriggerAt;
    }

    void take(const steamvr::TelemetryLevel& level, Clock::time_point now) {
        current = level;
        recent.emplace_back(now, level.dbfs);
        while (now - recent.front().first > std::chrono::seconds(2)) {
            recent.pop_front();
        }
        peak = std::max_element(recent.begin(), recent.end(), [](const auto& a, const auto& b) {
                   return a.second < b.second;
               })->second;
        triggered = now < markUntil;
    }

    // The level a sound must pass to trigger, once the settings have been read.
    std::optional<double> thresholdDbfs() const {
        if (!sensitivity) {
            return std::nullopt;
        }
        return steamvr::detectionThresholdDbfs(static_cast<double>(*sensitivity));
    }

    json frame() const {
        const auto threshold = thresholdDbfs();
        json document = toJson(current);
        document["time"] = isoTime(std::chrono::system_clock::now());
        document["peak_dbfs"] = real(peak);
        document["threshold_dbfs"] =
            threshold ? real(static_cast<float>(*threshold)) : json(nullptr);
        document["trigger"] = triggered;
        return document;
    }

    std::string plainLine() const {
        const auto threshold = thresholdDbfs();
        std::string text = clockTime(std::chrono::system_clock::now()) + "  rms " +
                           decimal(current.rmsNormalized, 4) + "  " + decimal(current.dbfs, 1) +
                           " dBFS  peak " + decimal(peak, 1);
        if (threshold) {
            text += "  threshold " + decimal(*threshold, 1);
        }
        return triggered ? text + "  trigger" : text;
    }

    // The bar spans -60 to 0 dBFS, as a meter would: green up to the threshold, red past it,
    // the threshold a yellow '|', the peak a '*'.
    std::string meterLine() const {
        const int columns = console.columns ? console.columns() : 0;
        const int width = columns > 0 ? std::clamp(columns - 52, 10, 60) : 40;
        const auto cell = [width](double db) {
            return static_cast<int>(std::lround(std::clamp((db + 60.0) / 60.0, 0.0, 1.0) * width));
        };
        const auto threshold = thresholdDbfs();
        const int filled = cell(current.dbfs);
        const int thresholdCell = threshold ? std::min(cell(*threshold), width - 1) : -1;
        const int peakCell = std::min(cell(peak), width) - 1;
        // Cells of one colour are written as one run.
        std::string meter = "[";
        std::string run;
        const char* runCode = "";
        const auto cellOf = [&](const char* code, char c) {
            if (std::string_view(code) != runCode) {
                meter += colored(console.color && *runCode != '\0', runCode, run);
                run.clear();
                runCode = code;
            }
            run += c;
        };
        for (int i = 0; i < width; ++i) {
            if (i == thresholdCell) {
                cellOf("33", '|');
            } else if (i == peakCell && i >= filled) {
                cellOf("1", '*');
            } else if (i < filled) {
                cellOf(thresholdCell >= 0 && i > thresholdCell ? "31" : "32", '#');
            } else {
                cellOf("", '.');
            }
        }
        meter += colored(console.color && *runCode != '\0', runCode, run);
        meter += "]";
        std::string text = decimal(current.dbfs, 1);
        text = std::string(text.size() < 6 ? 6 - text.size() : 0, ' ') + text + " dBFS " + meter +
               " " + (triggered ? colored(console.color, "1;7;31", "TRIGGER") : "       ") +
               "  peak " + decimal(peak, 1);
        if (threshold) {
            text += "  threshold " + decimal(*threshold, 1);
        }
        return text;
    }

private:
    Console console;
    std::optional<float> sensitivity;
    bool seenState = false;
    std::optional<std::chrono::sys_seconds> lastTrigger;
    Clock::time_point markUntil{};
    steamvr::TelemetryLevel current{};
    // The levels of the last two seconds, for the peak.
    std::deque<std::pair<Clock::time_point, float>> recent;
    float peak = -100.0f;
    bool triggered = false;
};

// A line whenever what `read` gives changes, until the view ends.
template <typename Read>
int watchChanges(steamvr::IDriverApi& driver, Console console, const ViewOptions& options,
                 Read read) {
    InterruptScope interrupt;
    LiveLine line(plain(console));
    int status = kSuccess;
    std::string shown;
    std::string error;
    auto nextRead = Clock::now();
    waitUntil(options, line, [&] {
        if (Clock::now() < nextRead) {
            return false;
        }
        nextRead = Clock::now() + std::chrono::milliseconds(250);
        const auto record = readFrame(driver, status, [&] { return read(driver); });
        error = record ? std::string() : driver.getLastError();
        // Compared without the time, so that only changes make lines.
        const json document = record ? toJson(*record) : json{{"error", error}};
        const std::string key = common::safeDump(document);
        if (key == shown) {
            return false;
        }
        shown = key;
        const auto now = std::chrono::system_clock::now();
        if (options.json) {
            json frame{{"time", isoTime(now)}};
            frame.update(document);
            line.print(common::safeDump(frame));
            return false;
        }
        std::string text = clockTime(now);
        if (record) {
            for (const auto& [name, value] : toTable(*record)) {
                text += "  " + name + " " + printable(value);
            }
        } else {
            text += "  error: " + printable(error);
        }
        line.print(text);
        return false;
    });
    return finish(status, error, console, options);
}

}  // namespace

int watchLevel(steamvr::IDriverApi& driver, Console console, const ViewOptions& options) {
    InterruptScope interrupt;
    std::atomic<int> status{kSuccess};
    std::string error;  // written on the poller's thread, read after it has been joined
    {
        // JSON frames are lines of their own, on a terminal too.
        LiveLine line(options.json ? plain(console) : console);
        Meter meter(console);
        int frames = 0;
        // The driver client is used on the poller's thread only while the poller lives.
        auto poller = steamvr::createLevelMeterPolling(
            [] { return true; },
            [&](float) {
                int read = kSuccess;
                const auto now = Clock::now();
                const auto level =
                    readFrame(driver, read, [&driver] { return driver.getTelemetryLevel(); });
                status = read;
                if (!level) {
                    error = driver.getLastError();
                    if (options.json) {
                        line.draw(common::safeDump(errorFrame(error)));
                    } else {
                        line.draw((console.interactive
                                       ? std::string()
                                       : clockTime(std::chrono::system_clock::now()) + "  ") +
                                  "no level: " + printable(error));
                    }
                    return;
                }
                // The settings change rarely: read at the start and every 2 s.
                if (frames++ % 10 == 0) {
                    meter.readSettings(driver);
                }
                meter.readState(driver, now);
                meter.take(*level, now);
                line.draw(options.json          ? common::safeDump(meter.frame())
                          : console.interactive ? meter.meterLine()
                                                : meter.plainLine());
            });
        waitUntil(options, line, [] { return false; });
    }
    return finish(status, error, console, options);
}

int watchTraining(steamvr::IDriverApi& driver, Console console, const ViewOptions& options) {
    InterruptScope interrupt;
    std::optional<steamvr::TrainingProgress> last;
    int status = kSuccess;
    std::string error;
    bool finished = false;
    {
        LiveLine line(options.json ? plain(console) : console);
        auto nextRead = Clock::now();
        waitUntil(options, line, [&] {
            if (Clock::now() < nextRead) {
                return false;
            }
            nextRead = Clock::now() + std::chrono::milliseconds(200);
            const auto now = std::chrono::system_clock::now();
            last = readFrame(driver, status, [&driver] { return driver.getTrainingProgress(); });
            if (!last) {
                error = driver.getLastError();
                line.draw(options.json ? common::safeDump(errorFrame(error))
                                       : (console.interactive ? "" : clockTime(now) + "  ") +
                                             "no progress: " + printable(error));
                return false;
            }
            if (options.json) {
                json frame{{"time", isoTime(now)}};
                frame.update(toJson(*last));
                line.draw(common::safeDump(frame));
            } else {
                const double fraction = last->target == 0
                                            ? 1.0
                                            : static_cast<double>(last->samplesCollected) /
                                                  static_cast<double>(last->target);
                line.draw((console.interactive ? bar(fraction, 40) + " " : clockTime(now) + "  ") +
                          std::to_string(last->samplesCollected) + " / " +
                          std::to_string(last->target) + " samples, " + printable(last->state));
            }
            finished = last->state != "collecting";
            return finished;
        });
    }
    if (finished && !options.json) {
        console.out << formatTable(toTable(*last));
    }
    return finish(status, error, console, options);
}

int watchState(steamvr::IDriverApi& driver, Console console, const ViewOptions& options) {
    return watchChanges(driver, console, options,
                        [](steamvr::IDriverApi& d) { return d.getState(); });
}

int watchHealth(steamvr::IDriverApi& driver, Console console, const ViewOptions& options) {
    return watchChanges(driver, console, options,
                        [](steamvr::IDriverApi& d) { return d.getHealth(); });
}

int watchVrEvents(steamvr::IVRInput& vr, Console console, const ViewOptions& options) {
    InterruptScope interrupt;
    LiveLine line(plain(console));
    std::atomic<bool> quit{false};
    vr.setEventCallback([&](const steamvr::VRInputEvent& event) {
        const char* name =
            event.type == steamvr::VRInputEventType::RuntimeInitialized ? "runtime_initialized"
            : event.type == steamvr::VRInputEventType::RuntimeShutdown  ? "runtime_shutdown"
                                                                        : "runtime_quit";
        if (options.json) {
            line.print(common::safeDump({{"time", isoTime(std::chrono::system_clock::now())},
                                         {"event", name},
                                         {"timestamp_ms", event.timestampMs}}));
        } else {
            line.print(std::to_string(event.timestampMs) + " ms  " + name);
        }
        if (event.type == steamvr::VRInputEventType::RuntimeQuit) {
            quit = true;
        }
    });
    if (!vr.initialize()) {
        vr.setEventCallback(nullptr);
        const std::string error = vr.getLastError();
        if (options.json) {
            line.print(common::safeDump(errorFrame(error)));
        }
        return finish(kUnreachable, error, console, options);
    }
    waitUntil(options, line, [&] {
        vr.pollEvents();
        return quit.load();
    });
    vr.shutdown();
    vr.setEventCallback(nullptr);
    return kSuccess;
}

namespace {

// The wall-clock time of a steady-clock instant, for showing it.
std::chrono::system_clock::time_point wallTime(Clock::time_point at) {
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - at);
}

// Whether `status` came after `shown`: a state begun later, or the same state after more
// failed attempts. Notifications queued before the first status() was read are of changes it
// already shows, or of older ones.
bool cameLater(const steamvr::VRSessionStatus& status, const steamvr::VRSessionStatus& shown) {
    return status.since > shown.since ||
           (status.since == shown.since && status.failedAttempts > shown.failedAttempts);
}

}  // namespace

int watchVrStatus(Console console, const ViewOptions& options) {
    InterruptScope interrupt;
    LiveLine line(plain(console));
    // Drained between the waits: the lines come out on this thread, in order with the first
    // status read, and the session's thread never waits on the output.
    steamvr::CompletionQueue queue;
    std::optional<steamvr::VRSessionStatus> shown;
    const auto show = [&](const steamvr::VRSessionStatus& status) {
        if (shown && !cameLater(status, *shown)) {
            return;
        }
        // The next attempt and the count of failures change at every attempt: not a line.
        const bool changed =
            !shown || status.state != shown->state || status.reason != shown->reason;
        shown = status;
        if (!changed) {
            return;
        }
        const auto now = std::chrono::system_clock::now();
        const auto since = wallTime(status.since);
        const std::string name = steamvr::vrSessionStateName(status.state);
        if (options.json) {
            json frame{
                {"time", isoTime(now)},
                {"state", name},
                {"reason", status.reason.empty() ? json(nullptr) : json(status.reason)},
                {"since", isoTime(since)},
                {"failed_attempts", status.failedAttempts},
                {"next_attempt", status.nextAttempt ? json(isoTime(wallTime(*status.nextAttempt)))
                                                    : json(nullptr)}};
            line.print(common::safeDump(frame));
            return;
        }
        std::string text = clockTime(now) + "  " + name + "  since " + clockTime(since);
        if (!status.reason.empty()) {
            text += std::string("  ") + printable(status.reason);
        }
        line.print(text);
    };
    {
        const auto session = steamvr::createVRSession({.executor = queue.executor()});
        const steamvr::Subscription changes = session->onStatus(show);
        show(session->status());
        // The state may not change for hours: a reader that has gone (`| head -2`) is looked
        // for between the lines too, or the view would stay connected to the runtime for
        // nobody until the next write.
        auto nextCheck = Clock::now();
        waitUntil(options, line, [&] {
            queue.drain();
            if (Clock::now() >= nextCheck) {
                nextCheck = Clock::now() + kReaderCheckPeriod;
                line.checkReader();
            }
            return false;
        });
    }
    return kSuccess;
}

}  // namespace quillon::quillonctl
