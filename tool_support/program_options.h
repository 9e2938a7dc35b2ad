// The command-line options the programs (quillon-driver-emulator, quillon-panel, quillonctl)
// share, each declared once: --version, --ports A-B, -q/--quiet and -v/--verbose, and the log
// level they ask for. Each program gives its own help texts. Options are added to a CLI11 app
// and read after it has parsed; everything here runs on the caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/logger.h"
#include "steamvr/driver_api.h"

namespace quillon::tool_support {

// --version: prints "PROGRAM VERSION" (the project's version) and ends the parse as --help
// does.
void addVersionFlag(CLI::App& app, const std::string& program);

void addQuietFlag(CLI::App& app, bool& quiet, const std::string& help);
void addVerboseFlag(CLI::App& app, bool& verbose, const std::string& help);

// Above every level the library logs at: nothing is logged.
inline constexpr auto kNoLogLevel = static_cast<common::LogLevel>(6);

// A program that logs as it runs (the emulator, the panel): warnings and errors with --quiet,
// which wins over --verbose; debug lines too with --verbose; info lines otherwise.
common::LogLevel runningLogLevel(bool quiet, bool verbose);

// A program that reports its own outcome (quillonctl): the library's lines only with
// --verbose, down to debug. Its --quiet is about its own texts, not the log.
common::LogLevel reportingLogLevel(bool verbose);

// --ports A-B: a range of ports (steamvr::parsePortRange), the library's default range
// (kDefaultDriverFirstPort-kDefaultDriverLastPort) unless given. Stays where it was made: the
// app writes into it.
class PortsOption {
public:
    static constexpr const char* kName = "--ports";

    // Adds --ports to `app`, with `help`; `environment`, when not null, names the variable
    // that sets it when the command line does not.
    PortsOption(CLI::App& app, const std::string& help, const char* environment = nullptr);
    PortsOption(const PortsOption&) = delete;
    PortsOption& operator=(const PortsOption&) = delete;

    // The value: the command line's, else the environment's, else the default.
    const std::string& text() const { return value; }
    // The range the value names; empty when it names none (see portsError()). Inline, so that
    // the driver client's code comes from the program's build of it (see CMakeLists.txt).
    std::optional<steamvr::PortRange> range() const { return steamvr::parsePortRange(value); }
    // What set the value, for a message: kName when the command line `args` (args[0] the
    // program) give the option, else the environment variable, when there is one.
    std::string source(const std::vector<std::string>& args) const;
    // The usage error when the value names no range: portsError() naming source(args), with
    // the value quoted (common::jsonQuoted), so that no byte of it reaches a terminal raw.
    std::string error(const std::vector<std::string>& args) const;

private:
    std::string value;
    std::string environment;
};

// The usage error for a value of --ports that names no range: "NAME takes a range A-B of ports
// from 1 to 65535: VALUE", with `shownValue` as the program shows the value.
std::string portsError(std::string_view name, std::string_view shownValue);

}  // namespace quillon::tool_support
