// The JSON error body every refusal of the tools' servers carries: valid JSON whatever bytes
// its reason quotes.
#include "serving/error_body.h"

#include <gtest/gtest.h>

#include <string>

#include "serving/http_server.h"

namespace quillon::serving {
namespace {

TEST(ErrorBodyTest, AnyBytesMakeOneLineOfValidJson) {
    struct Case {
        std::string code;
        std::string reason;
        std::string body;
    };
    const Case cases[] = {
        {"not_found", "no such path", R"({"error":"not_found","reason":"no such path"})"},
        {"bad", "a \"quote\"\nand a line", R"({"error":"bad","reason":"a \"quote\"\nand a line"})"},
        {"bad", std::string("nul \0 here", 10), R"({"error":"bad","reason":"nul \u0000 here"})"},
        // A lone continuation byte and a truncated sequence: each replaced, nothing thrown.
        {"bad", "path /\x80/\xE2\x82",
         "{\"error\":\"bad\",\"reason\":\"path /\xEF\xBF\xBD/\xEF\xBF\xBD\"}"},
        {"bad\xFF", "", "{\"error\":\"bad\xEF\xBF\xBD\",\"reason\":\"\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorBody(c.code, c.reason), c.body) << c.reason;
    }
}

TEST(ErrorBodyTest, AnErrorResponseIsJsonWithItsStatus) {
    const Response response = errorResponse(503, "stopping", "the service is stopping");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.contentType, "application/json");
    EXPECT_EQ(response.body, errorBody("stopping", "the service is stopping"));
    EXPECT_TRUE(response.headers.empty());
}

}  // namespace
}  // namespace quillon::serving
