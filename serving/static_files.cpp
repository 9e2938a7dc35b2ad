/*
 * Answers requests for embedded files by exact path, with a tag computed from the contents on each
 * request. A client that sends the current tag back gets a 304 without the body.
 */
#include "serving/static_files.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace quillon::serving {

namespace {

// FNV-1a: enough to tell two builds' versions of a file apart, which is all an ETag must do.
std::string entityTag(std::string_view body) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : body) {
        // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, and
        // the tag would differ between platforms.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string tag = "\"";
    // Highest four bits first, always sixteen digits, leading zeros included.
    for (int shift = 60; shift >= 0; shift -= 4) {
        tag += digits[(hash >> shift) & 0xf];
    }
    return tag + "\"";
}

}  // namespace

std::optional<Response> staticFileResponse(std::span<const StaticFile> files,
                                           const Request& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        return std::nullopt;
    }
    const auto file = std::find_if(files.begin(), files.end(),
                                   [&](const StaticFile& f) { return f.path == request.path; });
    if (file == files.end()) {
        return std::nullopt;
    }
    Response response;
    response.contentType = std::string(file->contentType);
    const std::string tag = entityTag(file->body);
    response.headers = {
        {"Cache-Control", "no-cache"}, {"ETag", tag}, {"X-Content-Type-Options", "nosniff"}};
    // Compared as one whole string: a list of tags gets the full body.
    if (request.header("If-None-Match") == tag) {
        response.status = 304;
        return response;
    }
    response.body = std::string(file->body);
    return response;
}

}  // namespace quillon::serving
