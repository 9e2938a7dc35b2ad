// Files built into a program (see cmake/QuillonEmbed.cmake), served as they are.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "serving/http_server.h"

namespace quillon::serving {

struct StaticFile {
    std::string_view path;  // "/app.js"
    std::string_view contentType;
    std::string_view body;
};

// The answer to a GET or HEAD of one of `files`, or nothing when the request is for none of
// them. Browsers revalidate each time (no-cache) and never guess another type (nosniff), so a
// page is never a mix of two versions and a script is never read as anything else.
std::optional<Response> staticFileResponse(std::span<const StaticFile> files,
                                           const Request& request);

}  // namespace quillon::serving
