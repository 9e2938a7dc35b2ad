// What a command runs with: the command line, the console, the driver client once connected,
// and how its outcome is reported (a table or, with --json, the service's document; a failure
// as reporting.h says). One session per command line, on the calling thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillonctl/command_line.h"
#include "quillonctl/quillonctl.h"
#include "quillonctl/records.h"
#include "quillonctl/reporting.h"
#include "quillonctl/views.h"
#include "steamvr/driver_api.h"

namespace CLI {
class App;
}

namespace quillon::quillonctl {

class Session {
public:
    // `program` is the parsed command table, for the commands that describe it.
    Session(const CommandLine& line, const CLI::App& program, Console console);

    // Makes the client for --host and `ports` and finds the service; reports why not when it
    // is not there.
    bool connect(steamvr::PortRange ports);
    // The client; only after connect().
    steamvr::IDriverApi& api();

    // A result: the JSON document with --json, the table otherwise. kSuccess.
    int show(const nlohmann::json& document, const Table& table);
    // {"status": "ok"}.
    int done();

    // A failure of the client: its last error verbatim, with the service's texts when it sent
    // them: `first` under "service_<firstKey>", `reason` under "reason".
    int fail(int status, const std::optional<std::string>& first = std::nullopt,
             const char* firstKey = "field",
             const std::optional<std::string>& reason = std::nullopt);
    // A failure of quillonctl's own making, reported as the client's are.
    int failWith(int status, const std::string& error);
    // A usage error found while running (a shell that has no completion script).
    int usage(const std::string& message);

    // The outcome of a training command or of PUT /settings, from its status.
    int training(const steamvr::TrainingCommandResult& result);
    int putSettings(const steamvr::Settings& settings);

    // How a live view shows and ends: --json, --quiet, --duration, where the service was looked
    // for.
    ViewOptions view() const;

    const CommandLine& line;
    const CLI::App& program;
    Console console;

private:
    Reporting reporting() const { return {line.json, line.quiet}; }
    std::string range() const;
    std::string tried() const;

    std::optional<steamvr::PortRange> ports;
    std::unique_ptr<steamvr::IDriverApi> driver;
};

}  // namespace quillon::quillonctl
