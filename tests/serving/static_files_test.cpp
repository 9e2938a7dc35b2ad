// Files built into a program, as a browser asks for them.
#include "serving/static_files.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::serving {
namespace {

// Asks for one file to learn its ETag, then uses that tag in a table of requests that cover
// revalidation, unknown paths and other methods. An empty optional means the request is not for
// one of the files, which leaves the caller free to answer it otherwise.
TEST(StaticFilesTest, KnownFilesAreServedAsTheyAreAndRevalidated) {
    const StaticFile files[] = {{"/app.js", "text/javascript; charset=utf-8", "let a = 1;"},
                                {"/index.html", "text/html; charset=utf-8", "<!doctype html>"}};
    Request get;
    get.method = "GET";
    get.path = "/app.js";
    const auto answer = staticFileResponse(files, get);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "let a = 1;");
    EXPECT_EQ(answer->contentType, "text/javascript; charset=utf-8");
    std::string tag;
    bool nosniff = false;
    for (const auto& [name, value] : answer->headers) {
        // Keeps the tag found so far unless this header is the ETag. The value is taken from the
        // answer, so the test does not depend on how tags are made.
        tag = name == "ETag" ? value : tag;
        nosniff = nosniff || (name == "X-Content-Type-Options" && value == "nosniff");
    }
    EXPECT_TRUE(nosniff);
    // The table below needs a real tag: an empty one would send no `If-None-Match` at all, and the
    // 304 case would test nothing of the kind.
    ASSERT_FALSE(tag.empty());

    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::string ifNoneMatch;
        int status;  // 0: not one of the files
    };
    // The tag of `/app.js` sent for `/index.html` must give 200, so two files with different
    // content may not share a tag.
    const Case cases[] = {
        {"HEAD", "HEAD", "/app.js", "", 200},
        {"the same version", "GET", "/app.js", tag, 304},
        {"another version", "GET", "/app.js", "\"0\"", 200},
        {"another file's tag", "GET", "/index.html", tag, 200},
        {"an unknown file", "GET", "/secret", "", 0},
        {"a prefix of a file", "GET", "/app", "", 0},
        {"a method that does not read", "POST", "/app.js", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        request.method = c.method;
        request.path = c.path;
        if (!c.ifNoneMatch.empty()) {
            // The name is in lower case on purpose to the lookup: the 304 case passes only if
            // header names are matched without regard to case.
            request.headers.emplace_back("if-none-match", c.ifNoneMatch);
        }
        const auto found = staticFileResponse(files, request);
        // Turns an empty optional into the 0 used in the table, so both outcomes fit one
        // comparison.
        EXPECT_EQ(found ? found->status : 0, c.status);
        if (found && found->status == 304) {
            EXPECT_TRUE(found->body.empty());
        }
    }
}

}  // namespace
}  // namespace quillon::serving
