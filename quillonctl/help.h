// quillonctl's help: the program's description, and a footer that lists every command (nested
// ones too) with the environment and the exit statuses; and the usage error for a word that
// names no command, with the nearest name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace quillon::quillonctl {

// Gives the top level `app` its name, description, help layout and footer. The footer is made
// when the help is shown, from the commands `app` has then.
void describeProgram(CLI::App& app);

// The first word where a command was expected that names none, as a usage error with the
// nearest name; empty when the command line (args[0] the program) has no such word.
std::optional<std::string> unknownCommand(CLI::App& app, const std::vector<std::string>& args);

}  // namespace quillon::quillonctl
