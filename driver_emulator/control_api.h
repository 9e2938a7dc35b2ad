// The control interface, served under /_emulator/ when EmulatorOptions::control is set: the
// faults, the device-lost and detection switches, the request log and the reset. Its routes
// are one table (control_api.cpp), which drives dispatch, the list GET /_emulator/ answers,
// 404, and 405 with Allow (HEAD is not taken: it gets 405 like any other method a path does
// not take). Bodies are JSON; refusals are 400 {"field", "reason"}.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "driver_emulator/driver_model.h"
#include "driver_emulator/fault_set.h"
#include "serving/http_server.h"

namespace quillon::driver_emulator {

class ControlApi {
public:
    // What the interface acts on. Each must be callable from a serving thread without
    // blocking for long.
    struct Targets {
        FaultSet& faults;
        DriverModel& model;
        // Empties the request log and zeroes its count of dropped entries.
        std::function<void()> clearLog;
        // Ends the requests in flight, then the model, faults and log back to the start;
        // returns why the settings could not be saved again, empty when they were.
        std::function<std::string()> reset;
        // GET /_emulator/requests: a page of the request log.
        std::function<serving::Answer(const serving::Request&)> logPage;
    };

    explicit ControlApi(Targets targets);

    // Whether `path` is the interface's: "/_emulator" or anything under "/_emulator/".
    static bool addresses(std::string_view path);

    // One request whose path addresses() accepts. Runs on a serving thread.
    serving::Answer answer(const serving::Request& request);

private:
    struct Routes;

    serving::Answer listEndpoints(const serving::Request& request);
    serving::Answer readLog(const serving::Request& request);
    serving::Answer clearLog(const serving::Request& request);
    serving::Answer listFaults(const serving::Request& request);
    serving::Answer addFault(const serving::Request& request);
    serving::Answer removeFaults(const serving::Request& request);
    serving::Answer setDeviceLost(const serving::Request& request);
    serving::Answer setDetection(const serving::Request& request);
    serving::Answer reset(const serving::Request& request);

    Targets targets;
};

}  // namespace quillon::driver_emulator
