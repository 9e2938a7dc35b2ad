/*
 * Registers options on a CLI11 app, which writes what it parses through references to the caller's
 * flags and PortsOption's text, so these must outlive the parse. The log level functions then turn
 * the parsed flags into a threshold. The ports text is stored as given, with no record of its
 * origin, so an error message works that out by scanning the arguments again.
 */
#include "tool_support/program_options.h"

#include <algorithm>

#include "common/json_text.h"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "unknown"
#endif

namespace quillon::tool_support {

void addVersionFlag(CLI::App& app, const std::string& program) {
    app.set_version_flag("--version", program + " " + QUILLON_VERSION);
}

void addQuietFlag(CLI::App& app, bool& quiet, const std::string& help) {
    app.add_flag("-q,--quiet", quiet, help);
}

void addVerboseFlag(CLI::App& app, bool& verbose, const std::string& help) {
    app.add_flag("-v,--verbose", verbose, help);
}

common::LogLevel runningLogLevel(bool quiet, bool verbose) {
    return quiet     ? common::LogLevel::Warn
           : verbose ? common::LogLevel::Debug
                     : common::LogLevel::Info;
}

common::LogLevel reportingLogLevel(bool verbose) {
    return verbose ? common::LogLevel::Debug : kNoLogLevel;
}

PortsOption::PortsOption(CLI::App& app, const std::string& help, const char* environment)
    : value(std::to_string(steamvr::kDefaultDriverFirstPort) + "-" +
            std::to_string(steamvr::kDefaultDriverLastPort)),
      environment(environment != nullptr ? environment : "") {
    // capture_default_str() copies the text `value` holds now into the help, so the default range
    // must already be in it.
    CLI::Option* option = app.add_option(kName, value, help)->capture_default_str();
    if (environment != nullptr) {
        option->envname(environment);
    }
}

std::string PortsOption::source(const std::vector<std::string>& args) const {
    const std::string name = kName;
    // The size check keeps begin() + 1 valid when `args` is empty.
    const bool given =
        args.size() > 1 && std::any_of(args.begin() + 1, args.end(), [&name](const auto& arg) {
            // Matches "--ports" and "--ports=5000-5010", but not "--portside".
            return arg == name || arg.rfind(name + "=", 0) == 0;
        });
    return given || environment.empty() ? name : environment;
}

std::string PortsOption::error(const std::vector<std::string>& args) const {
    return portsError(source(args), common::jsonQuoted(value));
}

std::string portsError(std::string_view name, std::string_view shownValue) {
    return std::string(name) +
           " takes a range A-B of ports from 1 to 65535: " + std::string(shownValue);
}

}  // namespace quillon::tool_support
