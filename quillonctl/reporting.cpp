/*
 * Prints failures and settles the exit status they end with. The two flags act apart: --json puts
 * a document on the standard output, --quiet silences the standard error, and with both only the
 * document is left. reportingOf reads the flags from the raw words, for a usage error found before
 * the parser has bound them; runCommand replaces its answer once the parse succeeds. checkWritten
 * must come last, after all output, because its flush is what brings a late write failure to
 * light.
 */
#include "quillonctl/reporting.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "quillonctl/arguments.h"
#include "quillonctl/terminal.h"

namespace quillon::quillonctl {

void writeLine(std::ostream& err, const std::string& line) {
    err << line + '\n';  // one insertion: one write on the unbuffered standard error
}

Reporting reportingOf(const std::vector<std::string>& args) {
    Reporting how;
    const auto isTrue = [](const std::string& value) {
        return value == "true" || value == "1" || value == "yes" || value == "on";
    };
    for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
        const std::string& arg = args[i];
        if (arg == "--json" || arg == "--quiet") {
            (arg == "--json" ? how.json : how.quiet) = true;
        } else if (arg.rfind("--json=", 0) == 0 || arg.rfind("--quiet=", 0) == 0) {
            (arg[2] == 'j' ? how.json : how.quiet) = isTrue(arg.substr(arg.find('=') + 1));
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' &&
                   arg.find_first_not_of("qvh", 1) == std::string::npos) {
            // This can only turn quiet on, so -v after --quiet does not clear it, while a later
            // --quiet=false does.
            how.quiet = how.quiet || arg.find('q') != std::string::npos;  // -q, -qv, -vq
        }
    }
    return how;
}

// Hands back the status it was given, so a caller can report and return in one statement.
int reportFailure(Console console, Reporting how, int status, const std::string& error,
                  const std::vector<FailureDetail>& details) {
    if (how.json) {
        nlohmann::json document{{"error", error}};
        for (const FailureDetail& detail : details) {
            document[detail.key] = detail.value;
        }
        console.out << common::safeDump(document) << '\n';
    }
    if (!how.quiet) {
        writeLine(console.err, std::string("quillonctl: ") + printable(error));
        for (const FailureDetail& detail : details) {
            // A detail with an empty line appears in the --json document alone.
            if (!detail.line.empty()) {
                writeLine(console.err, std::string("  ") + printable(detail.line));
            }
        }
    }
    return status;
}

int reportUsage(Console console, Reporting how, const std::string& message) {
    if (how.json) {
        console.out << common::safeDump({{"error", message}}) << '\n';
    }
    if (!how.quiet) {
        writeLine(console.err, std::string("quillonctl: ") + printable(message));
        writeLine(console.err, "Run with --help for more information.");
    }
    return kUsageError;
}

int checkWritten(Console console, Reporting how, int status) {
    // errno names the failure only when it was this flush that failed, or a view noted it.
    const bool failedBefore = !console.out;
    errno = 0;
    console.out.flush();
    if (console.out) {
        return status;
    }
    // A noted error goes first. If the stream had already failed before the flush, errno says
    // nothing about why, so the message leaves the reason out.
    int error = firstOutputError();
    if (error == 0 && !failedBefore) {
        error = errno;
    }
    if (!how.quiet) {
        writeLine(console.err, std::string("quillonctl: cannot write the standard output") +
                                   (error != 0 ? std::string(": ") + std::strerror(error) : ""));
    }
    // Replaces whatever status came in: a usage error whose --json document could not be written
    // ends with 1, not 2.
    return kServiceFailure;
}

}  // namespace quillon::quillonctl
