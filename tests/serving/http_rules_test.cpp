// What the server lets in before any handler sees it: Host and Origin, paths, log text.
#include "serving/http_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::serving {
namespace {

// Tables of literal input check the pure text functions that judge a request's host, origin, body
// framing, target, path and field names, and the one that makes text fit for a log line. No server
// or socket takes part, and the tests share no state, so they can run in any order. Each table row
// carries the expected verdict, and SCOPED_TRACE names the input of a failing row. The verdicts
// fit together: a target's authority is split off without being judged, and the host table shows
// what becomes of one with userinfo.
TEST(HttpRulesTest, LoopbackHostsAndOrigins) {
    using enum HostKind;
    struct Case {
        const char* value;
        HostKind host;  // as a Host header
        bool origin;    // as "http://" + value in an Origin header
    };
    const Case cases[] = {
        {"127.0.0.1:8765", Loopback, true},
        {"127.9.9.9", Loopback, true},
        {"localhost", Loopback, true},
        {"LOCALHOST:3000", Loopback, true},
        {"localhost.", Loopback, true},
        {"[::1]:8765", Loopback, true},
        {"[::1]", Loopback, true},
        {"127.0.0.1:", Loopback, true},  // an empty port is still a port
        {"", Loopback, false},           // HTTP/1.0 sends no Host; an empty origin is no origin
        {"127.evil.example", Other, false},
        {"localhost.evil.example", Other, false},
        {"evil.example:8765", Other, false},
        {"10.0.0.1", Other, false},
        {"0.0.0.0", Other, false},
        {"[::ffff:127.0.0.1]", Other, false},
        {"127.0.0.1.nip.io", Other, false},
        {"[::1", Malformed, false},
        {"[::1]x", Malformed, false},
        {"[127.0.0.1]", Malformed, false},
        {"user@127.0.0.1", Malformed, false},
        {"127.0.0.1:80@evil.example", Malformed, false},
        {"127.0.0.1:80/path", Malformed, false},
        {"127.0.0.1/path", Malformed, false},
        {"127.0.0.1:http", Malformed, false},
        {"127.0.0.1:65536", Malformed, false},
        {"127.0.0.1:80:80", Malformed, false},
        {"127.0.0.1 ", Malformed, false},
        {"127.0.0.1%", Malformed, false},
        {":8765", Malformed, false},
        {"::1", Malformed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(classifyHost(c.value), c.host);
        EXPECT_EQ(hostHeaderIsLoopback(c.value), c.host == Loopback);
        EXPECT_EQ(originIsLoopback(std::string("http://") + c.value), c.origin);
    }
    EXPECT_TRUE(originIsLoopback("https://localhost:8443"));
    // An origin is a scheme, a host and an optional port, so a path after a loopback host or a
    // missing scheme is enough to refuse it.
    for (const char* refused :
         {"null", "file://", "http://127.0.0.1/path", "ftp://127.0.0.1", "127.0.0.1", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(originIsLoopback(refused));
    }
}

// Chunked as the last coding marks where the body ends. With another coding before it the end is
// still known but the content cannot be decoded, hence Unsupported; otherwise the end is unclear,
// hence Invalid.
TEST(HttpRulesTest, TransferCodingsFrameABodyOnlyWhenChunkedComesLastAndAlone) {
    using enum Framing;
    struct Case {
        const char* codings;
        Framing framing;
    };
    // Empty list elements are skipped, so " chunked ," still names one coding, while " , " names
    // none and is Invalid. Parameters are accepted on other codings but not on chunked.
    const Case cases[] = {
        {"chunked", Chunked},
        {"Chunked", Chunked},
        {" chunked ,", Chunked},
        {"gzip, chunked", Unsupported},
        {"gzip,chunked", Unsupported},
        {"x-custom;a=b, chunked", Unsupported},
        {"chunked, identity", Invalid},
        {"gzip", Invalid},
        {"identity", Invalid},
        {"chunked, chunked", Invalid},
        {"chunked;a=b", Invalid},
        {"chunked;a=b, chunked", Invalid},
        {"chunkedx", Invalid},
        {"", Invalid},
        {" , ", Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codings);
        EXPECT_EQ(transferFraming(c.codings), c.framing);
    }
}

TEST(HttpRulesTest, TargetsInOriginAndAbsoluteForm) {
    struct Case {
        const char* target;
        bool valid;
        bool absolute;
        const char* authority;
        const char* path;
        const char* query;
    };
    // An absolute target without a path gets "/", even when a query follows the host directly. An
    // empty authority or one with userinfo still splits; refusing it is left to the caller.
    const Case cases[] = {
        {"/state", true, false, "", "/state", ""},
        {"/state?a=1&b", true, false, "", "/state", "a=1&b"},
        {"http://127.0.0.1:8765/state?x", true, true, "127.0.0.1:8765", "/state", "x"},
        {"HTTP://localhost/", true, true, "localhost", "/", ""},
        {"http://localhost", true, true, "localhost", "/", ""},
        {"http://localhost?x=1", true, true, "localhost", "/", "x=1"},
        {"http://u@127.0.0.1/state", true, true, "u@127.0.0.1", "/state", ""},
        {"http:///state", true, true, "", "/state", ""},
        {"https://127.0.0.1/state", false, false, "", "", ""},
        {"*", false, false, "", "", ""},
        {"127.0.0.1:80", false, false, "", "", ""},
        {"", false, false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto parts = splitTarget(c.target);
        // This must be an ASSERT: parts is dereferenced below only when present, so a wrongly
        // refused target would otherwise skip those checks.
        ASSERT_EQ(parts.has_value(), c.valid);
        if (parts) {
            EXPECT_EQ(parts->absolute, c.absolute);
            EXPECT_EQ(parts->authority, c.authority);
            EXPECT_EQ(parts->path, c.path);
            EXPECT_EQ(parts->query, c.query);
        }
    }
}

// Names match without regard to case and only as a whole, so Hostx is not Host.
TEST(HttpRulesTest, FieldsJudgedByOneValueMayAppearOnce) {
    for (const char* single :
         {"Host", "origin", "SEC-FETCH-SITE", "Sec-Fetch-Mode", "Content-Type"}) {
        SCOPED_TRACE(single);
        EXPECT_TRUE(isSingleField(single));
    }
    for (const char* listed : {"Accept", "Cookie", "X-Forwarded-For", "Hostx", ""}) {
        SCOPED_TRACE(listed);
        EXPECT_FALSE(isSingleField(listed));
    }
}

TEST(HttpRulesTest, PathsAreDecodedOnlyIntoValidText) {
    EXPECT_EQ(decodePath("/state"), "/state");
    EXPECT_EQ(decodePath("/st%61te"), "/state");
    EXPECT_EQ(decodePath("/caf%C3%A9"), "/caf\xc3\xa9");
    EXPECT_EQ(decodePath("/a%0Ab"), "/a\nb");  // valid text; the log escapes it
    // Besides broken escapes, these cover a stray byte (%FF), a sequence cut short (%C3), NUL, an
    // encoded surrogate (%ED%A0%80 is U+D800) and an overlong slash (%C0%AF). Raw bytes are held
    // to the same rule as escaped ones.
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
    // The backslash is escaped too, so a client that sends the four characters \x0a cannot make
    // them look like an escaped line feed.
    EXPECT_EQ(escapeForLog("\r\t\x7f\\"), "\\x0d\\x09\\x7f\\x5c");
    EXPECT_EQ(escapeForLog("\xff\xc3"), "\\xff\\xc3");
    // The explicit length 6 keeps the bytes after the embedded NUL. The last four would encode
    // U+110000, just past Unicode's end, so a check of lead and continuation bytes alone would let
    // them through.
    EXPECT_TRUE(isValidUtf8(escapeForLog(std::string("\x80\0\xf4\x90\x80\x80", 6))));
}

}  // namespace
}  // namespace quillon::serving
