// An emulator of the Quillon driver service: a real HTTP service on loopback that speaks the
// service's interface, keeps coherent state across calls and lets tests inject faults.
//
//     using namespace quillon::driver_emulator;
//     EmulatorOptions options;
//     options.firstPort = options.lastPort = 0;  // any free port
//     auto started = DriverEmulator::start(options);
//     if (!started.emulator) { report(started.error); }
//     auto driver = quillon::steamvr::createDriverApi("127.0.0.1", started.emulator->port(),
//                                                     started.emulator->port());
//     started.emulator->setFault("GET /state", Fault::withStatus(503));
//
// (The example is compiled and run by emulator_tables_test.cpp.) The fault kinds, what each
// does and whether the request reaches the model are one table (fault_kinds.h); the grammar
// they are written in is fault_grammar.h.
//
// Faults and the control interface are off unless asked for; every request but the control
// interface's is kept in a log that tests can read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver_emulator/driver_model.h"
#include "driver_emulator/fault_grammar.h"
#include "driver_emulator/fault_kinds.h"
#include "steamvr/driver_api.h"

namespace quillon::driver_emulator {

// One request as the emulator received it. Bodies are kept up to kRecordedBodyBytes.
struct RecordedRequest {
    // Rises strictly in the log's order, from 1; a reset or a clear does not start it again.
    std::uint64_t id = 0;
    std::chrono::system_clock::time_point time;
    std::string method;
    std::string path;   // decoded
    std::string query;  // as sent, without the '?'
    std::string contentType;
    std::string body;
    std::size_t bodyBytes = 0;  // the whole body's size
    int status = 0;             // 0 while unanswered, or when no answer was sent
    double milliseconds = 0.0;
    std::string outcome;  // "" for a plain answer; "client gone", "reset", "dropped", ...
};

inline constexpr std::size_t kRecordedBodyBytes = 4096;
// The request log's size: the oldest entries go first, and are counted.
inline constexpr std::size_t kRequestLogBytes = 16u << 20;
// GET /_emulator/requests?since=ID&limit=N answers a page: the entries after ID (0 by
// default), at most N of them (kRequestPageDefault by default, at most kRequestPageMax) and at
// most about kRequestPageBytes of recorded text (at least one entry), with "next" (the ID to
// read on from) and "more" (whether entries follow already).
inline constexpr std::size_t kRequestPageDefault = 100;
inline constexpr std::size_t kRequestPageMax = 1000;
inline constexpr std::size_t kRequestPageBytes = 1u << 20;

struct EmulatorOptions {
    std::string host = steamvr::kDefaultDriverHost;
    // Binds the first free port of the range; 0..0 binds any free port.
    std::int32_t firstPort = steamvr::kDefaultDriverFirstPort;
    std::int32_t lastPort = steamvr::kDefaultDriverLastPort;
    // The emulator has no authentication: an address other than loopback (after resolving
    // `host`) needs this, and start() then logs a warning. It also lets requests name any
    // Host; without it only loopback hosts are answered (421 otherwise).
    bool allowRemote = false;
    // Serves the control interface under /_emulator/.
    bool control = false;
    // Where the settings document is kept; empty for memory only. A file that exists must hold
    // a valid document.
    std::string settingsFile;
    std::vector<FaultSpec> faults;
    ModelOptions model;
};

// Answers requests on a few threads of its own, none of them held by a waiting request or a
// reader of the log, from start() until stop() or destruction: two serve, one makes the
// delayed and hung answers, one makes pages of the log. All members are safe to call from any
// thread.
class DriverEmulator {
public:
    struct Started {
        std::unique_ptr<DriverEmulator> emulator;
        std::string error;  // when `emulator` is empty
    };

    // Reads the settings file, binds and starts serving. Fails on a host other than loopback
    // without allowRemote, an unreadable or invalid settings file, or no free port.
    static Started start(EmulatorOptions options);

    ~DriverEmulator();
    DriverEmulator(const DriverEmulator&) = delete;
    DriverEmulator& operator=(const DriverEmulator&) = delete;

    std::int32_t port() const;
    const std::string& host() const;
    // The address bound, e.g. "127.0.0.1".
    std::string address() const;

    // Closes every connection and returns within about a second: requests waiting on a delay
    // or a hang get 503 "stopping".
    void stop();

    // `request` is "METHOD /path"; a later fault for the same request replaces the earlier.
    void setFault(const std::string& request, Fault fault);
    void clearFault(const std::string& request);
    void clearFaults();
    void setDeviceLost(bool lost);

    // The whole log, oldest first.
    std::vector<RecordedRequest> requests() const;
    // How many of the oldest requests left the log to keep it within kRequestLogBytes, since
    // the start, the last clear or the last reset.
    std::uint64_t droppedRequests() const;
    void clearRequests();

    // Ends the requests in flight (waiting on a delay or a hang: they get 503 "reset" and
    // change nothing), then the model back to its start, faults and the request log cleared,
    // the draws of rates and delays started again from the seed.
    // Returns why the started-with settings could not be saved again, empty when they were.
    std::string reset();

    DriverModel& model();

private:
    struct State;
    explicit DriverEmulator(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace quillon::driver_emulator
