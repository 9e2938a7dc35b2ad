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
//     started.emulator->setFault("GET /state", Fault::status(503));
//
// Faults and the control interface are off unless asked for; every request but the control
// interface's is kept in a log that tests can read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver_emulator/driver_model.h"
#include "steamvr/driver_api.h"

namespace quillon::driver_emulator {

// What the emulator does instead of answering one request normally.
struct Fault {
    enum class Kind {
        Status,  // answers `status` with a JSON error body
        Delay,   // answers normally after `delay`
        Drop,    // closes the connection before a complete answer
        Body,    // answers 200 with `body` as it is
    };
    Kind kind = Kind::Status;
    int status = 503;
    std::chrono::milliseconds delay{0};
    std::string body;

    static Fault withStatus(int status);
    static Fault delayed(std::chrono::milliseconds delay);
    static Fault dropped();
    static Fault withBody(std::string body);
};

// One fault as written on the command line and in the control interface:
//   "GET /state=503", "POST /training/finalize=delay:1500ms", "GET /health=drop",
//   "GET /settings=body:not json", or "device-lost".
struct FaultSpec {
    std::string request;  // "GET /state"; empty for device-lost
    Fault fault;
    bool deviceLost = false;
};

struct FaultSpecParse {
    std::optional<FaultSpec> spec;
    std::string error;
};

FaultSpecParse parseFaultSpec(std::string_view text);

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
};

struct EmulatorOptions {
    std::string host = steamvr::kDefaultDriverHost;
    // Binds the first free port of the range; 0..0 binds any free port.
    std::int32_t firstPort = steamvr::kDefaultDriverFirstPort;
    std::int32_t lastPort = steamvr::kDefaultDriverLastPort;
    // The emulator has no authentication: a host other than loopback needs this, and start()
    // then logs a warning.
    bool allowRemote = false;
    // Serves the control interface under /_emulator/.
    bool control = false;
    // Where the settings document is kept; empty for memory only. A file that exists must hold
    // a valid document.
    std::string settingsFile;
    std::vector<FaultSpec> faults;
    ModelOptions model;
};

// Answers requests on worker threads of its own from start() until stop() or destruction.
// All members are safe to call from any thread.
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

    // Stops accepting, lets requests in flight finish (a delay fault is cut short) and returns.
    void stop();

    // `request` is "METHOD /path"; a later fault for the same request replaces the earlier.
    void setFault(const std::string& request, Fault fault);
    void clearFault(const std::string& request);
    void clearFaults();
    void setDeviceLost(bool lost);

    std::vector<RecordedRequest> requests() const;
    void clearRequests();

    // The model back to its start; faults and the request log cleared.
    void reset();

    DriverModel& model();

private:
    struct State;
    explicit DriverEmulator(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace quillon::driver_emulator
