#include "quillonctl/terminal.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace quillon::quillonctl {
namespace {

std::atomic<bool> interruptedFlag{false};
std::atomic<bool> resizedFlag{false};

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
Handler previousHandlers[std::size(kEndingSignals) + 1];

std::tm brokenDown(std::time_t seconds, bool local) {
    std::tm parts{};
#ifdef _WIN32
    local ? localtime_s(&parts, &seconds) : gmtime_s(&parts, &seconds);
#else
    local ? localtime_r(&seconds, &parts) : gmtime_r(&seconds, &parts);
#endif
    return parts;
}

std::string formatTime(std::chrono::system_clock::time_point time, bool local, const char* pattern,
                       const char* suffix) {
    const auto sinceEpoch = time.time_since_epoch();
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
    interruptedFlag = false;
    resizedFlag = false;
    std::size_t i = 0;
    for (const int signal : kEndingSignals) {
        previousHandlers[i++] = std::signal(signal, onInterrupt);
    }
#ifdef SIGWINCH
    previousHandlers[i] = std::signal(SIGWINCH, onResize);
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
}

bool InterruptScope::interrupted() {
    return interruptedFlag;
}

bool InterruptScope::takeResized() {
    return resizedFlag.exchange(false);
}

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
        if (used == columns) {
            return escapes ? result + "\x1b[0m" : result;
        }
        result.append(text.substr(i, length));
        ++used;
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
        written();
    }
}

LiveLine::~LiveLine() {
    if (console.interactive) {
        std::lock_guard<std::mutex> lock(mutex);
        console.out << (drawn ? "\n" : "") << "\x1b[?25h" << std::flush;
    }
}

bool LiveLine::draw(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failure) {
        return false;
    }
    last = text;
    if (!console.interactive) {
        console.out << text << '\n' << std::flush;
        return written();
    }
    // One column is left free: a line that fills the last column wraps on some terminals.
    const int columns = console.columns ? console.columns() : 0;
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
        text = last;
    }
    draw(text);
}

bool LiveLine::print(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failure) {
        return false;
    }
    console.out << text << '\n' << std::flush;
    return written();
}

bool LiveLine::failed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return failure;
}

bool LiveLine::written() {
    if (!console.out) {
        failure = true;
    }
    return !failure;
}

}  // namespace quillon::quillonctl
