#include "openvr_fake_runtime/runtime_control.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillon::vrcontrol {
namespace {

constexpr const char* kScript = "script";
constexpr const char* kEvents = "events";
constexpr const char* kEventsRead = "events_read";
constexpr const char* kCalls = "calls";

// The content of a regular file (links followed) of at most kMaxFileBytes; nothing for anything
// else or any failure, as for a missing file. A FIFO or a device is never opened for reading
// (that could wait forever or never end), and the size is checked on what was opened.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::string text;
#ifdef _WIN32
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    // A folder is not opened (that needs FILE_FLAG_BACKUP_SEMANTICS); a device or pipe is.
    bool ok = GetFileType(file) == FILE_TYPE_DISK;
    char buffer[16384];
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof(buffer), &got, nullptr)) {
            ok = false;
        } else if (got == 0) {
            break;
        } else if (text.size() + got > kMaxFileBytes) {
            ok = false;
        } else {
            text.append(buffer, got);
        }
    }
    CloseHandle(file);
#else
    // Not blocking: opening a FIFO with no writer would wait for one.
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    struct stat information {};
    bool ok = ::fstat(file, &information) == 0 && S_ISREG(information.st_mode);
    char buffer[16384];
    while (ok) {
        const ssize_t got = ::read(file, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ok = false;
        } else if (got == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(got) > kMaxFileBytes) {
            ok = false;
        } else {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(file);
#endif
    if (!ok) {
        return std::nullopt;
    }
    return text;
}

// The complete lines of a file (an unfinished last line is still being written), without a
// leading UTF-8 byte order mark (editors on Windows write one) and without a line's "\r".
// Unreadable, none.
std::vector<std::string> completeLines(const std::filesystem::path& path) {
    const auto read = readFile(path);
    std::vector<std::string> lines;
    if (!read) {
        return lines;
    }
    const std::string& text = *read;
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::size_t start =
        text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0 ? kByteOrderMark.size() : 0;
    for (std::size_t end = text.find('\n', start); end != std::string::npos;
         end = text.find('\n', start)) {
        std::size_t length = end - start;
        if (length > 0 && text[end - 1] == '\r') {
            --length;
        }
        lines.push_back(text.substr(start, length));
        start = end + 1;
    }
    return lines;
}

// Writes `content` to a fresh file beside `path`; false when it could not be written whole.
bool writeFresh(const std::filesystem::path& path, const std::string& content) {
    std::FILE* file = nullptr;
#ifdef _WIN32
    file = _wfopen(path.wstring().c_str(), L"wb");
#else
    file = std::fopen(path.c_str(), "wb");
#endif
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    return std::fclose(file) == 0 && written;
}

// Whether the rename that just failed is worth trying again: on Windows a rename over a file
// that a reader holds fails until it lets go (access denied or a sharing violation); nothing
// else passes by waiting (a read-only folder, a folder in the way, any error on POSIX).
bool failedForAReader() {
#ifdef _WIN32
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
#else
    return false;
#endif
}

bool renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
    return MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING) !=
           0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

// Replaces a file whole: a reader sees the old content or the new one. False when it could not
// be (nothing changed then). On Windows a rename over a file another process has open fails for
// a moment, so that one failure is tried again for a while.
bool replaceFile(const std::filesystem::path& path, const std::string& content) {
    static thread_local unsigned counter = 0;
    std::filesystem::path temporary = path;
    temporary += ".tmp" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                 "." + std::to_string(++counter);
    std::error_code error;
    if (!writeFresh(temporary, content)) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool targetChecked = false;
    for (;;) {
        if (renameOver(temporary, path)) {
            return true;
        }
        if (!failedForAReader() || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // Access is denied also over a folder: only a file has a reader to wait for (asked
        // once: under Wine every question is a round trip that holds up the retries).
        if (!targetChecked) {
            std::error_code ignored;
            if (!std::filesystem::is_regular_file(path, ignored)) {
                break;
            }
            targetChecked = true;
        }
        std::this_thread::yield();
    }
    std::filesystem::remove(temporary, error);
    return false;
}

// Appends one line with a single write, so that lines of two writers never interleave. On
// Windows neither the C library's append mode nor a handle that may only append is one step
// (under Wine two writers lost lines with either): there the writers take turns through a lock
// on a byte far past any content, which readers never meet.
void appendLine(const std::filesystem::path& path, const std::string& line) {
    const std::string text = line + "\n";
#ifdef _WIN32
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    OVERLAPPED turn{};
    turn.OffsetHigh = 0x7FFFFFFF;
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn)) {
        LARGE_INTEGER end{};
        DWORD written = 0;
        if (SetFilePointerEx(file, end, nullptr, FILE_END)) {
            WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        }
        UnlockFileEx(file, 0, 1, 0, &turn);
    }
    CloseHandle(file);
#else
    std::FILE* file = std::fopen(path.string().c_str(), "ab");
    if (file == nullptr) {
        return;
    }
    std::setvbuf(file, nullptr, _IOFBF, text.size() + 1);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
#endif
}

// A decimal integer in [low, high], the whole of `text` (std::from_chars takes no sign "+",
// no spaces and no base prefix).
std::optional<long long> integerIn(std::string_view text, long long low, long long high) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// The line's words, split at spaces and tabs.
std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start < line.size()) {
        if (line[start] == ' ' || line[start] == '\t') {
            ++start;
            continue;
        }
        std::size_t end = start;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') {
            ++end;
        }
        words.push_back(line.substr(start, end - start));
        start = end;
    }
    return words;
}

// Applies one script line; false when it is none of the lines the script may hold.
bool applyScriptLine(std::string_view line, Script& script) {
    const auto words = wordsOf(line);
    if (words.size() != 2) {
        return false;
    }
    if (words[0] == "installed" || words[0] == "hmd_present") {
        const auto value = integerIn(words[1], 0, 1);
        if (!value) {
            return false;
        }
        (words[0] == "installed" ? script.installed : script.hmdPresent) = *value != 0;
        return true;
    }
    if (words[0] == "init_error") {
        const auto value = integerIn(words[1], INT32_MIN, INT32_MAX);
        if (!value) {
            return false;
        }
        script.initError = static_cast<std::int32_t>(*value);
        return true;
    }
    return false;
}

// A line as it can be shown on one line of a terminal: bytes outside printable ASCII as \xHH.
std::string printable(std::string_view line) {
    std::string text;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            text += c;
        } else {
            constexpr const char* kDigits = "0123456789ABCDEF";
            text += "\\x";
            text += kDigits[byte >> 4];
            text += kDigits[byte & 0xF];
        }
    }
    return text;
}

// Says the ignored lines of a script on the standard error (the runtime has no log of its own),
// once for each folder and content: the runtime reads the script at every call that needs it.
void reportIgnored(const std::filesystem::path& folder, const std::string& text,
                   const std::vector<std::string>& ignored) {
    static std::mutex mutex;
    static std::string lastReported;
    const std::string key = folder.string() + '\0' + text;
    std::lock_guard<std::mutex> lock(mutex);
    if (key == lastReported) {
        return;
    }
    lastReported = key;
    for (const std::string& line : ignored) {
        // One write a line, so that lines of other threads do not cut into it.
        const std::string message = std::string("quillon VR control: ignored a line of ") +
                                    (folder / "script").string() + ": \"" + printable(line) +
                                    "\" (a line is \"installed 0|1\", \"hmd_present 0|1\" or "
                                    "\"init_error <decimal>\")\n";
        std::fwrite(message.data(), 1, message.size(), stderr);
    }
}

const char* kindName(Call::Kind kind) {
    switch (kind) {
        case Call::Kind::Init:
            return "init";
        case Call::Kind::Shutdown:
            return "shutdown";
        case Call::Kind::EventRead:
            return "event";
        case Call::Kind::AcknowledgeQuit:
            return "acknowledge_quit";
    }
    return "init";
}

std::optional<Call::Kind> kindFromName(const std::string& name) {
    for (Call::Kind kind : {Call::Kind::Init, Call::Kind::Shutdown, Call::Kind::EventRead,
                            Call::Kind::AcknowledgeQuit}) {
        if (name == kindName(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

}  // namespace

// Nothing escapes the control folder's functions: the runtime side runs inside runtime calls of
// an application, and a folder that cannot be read or written is only a folder without effect.

RuntimeControl::RuntimeControl(std::filesystem::path folder) noexcept : folder_(std::move(folder)) {
    try {
        std::error_code error;
        std::filesystem::create_directories(folder_, error);
    } catch (...) {
    }
}

void RuntimeControl::writeScript(const Script& script) const noexcept {
    try {
        std::ostringstream out;
        out << "installed " << (script.installed ? 1 : 0) << "\n"
            << "hmd_present " << (script.hmdPresent ? 1 : 0) << "\n"
            << "init_error " << script.initError << "\n";
        replaceFile(folder_ / kScript, out.str());
    } catch (...) {
    }
}

Script RuntimeControl::readScript() const noexcept {
    Script script;
    try {
        std::string text;
        std::vector<std::string> ignored;
        for (const std::string& line : completeLines(folder_ / kScript)) {
            text += line + '\n';
            if (!wordsOf(line).empty() && !applyScriptLine(line, script)) {
                ignored.push_back(line);
            }
        }
        reportIgnored(folder_, text, ignored);
    } catch (...) {
    }
    return script;
}

void RuntimeControl::queueEvent(std::uint32_t eventType) const noexcept {
    try {
        appendLine(folder_ / kEvents, std::to_string(eventType));
    } catch (...) {
    }
}

std::optional<std::uint32_t> RuntimeControl::takeEvent() const noexcept {
    try {
        const auto events = readFile(folder_ / kEvents);
        if (!events) {
            return std::nullopt;
        }
        const std::string& text = *events;
        // "<count> <where the next line begins>": with the place, taking an event costs the
        // same at the first event and at the ten-thousandth (a count alone is counted out).
        std::size_t count = 0;
        std::size_t next = std::string::npos;
        const auto readLines = completeLines(folder_ / kEventsRead);
        if (!readLines.empty()) {
            std::istringstream numbers(readLines.front());
            numbers >> count >> next;
            if (numbers.fail()) {
                next = std::string::npos;
            }
        }
        constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
        const std::size_t first =
            text.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0 ? kByteOrderMark.size() : 0;
        const bool atALine = next != std::string::npos && next >= first && next <= text.size() &&
                             (next == first || text[next - 1] == '\n');
        if (!atALine) {
            next = first;
            for (std::size_t skipped = 0; skipped < count; ++skipped) {
                const std::size_t end = text.find('\n', next);
                if (end == std::string::npos) {
                    // More handed over than there are: `events` was removed since, and the
                    // queue starts over.
                    count = 0;
                    next = first;
                    break;
                }
                next = end + 1;
            }
        }
        const std::size_t end = text.find('\n', next);
        if (end == std::string::npos) {
            return std::nullopt;  // nothing queued, or a line still being written
        }
        // An event whose count could not be written would be handed over again at every
        // poll: it waits until the count can be written.
        if (!replaceFile(folder_ / kEventsRead,
                         std::to_string(count + 1) + " " + std::to_string(end + 1) + "\n")) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(std::strtoul(text.c_str() + next, nullptr, 10));
    } catch (...) {
        return std::nullopt;
    }
}

void RuntimeControl::record(Call::Kind kind, std::uint32_t eventType) const noexcept {
    try {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        appendLine(folder_ / kCalls, std::string(kindName(kind)) + " " + std::to_string(eventType) +
                                         " " + std::to_string(now));
    } catch (...) {
    }
}

std::vector<Call> RuntimeControl::calls() const noexcept {
    std::vector<Call> result;
    try {
        for (const std::string& line : completeLines(folder_ / kCalls)) {
            std::istringstream in(line);
            std::string name;
            std::uint32_t eventType = 0;
            long long ns = 0;
            if (!(in >> name >> eventType >> ns)) {
                continue;
            }
            const auto kind = kindFromName(name);
            if (!kind) {
                continue;
            }
            result.push_back(
                Call{*kind, eventType,
                     std::chrono::steady_clock::time_point(
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::nanoseconds(ns)))});
        }
    } catch (...) {
    }
    return result;
}

void RuntimeControl::clear() const noexcept {
    try {
        // The events before their count: a runtime reading in between finds a count above the
        // events there are, and starts over.
        std::error_code error;
        for (const char* name : {kEvents, kEventsRead, kCalls}) {
            std::filesystem::remove(folder_ / name, error);
        }
    } catch (...) {
    }
}

std::optional<std::filesystem::path> controlFolderFromEnvironment() noexcept {
    try {
        const char* value = std::getenv(kControlVariable);
        if (value == nullptr || *value == '\0') {
            return std::nullopt;
        }
        return std::filesystem::path(value);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quillon::vrcontrol
