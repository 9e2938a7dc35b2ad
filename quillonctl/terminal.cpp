/*
 * Gives the live views their signal handling, text fitting, time formats and guarded output.
 * Signal handlers only set flags, which the views poll through InterruptScope, apart from the stop
 * handler, which also writes to the terminal. LiveLine serialises frames from several threads with
 * its mutex and latches the first failure, after which draw() and print() write nothing more. The
 * errno of that failure goes to a process-wide slot that a command can read once the view is over.
 */
#include "quillonctl/terminal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iomanip>
#include <ios>
#include <iterator>
#include <sstream>

#ifndef _WIN32
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/platform_time.h"

namespace quillon::quillonctl {
namespace {

// Handlers receive nothing but a signal number, so their state has to be global. It is shared by
// the whole process, as are the saved handlers below: a second InterruptScope inside a first would
// overwrite the handlers the first must restore.
std::atomic<bool> interruptedFlag{false};
std::atomic<bool> resizedFlag{false};
std::atomic<int> outputError{0};

extern "C" void onInterrupt(int) {
    interruptedFlag = true;
}

extern "C" void onResize(int) {
    resizedFlag = true;
}

// The signals that end a view; those Windows lacks are left out there.
constexpr int kEndingSignals[] = {
    SIGINT,
    SIGTERM,
#ifndef _WIN32
    SIGHUP,
    SIGQUIT,
#endif
};

using Handler = void (*)(int);
// One slot for each ending signal, in the order of that array, and a last one for SIGWINCH.
Handler previousHandlers[std::size(kEndingSignals) + 1];

// Whether a live line has hidden the cursor, for the stop handler.
std::atomic<bool> cursorHidden{false};

#ifdef SIGTSTP
Handler previousStop = SIG_DFL;

// Ctrl+Z: the cursor is shown before the program stops and hidden again once it continues,
// so that the shell's prompt has one meanwhile. write(2) and raise(3) are safe here.
extern "C" void onStop(int) {
    // The handler can run between a failed call and the code that reads its errno, so the value is
    // put back at the end.
    const int saved = errno;
    const bool hidden = cursorHidden;
    if (hidden) {
        [[maybe_unused]] const auto shown = write(STDOUT_FILENO, "\x1b[?25h", 6);
    }
    std::signal(SIGTSTP, SIG_DFL);
    std::raise(SIGTSTP);  // stops here until SIGCONT
    std::signal(SIGTSTP, onStop);
    if (hidden) {
        [[maybe_unused]] const auto again = write(STDOUT_FILENO, "\x1b[?25l", 6);
    }
    errno = saved;
}
#endif

// The columns a character takes: 2 for East Asian wide and fullwidth forms and most emoji, 0 for
// combining marks and joiners, 1 otherwise. A small table; a terminal's own may differ at the
// margins, which the one column left free absorbs.
int columnsOf(char32_t c) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range kZero[] = {{0x0300, 0x036f}, {0x200b, 0x200f}, {0xfe00, 0xfe0f}};
    static constexpr Range kWide[] = {{0x1100, 0x115f},   {0x2e80, 0x303e},   {0x3041, 0x33ff},
                                      {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
                                      {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe30, 0xfe4f},
                                      {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x1f300, 0x1f64f},
                                      {0x1f680, 0x1f6ff}, {0x1f7e0, 0x1f7eb}, {0x1f900, 0x1f9ff},
                                      {0x1fa70, 0x1faff}, {0x20000, 0x3fffd}};
    const auto within = [c](const auto& ranges) {
        return std::any_of(std::begin(ranges), std::end(ranges),
                           [c](const Range& r) { return c >= r.first && c <= r.last; });
    };
    // The zero-width ranges are tried first, and both ends of a range count. U+0301 gives 0,
    // U+4E2D falls in 0x4e00 to 0x9fff and gives 2, and 'a' is in no range and gives 1.
    return within(kZero) ? 0 : within(kWide) ? 2 : 1;
}

// Needs at least one byte and does not validate the sequence; a single byte is returned as it is.
char32_t decode(std::string_view sequence) {
    const auto byte = [&sequence](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(sequence[i]));
    };
    if (sequence.size() == 1) {
        return byte(0);
    }
    // The shift leaves the payload bits of the lead byte: mask 0x1f for two bytes, 0x0f for three,
    // 0x07 for four. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    char32_t c = byte(0) & (0x7f >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        c = (c << 6) | (byte(i) & 0x3f);
    }
    return c;
}

std::tm brokenDown(std::time_t seconds, bool local) {
    std::tm parts{};
    if (local) {
        common::toLocalTime(seconds, parts);
        return parts;
    }
#ifdef _WIN32
    // Microsoft's gmtime_s takes the result first, the reverse of gmtime_r.
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    return parts;
}

std::string formatTime(std::chrono::system_clock::time_point time, bool local, const char* pattern,
                       const char* suffix) {
    const auto sinceEpoch = time.time_since_epoch();
    // Rounding down rather than towards zero keeps the milliseconds between 0 and 999 for times
    // before 1970 too: -1 ms becomes second -1 and 999 ms, not second 0 and -1 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
    const std::tm parts = brokenDown(static_cast<std::time_t>(seconds.count()), local);
    std::ostringstream out;
    out << std::put_time(&parts, pattern) << '.' << std::setw(3) << std::setfill('0')
        << millis.count() << suffix;
    return out.str();
}

}  // namespace

InterruptScope::InterruptScope() {
    // Cleared before the handlers are installed: a signal left from an earlier view must not end
    // this one, and one that arrives after installation must not be erased.
    interruptedFlag = false;
    resizedFlag = false;
    std::size_t i = 0;
    for (const int signal : kEndingSignals) {
        previousHandlers[i] = std::signal(signal, onInterrupt);
        // A signal ignored when the program started (nohup, a background job) stays ignored.
        if (previousHandlers[i] == SIG_IGN) {
            std::signal(signal, SIG_IGN);
        }
        ++i;
    }
#ifdef SIGWINCH
    // The loop has left `i` at the extra slot; the destructor counts the same way to find it
    // again.
    previousHandlers[i] = std::signal(SIGWINCH, onResize);
#endif
#ifdef SIGTSTP
    previousStop = std::signal(SIGTSTP, onStop);
    if (previousStop == SIG_IGN) {
        std::signal(SIGTSTP, SIG_IGN);
    }
#endif
}

InterruptScope::~InterruptScope() {
    std::size_t i = 0;
    for (const int signal : kEndingSignals) {
        std::signal(signal, previousHandlers[i++]);
    }
#ifdef SIGWINCH
    std::signal(SIGWINCH, previousHandlers[i]);
#endif
#ifdef SIGTSTP
    std::signal(SIGTSTP, previousStop);
#endif
}

bool InterruptScope::interrupted() {
    return interruptedFlag;
}

bool InterruptScope::takeResized() {
    // Reading and clearing are one atomic step, so a resize arriving in between is not lost.
    return resizedFlag.exchange(false);
}

// Walks the text one escape sequence or character at a time and copies each whole, so a cut never
// splits one. Wide characters count as two columns.
std::string fitToWidth(std::string_view text, int columns) {
    if (columns <= 0) {
        return std::string(text);
    }
    std::string result;
    int used = 0;
    bool escapes = false;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\x1b') {
            // CSI: ESC [ parameters, then a final byte from @ to ~.
            std::size_t end = i + 1;
            if (end < text.size() && text[end] == '[') {
                ++end;
                while (end < text.size() && !(text[end] >= '@' && text[end] <= '~')) {
                    ++end;
                }
            }
            // Steps past the final byte, without running beyond the text when the sequence is
            // unfinished. For "\x1b[31m" `end` stops at the 'm', index 4, and becomes 5. An ESC
            // not followed by '[' takes just the next byte with it.
            end = std::min(end + 1, text.size());
            result.append(text.substr(i, end - i));
            escapes = true;
            i = end;
            continue;
        }
        std::size_t length = 1;
        while (i + length < text.size() &&
               (static_cast<unsigned char>(text[i + length]) & 0xc0) == 0x80) {
            ++length;
        }
        const int width = columnsOf(decode(text.substr(i, length)));
        // A wide character that would straddle the edge is dropped whole: "a中" in 2 columns gives
        // "a", since 1 + 2 > 2. A combining mark adds 0 and so still joins a character in the last
        // column.
        if (used + width > columns) {
            // The text cut away may have held the reset, so one is added if any escape was copied.
            // Text that fits is returned without an addition.
            return escapes ? result + "\x1b[0m" : result;
        }
        result.append(text.substr(i, length));
        used += width;
        i += length;
    }
    return result;
}

std::string colored(bool on, const char* code, std::string_view text) {
    if (!on || text.empty()) {
        return std::string(text);
    }
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string isoTime(std::chrono::system_clock::time_point time) {
    return formatTime(time, false, "%Y-%m-%dT%H:%M:%S", "Z");
}

std::string clockTime(std::chrono::system_clock::time_point time) {
    return formatTime(time, true, "%H:%M:%S", "");
}

LiveLine::LiveLine(Console console) : console(console) {
    if (console.interactive) {
        console.out << "\x1b[?25l" << std::flush;
        cursorHidden = true;
        written();
    }
}

LiveLine::~LiveLine() {
    if (console.interactive) {
        std::lock_guard<std::mutex> lock(mutex);
        // The newline moves off the drawn frame, so that whatever is printed next does not start
        // on the same line.
        console.out << (drawn ? "\n" : "") << "\x1b[?25h" << std::flush;
        cursorHidden = false;
    }
}

bool LiveLine::draw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failure) {
        return false;
    }
    last = text;
    errno = 0;  // so that a failure below leaves its own
    if (!console.interactive) {
        console.out << text << '\n' << std::flush;
        return written();
    }
    // One column is left free: a line that fills the last column wraps on some terminals.
    const int columns = console.columns ? console.columns() : 0;
    // The carriage return and erase clear the previous frame first, or the tail of a longer one
    // would remain. A width of 80 fits the text to 79; a width of 1 stays 1, because 0 would mean
    // no cutting at all.
    console.out << "\r\x1b[2K" << fitToWidth(text, columns > 1 ? columns - 1 : columns)
                << std::flush;
    drawn = true;
    return written();
}

void LiveLine::redraw() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!console.interactive || !drawn) {
            return;
        }
        // Copied so that the lock can be released before draw(), which takes the same
        // non-recursive mutex.
        text = last;
    }
    draw(text);
}

// Leaves `last` and `drawn` alone, so redraw() does not repeat these lines.
bool LiveLine::print(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failure) {
        return false;
    }
    errno = 0;
    console.out << text << '\n' << std::flush;
    return written();
}

bool LiveLine::failed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return failure;
}

bool LiveLine::checkReader() {
    std::lock_guard<std::mutex> lock(mutex);
    if (failure || !console.readerGone) {
        return failure;
    }
    if (const int error = console.readerGone(); error != 0) {
        // The stream fails as at a failed write, so that the command reports it alike.
        console.out.setstate(std::ios::badbit);
        failure = true;
        noteOutputError(error);
    }
    return failure;
}

// Called with the mutex held, except from the constructor, when no other thread can have the
// object yet. The failure is latched: later calls return false without noting another errno.
bool LiveLine::written() {
    if (!console.out && !failure) {
        failure = true;
        noteOutputError(errno);
    }
    return !failure;
}

int readerGoneFrom([[maybe_unused]] int fd) {
#ifndef _WIN32
    // No events asked for: POLLERR and POLLHUP are reported all the same.
    pollfd output{fd, 0, 0};
    // The zero timeout makes this a glance, not a wait. A failed poll() counts as a reader still
    // present, and so does a closed descriptor, whose POLLNVAL is not tested.
    if (poll(&output, 1, 0) != 1 || (output.revents & (POLLERR | POLLHUP)) == 0) {
        return 0;
    }
    struct stat kind {};
    const bool stream = fstat(fd, &kind) == 0 && (S_ISFIFO(kind.st_mode) || S_ISSOCK(kind.st_mode));
    // Anything that is not a pipe or socket gives EIO, including a descriptor fstat() cannot
    // describe.
    return stream ? EPIPE : EIO;
#else
    return 0;
#endif
}

void noteOutputError(int error) {
    int none = 0;
    // Stores only over 0, atomically, so the first of two threads wins: EPIPE followed by EIO
    // leaves EPIPE. Noting 0 leaves the slot free for a later error.
    outputError.compare_exchange_strong(none, error);
}

int firstOutputError() {
    return outputError;
}

}  // namespace quillon::quillonctl
