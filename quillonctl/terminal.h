// What the live views need of the terminal: signals that end them, lines redrawn in place and
// never wider than the terminal, colours, and output whose failure is noticed.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "quillonctl/quillonctl.h"

namespace quillon::quillonctl {

// Catches SIGINT, SIGTERM, SIGHUP and SIGQUIT (and notes SIGWINCH) for the life of a view, so
// that the view ends the normal way and puts the terminal back; then restores the previous
// handlers.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    static bool interrupted();
    // Whether the terminal was resized since the last call.
    static bool takeResized();
};

// `text` cut to `columns` visible columns (0: as it is). Escape sequences take no column, a
// UTF-8 sequence one; a cut line ends with the colours reset.
std::string fitToWidth(std::string_view text, int columns);

// `text` in the colour of the SGR `code` ("32", "1;31") when `on`, else as it is.
std::string colored(bool on, const char* code, std::string_view text);

// "2026-12-16T12:03:58.123Z", for JSON frames.
std::string isoTime(std::chrono::system_clock::time_point time);
// "12:03:58.123" in the local time zone, for plain frames.
std::string clockTime(std::chrono::system_clock::time_point time);

// The errno of the first failed write of a view's output (0 for none): views write from other
// threads, whose errno the command does not see.
int firstOutputError();
// Notes `error` as that errno when none was noted before.
void noteOutputError(int error);

// Console::readerGone for the file descriptor `fd`: EPIPE once the reading end of a pipe or
// socket has closed (poll(2) says POLLERR or POLLHUP), EIO for a terminal that hung up, else 0.
// Never blocks. Always 0 on Windows, where it is not looked for.
int readerGoneFrom(int fd);

// A view's output. On a terminal one line is redrawn in place (the cursor hidden meanwhile),
// cut to the terminal's width; otherwise each frame is a line of its own. The first failed
// write is kept: the view then ends, and the command reports it.
class LiveLine {
public:
    explicit LiveLine(Console console);
    ~LiveLine();
    LiveLine(const LiveLine&) = delete;
    LiveLine& operator=(const LiveLine&) = delete;

    // Draws a frame; false once writing has failed.
    bool draw(const std::string& text);
    // Draws the last frame again, at the terminal's width now.
    void redraw();
    // Prints a line of its own (a JSON frame, a line of a change log), not redrawn.
    bool print(const std::string& text);
    bool failed() const;
    // Asks the console whether the reader of the output has gone (Console::readerGone); if so
    // the output fails as a failed write would have made it fail. Returns failed().
    bool checkReader();

private:
    bool written();

    Console console;
    mutable std::mutex mutex;
    std::string last;
    bool drawn = false;
    bool failure = false;
};

}  // namespace quillon::quillonctl
