// quillonctl's commands, one row each: where it sits, its summary, its options, the check of
// its arguments (made before anything is sent), the words its arguments complete to, and what
// it runs. A command runs on the calling thread, with the session of its command line.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "quillonctl/command_line.h"
#include "quillonctl/session.h"

namespace quillon::quillonctl {

struct Command {
    const char* group = nullptr;  // the command it sits under ("settings"), nullptr at the top
    const char* name = nullptr;
    const char* summary = nullptr;
    // The help of its --watch flag, which comes with --duration; nullptr when it has none.
    const char* watch = nullptr;
    // Adds its other options, bound to the command line; nullptr when it has none.
    void (*options)(CLI::App& command, CommandLine& line) = nullptr;
    // Converts and checks what the command line gave it: the usage error, or empty.
    std::string (*check)(CommandLine& line) = nullptr;
    // The words its arguments complete to (see completion.h); nullptr for none.
    std::vector<std::string> (*words)() = nullptr;
    // Runs it; nullptr for a group, which takes one of its commands.
    int (*run)(Session& session) = nullptr;
    // Whether it needs the service (found before it runs) or runs on its own.
    bool needsService = true;
};

// Every command, groups before their commands, in the order the help lists them.
const std::vector<Command>& commandTable();

// Adds every command to `app`, its options bound to `line`; parsing sets line.command.
void addCommands(CLI::App& app, CommandLine& line);

}  // namespace quillon::quillonctl
