// Shared body of the reader fuzz targets: the input is a response body; a reader may reject it
// only with the JSON library's own exceptions. Anything else escapes and is reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace quillon::fuzz {

template <typename Read>
int fuzzReader(const std::uint8_t* data, std::size_t size, Read read) {
    nlohmann::json body;
    try {
        body = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    try {
        read(body);
    } catch (const nlohmann::json::exception&) {
        // The documented way for a reader to refuse a body.
    }
    return 0;
}

}  // namespace quillon::fuzz
