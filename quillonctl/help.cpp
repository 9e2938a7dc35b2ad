/*
 * Shapes the program's help and finds the misspelt command behind a failed parse. The formatter
 * and the footer belong together: the formatter drops the top level's own list of commands because
 * the footer prints a fuller one. unknownCommand is called once the parser has given up, and walks
 * the raw words again from the top level down, entering a subcommand at each name it knows. It
 * looks words up in the app itself, so every command and option must have been added by then.
 */
#include "quillonctl/help.h"

#include <memory>

#include "quillonctl/arguments.h"
#include "quillonctl/completion.h"

namespace quillon::quillonctl {
namespace {

// The top level's help lists every command in its footer, nested ones too, in place of the
// list of its direct subcommands.
class HelpFormatter : public CLI::Formatter {
public:
    // Only the top level has no parent; the help of a command below it keeps CLI11's list.
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
        return app->get_parent() == nullptr ? std::string()
                                            : CLI::Formatter::make_subcommands(app, mode);
    }
};

std::string footer(const CLI::App& app) {
    std::string text = "Commands:\n";
    for (const auto& [usage, description] : commandList(app)) {
        text += std::string("  ") + usage + "\n      " + description + "\n";
    }
    return text +
           "\nEnvironment: QUILLON_HOST and QUILLON_PORTS set --host and --ports; NO_COLOR\n"
           "turns colours off; TERM=dumb gets plain lines.\n\n"
           "Exit status: 0 success; 1 the service answered with a failure, a query failed\n"
           "or the output could not be written; 2 usage error; 3 the service (or the VR\n"
           "runtime) could not be found or reached.";
}

}  // namespace

void describeProgram(CLI::App& app) {
    app.name("quillonctl");
    app.description("quillonctl: the driver service and the VR runtime from the command line.");
    app.formatter(std::make_shared<HelpFormatter>());
    // The lambda holds a reference, so app must outlive its help. runCommand adds the commands
    // after this call, and they are still listed.
    app.footer([&app] { return footer(app); });
}

std::optional<std::string> unknownCommand(CLI::App& app, const std::vector<std::string>& args) {
    CLI::App* current = &app;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--") {
            break;
        }
        if (word.size() > 1 && word[0] == '-') {
            // Options of the levels above are looked up too, since the app lets them fall through:
            // in "settings --host box put", --host belongs to the top level.
            const CLI::Option* option = current->get_option_no_throw(word);
            for (CLI::App* parent = current->get_parent(); option == nullptr && parent != nullptr;
                 parent = parent->get_parent()) {
                option = parent->get_option_no_throw(word);
            }
            // In "--host box status" the word box must be stepped over, or it would be taken for a
            // command. A plain flag expects no value and skips nothing.
            if (option != nullptr && option->get_expected_min() > 0 &&
                word.find('=') == std::string::npos) {
                ++i;  // its value
            }
            continue;
        }
        std::vector<std::string> names;
        CLI::App* next = nullptr;
        // The filter that accepts everything is needed: without one, get_subcommands() returns
        // only those already parsed.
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
        return std::string("unknown command ") + jsonQuoted(word) +
               (current == &app ? std::string() : std::string(" for ") + path) +
               suggestion(word, names);
    }
    // No word stands out, so the caller falls back on the parser's own message.
    return std::nullopt;
}

}  // namespace quillon::quillonctl
