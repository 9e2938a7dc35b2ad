#include "driver_emulator/settings_file.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "driver_emulator/request_validation.h"
#include "driver_emulator/whole_file.h"

namespace quillon::driver_emulator {
namespace {

// A name no other writer uses, beside the file it will replace.
std::filesystem::path temporaryBeside(const std::filesystem::path& target) {
    static std::mt19937_64 random{std::random_device{}()};
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    // Appended piece by piece: GCC 12 at -O3 warns (wrongly) about a chain of string additions.
    std::string name = ".";
    name.append(target.filename().string()).append(".").append(suffix).append(".tmp");
    return target.parent_path() / name;
}

// Creates `path` for writing only if nothing, not even a link, is there yet, with `mode`;
// writes `text` and makes it durable. Empty on success, else the reason, and then nothing is
// left behind.
std::string writeNewFile(const std::filesystem::path& path, const std::string& text,
                         [[maybe_unused]] unsigned mode) {
#ifdef _WIN32
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "cannot create " + path.string() + " (error " + std::to_string(GetLastError()) + ")";
    }
    DWORD written = 0;
    const bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size() && FlushFileBuffers(file);
    const bool closed = CloseHandle(file);
    if (!ok || !closed) {
        DeleteFileW(path.wstring().c_str());
        return "cannot write " + path.string();
    }
    return "";
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return "cannot create " + path.string() + ": " + std::strerror(errno);
    }
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    // The file it replaces keeps its permissions (umask aside, as a new file would get them).
    ok = ok && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) {
        ::unlink(path.c_str());
        return "cannot write " + path.string() + ": " + std::strerror(ok ? errno : error);
    }
    return "";
#endif
}

}  // namespace

SettingsFileRead readSettingsFile(const std::string& path) {
    SettingsFileRead read;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec) {
            read.error = "settings file " + path + ": " + ec.message();
        }
        return read;
    }
    const FileText file = readWholeFile(path);
    if (!file.text) {
        read.error = "settings file " + path + ": " + file.error;
        return read;
    }
    const SettingsCheck check = validateSettingsDocument(*file.text);
    if (!check.document) {
        // The validator speaks of request bodies; here the body is the file.
        std::string reason = check.error.reason;
        if (reason.rfind("the body", 0) == 0) {
            reason = "the file" + reason.substr(8);
        }
        read.error = "settings file " + path + ": " +
                     (check.error.field.empty() ? "" : check.error.field + " ") + reason;
        return read;
    }
    read.document = *check.document;
    return read;
}

std::string writeSettingsFileAtomically(const std::string& path, const nlohmann::json& document) {
    // A settings path that is a link stays one: the document replaces the link's target, as
    // editors do.
    std::error_code ec;
    std::filesystem::path target = path;
    for (int hops = 0; std::filesystem::is_symlink(target, ec); ++hops) {
        const std::filesystem::path link = std::filesystem::read_symlink(target, ec);
        if (ec || hops == 40) {
            return "cannot resolve " + path + ": " + (ec ? ec.message() : "too many links");
        }
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    const std::string text = document.dump(2) + "\n";
    unsigned mode = 0644;
#ifndef _WIN32
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
#endif
    std::filesystem::path temporary;
    std::string error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary = temporaryBeside(target);
        error = writeNewFile(temporary, text, mode);
        // Only a name taken meanwhile is worth another try.
        if (error.empty() || !std::filesystem::exists(std::filesystem::symlink_status(temporary))) {
            break;
        }
    }
    if (!error.empty()) {
        return error;
    }
    std::filesystem::rename(temporary, target, ec);
#ifdef _WIN32
    // Windows refuses to replace a file that a reader has open at this moment; readers come and
    // go, so more tries get through. The bound is in time, not in tries: on a busy machine a
    // reader that keeps reopening the file can hold it through dozens of short pauses.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int attempt = 0; ec && std::chrono::steady_clock::now() < giveUp; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 20 ? 1 : 5));
        ec.clear();
        std::filesystem::rename(temporary, target, ec);
    }
#endif
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return "cannot replace " + target.string() + ": " + ec.message();
    }
#ifndef _WIN32
    // The rename itself is durable once the folder is.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
#endif
    return "";
}

}  // namespace quillon::driver_emulator
