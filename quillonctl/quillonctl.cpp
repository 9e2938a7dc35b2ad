#include "quillonctl/quillonctl.h"

#include <CLI/CLI.hpp>

#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "quillonctl/records.h"
#include "quillonctl/settings_edit.h"
#include "quillonctl/views.h"
#include "steamvr/driver_api.h"
#include "steamvr/vr_input.h"

namespace quillon::quillonctl {
namespace {

using nlohmann::json;

// Above every level the library logs at.
constexpr auto kNoLogLevel = static_cast<common::LogLevel>(6);

struct GlobalOptions {
    std::string host = steamvr::kDefaultDriverHost;
    std::string ports = std::to_string(steamvr::kDefaultDriverFirstPort) + "-" +
                        std::to_string(steamvr::kDefaultDriverLastPort);
    bool json = false;
    bool verbose = false;
    bool quiet = false;
};

// One command's conversation with the service, and how it reports.
class Session {
public:
    Session(const GlobalOptions& options, steamvr::PortRange ports, Console console)
        : options(options),
          console(console),
          driver(steamvr::createDriverApi(options.host, ports.first, ports.last)) {}

    steamvr::IDriverApi& api() { return *driver; }

    // Finds the service; false (with the probe's text reported) when it is not there.
    bool connect() { return driver->connect() == steamvr::ConnectResult::Connected; }

    // A result: the JSON document with --json, the table otherwise.
    int show(const json& document, const Table& table) {
        if (options.json) {
            console.out << document.dump() << '\n';
        } else {
            console.out << formatTable(table);
        }
        return kSuccess;
    }

    int done() { return show({{"status", "ok"}}, {{"status", "ok"}}); }

    // A failure: the client's last error verbatim, with the texts the service sent.
    int fail(int status, const std::optional<std::string>& first = std::nullopt,
             const char* firstKey = "field",
             const std::optional<std::string>& reason = std::nullopt) {
        if (options.json) {
            json document{{"error", driver->getLastError()}};
            if (first) {
                document[std::string("service_") + firstKey] = *first;
            }
            if (reason) {
                document["reason"] = *reason;
            }
            console.out << document.dump() << '\n';
        }
        if (options.quiet) {
            return status;
        }
        console.err << "quillonctl: " << driver->getLastError() << '\n';
        if (first) {
            console.err << "  " << firstKey << ": " << *first << '\n';
        }
        if (reason) {
            console.err << "  reason: " << *reason << '\n';
        }
        return status;
    }

    int unreachable() { return fail(kUnreachable); }

    template <typename Record>
    int query(const std::optional<Record>& record) {
        return record ? show(toJson(*record), toTable(*record)) : fail(kServiceFailure);
    }

    int training(const steamvr::TrainingCommandResult& result) {
        using Status = steamvr::TrainingCommandStatus;
        if (result.status == Status::Ok) {
            return done();
        }
        const char* key = result.status == Status::ValidationRejected ? "field" : "error";
        return fail(result.status == Status::NotConnected ? kUnreachable : kServiceFailure,
                    result.fieldOrError, key, result.reason);
    }

    int putSettings(const steamvr::Settings& settings) {
        const auto result = driver->putSettings(settings);
        switch (result.status) {
            case steamvr::PutSettingsStatus::Ok:
                return done();
            case steamvr::PutSettingsStatus::NotConnected:
                return fail(kUnreachable);
            default:
                return fail(kServiceFailure, result.field, "field", result.reason);
        }
    }

    const GlobalOptions& options;
    Console console;

private:
    std::unique_ptr<steamvr::IDriverApi> driver;
};

std::optional<std::string> readInput(const std::string& file) {
    std::ostringstream text;
    if (file == "-") {
        text << std::cin.rdbuf();
        return text.str();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in || !(text << in.rdbuf())) {
        return std::nullopt;
    }
    return text.str();
}

int usage(Console console, const std::string& message) {
    console.err << "quillonctl: " << message << "\nRun with --help for more information.\n";
    return kUsageError;
}

}  // namespace

int runQuillonctl(const std::vector<std::string>& args, Console console) {
    GlobalOptions options;
    CLI::App app{"quillonctl: the driver service and the VR runtime from the command line."};
    app.footer(
        "Exit status: 0 success; 1 the service answered with a failure, or a query failed;\n"
        "2 usage error; 3 the service (or the VR runtime) could not be found or reached.");
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--host", options.host, "Host of the driver service")->capture_default_str();
    app.add_option("--ports", options.ports, "Port range A-B the service is probed on")
        ->capture_default_str();
    app.add_flag("--json", options.json, "Print one JSON document with the service's keys");
    app.add_flag("-v,--verbose", options.verbose, "Show the library's log lines, down to DEBUG");
    app.add_flag("-q,--quiet", options.quiet,
                 "Print no failure texts on the standard error; the exit status tells");

    // What the chosen command does, set by its callback below.
    std::function<int(Session&)> command;
    std::function<int()> localCommand;  // commands that need no service
    const auto add = [&](CLI::App& parent, const char* name, const char* help,
                         std::function<int(Session&)> action) {
        CLI::App* sub = parent.add_subcommand(name, help);
        sub->callback([&command, action] { command = action; });
        return sub;
    };

    add(app, "probe", "Find the service; print its port", [](Session& s) {
        return s.show({{"host", s.options.host}, {"port", s.api().getPort()}},
                      {{"host", s.options.host}, {"port", std::to_string(s.api().getPort())}});
    });
    add(app, "status", "Ask the service for its status",
        [](Session& s) { return s.api().checkStatus() ? s.done() : s.fail(kServiceFailure); });
    add(app, "health", "The service's health flags",
        [](Session& s) { return s.query(s.api().getHealth()); });
    add(app, "state", "The service's state",
        [](Session& s) { return s.query(s.api().getState()); });
    add(app, "devices", "The audio input devices",
        [](Session& s) { return s.query(s.api().getDevices()); });

    bool watch = false;
    std::optional<double> duration;
    const auto addWatch = [&](CLI::App* sub, const char* what) {
        sub->add_flag("--watch", watch, what);
        sub->add_option("--duration", duration, "With --watch: end after this many seconds")
            ->check(CLI::PositiveNumber);
    };
    CLI::App* level = add(app, "level", "The input level", [&](Session& s) {
        return watch ? watchLevel(s.api(), s.console, {s.options.json, duration})
                     : s.query(s.api().getTelemetryLevel());
    });
    addWatch(level, "Draw a live level meter until Ctrl+C");

    CLI::App* settings = app.add_subcommand("settings", "The settings document");
    settings->require_subcommand(1);
    add(*settings, "get", "Print the settings document", [](Session& s) {
        const auto document = s.api().getSettings();
        if (!document) {
            return s.fail(kServiceFailure);
        }
        const json written = settingsDocument(*document);
        return s.show(written, settingsTable(written));
    });
    std::vector<std::string> assignments;
    SettingsEditParse edits;
    CLI::App* set = add(*settings, "set", "Change keys: read, change, write back", [&](Session& s) {
        auto document = s.api().getSettings();
        if (!document) {
            return s.fail(kServiceFailure);
        }
        applySettingsEdits(edits.edits, *document);
        return s.putSettings(*document);
    });
    set->add_option("assignments", assignments, "KEY=VALUE ...")->required();
    set->footer("Keys:\n" + settingsKeysHelp());
    std::string settingsFile;
    std::optional<steamvr::Settings> newSettings;
    CLI::App* put = add(*settings, "put", "Write a whole settings document",
                        [&](Session& s) { return s.putSettings(*newSettings); });
    put->add_option("file", settingsFile, "JSON file, or - for the standard input")->required();

    CLI::App* train = app.add_subcommand("train", "The training workflow");
    train->require_subcommand(1);
    add(*train, "start", "Start collecting samples",
        [](Session& s) { return s.training(s.api().startTraining()); });
    CLI::App* progress = add(*train, "progress", "The training's progress", [&](Session& s) {
        return watch ? watchTraining(s.api(), s.console, {s.options.json, duration})
                     : s.query(s.api().getTrainingProgress());
    });
    addWatch(progress, "Show a progress bar until the training stops collecting");
    std::optional<float> sensitivity;
    std::optional<float> threshold;
    bool discard = false;
    CLI::App* finalize =
        add(*train, "finalize", "Apply (or --discard) the trained values", [&](Session& s) {
            return s.training(s.api().finalizeTraining(!discard, sensitivity, threshold));
        });
    finalize->add_option("--sensitivity", sensitivity, "Sensitivity to apply");
    finalize->add_option("--threshold", threshold, "Energy threshold to apply");
    finalize->add_flag("--discard", discard, "Discard the training instead of applying it");
    add(*train, "cancel", "Cancel the training",
        [](Session& s) { return s.training(s.api().cancelTraining()); });
    float recomputeSensitivity = 0.0f;
    CLI::App* recompute = add(*train, "recompute", "Recompute the preview", [&](Session& s) {
        return s.training(s.api().recomputeTraining(recomputeSensitivity));
    });
    recompute->add_option("--sensitivity", recomputeSensitivity, "Sensitivity")->required();

    add(app, "clear-error", "Clear the service's last error",
        [](Session& s) { return s.api().clearError() ? s.done() : s.fail(kServiceFailure); });
    add(app, "trigger", "Fire a detection as if a sound had been heard", [](Session& s) {
        switch (s.api().debugTrigger().status) {
            case steamvr::DebugTriggerStatus::Ok:
                return s.done();
            case steamvr::DebugTriggerStatus::NotConnected:
                s.console.err << "quillonctl: POST /debug/trigger: not connected\n";
                return int{kUnreachable};
            default:
                s.console.err << "quillonctl: POST /debug/trigger failed\n";
                return int{kServiceFailure};
        }
    });

    CLI::App* vr = app.add_subcommand("vr", "The VR runtime");
    vr->require_subcommand(1);
    vr->add_subcommand("status", "Whether the runtime is there and can be initialised")
        ->callback([&] {
            localCommand = [&] {
                const auto input = steamvr::createOpenVRInput();
                const bool available = input->isAvailable();
                const bool initialized = input->initialize();
                const std::string error = input->getLastError();
                input->shutdown();
                const json document{{"available", available},
                                    {"runtime", input->getRuntimeName()},
                                    {"initialized", initialized},
                                    {"last_error", error.empty() ? json(nullptr) : json(error)}};
                if (options.json) {
                    console.out << document.dump() << '\n';
                } else {
                    console.out << formatTable({{"available", available ? "yes" : "no"},
                                                {"runtime", input->getRuntimeName()},
                                                {"initialized", initialized ? "yes" : "no"},
                                                {"last error", error.empty() ? "none" : error}});
                }
                return initialized ? int{kSuccess} : int{kUnreachable};
            };
        });
    CLI::App* events = vr->add_subcommand("events", "Print the runtime's events until it quits");
    events->add_option("--duration", duration, "End after this many seconds")
        ->check(CLI::PositiveNumber);
    events->callback([&] {
        localCommand = [&] {
            const auto input = steamvr::createOpenVRInput();
            return watchVrEvents(*input, console, {options.json, duration});
        };
    });

    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        return app.exit(e, console.out, console.err) == 0 ? kSuccess : kUsageError;
    }

    const auto ports = steamvr::parsePortRange(options.ports);
    if (!ports) {
        return usage(console,
                     "--ports takes a range A-B of ports from 1 to 65535: " + options.ports);
    }
    // Everything a command would send is checked before anything is sent.
    if (set->parsed()) {
        edits = parseSettingsEdits(assignments);
        if (!edits.error.empty()) {
            return usage(console, "settings set: " + edits.error);
        }
    }
    if (put->parsed()) {
        const std::optional<std::string> text = readInput(settingsFile);
        if (!text) {
            return usage(console, "settings put: cannot read " + settingsFile);
        }
        try {
            newSettings = steamvr::settingsFromJson(json::parse(*text));
        } catch (const json::exception& e) {
            return usage(console,
                         std::string("settings put: not a settings document: ") + e.what());
        }
    }

    // The library's log lines go to the standard error, and only with --verbose: the command
    // reports its own outcome.
    const auto logger = common::getLogger();
    const common::LogLevel previousLevel = logger->getLevel();
    logger->setLevel(options.verbose ? common::LogLevel::Debug : kNoLogLevel);
    int status = kSuccess;
    if (localCommand) {
        status = localCommand();
    } else {
        Session session(options, *ports, console);
        status = session.connect() ? command(session) : session.unreachable();
    }
    logger->setLevel(previousLevel);
    return status;
}

}  // namespace quillon::quillonctl
