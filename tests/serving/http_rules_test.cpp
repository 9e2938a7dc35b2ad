// What the server lets in before any handler sees it: Host and Origin, paths, log text.
#include "serving/http_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::serving {
namespace {

TEST(HttpRulesTest, LoopbackHostsAndOrigins) {
    struct Case {
        const char* value;
        bool host;    // as a Host header
        bool origin;  // as "http://" + value in an Origin header
    };
    const Case cases[] = {
        {"127.0.0.1:8765", true, true},
        {"127.9.9.9", true, true},
        {"localhost", true, true},
        {"LOCALHOST:3000", true, true},
        {"localhost.", true, true},
        {"[::1]:8765", true, true},
        {"[::1]", true, true},
        {"", true, false},  // HTTP/1.0 sends no Host; an empty origin is no origin
        {"127.evil.example", false, false},
        {"localhost.evil.example", false, false},
        {"evil.example:8765", false, false},
        {"10.0.0.1", false, false},
        {"0.0.0.0", false, false},
        {"[::ffff:127.0.0.1]", false, false},
        {"127.0.0.1.nip.io", false, false},
        {"[::1", false, false},
        {"[::1]x", false, false},
        {"user@127.0.0.1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(hostHeaderIsLoopback(c.value), c.host);
        EXPECT_EQ(originIsLoopback(std::string("http://") + c.value), c.origin);
    }
    EXPECT_TRUE(originIsLoopback("https://localhost:8443"));
    for (const char* refused :
         {"null", "file://", "http://127.0.0.1/path", "ftp://127.0.0.1", "127.0.0.1", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(originIsLoopback(refused));
    }
}

TEST(HttpRulesTest, PathsAreDecodedOnlyIntoValidText) {
    EXPECT_EQ(decodePath("/state"), "/state");
    EXPECT_EQ(decodePath("/st%61te"), "/state");
    EXPECT_EQ(decodePath("/caf%C3%A9"), "/caf\xc3\xa9");
    EXPECT_EQ(decodePath("/a%0Ab"), "/a\nb");  // valid text; the log escapes it
    for (const char* bad :
         {"/%FF", "/%C3", "/%", "/%4", "/%zz", "/%00", "/\xff", "/%ED%A0%80", "/%C0%AF"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decodePath(bad));
    }
}

TEST(HttpRulesTest, LogTextCannotBreakOrForgeALine) {
    EXPECT_EQ(escapeForLog("GET /state"), "GET /state");
    EXPECT_EQ(escapeForLog("/caf\xc3\xa9"), "/caf\xc3\xa9");
    EXPECT_EQ(escapeForLog("/a\n[12:00:00.000] [INFO] forged"),
              "/a\\x0a[12:00:00.000] [INFO] forged");
    EXPECT_EQ(escapeForLog("\r\t\x7f\\"), "\\x0d\\x09\\x7f\\x5c");
    EXPECT_EQ(escapeForLog("\xff\xc3"), "\\xff\\xc3");
    EXPECT_TRUE(isValidUtf8(escapeForLog(std::string("\x80\0\xf4\x90\x80\x80", 6))));
}

}  // namespace
}  // namespace quillon::serving
