#include "driver_emulator/settings_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "driver_emulator/driver_model.h"
#include "driver_emulator/request_validation.h"

namespace quillon::driver_emulator {
namespace {

// Makes the written bytes durable before the rename makes them visible.
bool flushToDisk(std::FILE* file) {
    if (std::fflush(file) != 0) {
        return false;
    }
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return fsync(fileno(file)) == 0;
#endif
}

// The whole file, or empty when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        return std::nullopt;
    }
    return text.str();
}

}  // namespace

DevicesRead readDevicesFile(const std::string& path) {
    const std::optional<std::string> text = readWholeFile(path);
    DevicesRead read = text ? readDevicesJson(*text) : DevicesRead{{}, "cannot be read"};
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
    const std::optional<std::string> text = readWholeFile(path);
    if (!text) {
        read.error = "settings file " + path + ": cannot be read";
        return read;
    }
    const SettingsCheck check = validateSettingsDocument(*text);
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
    const std::string temporary = path + ".tmp";
    const std::string text = document.dump(2) + "\n";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        return "cannot write " + temporary + ": " + std::strerror(errno);
    }
    const bool written =
        std::fwrite(text.data(), 1, text.size(), file) == text.size() && flushToDisk(file);
    const bool closed = std::fclose(file) == 0;
    std::error_code ec;
    if (!written || !closed) {
        std::filesystem::remove(temporary, ec);
        return "cannot write " + temporary;
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return "cannot replace " + path + ": " + ec.message();
    }
    return "";
}

}  // namespace quillon::driver_emulator
