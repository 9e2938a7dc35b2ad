/*
 * Measures the file before opening it, so an oversized one is refused before any buffer is
 * allocated; failures come back as a reason.
 */
#include "driver_emulator/whole_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace quillon::driver_emulator {

FileText readWholeFile(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        return {std::nullopt, "cannot be read: " + ec.message()};
    }
    // Exactly 1048576 bytes still passes; one more is refused.
    if (size > kMaxFileBytes) {
        return {std::nullopt, "is larger than 1 MiB"};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {std::nullopt, "cannot be read"};
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    // An empty file is read as empty text; it then holds no valid document.
    if (size > 0 && !in.read(text.data(), static_cast<std::streamsize>(size))) {
        // Also reached when the file shrank after being measured, since read() fails on fewer than
        // `size` bytes.
        return {std::nullopt, "cannot be read"};
    }
    return {text, ""};
}

}  // namespace quillon::driver_emulator
