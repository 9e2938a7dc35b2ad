// quillonctl: see quillonctl.h and --help.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "quillonctl/quillonctl.h"
#include "quillonctl/reporting.h"
#include "quillonctl/terminal.h"

namespace {

bool stdoutIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

// Asked at each redraw, so that a resized terminal is followed.
int terminalColumns() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
#else
    winsize size{};
    if (ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
#endif
    // A terminal that does not say (a pty left at 0 columns): COLUMNS, else the classic 80.
    const char* columns = std::getenv("COLUMNS");
    const int fromEnvironment = columns != nullptr ? std::atoi(columns) : 0;
    return fromEnvironment > 0 ? fromEnvironment : 80;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    // A reader that has gone is a failed write, reported and exit status 1, as any other;
    // not a silent death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // A terminal that understands no escape sequences gets the plain lines a file gets.
    const char* term = std::getenv("TERM");
    const bool terminal = stdoutIsTerminal() && !(term != nullptr && std::string(term) == "dumb");
    // https://no-color.org: present and not empty turns colours off.
    const char* noColor = std::getenv("NO_COLOR");
    const bool color = terminal && (noColor == nullptr || *noColor == '\0');
    try {
        const std::vector<std::string> args(argv, argv + argc);
#ifdef _WIN32
        // Not looked for on Windows: a view there learns of a reader gone at its next write.
        const std::function<int()> readerGone;
#else
        const std::function<int()> readerGone = [] {
            return quillon::quillonctl::readerGoneFrom(STDOUT_FILENO);
        };
#endif
        return quillon::quillonctl::runQuillonctl(
            args, {std::cout, std::cerr, terminal, color, terminalColumns, readerGone});
    } catch (const std::exception& e) {
        // Every input is checked before use; this is the last line of defence, not a path.
        quillon::quillonctl::writeLine(std::cerr,
                                       std::string("quillonctl: internal error: ") + e.what());
        return 1;
    }
}
