/*
 * Appends fixed headers to an answer taken by value and hands it back; apiResponse adds its own
 * and then goes through secured, so an API answer carries both sets.
 */
#include "panel/answer_headers.h"

#include <utility>

namespace quillon::panel {

serving::Response secured(serving::Response response) {
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; style-src 'self'; img-src 'self' data:; "
                                  "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

serving::Response apiResponse(serving::Response response) {
    // Appended, not replaced: a response that already had this header would hold it twice.
    response.headers.emplace_back("Cache-Control", "no-store");
    return secured(std::move(response));
}

}  // namespace quillon::panel
