// quillonctl: a command-line client of the driver service, built on the library's client.
//
// The whole program is runQuillonctl(), so that tests run command lines in-process and read
// what they print.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quillon::quillonctl {

enum ExitStatus : int {
    kSuccess = 0,
    kServiceFailure = 1,  // the service answered with a failure, or a query failed
    kUsageError = 2,
    kUnreachable = 3,  // the service (or the VR runtime) could not be found or reached
};

struct Console {
    // Everything after `err` may be left out: the streams alone make a console that is no
    // terminal.
    Console(std::ostream& out, std::ostream& err, bool interactive = false, bool color = false,
            std::function<int()> columns = {}, std::function<int()> readerGone = {})
        : out(out),
          err(err),
          interactive(interactive),
          color(color),
          columns(std::move(columns)),
          readerGone(std::move(readerGone)) {}

    std::ostream& out;
    std::ostream& err;
    // Whether `out` is a terminal: live views then redraw in place.
    bool interactive = false;
    // Whether live views may colour `out` (a terminal, and NO_COLOR not set).
    bool color = false;
    // The terminal's width in columns now, 0 when unknown; empty: never cut.
    std::function<int()> columns;
    // Whether the reader of `out` has gone: the errno a write would then fail with (EPIPE), 0
    // while it is there or when that cannot be told. Asked by a view that may wait long
    // between writes, so that it ends without one; empty: never asked.
    std::function<int()> readerGone;
};

// Runs one command line (args[0] is the program's name) and returns its exit status.
int runQuillonctl(const std::vector<std::string>& args, Console console);

}  // namespace quillon::quillonctl
