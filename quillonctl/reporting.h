// How quillonctl reports a failure: with --json a document {"error": ...} on the standard output,
// and unless --quiet a line "quillonctl: ..." on the standard error. Before the command line is
// parsed, --json and --quiet are read from its words as given.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "quillonctl/quillonctl.h"

namespace quillon::quillonctl {

// Where a failure goes.
struct Reporting {
    bool json = false;
    bool quiet = false;
};

// --json and --quiet from the words of a command line that may not parse: "--json",
// "--json=true", "-q", and -q in a group of flags ("-qv").
Reporting reportingOf(const std::vector<std::string>& args);

// A key of the JSON error document, and its line under the failure on the standard error
// ("" for none).
struct FailureDetail {
    std::string key;
    std::string value;
    std::string line;
};

// Writes `line` and its newline to the standard error `err` at once: with --verbose the library's
// logger thread writes its own whole lines there too, and one of them must not land inside ours.
void writeLine(std::ostream& err, const std::string& line);

// Reports `error` with its details; returns `status`.
int reportFailure(Console console, Reporting how, int status, const std::string& error,
                  const std::vector<FailureDetail>& details = {});

// Reports a usage error, with the hint to run --help; returns kUsageError.
int reportUsage(Console console, Reporting how, const std::string& message);

// `status`, unless the output did not reach its reader: then that failure is reported and the
// status is kServiceFailure, whatever the command made of it.
int checkWritten(Console console, Reporting how, int status);

}  // namespace quillon::quillonctl
