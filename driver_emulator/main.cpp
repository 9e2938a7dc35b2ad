// quillon-driver-emulator: the driver service emulator as a program.
//
// Prints "listening on http://HOST:PORT" as the first line of its standard output, logs one
// line per request on the standard error, and ends cleanly (exit status 0) on SIGINT, SIGTERM,
// Ctrl+C or the console closing. Exit status 1: it could not start (the standard output closed
// too: nobody would learn its port); 2: a usage error.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "driver_emulator/devices_file.h"
#include "driver_emulator/driver_emulator.h"
#include "serving/standard_streams.h"
#include "serving/stop_signals.h"
#include "tool_support/program_options.h"

using namespace quillon;
using namespace quillon::driver_emulator;

int main(int argc, char** argv) {
    // First, before any descriptor is opened: one would take a closed standard stream's number.
    if (serving::fillClosedStandardStreams()) {
        std::cerr << "quillon-driver-emulator: cannot write the standard output: it is closed\n";
        return 1;
    }
    EmulatorOptions options;
    std::optional<int> port;
    std::string devicesFile;
    std::vector<std::string> faults;
    std::int64_t burstPeriodMs = options.model.signal.burstPeriod.count();
    std::int64_t burstLengthMs = options.model.signal.burstLength.count();
    bool quiet = false;
    bool verbose = false;

    CLI::App app{
        "Emulates the Quillon driver service on loopback, for developing and testing "
        "against it.\n\nExit status: 0 stopped cleanly, 1 could not start, 2 usage "
        "error."};
    app.name("quillon-driver-emulator");
    tool_support::addVersionFlag(app, "quillon-driver-emulator");
    app.option_defaults()->always_capture_default();
    app.add_option("--host", options.host, "Address to listen on")->capture_default_str();
    const tool_support::PortsOption ports(app, "Listen on the first free port of the range A-B");
    app.add_option("--port", port, "Listen on this port (0: any free port); overrides --ports")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--allow-remote", options.allowRemote,
                 "Allow a --host other than loopback (the emulator has no authentication)");
    app.add_flag("--control", options.control,
                 "Serve the control interface under /_emulator/ (faults, request log, reset)");
    app.add_option("--settings", options.settingsFile,
                   "Settings file: loaded at the start, saved atomically on every change");
    app.add_option("--devices", devicesFile, "JSON file with the device list")
        ->check(CLI::ExistingFile);
    app.add_option("--fault", faults, faultGrammarHelp());
    app.add_option("--seed", options.model.seed, "Seed of the synthetic signal")
        ->capture_default_str();
    app.add_option("--burst-period", burstPeriodMs, "Milliseconds between loud bursts")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{3600000}))
        ->capture_default_str();
    app.add_option("--burst-length", burstLengthMs, "Milliseconds a burst lasts (0: no bursts)")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{3600000}))
        ->capture_default_str();
    app.add_option("--burst-level", options.model.signal.burstLevel, "RMS level of a burst")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    app.add_option("--noise-floor", options.model.signal.noiseFloor, "RMS level between bursts")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    app.add_option("--training-target", options.model.training.target,
                   "Samples a training collects")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    app.add_option("--training-rate", options.model.training.samplesPerSecond,
                   "Samples collected per second")
        ->check(CLI::Range(0.001, 1e6))
        ->capture_default_str();
    tool_support::addQuietFlag(app, quiet, "Log warnings and errors only");
    tool_support::addVerboseFlag(app, verbose, "Log debug lines too");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (app.exit(e) != 0) {
            return 2;
        }
        // --help and --version: their text must have reached the reader.
        if (!std::cout.flush()) {
            std::cerr << "quillon-driver-emulator: cannot write the standard output\n";
            return 1;
        }
        return 0;
    }

    const auto usage = [](const std::string& message) {
        std::cerr << "quillon-driver-emulator: " << message
                  << "\nRun with --help for more information.\n";
        return 2;
    };
    if (port) {
        options.firstPort = options.lastPort = *port;
    } else if (const auto range = ports.range()) {
        options.firstPort = range->first;
        options.lastPort = range->last;
    } else {
        return usage(ports.error({argv, argv + argc}));
    }
    for (const std::string& text : faults) {
        FaultSpecParse parse = parseFaultSpec(text);
        if (!parse.spec) {
            return usage(parse.error);
        }
        options.faults.push_back(std::move(*parse.spec));
    }
    options.model.signal.burstPeriod = std::chrono::milliseconds(burstPeriodMs);
    options.model.signal.burstLength = std::chrono::milliseconds(burstLengthMs);

    common::getLogger()->setLevel(tool_support::runningLogLevel(quiet, verbose));
    if (!devicesFile.empty()) {
        DevicesRead read = readDevicesFile(devicesFile);
        if (!read.devices) {
            std::cerr << "quillon-driver-emulator: " << read.error << '\n';
            return 1;
        }
        options.model.devices = std::move(*read.devices);
    }

    serving::watchForStopSignals();
    DriverEmulator::Started started = DriverEmulator::start(options);
    if (!started.emulator) {
        std::cerr << "quillon-driver-emulator: " << started.error << '\n';
        return 1;
    }
    // The address bound, which is what a client should dial (an IPv6 one in brackets).
    const std::string address = started.emulator->address();
    const bool v6 = address.find(':') != std::string::npos;
    std::cout << "listening on http://" << (v6 ? "[" : "") << address << (v6 ? "]" : "") << ':'
              << started.emulator->port() << std::endl;

    while (!serving::stopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    started.emulator->stop();
    started.emulator.reset();
    serving::markStopped();
    // Ends without the exit-time flush of the standard error stream, which could wait for good
    // on a console nobody reads: the log lines still queued get a bounded wait instead. The
    // standard output was flushed with its only line.
    common::flushConsoleLog();
    std::cout.flush();
    std::_Exit(0);
}
