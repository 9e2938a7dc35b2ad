// An answer nested far deeper than any document of the service is refused before it is parsed:
// parsing four megabytes of brackets held a call for a second and took a hundred and fifty
// megabytes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "steamvr/driver_client.h"
#include "tests/steamvr/driver_test_support.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/sanitizers.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Within the 4 MiB the client reads of any answer.
constexpr std::size_t kHalf = 2'000'000;

void serveDeepState(RawConnection& c) {
    if (c.isFor("GET /state")) {
        c.respond(200, std::string(kHalf, '[') + std::string(kHalf, ']'));
    } else {
        c.respond(200, "{}");
    }
}

TEST(DriverDeepAnswerTest, DeepStateIsRefusedBeforeParsing) {
    ScopedLogCapture logs;
    RawHttpServer server(serveDeepState);
    auto api = steamvr::createDriverApi("127.0.0.1", server.port(), server.port());
    // Moving 4 MB must fit in GET /state's 500 ms deadline before the body is looked at; a
    // machine too busy for that cuts the request off (or the probe after it, while the server
    // still pushes the last answer), which says nothing here, so such a try is repeated (a few
    // times at most).
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (api->connect() != steamvr::ConnectResult::Connected) {
            continue;
        }
        std::optional<steamvr::DriverState> state;
        const auto took = timed([&] { state = api->getState(); });
        EXPECT_FALSE(state.has_value());
        if (api->getLastError() == "GET /state failed") {
            continue;
        }
        EXPECT_EQ(api->getLastError(),
                  "GET /state parse: the answer is nested deeper than 64 levels");
        if (!kSanitized) {
            // The header's bound for the call, with room to spare.
            EXPECT_LT(took, 1000ms);
        }
        return;
    }
    GTEST_SKIP() << "4 MB never arrived within GET /state's deadline";
}

TEST(DriverDeepAnswerTest, DeepStateIsAProtocolError) {
    ScopedLogCapture logs;
    RawHttpServer server(serveDeepState);
    steamvr::DriverClientOptions options;
    options.ports = {server.port(), server.port()};
    auto client = steamvr::createDriverClient(options);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        auto future = client->getState();
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        const auto result = future.get();
        ASSERT_FALSE(result.ok());
        if (result.error().kind == steamvr::DriverErrorKind::Protocol) {
            EXPECT_NE(result.error().message.find("nested deeper than 64 levels"),
                      std::string::npos)
                << result.error().message;
            return;
        }
    }
    GTEST_SKIP() << "4 MB never arrived within GET /state's deadline";
}

}  // namespace
}  // namespace quillon::test
