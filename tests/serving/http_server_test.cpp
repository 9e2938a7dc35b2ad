// The serving layer as clients meet it: requests as real clients send them, its limits, and
// that no client, however slow or absent, keeps it from answering the others or from stopping.
// Run under ThreadSanitizer too.
#include "serving/http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifdef __linux__
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "serving/fault_answers.h"
#include "tests/support/raw_client.h"

namespace quillon::serving {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// A server whose handler answers by path: /echo with the body it got, /delay after a minute,
// /hang never, /refused with 403; it records every outcome.
class HttpServerTest : public ::testing::Test {
protected:
    void start(Limits limits = {}) {
#ifndef _WIN32
        // Hundreds of connections, both ends in this process: more than a default soft limit.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
#endif
        ServerOptions options;
        options.limits = limits;
        auto started = HttpServer::start(
            options,
            [this](const Request& request) {
                if (request.path == "/delay" || request.path == "/hang") {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++waitingRequests;
                    changed.notify_all();
                }
                if (request.path == "/delay") {
                    Answer answer =
                        Answer::respond({200, R"({"late":true})", "application/json", {}});
                    answer.delay = 60s;
                    return answer;
                }
                if (request.path == "/hang") {
                    return faultAnswers::hang();
                }
                if (request.path == "/later") {
                    return Answer::defer([this](Responder responder) {
                        std::lock_guard<std::mutex> lock(mutex);
                        responders.push_back(std::move(responder));
                        changed.notify_all();
                    });
                }
                if (request.path == "/later-now") {
                    return Answer::defer([](Responder responder) {
                        responder({200, "[]", "application/json", {}});
                    });
                }
                if (request.path == "/refused") {
                    return Answer::respond(errorResponse(403, "forbidden", "not for you"));
                }
                if (request.path == "/later-forgotten") {
                    return Answer::defer([](Responder) {});
                }
                if (request.path == "/events") {
                    return Answer::stream(
                        {200, "", "text/event-stream", {{"Cache-Control", "no-store"}}},
                        [this](std::shared_ptr<EventStream> stream) {
                            stream->send("hello", "first");
                            stream->whenEnded([this] {
                                std::lock_guard<std::mutex> lock(mutex);
                                ++endedStreams;
                                changed.notify_all();
                            });
                            std::lock_guard<std::mutex> lock(mutex);
                            streams.push_back(std::move(stream));
                            changed.notify_all();
                        });
                }
                return Answer::respond(
                    {200, "[" + std::to_string(request.body.size()) + "]", "application/json", {}});
            },
            [this](const Request& request, const Outcome& outcome) {
                std::lock_guard<std::mutex> lock(mutex);
                outcomes.push_back({request.path, outcome.status, outcome.note});
                changed.notify_all();
            });
        ASSERT_TRUE(started.server) << started.error;
        server = std::move(started.server);
    }

    std::string request(const std::string& method, const std::string& path,
                        const std::string& extra = "") {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }

    // Waits until the handler has seen `count` requests for /delay or /hang.
    bool waitForWaitingRequests(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return waitingRequests >= count; });
    }

    // Waits (without a fixed sleep) until `count` outcomes with `note` were reported.
    bool waitForNotes(const std::string& note, std::size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const auto& o : outcomes) {
                seen += o.note == note ? 1 : 0;
            }
            return seen >= count;
        });
    }

    // Waits until `count` deferred requests (or streams) have reached the handler.
    bool waitForResponders(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return responders.size() >= count; });
    }
    bool waitForStreams(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return streams.size() >= count; });
    }
    bool waitForEndedStreams(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return endedStreams >= count; });
    }

    struct Seen {
        std::string path;
        int status;
        std::string note;
    };
    std::vector<Responder> responders;
    std::vector<std::shared_ptr<EventStream>> streams;
    int endedStreams = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> outcomes;
    int waitingRequests = 0;
    std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerTest, RequestsAsClientsSendThem) {
    start();
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* inBody;  // a text the answer's body holds
        bool staysOpen;
    };
    const std::string big = std::string(1024 * 1024 + 1, 'x');
    const Case cases[] = {
        {"POST without a length has an empty body", request("POST", "/echo"), 200, "[0]", true},
        {"a chunked body",
         request("POST", "/echo", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n", 200,
         "[3]", true},
        {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\n\r\n", 200, "[0]", false},
        {"HTTP/1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "[0]",
         true},
        {"a host that is not loopback", "GET /echo HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421,
         "misdirected_request", false},
        {"an absolute-form target",
         "GET http://127.0.0.1:1/echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "[0]", true},
        {"an absolute-form target names the host, not Host",
         "GET HTTP://localhost/echo HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200, "[0]", true},
        {"HTTP/1.0 with an absolute-form target", "GET http://[::1]/echo HTTP/1.0\r\n\r\n", 200,
         "[0]", false},
        {"a chunk extension within the header limit",
         request("POST", "/echo", "Transfer-Encoding: chunked\r\n") + "3;" +
             std::string(8000, 'e') + "\r\nabc\r\n0\r\n\r\n",
         200, "[3]", true},
        {"a trailer within the header limit",
         request("POST", "/echo", "Transfer-Encoding: chunked\r\n") +
             "3\r\nabc\r\n0\r\nX-T: " + std::string(8000, 't') + "\r\n\r\n",
         200, "[3]", true},
        {"a web page's origin", request("POST", "/echo", "Origin: http://evil.example\r\n"), 403,
         "forbidden_origin", false},
        {"a sandboxed page's origin", request("POST", "/echo", "Origin: null\r\n"), 403,
         "forbidden_origin", false},
        {"a loopback page's origin", request("POST", "/echo", "Origin: http://localhost:5173\r\n"),
         200, "[0]", true},
        {"a path that is not UTF-8", request("GET", "/caf%E9"), 404, "not_found", true},
        {"a body over the limit",
         request("PUT", "/echo", "Content-Length: " + std::to_string(big.size()) + "\r\n") + big,
         413, "payload_too_large", false},
        {"a header over the limit",
         request("GET", "/echo", "X-Long: " + std::string(20000, 'a') + "\r\n"), 431,
         "header_too_large", false},
        {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400, "bad_request", false},
        {"an unknown method", request("BREW", "/echo"), 200, "[0]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server->port());
        ASSERT_TRUE(client.send(c.bytes));
        const auto answer = client.readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->head;
        EXPECT_NE(answer->body.find(c.inBody), std::string::npos) << answer->body;
        EXPECT_NE(answer->head.find("Content-Type: application/json"), std::string::npos);
        // An HTTP/1.0 client reads until the close unless told the connection stays.
        if (c.staysOpen && c.bytes.find("HTTP/1.0") != std::string::npos) {
            EXPECT_NE(answer->head.find("Connection: keep-alive"), std::string::npos);
        }
        if (c.staysOpen) {
            ASSERT_TRUE(client.send(request("GET", "/echo")));
            EXPECT_EQ(client.readAnswer()->status, 200);
        } else {
            EXPECT_TRUE(client.closedWithin(10s));
        }
    }
}

// Whatever leaves a request's end or its addressee unclear is refused and the connection
// closed, and nothing sent after it runs: neither a request that follows it nor one hidden in a
// body the server cannot delimit. A part without end is sent in pieces (2 MiB at most) until
// the answer comes: the server holds no more of it than its header limit, and says so.
TEST_F(HttpServerTest, AmbiguousOrEndlessRequestsAreRefusedAndNothingAfterThemRuns) {
    Limits limits;
    limits.maxHeaderBytes = 4096;
    limits.maxBodyBytes = 64 * 1024;
    start(limits);
    const std::string smuggled = request("GET", "/smuggled");
    const auto post = [this](const std::string& fields) {
        return request("POST", "/echo", fields);
    };
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    struct Case {
        const char* name;
        std::string bytes;    // followed by `smuggled`, or by `endless` again and again
        std::string endless;  // empty: none
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"chunked, then identity", post("Transfer-Encoding: chunked, identity\r\n"), "", 400,
         "bad_request"},
        {"gzip alone", post("Transfer-Encoding: gzip\r\n"), "", 400, "bad_request"},
        {"identity alone", post("Transfer-Encoding: identity\r\n"), "", 400, "bad_request"},
        {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n"), "", 400, "bad_request"},
        {"an empty coding", post("Transfer-Encoding: \r\n"), "", 400, "bad_request"},
        {"chunked, then identity in a second field",
         post(chunked + "Transfer-Encoding: identity\r\n"), "", 400, "bad_request"},
        {"gzip before chunked", post("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", "", 501,
         "not_implemented"},
        {"gzip before chunked in two fields",
         post("Transfer-Encoding: gzip\r\n" + chunked) + "0\r\n\r\n", "", 501, "not_implemented"},
        {"chunked in HTTP/1.0",
         "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "", 400,
         "bad_request"},
        {"chunked and a length", post(chunked + "Content-Length: 5\r\n") + "0\r\n\r\n", "", 400,
         "bad_request"},
        {"a length and chunked", post("Content-Length: 5\r\n" + chunked) + "0\r\n\r\n", "", 400,
         "bad_request"},
        {"gzip and a length", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n") + "abcde",
         "", 400, "bad_request"},
        {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", "", 400, "bad_request"},
        {"two Host fields", request("GET", "/echo", "Host: 127.0.0.1\r\n"), "", 400, "bad_request"},
        {"a Host with userinfo after its port",
         "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:80@evil.example\r\n\r\n", "", 400, "bad_request"},
        {"a Host with userinfo", "GET /echo HTTP/1.1\r\nHost: user@127.0.0.1\r\n\r\n", "", 400,
         "bad_request"},
        {"a Host with a path", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1/x\r\n\r\n", "", 400,
         "bad_request"},
        {"two Origin fields", post("Origin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n"),
         "", 400, "bad_request"},
        {"two Sec-Fetch-Site fields",
         post("Sec-Fetch-Site: same-origin\r\nsec-fetch-site: cross-site\r\n"), "", 400,
         "bad_request"},
        {"an absolute-form target for another host",
         "GET http://evil.example/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", 421,
         "misdirected_request"},
        {"an absolute-form target with userinfo",
         "GET http://127.0.0.1@evil.example/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", 400,
         "bad_request"},
        {"an absolute-form target without a host",
         "GET http:///echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", 400, "bad_request"},
        {"an endless header", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: ", "a", 431,
         "header_too_large"},
        {"an endless chunk extension", post(chunked) + "1", ";a=b", 431, "header_too_large"},
        {"an endless chunk size", post(chunked), "0", 431, "header_too_large"},
        {"an endless trailer field", post(chunked) + "1\r\nx\r\n0\r\nX-T: ", "t", 431,
         "header_too_large"},
        {"endless trailer fields", post(chunked) + "0\r\n", "X-T: t\r\n", 431, "header_too_large"},
        {"endless chunks", post(chunked), "400\r\n" + std::string(1024, 'x') + "\r\n", 413,
         "payload_too_large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            outcomes.clear();  // the last case's connection has ended: all of it is reported
        }
        RawClient client(server->port());
        ASSERT_TRUE(client.connected());
        std::optional<test::RawAnswer> answer;
        if (c.endless.empty()) {
            ASSERT_TRUE(client.send(c.bytes + smuggled));
        } else {
            ASSERT_TRUE(client.send(c.bytes));
            std::string piece;
            while (piece.size() < 16 * 1024) {
                piece += c.endless;
            }
            // A server that buffers it all answers nothing until its body deadline.
            for (std::size_t sent = 0; !answer && sent < 2 * 1024 * 1024; sent += piece.size()) {
                if (!client.send(piece)) {
                    break;
                }
                answer = client.readAnswer(1ms);
            }
        }
        if (!answer) {
            answer = client.readAnswer(20s);
        }
        if (!answer) {
            ADD_FAILURE() << "no answer";
            continue;
        }
        EXPECT_EQ(answer->status, c.status) << answer->head;
        EXPECT_NE(answer->body.find(c.code), std::string::npos) << answer->body;
        client.finishSending();
        const auto rest = client.readUntilClosed(20s);
        EXPECT_EQ(rest, std::optional<std::string>(""));
        std::lock_guard<std::mutex> lock(mutex);
        for (const Seen& seen : outcomes) {
            EXPECT_NE(seen.path, "/smuggled");
        }
    }
}

TEST_F(HttpServerTest, KeepAlivePipeliningAndExpectContinue) {
    start();
    RawClient client(server->port());
    // Three requests in one write, answered in order on the one connection.
    ASSERT_TRUE(client.send(request("GET", "/echo") +
                            request("POST", "/echo", "Content-Length: 2\r\n") + "{}" +
                            request("HEAD", "/echo")));
    EXPECT_EQ(client.readAnswer()->body, "[0]");
    EXPECT_EQ(client.readAnswer()->body, "[2]");
    const auto head = client.readAnswer(30s, true);  // Content-Length: 3, and no body
    ASSERT_TRUE(head);
    EXPECT_NE(head->head.find("Content-Length: 3"), std::string::npos);

    RawClient patient(server->port());
    ASSERT_TRUE(
        patient.send(request("PUT", "/echo", "Content-Length: 4\r\nExpect: 100-continue\r\n")));
    // The interim answer comes before the body is sent; readAnswer skips it.
    ASSERT_TRUE(patient.send("abcd"));
    EXPECT_EQ(patient.readAnswer()->body, "[4]");
}

TEST_F(HttpServerTest, SlowAndSilentClientsAreCutOffWithoutHoldingOthers) {
    Limits limits;
    limits.headerTimeout = 2s;
    limits.idleTimeout = 2s;
    start(limits);
    // Clients that send a header line now and then, or nothing at all, or stop after a request.
    std::vector<RawClient> slow;
    for (int i = 0; i < 20; ++i) {
        slow.emplace_back(server->port());
        ASSERT_TRUE(slow.back().send(i % 2 == 0 ? "GET /echo HTTP/1.1\r\n" : ""));
    }
    RawClient idle(server->port());
    ASSERT_TRUE(idle.send(request("GET", "/echo")));
    ASSERT_TRUE(idle.readAnswer());

    // Everyone else is answered meanwhile, well inside the slow clients' time.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        RawClient client(server->port());
        ASSERT_TRUE(client.send(request("GET", "/echo")));
        ASSERT_TRUE(client.readAnswer());
        slow[static_cast<std::size_t>(i)].send("X-Trickle: 1\r\n");
    }
    EXPECT_LT(since(start), 1500ms);

    for (auto& client : slow) {
        EXPECT_TRUE(client.closedWithin(15s));
    }
    EXPECT_TRUE(idle.closedWithin(15s));
}

TEST_F(HttpServerTest, ManyWaitingRequestsNeitherStallOthersNorOutliveTheirClients) {
    start();
    constexpr int kWaiting = 500;
    std::vector<RawClient> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.emplace_back(server->port());
        ASSERT_TRUE(waiting.back().connected());
        ASSERT_TRUE(waiting.back().send(request("GET", i % 2 == 0 ? "/delay" : "/hang")));
    }
    ASSERT_TRUE(waitForWaitingRequests(kWaiting));
    // A thread-per-request server would have none left for this one.
    const auto start = std::chrono::steady_clock::now();
    RawClient other(server->port());
    ASSERT_TRUE(other.send(request("GET", "/echo")));
    ASSERT_TRUE(other.readAnswer(10s));
    EXPECT_LT(since(start), 1000ms);
    EXPECT_GE(server->connections(), static_cast<std::size_t>(kWaiting));

    // Clients that leave end their requests; the outcome says so.
    waiting.clear();
    EXPECT_TRUE(waitForNotes("client gone", kWaiting, 30s));
}

TEST_F(HttpServerTest, StopEndsEveryConnectionPromptlyWhateverTheClientsDo) {
    start();
    std::vector<RawClient> clients;
    for (int i = 0; i < 300; ++i) {
        clients.emplace_back(server->port());
        const char* kinds[] = {"/delay", "/hang", nullptr, ""};
        const char* kind = kinds[i % 4];
        if (kind == nullptr) {
            clients.back().send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // unfinished
        } else if (*kind != '\0') {
            clients.back().send(request("GET", kind));
        }
    }
    ASSERT_TRUE(waitForWaitingRequests(150));

    const auto start = std::chrono::steady_clock::now();
    server->stop();
    // About a second at most; the margin is for a loaded machine.
    EXPECT_LT(since(start), 3000ms);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i % 4 < 2) {
            const auto answer = clients[i].readAnswer(10s);
            ASSERT_TRUE(answer) << i;
            EXPECT_EQ(answer->status, 503);
            EXPECT_NE(answer->body.find("stopping"), std::string::npos);
        }
        EXPECT_TRUE(clients[i].closedWithin(10s)) << i;
    }
}

// Connections held to lock the users out: at the limit, each newcomer takes the place of the
// connection that matters least, and requests under way keep theirs.
TEST_F(HttpServerTest, AtTheLimitNewcomersTakeIdlePlacesAndRequestsUnderWayKeepTheirs) {
    Limits limits;
    limits.maxConnections = 16;
    // No place here is freed by a deadline, only to make room.
    limits.firstRequestTimeout = limits.headerTimeout = limits.bodyTimeout = 120s;
    limits.idleTimeout = 120s;
    start(limits);
    const int port = server->port();

    // Under way (6): deferred answers, an event stream, a body still to come.
    std::vector<RawClient> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back(port);
        ASSERT_TRUE(busy.back().send(request("GET", "/later")));
    }
    ASSERT_TRUE(waitForResponders(4));
    busy.emplace_back(port);
    ASSERT_TRUE(busy.back().send(request("GET", "/events")));
    ASSERT_TRUE(waitForStreams(1));
    ASSERT_TRUE(busy.back().readThrough("data: first\n\n", 10s));
    busy.emplace_back(port);
    ASSERT_TRUE(busy.back().send(
        request("POST", "/echo", "Content-Length: 8\r\nExpect: 100-continue\r\n")));
    ASSERT_TRUE(busy.back().readThrough("100 Continue\r\n\r\n", 10s));  // its header was read

    // Kept alive after an answer (3), then after a refusal (3).
    std::vector<RawClient> idle;
    std::vector<RawClient> refused;
    for (int i = 0; i < 3; ++i) {
        idle.emplace_back(port);
        ASSERT_TRUE(idle.back().send(request("GET", "/echo")));
        ASSERT_TRUE(idle.back().readAnswer(10s));
    }
    for (int i = 0; i < 3; ++i) {
        refused.emplace_back(port);
        ASSERT_TRUE(refused.back().send(request("GET", "/refused")));
        const auto answer = refused.back().readAnswer(10s);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 403);
    }
    // No whole request yet (4), the newest: two silent, two with half a header.
    std::vector<RawClient> fresh;
    for (int i = 0; i < 4; ++i) {
        fresh.emplace_back(port);
        ASSERT_TRUE(fresh.back().send(i < 2 ? "" : "GET /echo HTTP/1.1\r\nHost: 12"));
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server->connections() < 16 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(server->connections(), 16u);

    // Users, each on a connection of its own that it keeps: each needs a place. The places go
    // in order: no whole request (oldest first), refused, then idle.
    std::vector<RawClient> users;
    const auto served = [this](RawClient& client, const std::string& path) {
        if (!client.send(request("GET", path))) {
            return false;
        }
        const auto answer = client.readAnswer(10s);
        return answer && answer->status == 200;
    };
    for (std::size_t round = 0; round < 10; ++round) {
        users.emplace_back(port);
        ASSERT_TRUE(served(users.back(), "/echo")) << round;
        if (round < fresh.size()) {
            EXPECT_TRUE(fresh[round].closedWithin(10s)) << round;
        }
        if (round == 6) {
            for (auto& client : refused) {
                EXPECT_TRUE(client.closedWithin(10s)) << round;
            }
        }
    }
    for (auto& client : idle) {
        EXPECT_TRUE(client.closedWithin(10s));
    }

    // Every place under way but one body still arriving: a newcomer takes that one's place.
    for (auto& user : users) {
        ASSERT_TRUE(user.send(request("GET", "/later")));
    }
    ASSERT_TRUE(waitForResponders(4 + users.size()));
    RawClient taker(port);
    EXPECT_TRUE(busy[5].closedWithin(10s));
    ASSERT_TRUE(served(taker, "/echo"));
    ASSERT_TRUE(taker.send(request("GET", "/later")));
    ASSERT_TRUE(waitForResponders(5 + users.size()));

    // Every place under way: a newcomer is the one closed.
    RawClient extra(port);
    EXPECT_TRUE(extra.closedWithin(10s));

    // None of the requests under way was cut off.
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& responder : responders) {
            responder({200, "[]", "application/json", {}});
        }
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const auto answer = busy[i].readAnswer(10s);
        EXPECT_TRUE(answer && answer->status == 200) << i;
    }
    for (auto& user : users) {
        const auto answer = user.readAnswer(10s);
        EXPECT_TRUE(answer && answer->status == 200);
    }
    const auto taken = taker.readAnswer(10s);
    EXPECT_TRUE(taken && taken->status == 200);
    EXPECT_TRUE(streams[0]->send("still", "here"));
    EXPECT_TRUE(busy[4].readThrough("data: here\n\n", 10s));
}

TEST_F(HttpServerTest, BodiesSentAByteAtATimeHoldNoPlaceAUserNeeds) {
    Limits limits;
    limits.maxConnections = 8;
    limits.firstRequestTimeout = limits.headerTimeout = limits.bodyTimeout = 120s;
    limits.idleTimeout = 120s;
    start(limits);
    const int port = server->port();
    // Every place a request whose header is read and whose body comes a byte now and then.
    std::vector<RawClient> slow;
    for (int i = 0; i < 8; ++i) {
        slow.emplace_back(port);
        ASSERT_TRUE(slow.back().send(request("POST", "/echo", "Content-Length: 60000\r\n") + "x"));
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server->connections() < 8 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(server->connections(), 8u);
    for (auto& client : slow) {
        ASSERT_TRUE(client.send("y"));
    }
    // Each user takes the place of a body still arriving, is answered, and then keeps its
    // place with a request under way: after as many users as places, every slow body is gone.
    // (Which body goes first depends on which server thread read which header first.)
    std::vector<RawClient> users;
    for (std::size_t round = 0; round < slow.size(); ++round) {
        users.emplace_back(port);
        ASSERT_TRUE(users.back().send(request("GET", "/echo"))) << round;
        const auto answer = users.back().readAnswer(10s);
        ASSERT_TRUE(answer && answer->status == 200) << round;
        ASSERT_TRUE(users.back().send(request("GET", "/later"))) << round;
        ASSERT_TRUE(waitForResponders(round + 1)) << round;
    }
    for (std::size_t i = 0; i < slow.size(); ++i) {
        EXPECT_TRUE(slow[i].closedWithin(10s)) << i;
    }
}

TEST_F(HttpServerTest, AClientWithoutAWholeFirstRequestIsCutOffSoonerThanAnIdleOne) {
    Limits limits;
    limits.firstRequestTimeout = 500ms;
    limits.headerTimeout = limits.idleTimeout = 120s;
    start(limits);
    RawClient kept(server->port());
    ASSERT_TRUE(kept.send(request("GET", "/echo")));
    ASSERT_TRUE(kept.readAnswer(10s));
    RawClient silent(server->port());
    RawClient partial(server->port());
    ASSERT_TRUE(partial.send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // Far within the header and idle deadlines; the margin is for a loaded machine.
    EXPECT_TRUE(silent.closedWithin(20s));
    EXPECT_TRUE(partial.closedWithin(20s));
    // Idle for longer than those were given, the kept-alive one is still served.
    ASSERT_TRUE(kept.send(request("GET", "/echo")));
    EXPECT_TRUE(kept.readAnswer(10s));
}

#ifdef __linux__
// The descriptors this process has open, in order.
std::vector<int> descriptorsInUse() {
    std::vector<int> used;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        return used;
    }
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(listing)) {
            used.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(listing);
    std::sort(used.begin(), used.end());
    return used;
}

TEST_F(HttpServerTest, OutOfDescriptorsTheServerClosesAnIdleConnectionForAWaitingClient) {
#if defined(__SANITIZE_ADDRESS__)
    // The address build checks types too (UBSan), and its type check opens a pipe to probe
    // memory: with no descriptor left it fails and reports a sound object as a wrong type.
    GTEST_SKIP() << "UBSan's type checks need descriptors of their own";
#endif
    start();
    std::vector<RawClient> idle;
    for (int i = 0; i < 3; ++i) {
        idle.emplace_back(server->port());
        ASSERT_TRUE(idle.back().send(request("GET", "/echo")));
        ASSERT_TRUE(idle.back().readAnswer(10s));
    }
    // One descriptor left below the limit (a descriptor's number must be below it): the
    // client's socket takes it, and the server's accept finds none. The gaps below the highest
    // descriptor in use are filled, so that the place an idle connection frees is usable.
    const std::vector<int> used = descriptorsInUse();
    ASSERT_FALSE(used.empty());
    struct Fillers {
        std::vector<int> fds;
        ~Fillers() {
            for (int fd : fds) {
                close(fd);
            }
        }
    } fillers;
    for (int fd = 0; fd < used.back(); ++fd) {
        if (!std::binary_search(used.begin(), used.end(), fd)) {
            fillers.fds.push_back(open("/dev/null", O_RDONLY));
        }
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(used.back() + 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    RawClient user(server->port());
    ASSERT_TRUE(user.connected());
    ASSERT_TRUE(user.send(request("GET", "/echo")));
    const auto answer = user.readAnswer(10s);
    EXPECT_TRUE(answer && answer->status == 200);
    EXPECT_TRUE(idle[0].closedWithin(10s));  // the oldest idle one made room
    // Still out of descriptors, accept keeps failing with nobody waiting: that closes no one,
    // the user's connection, admitted last and now idle, included.
    ASSERT_TRUE(user.send(request("GET", "/echo")));
    const auto again = user.readAnswer(10s);
    EXPECT_TRUE(again && again->status == 200);
    EXPECT_TRUE(idle[1].send(request("GET", "/echo")));
    const auto older = idle[1].readAnswer(10s);
    EXPECT_TRUE(older && older->status == 200);
}
#endif

TEST_F(HttpServerTest, DeferredAnswersComeOnceFromAnyThreadAndNeverHang) {
    start();
    RawClient answered(server->port());
    std::optional<RawClient> leaving(server->port());
    RawClient stopped(server->port());
    std::size_t waiting = 0;
    for (RawClient* client : {&answered, &*leaving, &stopped}) {
        ASSERT_TRUE(client->send(request("GET", "/later")));
        ASSERT_TRUE(waitForResponders(++waiting));
    }
    // Answered from another thread, twice: the second answer goes nowhere.
    std::thread([&] {
        responders[0]({200, "[\"first\"]", "application/json", {}});
        responders[0]({200, "[\"second\"]", "application/json", {}});
    }).join();
    auto answer = answered.readAnswer(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "[\"first\"]");
    // The connection goes on with the next request.
    ASSERT_TRUE(answered.send(request("GET", "/echo")));
    answer = answered.readAnswer(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "[0]");

    // A client that leaves first is reported gone; its late answer is dropped.
    EXPECT_FALSE(responders[1].stopToken().stop_requested());
    leaving.reset();
    EXPECT_TRUE(waitForNotes("client gone", 1, 30s));
    // Whoever works on its answer is told that nobody waits for it.
    EXPECT_TRUE(responders[1].stopToken().stop_requested());
    responders[1]({200, "{}", "application/json", {}});

    // A handler that forgets its Responder gets a 500 for it, not a request waiting for ever.
    RawClient forgotten(server->port());
    ASSERT_TRUE(forgotten.send(request("GET", "/later-forgotten")));
    answer = forgotten.readAnswer(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);

    // Stopping answers what still waits; a Responder kept past the server does nothing.
    server->stop();
    answer = stopped.readAnswer(10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_TRUE(responders[2].stopToken().stop_requested());
    EXPECT_FALSE(responders[0].stopToken().stop_requested());
    server.reset();
    responders[2]({200, "{}", "application/json", {}});
}

TEST_F(HttpServerTest, AConnectionGoesOnAfterManyDeferredAnswers) {
    // The read that watches a waiting client must have ended before the next request is read:
    // its cancellation and the answer's write complete on either of the server's threads.
    start();
    RawClient client(server->port());
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(client.send(request("GET", "/later-now")));
        const auto answer = client.readAnswer(10s);
        ASSERT_TRUE(answer) << i;
        ASSERT_EQ(answer->status, 200) << i;
    }
}

TEST_F(HttpServerTest, EventStreamsArriveInOrderAndEndWithTheirClientOrTheServer) {
    start();
    std::optional<RawClient> reader(server->port());
    ASSERT_TRUE(reader->send(request("GET", "/events")));
    ASSERT_TRUE(waitForStreams(1));
    const auto head = reader->readThrough("\r\n\r\n", 10s);
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("Content-Type: text/event-stream"), std::string::npos) << *head;
    EXPECT_EQ(head->find("Content-Length"), std::string::npos) << *head;
    EXPECT_NE(head->find("Cache-Control: no-store"), std::string::npos) << *head;

    // Events from several threads each arrive whole; a line break in the data cannot forge a
    // field of its own.
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(streams[0]->send("n", std::to_string(t) + "\nevent: forged"));
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    const auto first = reader->readThrough("\n\n", 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "event: hello\ndata: first\n\n");
    for (int i = 0; i < 200; ++i) {
        const auto event = reader->readThrough("\n\n", 10s);
        ASSERT_TRUE(event) << i;
        const char sender = event->size() > 15 ? (*event)[15] : '?';
        EXPECT_TRUE(sender >= '0' && sender <= '3') << *event;
        EXPECT_EQ(*event, std::string("event: n\ndata: ") + sender + "\ndata: event: forged\n\n");
    }

    // The client leaves: the stream ends, and says so.
    reader.reset();
    ASSERT_TRUE(waitForEndedStreams(1));
    EXPECT_FALSE(streams[0]->send("n", "after"));

    // Stopping the server ends the streams it still has.
    RawClient second(server->port());
    ASSERT_TRUE(second.send(request("GET", "/events")));
    ASSERT_TRUE(waitForStreams(2));
    server->stop();
    EXPECT_TRUE(waitForEndedStreams(2));
    EXPECT_TRUE(second.closedWithin(10s));
    EXPECT_FALSE(streams[1]->send("n", "after"));
}

TEST_F(HttpServerTest, AStreamClientThatDoesNotReadIsCutOffAtItsBacklog) {
    Limits limits;
    limits.maxStreamBacklog = 64 * 1024;
    start(limits);
    RawClient stalled(server->port());
    ASSERT_TRUE(stalled.send(request("GET", "/events")));
    ASSERT_TRUE(waitForStreams(1));
    // The kernel's buffers take a few megabytes first; then the backlog fills.
    const std::string data(1024, 'x');
    int sent = 0;
    while (sent < 1000000 && streams[0]->send("n", data)) {
        ++sent;
    }
    EXPECT_LT(sent, 1000000);
    EXPECT_TRUE(waitForEndedStreams(1));
    // The others are served meanwhile.
    RawClient other(server->port());
    ASSERT_TRUE(other.send(request("GET", "/echo")));
    EXPECT_TRUE(other.readAnswer(10s));
}

}  // namespace
}  // namespace quillon::serving
