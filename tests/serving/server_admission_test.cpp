// What a server reads of a request before its handler: only its own cookies, and, through
// `admit`, no body of a request it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serving/cookie_filter.h"
#include "serving/http_server.h"
#include "tests/support/raw_client.h"

namespace quillon::serving {
namespace {

using namespace std::chrono_literals;

// Runs one server through a table of raw requests and compares status, body and handler calls for
// each. `admit` decides on the head alone and notes each head it sees, and the handler echoes the
// Cookie header it was given, so the answer shows what the cookie filter let through. The last
// request then checks the noted head field by field.
TEST(ServerAdmissionTest, OnlyOwnCookiesAreReadAndAccessIsJudgedBeforeTheBody) {
    ServerOptions options;
    // The server puts its own port in place of `{port}`, so the full cookie name is known only
    // after the start; `own` below builds the same name.
    options.cookies = std::vector<std::string>{"own-{port}"};
    options.limits.maxBodyBytes = 1024;
    // Guards `heads`, which `admit` fills while the server handles requests and the test reads at
    // the end.
    std::mutex mutex;
    std::vector<Request> heads;
    std::atomic<int> handled{0};
    options.admit = [&](const Request& head) -> std::optional<Response> {
        {
            std::lock_guard<std::mutex> lock(mutex);
            heads.push_back(head);
        }
        // An empty optional lets the request go on to its body and the handler; a response ends it
        // there.
        if (head.header("X-Ok") == "1") {
            return std::nullopt;
        }
        return errorResponse(401, "unauthorized", "no credentials");
    };
    auto started = HttpServer::start(options, [&](const Request& request) {
        ++handled;
        return Answer::respond({200, std::string(request.header("Cookie")), "text/plain", {}});
    });
    ASSERT_TRUE(started.server) << started.error;
    const int port = started.server->port();
    const std::string own = "own-" + std::to_string(port);
    std::string others;
    // Each pass adds a little over 8 KiB, so `others` is about 24 KiB, and the first case sends it
    // twice around the own cookie.
    for (int i = 0; i < 3; ++i) {
        others += "other" + std::to_string(i) + "=" + std::string(8 * 1024, 'a') + "; ";
    }

    struct Case {
        const char* name;
        std::string request;  // after the request line and Host
        std::string body;     // sent after the head
        int status;
        std::string answer;  // when not empty, the answer's body
        bool handled;
    };
    // The two cases declaring 10485760 bytes against a limit of 1024 fix the order: without `X-Ok`
    // the answer is 401, with it 413, so admission comes before the length check. The chunked body
    // sends one chunk of 0x10 = 16 bytes and no closing zero chunk, so a server that waited for
    // the whole body before judging could not answer 401.
    const Case cases[] = {
        {"the own cookie among others past the header limit",
         "X-Ok: 1\r\nCookie: " + others + own + "=v\r\nCookie: " + others + "\r\n", "", 200,
         own + "=v", true},
        {"a cookie named like the own one on another port",
         "X-Ok: 1\r\nCookie: own-1=v; own-" + std::to_string(port) + "0=w\r\n", "", 200, "", true},
        {"cookies past their raw bound",
         "X-Ok: 1\r\nCookie: a=" + std::string(kMaxCookieBytes, 'a') + "\r\n", "", 431, "", false},
        {"a bare LF", "X-Ok: 1\nX-Other: 2\r\n", "", 400, "", false},
        {"refused with a declared length past the limit", "Content-Length: 10485760\r\n", "", 401,
         "", false},
        {"refused with a chunked body that never ends", "Transfer-Encoding: chunked\r\n",
         "10\r\n0123456789abcdef\r\n", 401, "", false},
        {"admitted, the declared length is then the body limit's",
         "X-Ok: 1\r\nContent-Length: 10485760\r\n", "", 413, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server and its counter are shared by all cases, so each one compares the difference,
        // not the total.
        const int before = handled.load();
        test::RawClient client(port);
        // Each `c.request` ends its last header line itself; the extra CRLF is the blank line that
        // closes the head.
        ASSERT_TRUE(
            client.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.request + "\r\n" + c.body));
        const auto answer = client.readAnswer(30s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
        if (!c.answer.empty()) {
            EXPECT_EQ(answer->body, c.answer);
        }
        // The handler counts before it builds its answer, so once the client has read that answer
        // the count is up to date.
        EXPECT_EQ(handled.load() - before, c.handled ? 1 : 0);
    }

    // The head as the admission sees it: decoded path, query, headers, no body yet.
    test::RawClient client(port);
    ASSERT_TRUE(client.send(
        "PUT /a%20b?c=d HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Ok: 1\r\nContent-Length: 4\r\n\r\nbody"));
    const auto answer = client.readAnswer(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(heads.empty());
    // The PUT was sent last and its answer has been read, so its head is the last one noted.
    const Request& head = heads.back();
    EXPECT_EQ(head.method, "PUT");
    EXPECT_EQ(head.path, "/a b");
    EXPECT_EQ(head.query, "c=d");
    EXPECT_EQ(head.header("Content-Length"), "4");
    EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace quillon::serving
