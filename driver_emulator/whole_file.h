// The emulator's files (settings, device list) read whole: small files, bounded in size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillon::driver_emulator {

// Far larger than any settings document or device list; a larger file is a mistake.
inline constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;

// The whole file, or the reason it cannot be had ("cannot be read: ...", "is larger than
// 1 MiB"), to follow the file's name in a message.
struct FileText {
    std::optional<std::string> text;
    std::string error;
};

FileText readWholeFile(const std::string& path);

}  // namespace quillon::driver_emulator
