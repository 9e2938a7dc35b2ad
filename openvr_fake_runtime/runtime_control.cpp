#include "openvr_fake_runtime/runtime_control.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quillon::vrcontrol {
namespace {

constexpr const char* kScript = "script";
constexpr const char* kEvents = "events";
constexpr const char* kEventsRead = "events_read";
constexpr const char* kCalls = "calls";

// The complete lines of a file (an unfinished last line is still being written).
std::vector<std::string> completeLines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Replaces a file whole: a reader sees the old content or the new one. On Windows a rename
// over a file another process has open fails for a moment, so it is tried again for a while.
void replaceFile(const std::filesystem::path& path, const std::string& content) {
    static thread_local unsigned counter = 0;
    std::filesystem::path temporary = path;
    temporary += ".tmp" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                 "." + std::to_string(++counter);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::error_code error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        std::filesystem::rename(temporary, path, error);
        if (!error) {
            return;
        }
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    std::filesystem::remove(temporary, error);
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

RuntimeControl::RuntimeControl(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
}

void RuntimeControl::writeScript(const Script& script) const {
    std::ostringstream out;
    out << "installed " << (script.installed ? 1 : 0) << "\n"
        << "hmd_present " << (script.hmdPresent ? 1 : 0) << "\n"
        << "init_error " << script.initError << "\n";
    replaceFile(folder_ / kScript, out.str());
}

Script RuntimeControl::readScript() const {
    Script script;
    for (const std::string& line : completeLines(folder_ / kScript)) {
        std::istringstream in(line);
        std::string key;
        long long value = 0;
        if (!(in >> key >> value)) {
            continue;
        }
        if (key == "installed") {
            script.installed = value != 0;
        } else if (key == "hmd_present") {
            script.hmdPresent = value != 0;
        } else if (key == "init_error") {
            script.initError = static_cast<std::int32_t>(value);
        }
    }
    return script;
}

void RuntimeControl::queueEvent(std::uint32_t eventType) const {
    appendLine(folder_ / kEvents, std::to_string(eventType));
}

std::optional<std::uint32_t> RuntimeControl::takeEvent() const {
    std::size_t read = 0;
    const auto readLines = completeLines(folder_ / kEventsRead);
    if (!readLines.empty()) {
        read = static_cast<std::size_t>(std::strtoull(readLines.front().c_str(), nullptr, 10));
    }
    const auto events = completeLines(folder_ / kEvents);
    if (read >= events.size()) {
        return std::nullopt;
    }
    replaceFile(folder_ / kEventsRead, std::to_string(read + 1) + "\n");
    return static_cast<std::uint32_t>(std::strtoul(events[read].c_str(), nullptr, 10));
}

void RuntimeControl::record(Call::Kind kind, std::uint32_t eventType) const {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    appendLine(folder_ / kCalls, std::string(kindName(kind)) + " " + std::to_string(eventType) +
                                     " " + std::to_string(now));
}

std::vector<Call> RuntimeControl::calls() const {
    std::vector<Call> result;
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
        result.push_back(Call{*kind, eventType,
                              std::chrono::steady_clock::time_point(
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::nanoseconds(ns)))});
    }
    return result;
}

void RuntimeControl::clear() const {
    std::error_code error;
    for (const char* name : {kEvents, kEventsRead, kCalls}) {
        std::filesystem::remove(folder_ / name, error);
    }
}

std::optional<std::filesystem::path> controlFolderFromEnvironment() {
    const char* value = std::getenv(kControlVariable);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

}  // namespace quillon::vrcontrol
