#include "quillonctl/quillonctl.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "common/logger.h"
#include "quillonctl/arguments.h"
#include "quillonctl/completion.h"
#include "quillonctl/records.h"
#include "quillonctl/settings_edit.h"
#include "quillonctl/terminal.h"
#include "quillonctl/views.h"
#include "steamvr/driver_api.h"
#include "steamvr/vr_input.h"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "unknown"
#endif

namespace quillon::quillonctl {
namespace {

using nlohmann::json;

// Above every level the library logs at.
constexpr auto kNoLogLevel = static_cast<common::LogLevel>(6);

// A settings document larger than this is not one (the service takes at most 1 MiB).
constexpr std::size_t kMaxDocumentBytes = 1 << 20;

struct GlobalOptions {
    std::string host = steamvr::kDefaultDriverHost;
    std::string ports = std::to_string(steamvr::kDefaultDriverFirstPort) + "-" +
                        std::to_string(steamvr::kDefaultDriverLastPort);
    bool json = false;
    bool verbose = false;
    bool quiet = false;
};

// Text from anywhere (the service, the user) never stops a document being written.
std::string dumped(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One command's conversation with the service, and how it reports.
class Session {
public:
    Session(const GlobalOptions& options, steamvr::PortRange ports, Console console)
        : options(options),
          console(console),
          ports(ports),
          driver(steamvr::createDriverApi(options.host, ports.first, ports.last)) {}

    steamvr::IDriverApi& api() { return *driver; }

    // Finds the service; reports why not when it is not there.
    bool connect() {
        const steamvr::ConnectResult found = driver->connect();
        if (found == steamvr::ConnectResult::Connected) {
            return true;
        }
        // A misspelt host reads as what it is, not as a service that refuses every port.
        if (found == steamvr::ConnectResult::Unresolved) {
            report(kUnreachable, "cannot resolve host " + options.host, {});
            return false;
        }
        // The library's text says what failed; this says where it looked.
        report(kUnreachable, driver->getLastError(),
               {{"host", options.host, "tried " + tried()}, {"ports", range(), ""}});
        return false;
    }

    // A result: the JSON document with --json, the table otherwise.
    int show(const json& document, const Table& table) {
        if (options.json) {
            console.out << dumped(document) << '\n';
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
        std::vector<Detail> details;
        if (first) {
            details.push_back({std::string("service_") + firstKey, *first,
                               std::string(firstKey) + ": " + *first});
        }
        if (reason) {
            details.push_back({"reason", *reason, "reason: " + *reason});
        }
        return report(status, driver->getLastError(), details);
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

    // A failure of quillonctl's own making, reported as the client's are.
    int failWith(int status, const std::string& error) { return report(status, error, {}); }

    ViewOptions view(std::optional<double> duration) const {
        return {options.json, options.quiet, duration, tried()};
    }

    const GlobalOptions& options;
    Console console;

private:
    std::string range() const {
        return std::to_string(ports.first) + "-" + std::to_string(ports.last);
    }
    std::string tried() const { return "host " + options.host + ", ports " + range(); }

    // A key of the JSON error document, and its line on the standard error ("" for none).
    struct Detail {
        std::string key;
        std::string value;
        std::string line;
    };

    int report(int status, const std::string& error, const std::vector<Detail>& details) {
        if (options.json) {
            json document{{"error", error}};
            for (const Detail& detail : details) {
                document[detail.key] = detail.value;
            }
            console.out << dumped(document) << '\n';
        }
        if (!options.quiet) {
            console.err << "quillonctl: " << printable(error) << '\n';
            for (const Detail& detail : details) {
                if (!detail.line.empty()) {
                    console.err << "  " << printable(detail.line) << '\n';
                }
            }
        }
        return status;
    }

    steamvr::PortRange ports;
    std::unique_ptr<steamvr::IDriverApi> driver;
};

struct Input {
    std::optional<std::string> text;
    std::string error;
};

// A settings document from a file or the standard input, at most kMaxDocumentBytes.
Input readDocument(const std::string& file) {
    std::ifstream opened;
    std::istream* in = &std::cin;
    if (file != "-") {
        std::error_code error;
        if (std::filesystem::is_directory(file, error)) {
            return {std::nullopt, jsonQuoted(file) + " is a directory"};
        }
        opened.open(file, std::ios::binary);
        if (!opened) {
            return {std::nullopt, "cannot open " + jsonQuoted(file) + ": " + std::strerror(errno)};
        }
        in = &opened;
    }
    std::string text(kMaxDocumentBytes + 1, '\0');
    errno = 0;
    in->read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in->gcount()));
    // A closed or unreadable standard input reads as nothing, with the reason in errno.
    if (in->bad() || (text.empty() && errno != 0)) {
        return {std::nullopt, "cannot read " + jsonQuoted(file) +
                                  (errno != 0 ? std::string(": ") + std::strerror(errno) : "")};
    }
    if (text.size() > kMaxDocumentBytes) {
        return {std::nullopt, jsonQuoted(file) + " is larger than 1 MiB"};
    }
    return {std::move(text), {}};
}

// Parses and checks a whole settings document; the usage error when it is not one.
std::string parseDocument(const std::string& text, std::optional<steamvr::Settings>& settings) {
    if (!common::withinJsonDepth(text)) {
        return "the document is nested deeper than " + std::to_string(common::kMaxJsonDepth) +
               " levels";
    }
    std::string duplicate;
    // The keys seen in each object being read, to catch a key given twice: the parser would
    // keep the last one silently.
    std::vector<std::vector<std::string>> keys;
    json document;
    try {
        document = json::parse(text, [&](int, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::object_start) {
                keys.emplace_back();
            } else if (event == json::parse_event_t::object_end && !keys.empty()) {
                keys.pop_back();
            } else if (event == json::parse_event_t::key && !keys.empty()) {
                const std::string name = parsed.get<std::string>();
                auto& seen = keys.back();
                if (duplicate.empty() && std::find(seen.begin(), seen.end(), name) != seen.end()) {
                    duplicate = name;
                }
                seen.push_back(name);
            }
            return true;
        });
    } catch (const json::exception& e) {
        return std::string("not a JSON document: ") + e.what();
    }
    if (!duplicate.empty()) {
        return "the key " + jsonQuoted(duplicate) + " is given twice";
    }
    if (const auto problem = checkSettingsDocument(document)) {
        return *problem;
    }
    settings = steamvr::settingsFromJson(document);
    return {};
}

// "json_pointer" of a dotted key: "detection.sensitivity" is /detection/sensitivity.
json::json_pointer pointerOf(const std::string& key) {
    std::string pointer = "/" + key;
    std::replace(pointer.begin(), pointer.end(), '.', '/');
    return json::json_pointer(pointer);
}

// The first word where a subcommand was expected that names none, as a usage error with the
// nearest name; empty when the command line has no such word.
std::optional<std::string> unknownCommand(CLI::App& app, const std::vector<std::string>& args) {
    CLI::App* current = &app;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--") {
            break;
        }
        if (word.size() > 1 && word[0] == '-') {
            const CLI::Option* option = current->get_option_no_throw(word);
            for (CLI::App* parent = current->get_parent(); option == nullptr && parent != nullptr;
                 parent = parent->get_parent()) {
                option = parent->get_option_no_throw(word);
            }
            if (option != nullptr && option->get_expected_min() > 0 &&
                word.find('=') == std::string::npos) {
                ++i;  // its value
            }
            continue;
        }
        std::vector<std::string> names;
        CLI::App* next = nullptr;
        for (CLI::App* sub : current->get_subcommands([](CLI::App*) { return true; })) {
            names.push_back(sub->get_name());
            if (sub->get_name() == word) {
                next = sub;
            }
        }
        if (next != nullptr) {
            current = next;
            continue;
        }
        if (current->get_require_subcommand_min() == 0) {
            return std::nullopt;  // an argument of the command
        }
        std::string path = current->get_name();
        return "unknown command " + jsonQuoted(word) +
               (current == &app ? std::string() : " for " + path) + suggestion(word, names);
    }
    return std::nullopt;
}

// The top level's help lists every command in its footer, nested ones too, in place of the
// list of its direct subcommands.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
        return app->get_parent() == nullptr ? std::string()
                                            : CLI::Formatter::make_subcommands(app, mode);
    }
};

// How failures are reported: from the parsed options, and before they are parsed (a usage
// error) from the words as given.
struct Reporting {
    bool json = false;
    bool quiet = false;
};

Reporting reportingOf(const std::vector<std::string>& args) {
    Reporting how;
    const auto isTrue = [](const std::string& value) {
        return value == "true" || value == "1" || value == "yes" || value == "on";
    };
    for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
        const std::string& arg = args[i];
        if (arg == "--json" || arg == "--quiet") {
            (arg == "--json" ? how.json : how.quiet) = true;
        } else if (arg.rfind("--json=", 0) == 0 || arg.rfind("--quiet=", 0) == 0) {
            (arg[2] == 'j' ? how.json : how.quiet) = isTrue(arg.substr(arg.find('=') + 1));
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' &&
                   arg.find_first_not_of("qvh", 1) == std::string::npos) {
            how.quiet = how.quiet || arg.find('q') != std::string::npos;  // -q, -qv, -vq
        }
    }
    return how;
}

bool given(const std::vector<std::string>& args, const std::string& option) {
    return std::any_of(args.begin() + 1, args.end(), [&option](const std::string& arg) {
        return arg == option || arg.rfind(option + "=", 0) == 0;
    });
}

// Output that did not reach its reader is a failure, whatever the command made of it.
int written(Console console, Reporting how, int status) {
    // errno names the failure only when it was this flush that failed, or a view noted it.
    const bool failedBefore = !console.out;
    errno = 0;
    console.out.flush();
    if (console.out) {
        return status;
    }
    int error = firstOutputError();
    if (error == 0 && !failedBefore) {
        error = errno;
    }
    if (!how.quiet) {
        console.err << "quillonctl: cannot write the standard output"
                    << (error != 0 ? std::string(": ") + std::strerror(error) : "") << '\n';
    }
    return kServiceFailure;
}

int usage(Console console, Reporting how, const std::string& message) {
    if (how.json) {
        console.out << dumped({{"error", message}}) << '\n';
    }
    if (!how.quiet) {
        console.err << "quillonctl: " << printable(message)
                    << "\nRun with --help for more information.\n";
    }
    return kUsageError;
}

// The command line's outcome, before the check that its output was written.
int runCommand(const std::vector<std::string>& args, Console console, Reporting& how) {
    GlobalOptions options;
    how = reportingOf(args);
    CLI::App app{"quillonctl: the driver service and the VR runtime from the command line."};
    app.name("quillonctl");
    app.formatter(std::make_shared<HelpFormatter>());
    // CLI11 reads "/x" as an option on Windows; a path or a binding like "/a/b" must be data.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("quillonctl ") + QUILLON_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--host", options.host, "Host of the driver service")
        ->capture_default_str()
        ->envname("QUILLON_HOST");
    app.add_option("--ports", options.ports, "Port range A-B the service is probed on")
        ->capture_default_str()
        ->envname("QUILLON_PORTS");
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

    bool watch = false;
    std::string durationText;
    std::optional<double> duration;
    std::vector<CLI::Option*> durationOptions;
    const auto addWatch = [&](CLI::App* sub, const char* what) {
        sub->add_flag("--watch", watch, what);
        durationOptions.push_back(
            sub->add_option("--duration", durationText, "With --watch: end after S seconds")
                ->type_name("S"));
    };

    add(app, "probe", "Find the service; print its port", [](Session& s) {
        return s.show({{"host", s.options.host}, {"port", s.api().getPort()}},
                      {{"host", s.options.host}, {"port", std::to_string(s.api().getPort())}});
    });
    add(app, "status", "Ask the service for its status",
        [](Session& s) { return s.api().checkStatus() ? s.done() : s.fail(kServiceFailure); });
    const auto query = [](Session& s, const auto& record) {
        return record ? s.show(toJson(*record), toTable(*record)) : s.fail(kServiceFailure);
    };
    addWatch(add(app, "health", "The service's health flags",
                 [&](Session& s) {
                     return watch ? watchHealth(s.api(), s.console, s.view(duration))
                                  : query(s, s.api().getHealth());
                 }),
             "Print a line each time the flags change, until Ctrl+C");
    addWatch(add(app, "state", "The service's state",
                 [&](Session& s) {
                     return watch ? watchState(s.api(), s.console, s.view(duration))
                                  : query(s, s.api().getState());
                 }),
             "Print a line each time the state changes, until Ctrl+C");
    add(app, "devices", "The audio input devices",
        [&](Session& s) { return query(s, s.api().getDevices()); });
    addWatch(add(app, "level", "The input level",
                 [&](Session& s) {
                     return watch ? watchLevel(s.api(), s.console, s.view(duration))
                                  : query(s, s.api().getTelemetryLevel());
                 }),
             "Draw a live level meter until Ctrl+C");

    CLI::App* settings = app.add_subcommand("settings", "The settings document");
    settings->require_subcommand(1);
    std::string key;
    CLI::App* get =
        add(*settings, "get", "Print the settings document, or one KEY", [&](Session& s) {
            const auto document = s.api().getSettings();
            if (!document) {
                return s.fail(kServiceFailure);
            }
            const json written = settingsDocument(*document);
            if (key.empty()) {
                return s.show(written, settingsTable(written));
            }
            const json& value = written.at(pointerOf(key));
            if (s.options.json) {
                s.console.out << dumped(value) << '\n';
            } else if (value.is_object()) {
                s.console.out << formatTable(settingsTable({{key, value}}));
            } else {
                s.console.out << printable(value.is_string() ? value.get<std::string>()
                                                             : dumped(value))
                              << '\n';
            }
            return int{kSuccess};
        });
    get->add_option("KEY", key, "A dotted key (detection.sensitivity) or a section (detection)");
    std::vector<std::string> assignments;
    SettingsEditParse edits;
    CLI::App* set =
        add(*settings, "set", "Change keys: reads, changes and writes back the whole document",
            [&](Session& s) {
                auto document = s.api().getSettings();
                if (!document) {
                    return s.fail(kServiceFailure);
                }
                applySettingsEdits(edits.edits, *document);
                return s.putSettings(*document);
            });
    set->add_option("KEY=VALUE", assignments, "KEY=VALUE ...")->required();
    set->footer(
        "The whole document is read, changed and written back: of two writers at the same\n"
        "time, one may undo the other's change.\nKeys:\n" +
        settingsKeysHelp());
    std::string settingsFile;
    std::optional<steamvr::Settings> newSettings;
    CLI::App* put =
        add(*settings, "put", "Write a whole settings document; absent keys take their defaults",
            [&](Session& s) { return s.putSettings(*newSettings); });
    put->add_option("FILE", settingsFile, "JSON file, or - for the standard input")->required();

    CLI::App* train = app.add_subcommand("train", "The training workflow");
    train->require_subcommand(1);
    add(*train, "start", "Start collecting samples",
        [](Session& s) { return s.training(s.api().startTraining()); });
    addWatch(add(*train, "progress", "The training's progress",
                 [&](Session& s) {
                     return watch ? watchTraining(s.api(), s.console, s.view(duration))
                                  : query(s, s.api().getTrainingProgress());
                 }),
             "Show a progress bar until the training stops collecting");
    // Numbers are taken as text and converted exactly (see arguments.h).
    std::string sensitivityText;
    std::string thresholdText;
    std::optional<float> sensitivity;
    std::optional<float> threshold;
    bool discard = false;
    CLI::App* finalize =
        add(*train, "finalize", "Apply (or --discard) the trained values", [&](Session& s) {
            return s.training(s.api().finalizeTraining(!discard, sensitivity, threshold));
        });
    std::vector<CLI::Option*> sensitivityOptions{
        finalize->add_option("--sensitivity", sensitivityText, "Sensitivity to apply")
            ->type_name("X")};
    std::vector<CLI::Option*> thresholdOptions{
        finalize->add_option("--threshold", thresholdText, "Energy threshold to apply")
            ->type_name("Y")};
    finalize->add_flag("--discard", discard, "Discard the training instead of applying it");
    add(*train, "cancel", "Cancel the training",
        [](Session& s) { return s.training(s.api().cancelTraining()); });
    CLI::App* recompute = add(*train, "recompute", "Recompute the preview", [&](Session& s) {
        return s.training(s.api().recomputeTraining(*sensitivity));
    });
    sensitivityOptions.push_back(
        recompute->add_option("--sensitivity", sensitivityText, "Sensitivity")
            ->type_name("X")
            ->required());

    add(app, "clear-error", "Clear the service's last error",
        [](Session& s) { return s.api().clearError() ? s.done() : s.fail(kServiceFailure); });
    add(app, "trigger", "Fire a detection as if a sound had been heard", [](Session& s) {
        switch (s.api().debugTrigger().status) {
            case steamvr::DebugTriggerStatus::Ok:
                return s.done();
            case steamvr::DebugTriggerStatus::NotConnected:
                return s.failWith(kUnreachable, "POST /debug/trigger: not connected");
            default:
                return s.failWith(kServiceFailure, "POST /debug/trigger failed");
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
                    console.out << dumped(document) << '\n';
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
    durationOptions.push_back(
        events->add_option("--duration", durationText, "End after S seconds")->type_name("S"));
    events->callback([&] {
        localCommand = [&] {
            const auto input = steamvr::createOpenVRInput();
            return watchVrEvents(*input, console, {options.json, options.quiet, duration, {}});
        };
    });

    std::string shell;
    CLI::App* completion = app.add_subcommand(
        "completion", "Print the shell completion script for bash or zsh (see README)");
    completion->add_option("SHELL", shell, "bash or zsh")->required();
    completion->callback([&] {
        localCommand = [&] {
            std::vector<std::string> keyAssignments;
            for (const std::string& name : settingsKeyNames(false)) {
                keyAssignments.push_back(name + "=");
            }
            const auto script = completionScript(app, shell,
                                                 {{"settings get", settingsKeyNames(true)},
                                                  {"settings set", keyAssignments},
                                                  {"settings put", {kFileArgument, "-"}},
                                                  {"completion", {"bash", "zsh"}}});
            if (!script) {
                return usage(
                    console, how,
                    "completion: no script for " + jsonQuoted(shell) + "; bash and zsh have one");
            }
            console.out << *script;
            return int{kSuccess};
        };
    });

    app.footer([&app] {
        std::string text = "Commands:\n";
        for (const auto& [usage, description] : commandList(app)) {
            text += "  " + usage + "\n      " + description + "\n";
        }
        return text +
               "\nEnvironment: QUILLON_HOST and QUILLON_PORTS set --host and --ports; NO_COLOR\n"
               "turns colours off; TERM=dumb gets plain lines.\n\n"
               "Exit status: 0 success; 1 the service answered with a failure, a query failed\n"
               "or the output could not be written; 2 usage error; 3 the service (or the VR\n"
               "runtime) could not be found or reached.";
    });

    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help, --version
            errno = 0;
            app.exit(e, console.out, console.err);
            if (!console.out) {
                noteOutputError(errno);
            }
            return kSuccess;
        }
        const auto unknown = unknownCommand(app, args);
        return usage(console, how, unknown ? *unknown : std::string(e.what()));
    }
    how = {options.json, options.quiet};

    // Everything a command would send is checked before anything is sent.
    const auto used = [](const std::vector<CLI::Option*>& list) {
        return std::any_of(list.begin(), list.end(), [](CLI::Option* o) { return o->count() > 0; });
    };
    if (used(durationOptions)) {
        const Checked<double> seconds = parseSeconds(durationText);
        if (!seconds.value) {
            return usage(console, how,
                         "--duration " + seconds.error + ": " + jsonQuoted(durationText));
        }
        duration = seconds.value;
        if (!watch && !events->parsed()) {
            return usage(console, how, "--duration goes with --watch");
        }
    }
    for (auto [name, text, target, options] :
         {std::tuple{"--sensitivity ", &sensitivityText, &sensitivity, sensitivityOptions},
          std::tuple{"--threshold ", &thresholdText, &threshold, thresholdOptions}}) {
        if (used(options)) {
            const Checked<float> number = parseFloat(*text);
            if (!number.value) {
                return usage(console, how, name + number.error + ": " + jsonQuoted(*text));
            }
            *target = number.value;
        }
    }
    if (discard && (used(sensitivityOptions) || used(thresholdOptions))) {
        return usage(console, how,
                     "train finalize: --discard applies nothing: no --sensitivity "
                     "or --threshold with it");
    }
    if (get->parsed() && !key.empty()) {
        const auto names = settingsKeyNames(true);
        if (std::find(names.begin(), names.end(), key) == names.end()) {
            return usage(console, how,
                         "settings get: unknown key " + jsonQuoted(key) + suggestion(key, names));
        }
    }
    if (set->parsed()) {
        edits = parseSettingsEdits(assignments);
        if (!edits.error.empty()) {
            return usage(console, how, "settings set: " + edits.error);
        }
    }
    if (put->parsed()) {
        const Input input = readDocument(settingsFile);
        if (!input.text) {
            return usage(console, how, "settings put: " + input.error);
        }
        if (const std::string problem = parseDocument(*input.text, newSettings); !problem.empty()) {
            return usage(console, how, "settings put: " + problem);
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
    } else if (const auto ports = steamvr::parsePortRange(options.ports)) {
        Session session(options, *ports, console);
        status = session.connect() ? command(session) : int{kUnreachable};
    } else {
        status =
            usage(console, how,
                  std::string(given(args, "--ports") ? "--ports" : "QUILLON_PORTS") +
                      " takes a range A-B of ports from 1 to 65535: " + jsonQuoted(options.ports));
    }
    logger->setLevel(previousLevel);
    return status;
}

}  // namespace

int runQuillonctl(const std::vector<std::string>& args, Console console) {
    Reporting how;
    const int status = runCommand(args, console, how);
    return written(console, how, status);
}

}  // namespace quillon::quillonctl
