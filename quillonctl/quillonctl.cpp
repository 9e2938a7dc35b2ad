#include "quillonctl/quillonctl.h"

#include <CLI/CLI.hpp>

#include <cerrno>

#include "common/logger.h"
#include "quillonctl/arguments.h"
#include "quillonctl/command_line.h"
#include "quillonctl/commands.h"
#include "quillonctl/help.h"
#include "quillonctl/reporting.h"
#include "quillonctl/session.h"
#include "quillonctl/terminal.h"
#include "tool_support/program_options.h"

namespace quillon::quillonctl {
namespace {

// The command line's outcome, before the check that its output was written. `how` follows
// the command line: from its words until it parses, then from its options.
int runCommand(const std::vector<std::string>& args, Console console, Reporting& how) {
    CommandLine line;
    how = reportingOf(args);
    CLI::App app;
    describeProgram(app);
    // CLI11 reads "/x" as an option on Windows; a path or a binding like "/a/b" must be data.
    app.allow_windows_style_options(false);
    tool_support::addVersionFlag(app, "quillonctl");
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--host", line.host, "Host of the driver service")
        ->capture_default_str()
        ->envname("QUILLON_HOST");
    const tool_support::PortsOption ports(app, "Port range A-B the service is probed on",
                                          "QUILLON_PORTS");
    app.add_flag("--json", line.json, "Print one JSON document with the service's keys");
    tool_support::addVerboseFlag(app, line.verbose, "Show the library's log lines, down to DEBUG");
    tool_support::addQuietFlag(app, line.quiet,
                               "Print no failure texts on the standard error; the exit status "
                               "tells");
    addCommands(app, line);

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
        return reportUsage(console, how, unknown ? *unknown : std::string(e.what()));
    }
    how = {line.json, line.quiet};

    // Everything a command would send is checked before anything is sent.
    const Command& command = *line.command;
    if (command.check != nullptr) {
        if (const std::string problem = command.check(line); !problem.empty()) {
            return reportUsage(console, how, problem);
        }
    }

    // The library's log lines go to the standard error, and only with --verbose: the command
    // reports its own outcome.
    const auto logger = common::getLogger();
    const common::LogLevel previousLevel = logger->getLevel();
    logger->setLevel(tool_support::reportingLogLevel(line.verbose));
    int status = kSuccess;
    {
        // Ended before the level is restored: its client logs as it disconnects.
        Session session(line, app, console);
        if (!command.needsService) {
            status = command.run(session);
        } else if (const auto range = ports.range()) {
            status = session.connect(*range) ? command.run(session) : int{kUnreachable};
        } else {
            status = reportUsage(console, how, ports.error(args));
        }
    }
    logger->setLevel(previousLevel);
    return status;
}

}  // namespace

int runQuillonctl(const std::vector<std::string>& args, Console console) {
    Reporting how;
    const int status = runCommand(args, console, how);
    return checkWritten(console, how, status);
}

}  // namespace quillon::quillonctl
