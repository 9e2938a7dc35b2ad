#include "serving/error_body.h"

#include <nlohmann/json.hpp>

#include "serving/http_server.h"

namespace quillon::serving {

std::string errorBody(std::string_view code, std::string_view reason) {
    // The dump that replaces invalid UTF-8 rather than throwing on it.
    return nlohmann::json{{"error", code}, {"reason", reason}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response errorResponse(int status, std::string_view code, std::string_view reason) {
    return Response{status, errorBody(code, reason), "application/json", {}};
}

}  // namespace quillon::serving
