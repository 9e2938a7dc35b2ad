/*
 * Defines the quillonctl commands as one table whose rows tie a name to the functions that add its
 * options, check them, list its completion words and run it. addCommands registers the rows with
 * CLI11, and parsing fills one shared CommandLine and records the chosen row. A check then turns
 * typed text into typed fields and returns a reason, empty when all is well; a run function reads
 * those fields through the Session and returns the exit code. The check has to come before the
 * run, since some run functions dereference optionals that only their check fills.
 */
#include "quillonctl/commands.h"

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "quillonctl/arguments.h"
#include "quillonctl/completion.h"
#include "quillonctl/document_input.h"
#include "quillonctl/records.h"
#include "quillonctl/settings_edit.h"
#include "quillonctl/views.h"
#include "steamvr/driver_endpoints.h"
#include "steamvr/settings_members.h"
#include "steamvr/vr_input.h"

namespace quillon::quillonctl {
namespace {

using nlohmann::json;

// Shared by the option definitions and the error messages, so that a message names the option
// exactly as it is typed.
constexpr const char* kDuration = "--duration";
constexpr const char* kSensitivity = "--sensitivity";
constexpr const char* kThreshold = "--threshold";

// An option whose text is converted by the command's check: empty when not given.
CLI::Option* addText(CLI::App& command, const char* name, std::optional<std::string>& text,
                     const char* help) {
    // The callback writes through a reference when the line is parsed, after this function has
    // returned, so `text` must outlive the parse. Taking a string keeps the characters as typed
    // for the check and for its error message.
    return command.add_option_function<std::string>(
        name, [&text](const std::string& value) { text = value; }, help);
}

// --duration S, converted to seconds.
std::string convertDuration(CommandLine& line) {
    // Not giving the option is no error: the duration stays empty.
    if (!line.durationText) {
        return {};
    }
    const Checked<double> seconds = parseSeconds(*line.durationText);
    if (!seconds.value) {
        return std::string(kDuration) + " " + seconds.error + ": " + jsonQuoted(*line.durationText);
    }
    line.duration = seconds.value;
    return {};
}

// A number for the service, converted exactly.
std::string convertNumber(const char* name, const std::optional<std::string>& text,
                          std::optional<float>& number) {
    // An absent option leaves `number` empty, so a command can tell "not given" from any value
    // that was typed.
    if (!text) {
        return {};
    }
    const Checked<float> converted = parseFloat(*text);
    if (!converted.value) {
        return std::string(name) + " " + converted.error + ": " + jsonQuoted(*text);
    }
    number = converted.value;
    return {};
}

// The value of `key` (a dotted key or a section) in the settings document: a member of a
// section sits in its section's object, where the member table places it.
const json& valueOf(const json& document, const std::string& key) {
    // "detection.sensitivity" is looked up as document["detection"]["sensitivity"]. A section such
    // as "detection", or a member with no section, is read from the top level under the key
    // itself. The at() calls throw on a missing name, so the key must have passed checkSettingsKey
    // first.
    const steamvr::SettingsMember* member = steamvr::findSettingsMember(key);
    if (member != nullptr && !member->section.empty()) {
        return document.at(std::string(member->section)).at(std::string(member->name));
    }
    return document.at(key);
}

// A record the service gave, or the client's failure.
template <typename Record>
int query(Session& s, const std::optional<Record>& record) {
    // The overloads of toJson and toTable are chosen by the record's type, so a new record type
    // needs both to be usable here. An empty optional means that the request failed.
    return record ? s.show(toJson(*record), toTable(*record)) : s.fail(kServiceFailure);
}

// --- The checks.

std::string checkWatch(CommandLine& line) {
    // Converted before the pairing is looked at, so a malformed duration is reported as such even
    // when --watch is missing too.
    if (std::string problem = convertDuration(line); !problem.empty()) {
        return problem;
    }
    // Without --watch the command answers once and ends, so a duration would have no effect; it is
    // refused instead of being ignored.
    return line.durationText && !line.watch ? std::string(kDuration) + " goes with --watch"
                                            : std::string();
}

std::string checkSettingsKey(CommandLine& line) {
    if (!line.key) {
        return {};
    }
    // The same list, sections included, serves the completion words, so what the shell offers is
    // what this check accepts. The nearest name is suggested for a mistyped one.
    const auto names = settingsKeyNames(true);
    if (std::find(names.begin(), names.end(), *line.key) == names.end()) {
        return std::string("settings get: unknown key ") + jsonQuoted(*line.key) +
               suggestion(*line.key, names);
    }
    return {};
}

std::string checkSettingsEdits(CommandLine& line) {
    SettingsEditParse parse = parseSettingsEdits(line.assignments);
    if (!parse.error.empty()) {
        return std::string("settings set: ") + parse.error;
    }
    // Stored only once the whole list has parsed: one bad assignment leaves no edits behind, and
    // the command fails before it asks the service for anything.
    line.edits = std::move(parse.edits);
    return {};
}

std::string checkSettingsDocument(CommandLine& line) {
    // The file is read and checked here, before the run, so a bad document is refused without a
    // request to write it.
    DocumentInput input = readSettingsDocument(line.settingsFile);
    if (!input.settings) {
        return std::string("settings put: ") + input.error;
    }
    line.newSettings = std::move(input.settings);
    return {};
}

std::string checkFinalize(CommandLine& line) {
    // Both conversions run while the list is built, before the loop looks at either result. If
    // both numbers are bad, the sensitivity's problem is the one reported.
    for (std::string problem : {convertNumber(kSensitivity, line.sensitivityText, line.sensitivity),
                                convertNumber(kThreshold, line.thresholdText, line.threshold)}) {
        if (!problem.empty()) {
            return problem;
        }
    }
    // Tests the typed text, so even a value equal to the current one is refused along with
    // --discard. A number that does not convert has already been reported above.
    if (line.discard && (line.sensitivityText || line.thresholdText)) {
        return std::string("train finalize: --discard applies nothing: no ") + kSensitivity +
               " or " + kThreshold + " with it";
    }
    return {};
}

std::string checkRecompute(CommandLine& line) {
    // The option is required, so the text is present, and success here means that line.sensitivity
    // is set. trainRecompute relies on that when it dereferences it.
    return convertNumber(kSensitivity, line.sensitivityText, line.sensitivity);
}

// --- The options.

void settingsGetOptions(CLI::App& command, CommandLine& line) {
    // Not required: without KEY the whole document is printed.
    command.add_option("KEY", line.key,
                       "A dotted key (detection.sensitivity) or a section (detection)");
}

void settingsSetOptions(CLI::App& command, CommandLine& line) {
    command.add_option("KEY=VALUE", line.assignments, "KEY=VALUE ...")->required();
    command.footer(
        "The whole document is read, changed and written back: of two writers at the same\n"
        "time, one may undo the other's change.\nKeys:\n" +
        settingsKeysHelp());
}

void settingsPutOptions(CLI::App& command, CommandLine& line) {
    command.add_option("FILE", line.settingsFile, "JSON file, or - for the standard input")
        ->required();
}

// Numbers are taken as text and converted exactly (see arguments.h).
void finalizeOptions(CLI::App& command, CommandLine& line) {
    addText(command, kSensitivity, line.sensitivityText, "Sensitivity to apply")->type_name("X");
    addText(command, kThreshold, line.thresholdText, "Energy threshold to apply")->type_name("Y");
    command.add_flag("--discard", line.discard, "Discard the training instead of applying it");
}

void recomputeOptions(CLI::App& command, CommandLine& line) {
    addText(command, kSensitivity, line.sensitivityText, "Sensitivity")->type_name("X")->required();
}

void vrEventsOptions(CLI::App& command, CommandLine& line) {
    // This command watches without a --watch flag, so it adds --duration itself. Its row uses
    // convertDuration as the check, because checkWatch would refuse a duration when line.watch is
    // false.
    addText(command, kDuration, line.durationText, "End after S seconds")->type_name("S");
}

void completionOptions(CLI::App& command, CommandLine& line) {
    command.add_option("SHELL", line.shell, "bash or zsh")->required();
}

// --- The words arguments complete to.

std::vector<std::string> settingsGetWords() {
    return settingsKeyNames(true);
}

std::vector<std::string> settingsSetWords() {
    std::vector<std::string> keyAssignments;
    for (const std::string& name : settingsKeyNames(false)) {
        // The "=" is part of the word, as in "detection.sensitivity=", so the value can be typed
        // straight after it. Sections are left out, since an assignment names a single key.
        keyAssignments.push_back(name + "=");
    }
    return keyAssignments;
}

std::vector<std::string> settingsPutWords() {
    return {kFileArgument, "-"};
}

std::vector<std::string> completionWords() {
    return {"bash", "zsh"};
}

// --- What the commands run.

int probe(Session& s) {
    // The first list is the JSON form, with the port as a number; the second is the table, whose
    // cells are text.
    return s.show({{"host", s.line.host}, {"port", s.api().getPort()}},
                  {{"host", s.line.host}, {"port", std::to_string(s.api().getPort())}});
}

int status(Session& s) {
    return s.api().checkStatus() ? s.done() : s.fail(kServiceFailure);
}

int health(Session& s) {
    // With --watch the watching function makes its own requests and its result is the exit code;
    // getHealth is called only for the single answer.
    return s.line.watch ? watchHealth(s.api(), s.console, s.view()) : query(s, s.api().getHealth());
}

int state(Session& s) {
    return s.line.watch ? watchState(s.api(), s.console, s.view()) : query(s, s.api().getState());
}

int devices(Session& s) {
    return query(s, s.api().getDevices());
}

int level(Session& s) {
    return s.line.watch ? watchLevel(s.api(), s.console, s.view())
                        : query(s, s.api().getTelemetryLevel());
}

int settingsGet(Session& s) {
    const auto document = s.api().getSettings();
    if (!document) {
        return s.fail(kServiceFailure);
    }
    const json written = settingsDocument(*document);
    if (!s.line.key) {
        return s.show(written, settingsTable(written));
    }
    const std::string& key = *s.line.key;
    const json& value = valueOf(written, key);
    // With --json a string keeps its quotes and escapes, so the output is valid JSON for a script.
    // Otherwise a section becomes a table and a single value is printed bare, text without quotes.
    if (s.line.json) {
        s.console.out << common::safeDump(value) << '\n';
    } else if (value.is_object()) {
        // The section is wrapped in a one-member object under its own name, {"detection": {...}},
        // to give settingsTable the same shape as the whole document.
        s.console.out << formatTable(settingsTable({{key, value}}));
    } else {
        // Text from the service goes through printable, so that control characters in it cannot
        // act on the terminal.
        s.console.out << printable(value.is_string() ? value.get<std::string>()
                                                     : common::safeDump(value))
                      << '\n';
    }
    return kSuccess;
}

int settingsSet(Session& s) {
    // The edits go onto the document just read, so keys that were not named are written back with
    // the values they had at that read. If the read fails, nothing is written.
    auto document = s.api().getSettings();
    if (!document) {
        return s.fail(kServiceFailure);
    }
    applySettingsEdits(s.line.edits, *document);
    return s.putSettings(*document);
}

int settingsPut(Session& s) {
    // Set by checkSettingsDocument; dereferencing it without that check having passed would be
    // undefined.
    return s.putSettings(*s.line.newSettings);
}

int trainStart(Session& s) {
    return s.training(s.api().startTraining());
}

int trainProgress(Session& s) {
    return s.line.watch ? watchTraining(s.api(), s.console, s.view())
                        : query(s, s.api().getTrainingProgress());
}

int trainFinalize(Session& s) {
    // The first argument says whether to apply, hence the negated flag. A number that was not
    // typed is passed as an empty optional, not as a zero.
    return s.training(
        s.api().finalizeTraining(!s.line.discard, s.line.sensitivity, s.line.threshold));
}

int trainCancel(Session& s) {
    return s.training(s.api().cancelTraining());
}

int trainRecompute(Session& s) {
    return s.training(s.api().recomputeTraining(*s.line.sensitivity));
}

int clearError(Session& s) {
    return s.api().clearError() ? s.done() : s.fail(kServiceFailure);
}

// The client keeps no text for this request: the failure is named by its route.
int trigger(Session& s) {
    const auto& endpoint = steamvr::driverEndpoint(steamvr::DriverEndpoint::DebugTrigger);
    const std::string request = std::string(endpoint.method) + " " + std::string(endpoint.path);
    // A missing connection has its own exit code, so a script can tell it from a service that was
    // reached but failed; the remaining statuses share the default.
    switch (s.api().debugTrigger().status) {
        case steamvr::DebugTriggerStatus::Ok:
            return s.done();
        case steamvr::DebugTriggerStatus::NotConnected:
            return s.failWith(kUnreachable, request + ": not connected");
        default:
            return s.failWith(kServiceFailure, request + " failed");
    }
}

int vrStatus(Session& s) {
    if (s.line.watch) {
        return watchVrStatus(s.console, s.view());
    }
    const auto input = steamvr::createOpenVRInput();
    const bool available = input->isAvailable();
    const bool initialized = input->initialize();
    // Read before the shutdown, so that the text shown is the one left after initialize.
    const std::string error = input->getLastError();
    input->shutdown();
    // The status is shown even when initialisation failed. A missing error is null in JSON and
    // "none" in the table.
    s.show({{"available", available},
            {"runtime", input->getRuntimeName()},
            {"initialized", initialized},
            {"last_error", error.empty() ? json(nullptr) : json(error)}},
           {{"available", yesNo(available)},
            {"runtime", input->getRuntimeName()},
            {"initialized", yesNo(initialized)},
            {"last error", error.empty() ? "none" : error}});
    // show's own result is dropped: the exit code tells whether the runtime could be initialised.
    return initialized ? kSuccess : kUnreachable;
}

int vrEvents(Session& s) {
    const auto input = steamvr::createOpenVRInput();
    return watchVrEvents(*input, s.console, s.view());
}

int completion(Session& s) {
    ArgumentWords words;
    for (const Command& command : commandTable()) {
        if (command.words != nullptr) {
            // The key is the command as typed after the program's name: "settings get" for a
            // grouped one, "completion" for one without a group.
            words[command.group != nullptr ? std::string(command.group) + " " + command.name
                                           : std::string(command.name)] = command.words();
        }
    }
    const auto script = completionScript(s.program, s.line.shell, words);
    // The SHELL argument is not checked while parsing, so an unknown shell such as "fish" is
    // refused here, as a usage error.
    if (!script) {
        return s.usage(std::string("completion: no script for ") + jsonQuoted(s.line.shell) +
                       "; bash and zsh have one");
    }
    s.console.out << *script;
    return kSuccess;
}

}  // namespace

const std::vector<Command>& commandTable() {
    // Built on the first call and kept until the program ends, since CommandLine holds a pointer
    // to the chosen row. A row without .run is a group and must come before the rows that name it
    // in .group. The rows with needsService = false are those whose run functions do not call
    // s.api().
    static const std::vector<Command> table = {
        {.name = "probe", .summary = "Find the service; print its port", .run = probe},
        {.name = "status", .summary = "Ask the service for its status", .run = status},
        {.name = "health",
         .summary = "The service's health flags",
         .watch = "Print a line each time the flags change, until Ctrl+C",
         .check = checkWatch,
         .run = health},
        {.name = "state",
         .summary = "The service's state",
         .watch = "Print a line each time the state changes, until Ctrl+C",
         .check = checkWatch,
         .run = state},
        {.name = "devices", .summary = "The audio input devices", .run = devices},
        {.name = "level",
         .summary = "The input level",
         .watch = "Draw a live level meter until Ctrl+C",
         .check = checkWatch,
         .run = level},
        {.name = "settings", .summary = "The settings document"},
        {.group = "settings",
         .name = "get",
         .summary = "Print the settings document, or one KEY",
         .options = settingsGetOptions,
         .check = checkSettingsKey,
         .words = settingsGetWords,
         .run = settingsGet},
        {.group = "settings",
         .name = "set",
         .summary = "Change keys: reads, changes and writes back the whole document",
         .options = settingsSetOptions,
         .check = checkSettingsEdits,
         .words = settingsSetWords,
         .run = settingsSet},
        {.group = "settings",
         .name = "put",
         .summary = "Write a whole settings document; absent keys take their defaults",
         .options = settingsPutOptions,
         .check = checkSettingsDocument,
         .words = settingsPutWords,
         .run = settingsPut},
        {.name = "train", .summary = "The training workflow"},
        {.group = "train",
         .name = "start",
         .summary = "Start collecting samples",
         .run = trainStart},
        {.group = "train",
         .name = "progress",
         .summary = "The training's progress",
         .watch = "Show a progress bar until the training stops collecting",
         .check = checkWatch,
         .run = trainProgress},
        {.group = "train",
         .name = "finalize",
         .summary = "Apply (or --discard) the trained values",
         .options = finalizeOptions,
         .check = checkFinalize,
         .run = trainFinalize},
        {.group = "train", .name = "cancel", .summary = "Cancel the training", .run = trainCancel},
        {.group = "train",
         .name = "recompute",
         .summary = "Recompute the preview",
         .options = recomputeOptions,
         .check = checkRecompute,
         .run = trainRecompute},
        {.name = "clear-error", .summary = "Clear the service's last error", .run = clearError},
        {.name = "trigger",
         .summary = "Fire a detection as if a sound had been heard",
         .run = trigger},
        {.name = "vr", .summary = "The VR runtime"},
        {.group = "vr",
         .name = "status",
         .summary = "Whether the runtime is there and can be initialised",
         .watch = "Keep a VR session and print a line each time its status changes, until Ctrl+C",
         .check = checkWatch,
         .run = vrStatus,
         .needsService = false},
        {.group = "vr",
         .name = "events",
         .summary = "Print the runtime's events until it quits",
         .options = vrEventsOptions,
         .check = convertDuration,
         .run = vrEvents,
         .needsService = false},
        {.name = "completion",
         .summary = "Print the shell completion script for bash or zsh (see README)",
         .options = completionOptions,
         .words = completionWords,
         .run = completion,
         .needsService = false},
    };
    return table;
}

void addCommands(CLI::App& app, CommandLine& line) {
    std::map<std::string, CLI::App*> groups;
    for (const Command& command : commandTable()) {
        // at() throws if the group's row has not been registered yet, which is why the table's
        // order matters.
        CLI::App* parent = command.group != nullptr ? groups.at(command.group) : &app;
        CLI::App* sub = parent->add_subcommand(command.name, command.summary);
        if (command.run == nullptr) {
            // A group does nothing by itself: "settings" alone is a parse error and needs get, set
            // or put after it.
            sub->require_subcommand(1);
            groups[command.name] = sub;
            continue;
        }
        if (command.watch != nullptr) {
            // A row's .watch text is both the flag's help and the sign that the command can watch.
            // Such a row must not add --duration in its own options as well, because CLI11 throws
            // when a name is added twice.
            sub->add_flag("--watch", line.watch, command.watch);
            addText(*sub, kDuration, line.durationText, "With --watch: end after S seconds")
                ->type_name("S");
        }
        if (command.options != nullptr) {
            command.options(*sub, line);
        }
        // Only records the choice; nothing is checked or run during the parse. The callback refers
        // to `line` and to the table's row, so `line` must live until parsing is over, while the
        // row is static.
        sub->callback([&line, &command] { line.command = &command; });
    }
}

}  // namespace quillon::quillonctl
