// Shell completion scripts, generated from the command table itself so that they never fall
// behind it: subcommands and options at each level, and the words a command's arguments take.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace quillon::quillonctl {

// Words offered for a command's arguments, by its path ("settings set"). A word ending in '='
// is completed without a space after it; kFileArgument offers file names.
inline constexpr const char* kFileArgument = "@file";
using ArgumentWords = std::map<std::string, std::vector<std::string>>;

// The script for `shell` ("bash" or "zsh"); empty for another shell.
std::optional<std::string> completionScript(const CLI::App& app, const std::string& shell,
                                            const ArgumentWords& words);

// Every command that does something, by its path, with its description.
std::vector<std::pair<std::string, std::string>> commandList(const CLI::App& app);

}  // namespace quillon::quillonctl
