// The command-line options the programs share (tool_support/program_options.h): what a command
// line gives as the port range, the usage error when it is none, and the log levels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tool_support/program_options.h"

namespace quillon::test {
namespace {

using common::LogLevel;
using tool_support::kNoLogLevel;

// A variable of this test's own, so that nothing else reads or sets it.
constexpr const char* kVariable = "QUILLON_PROGRAM_OPTIONS_TEST_PORTS";

// nullptr unsets.
void setVariable(const char* value) {
#ifdef _WIN32
    // An empty string makes _putenv_s remove the variable, so nullptr and "" come to the same
    // thing on Windows. A case for a variable that is set but empty could not be told apart from
    // an unset one there.
    _putenv_s(kVariable, value != nullptr ? value : "");
#else
    if (value == nullptr) {
        unsetenv(kVariable);
    } else {
        // The 1 overwrites: without it the value of an earlier case would stay in place.
        setenv(kVariable, value, 1);
    }
#endif
}

// What one command line yields. `range` and `error` exclude each other: parse() fills the error
// only when there is no range, so a good range goes with an empty error.
struct Outcome {
    std::optional<steamvr::PortRange> range;
    std::string error;  // the usage error when `range` is empty
    LogLevel running = LogLevel::Info;
    LogLevel reporting = LogLevel::Info;
};

// `args` after the program's name, parsed as the programs do.
Outcome parse(const std::vector<std::string>& args) {
    // A new App for each call, so that no option or flag given in one case is still set in the
    // next. The environment must be set before this function runs, since the option falls back to
    // kVariable.
    CLI::App app{"A program"};
    app.name("tool");
    tool_support::addVersionFlag(app, "tool");
    const tool_support::PortsOption ports(app, "Ports", kVariable);
    bool quiet = false;
    bool verbose = false;
    tool_support::addQuietFlag(app, quiet, "Quiet");
    tool_support::addVerboseFlag(app, verbose, "Verbose");
    std::vector<std::string> line{"tool"};
    line.insert(line.end(), args.begin(), args.end());
    // These pointers point into the strings of `line`, which must therefore be complete before the
    // loop and stay unchanged until the parse is over.
    std::vector<const char*> argv;
    for (const std::string& arg : line) {
        argv.push_back(arg.c_str());
    }
    app.parse(static_cast<int>(argv.size()), argv.data());
    Outcome outcome;
    outcome.range = ports.range();
    if (!outcome.range) {
        // The source is looked up in the whole line: "--ports" when the line has the option, the
        // variable's name when the value came from the environment.
        outcome.error = tool_support::portsError(ports.source(line), ports.text());
    }
    outcome.running = tool_support::runningLogLevel(quiet, verbose);
    outcome.reporting = tool_support::reportingLogLevel(verbose);
    return outcome;
}

TEST(ProgramOptionsTest, ArgumentsGiveTheRangeTheErrorAndTheLogLevels) {
    const std::string takes = " takes a range A-B of ports from 1 to 65535: ";
    struct Case {
        std::vector<std::string> args;
        const char* variable;  // the environment's value, nullptr for none
        std::optional<std::pair<int, int>> range;
        std::string error;
        LogLevel running;
        LogLevel reporting;
    };
    // The command line wins over the variable even when its own value is bad: "x" against "abc"
    // blames --ports. A single port is a range of one, 9000 to 9000. Quiet beats verbose for the
    // running level, while the reporting level follows verbose alone, so -qv gives Warn and Debug.
    const std::vector<Case> cases = {
        {{}, nullptr, {{8765, 8770}}, "", LogLevel::Info, kNoLogLevel},
        {{"--ports", "9000-9010"}, nullptr, {{9000, 9010}}, "", LogLevel::Info, kNoLogLevel},
        {{"--ports=9000"}, nullptr, {{9000, 9000}}, "", LogLevel::Info, kNoLogLevel},
        {{"--ports", "9-1"}, nullptr, {}, "--ports" + takes + "9-1", LogLevel::Info, kNoLogLevel},
        {{"--ports=70000"}, nullptr, {}, "--ports" + takes + "70000", LogLevel::Info, kNoLogLevel},
        {{}, "5-6", {{5, 6}}, "", LogLevel::Info, kNoLogLevel},
        {{}, "abc", {}, kVariable + takes + "abc", LogLevel::Info, kNoLogLevel},
        {{"--ports", "1-2"}, "abc", {{1, 2}}, "", LogLevel::Info, kNoLogLevel},
        {{"--ports", "x"}, "abc", {}, "--ports" + takes + "x", LogLevel::Info, kNoLogLevel},
        {{"-q"}, nullptr, {{8765, 8770}}, "", LogLevel::Warn, kNoLogLevel},
        {{"--verbose"}, nullptr, {{8765, 8770}}, "", LogLevel::Debug, LogLevel::Debug},
        {{"-qv"}, nullptr, {{8765, 8770}}, "", LogLevel::Warn, LogLevel::Debug},
        {{"--verbose", "--quiet"}, nullptr, {{8765, 8770}}, "", LogLevel::Warn, LogLevel::Debug},
    };
    for (const Case& c : cases) {
        std::string line = c.variable != nullptr ? std::string(kVariable) + "=" + c.variable : "";
        for (const std::string& arg : c.args) {
            line += " " + arg;
        }
        SCOPED_TRACE(line);
        // Set for every case, nullptr included, so that a value from the case before does not
        // decide this one.
        setVariable(c.variable);
        const Outcome outcome = parse(c.args);
        // An ASSERT, because the lines below dereference both optionals and need them to agree.
        ASSERT_EQ(outcome.range.has_value(), c.range.has_value());
        if (c.range) {
            EXPECT_EQ(outcome.range->first, c.range->first);
            EXPECT_EQ(outcome.range->last, c.range->second);
        }
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.running, c.running);
        EXPECT_EQ(outcome.reporting, c.reporting);
    }
    setVariable(nullptr);
}

// The usage error as the programs show it: the value quoted, so that no byte of it reaches a
// terminal raw, and blamed on what gave it.
TEST(ProgramOptionsTest, TheUsageErrorQuotesTheValueAndNamesItsSource) {
    const std::string takes = " takes a range A-B of ports from 1 to 65535: ";
    struct Case {
        std::vector<std::string> args;
        const char* variable;  // the environment's value, nullptr for none
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--ports", "9-1"}, nullptr, "--ports" + takes + "\"9-1\""},
        {{"--ports", "\x1b[2J"}, nullptr, "--ports" + takes + "\"\\u001b[2J\""},
        {{"--ports=\xff"}, nullptr, "--ports" + takes + "\"\xef\xbf\xbd\""},
        {{}, "bad", kVariable + takes + "\"bad\""},
        {{"--ports", "x"}, "bad", "--ports" + takes + "\"x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        setVariable(c.variable);
        CLI::App app{"A program"};
        const tool_support::PortsOption ports(app, "Ports", kVariable);
        std::vector<std::string> line{"tool"};
        line.insert(line.end(), c.args.begin(), c.args.end());
        std::vector<const char*> argv;
        for (const std::string& arg : line) {
            argv.push_back(arg.c_str());
        }
        app.parse(static_cast<int>(argv.size()), argv.data());
        ASSERT_FALSE(ports.range().has_value());
        // error() does both steps that parse() above does by hand, finding the source and building
        // the message, and adds the quoting.
        EXPECT_EQ(ports.error(line), c.error);
    }
    setVariable(nullptr);
}

TEST(ProgramOptionsTest, VersionNamesTheProgramAndTheProjectsVersion) {
    // CLI11 reports --version by throwing a ParseError whose exit code is 0, so FAIL() is reached
    // only if the parse returned normally. App::exit then writes the text of such a success to the
    // first stream.
    try {
        parse({"--version"});
        FAIL() << "--version ends the parse";
    } catch (const CLI::ParseError& e) {
        EXPECT_EQ(e.get_exit_code(), 0);
        CLI::App app;
        std::ostringstream out;
        std::ostringstream err;
        app.exit(e, out, err);
        EXPECT_EQ(out.str(), std::string("tool ") + QUILLON_VERSION + "\n");
    }
}

}  // namespace
}  // namespace quillon::test
