// The answers that fail on purpose, as a client sees them on the wire: which bytes arrive, and
// whether the connection then ends in order (FIN) or is reset (RST).
#include "serving/fault_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "serving/http_server.h"
#include "tests/support/raw_client.h"
#include "tests/support/waiting.h"

namespace quillon::serving {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

const std::string kRequest = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const Response kResponse{200, R"({"ok":true})", "application/json", {}};
// kResponse as the server writes it when the connection does not go on.
const std::string kWholeAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\n{\"ok\":true}";
const std::string kStoppingAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
    "Content-Length: 55\r\nConnection: close\r\n\r\n"
    R"({"error":"stopping","reason":"the service is stopping"})";

enum class Ending { InOrder, Reset };

void PrintTo(Ending ending, std::ostream* out) {
    *out << (ending == Ending::Reset ? "reset" : "closed in order");
}

// How the connection ended, once the client has read its end: a connection the server closed
// in order still takes what the client sends (the server's end answers it later), one it reset
// refuses it at once.
Ending endingOf(RawClient& client) {
    return client.send("x") ? Ending::InOrder : Ending::Reset;
}

struct Seen {
    int status = 0;
    std::string note;
};

TEST(FaultAnswersTest, EachFaultShowsOnTheWireAsItSays) {
    struct Case {
        const char* name;
        std::function<Answer()> answer;
        std::string bytes;  // all the client receives
        Ending ending;
        Seen outcome;
        // The least time from the request to the end; the server's timers only make it later.
        std::chrono::milliseconds atLeast{0};
        bool endsWhenStopped = false;  // nothing comes until the server stops
    };
    const Case cases[] = {
        {"reset", [] { return faultAnswers::reset(); }, "", Ending::Reset, {0, "reset"}},
        {"drop: the head, then the end",
         [] { return faultAnswers::drop(kResponse); },
         kWholeAnswer.substr(0, kWholeAnswer.find("\r\n\r\n") + 4),
         Ending::InOrder,
         {200, "dropped"}},
        {"truncate within the head",
         [] { return faultAnswers::truncate(kResponse, 20); },
         kWholeAnswer.substr(0, 20),
         Ending::InOrder,
         {200, "truncated"}},
        {"truncate within the body",
         [] { return faultAnswers::truncate(kResponse, kWholeAnswer.size() - 3); },
         kWholeAnswer.substr(0, kWholeAnswer.size() - 3),
         Ending::InOrder,
         {200, "truncated"}},
        {"truncate past the end: the whole answer",
         [] { return faultAnswers::truncate(kResponse, 100000); },
         kWholeAnswer,
         Ending::InOrder,
         {200, "truncated"}},
        {"truncate an answer made when due",
         [] { return faultAnswers::truncate([] { return kResponse; }, 12); },
         kWholeAnswer.substr(0, 12),
         Ending::InOrder,
         {200, "truncated"}},
        {"dribble: the whole answer, spread out",
         [] { return faultAnswers::dribble(kResponse, 400ms); },
         kWholeAnswer,
         Ending::InOrder,
         {200, "dribbled"},
         200ms},
        {"dribble an answer made when due",
         [] { return faultAnswers::dribble([] { return kResponse; }, 400ms); },
         kWholeAnswer,
         Ending::InOrder,
         {200, "dribbled"},
         200ms},
        {"hang: nothing, then 503 when the server stops",
         [] { return faultAnswers::hang(); },
         kStoppingAnswer,
         Ending::InOrder,
         {503, "stopping"},
         0ms,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> handled{0};
        std::mutex mutex;
        std::vector<Seen> outcomes;
        auto started = HttpServer::start(
            {},
            [&](const Request&) {
                ++handled;
                return c.answer();
            },
            [&](const Request&, const Outcome& outcome) {
                std::lock_guard<std::mutex> lock(mutex);
                outcomes.push_back({outcome.status, outcome.note});
            });
        ASSERT_TRUE(started.server) << started.error;
        RawClient client(started.server->port());
        ASSERT_TRUE(client.connected());
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(kRequest));
        if (c.endsWhenStopped) {
            ASSERT_TRUE(test::eventually([&] { return handled.load() == 1; }));
            started.server->stop();
        }
        const std::optional<std::string> received = client.readUntilClosed(test::kPatience);
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, c.bytes);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, c.atLeast);
        EXPECT_EQ(endingOf(client), c.ending);
        started.server->stop();  // the outcome is reported before any byte leaves
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].status, c.outcome.status);
        EXPECT_EQ(outcomes[0].note, c.outcome.note);
    }
}

TEST(FaultAnswersTest, AHungRequestWhoseClientLeavesEndsAsClientGone) {
    std::atomic<int> handled{0};
    std::mutex mutex;
    std::vector<Seen> outcomes;
    auto started = HttpServer::start(
        {},
        [&](const Request&) {
            ++handled;
            return faultAnswers::hang();
        },
        [&](const Request&, const Outcome& outcome) {
            std::lock_guard<std::mutex> lock(mutex);
            outcomes.push_back({outcome.status, outcome.note});
        });
    ASSERT_TRUE(started.server) << started.error;
    {
        RawClient client(started.server->port());
        ASSERT_TRUE(client.send(kRequest));
        ASSERT_TRUE(test::eventually([&] { return handled.load() == 1; }));
    }
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !outcomes.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(outcomes[0].status, 0);
    EXPECT_EQ(outcomes[0].note, "client gone");
}

}  // namespace
}  // namespace quillon::serving
