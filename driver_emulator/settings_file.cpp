#include "driver_emulator/settings_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "driver_emulator/driver_model.h"
#include "driver_emulator/request_validation.h"

namespace quillon::driver_emulator {
namespace {

// Far larger than any settings document or device list; a larger file is a mistake.
constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;

// The whole file, or the reason it cannot be had.
struct FileText {
    std::optional<std::string> text;
    std::string error;
};

FileText readWholeFile(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        return {std::nullopt, "cannot be read: " + ec.message()};
    }
    if (size > kMaxFileBytes) {
        return {std::nullopt, "is larger than 1 MiB"};
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        return {std::nullopt, "cannot be read"};
    }
    return {text.str(), ""};
}

// A name no other writer uses, beside the file it will replace.
std::filesystem::path temporaryBeside(const std::filesystem::path& target) {
    static std::mt19937_64 random{std::random_device{}()};
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp");
}

// Creates `path` for writing only if nothing, not even a link, is there yet; writes `text`
// and makes it durable. Empty on success, else the reason.
std::string writeNewFile(const std::filesystem::path& path, const std::string& text) {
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
    return ok && closed ? "" : "cannot write " + path.string();
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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
    ok = ok && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    return ok && closed ? "" : "cannot write " + path.string() + ": " + std::strerror(errno);
#endif
}

}  // namespace

DevicesRead readDevicesFile(const std::string& path) {
    const FileText file = readWholeFile(path);
    DevicesRead read = file.text ? readDevicesJson(*file.text) : DevicesRead{{}, file.error};
    if (!read.devices) {
        read.error = "devices file " + path + ": " + read.error;
    }
    return read;
}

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
        read.error = "settings file " + path + ": " +
                     (check.error.field.empty() ? "" : check.error.field + " ") +
                     check.error.reason;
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
    std::filesystem::path temporary;
    std::string error;
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary = temporaryBeside(target);
        error = writeNewFile(temporary, text);
        // Only a name taken meanwhile is worth another try.
        if (error.empty() || !std::filesystem::exists(std::filesystem::symlink_status(temporary))) {
            break;
        }
    }
    if (!error.empty()) {
        return error;
    }
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return "cannot replace " + target.string() + ": " + ec.message();
    }
    return "";
}

}  // namespace quillon::driver_emulator
