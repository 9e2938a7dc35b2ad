// The driver client against a hostile service: every fault ends in the documented failure
// value and text, within the call's timeouts.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/steamvr/driver_test_support.h"
#include "tests/support/raw_http_server.h"

namespace quillon::test {
namespace {

using steamvr::PutSettingsStatus;

struct Fault {
    const char* name;
    std::function<void(RawConnection&)> misbehave;
    // getState's outcome: its last error, or a prefix of it, and whether it stays connected.
    std::string stateError;
    bool stateErrorIsPrefix;
    bool connectedAfterState;
    // putSettings' outcome.
    PutSettingsStatus putStatus;
    std::string putError;
    // Upper bound of each call: its timeouts with room to spare, or, for a large body, the time
    // to move it (slow under Wine and the sanitizers).
    int maxCallMs = 2000;
};

std::string head(int status, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Hostile\r\n" + extra;
}

TEST(DriverFaultInjectionTest, HostileServiceNeverBreaksTheClient) {
    ScopedLogCapture logs;
    // Hundreds of times any real answer, not JSON. Larger bodies prove nothing more and turn
    // the test into one of transfer speed: the whole request must end within the client's
    // deadline (connect plus read timeout), which a loaded machine under Wine missed with 2 MiB.
    const std::string hugeBody(256u << 10, 'x');
    // Past the 4 MiB the client reads of any answer: it stops there, or at its deadline on a
    // slow machine, and either way the answer is not taken.
    const std::string tooLong(5u << 20, ' ');
    const std::vector<Fault> faults = {
        {"reset in the middle of the body",
         [](RawConnection& c) {
             c.send(head(200, "Content-Length: 1000\r\n\r\n") + std::string(100, '{'));
             c.abortOnClose();
         },
         "GET /state failed", false, false, PutSettingsStatus::Failed,
         "PUT /settings: transport error"},
        {"body shorter than announced",
         [](RawConnection& c) {
             c.send(head(200, "Content-Length: 1000\r\n\r\n") + "{\"driver_loaded\":");
         },
         "GET /state failed", false, false, PutSettingsStatus::Failed,
         "PUT /settings: transport error"},
        {"malformed status line",
         [](RawConnection& c) { c.send("HTTP/1.1 2x0 Nonsense\r\nContent-Length: 2\r\n\r\n{}"); },
         "GET /state failed", false, false, PutSettingsStatus::Failed,
         "PUT /settings: transport error"},
        {"status number too large",
         [](RawConnection& c) {
             c.send("HTTP/1.1 99999999999999999999 OK\r\nContent-Length: 2\r\n\r\n{}");
         },
         "GET /state failed", false, false, PutSettingsStatus::Failed,
         "PUT /settings: transport error"},
        {"not HTTP at all", [](RawConnection& c) { c.send("\x16\x03\x01 garbage\r\n\r\n"); },
         "GET /state failed", false, false, PutSettingsStatus::Failed,
         "PUT /settings: transport error"},
        {"stall in the middle of the headers",
         [](RawConnection& c) {
             c.send(head(200, "Content-Le"));
             c.stall(std::chrono::seconds(3));
         },
         "GET /state failed", false, false, PutSettingsStatus::Failed,
         "PUT /settings: transport error"},
        {"a body of a quarter megabyte",
         [&hugeBody](RawConnection& c) {
             const int status = c.isFor("PUT /settings") ? 400 : 200;
             c.respond(status, hugeBody);
         },
         "GET /state parse: [json.exception.parse_error", true, true,
         PutSettingsStatus::ValidationRejected, "PUT /settings: 400 validation rejected", 10000},
        {"a command's answer past the longest the client reads (5 MiB)",
         [&tooLong](RawConnection& c) { c.respond(200, tooLong); }, "GET /state failed", false,
         false, PutSettingsStatus::Failed, "PUT /settings: transport error"},
        {"a body without a length that never ends",
         [](RawConnection& c) {
             c.send(head(200, "Content-Type: application/json\r\n\r\n"));
             const std::string spaces(64 * 1024, ' ');
             for (int chunk = 0; chunk < 4096 && !c.peerClosed() && c.send(spaces); ++chunk) {
             }
         },
         "GET /state failed", false, false, PutSettingsStatus::Failed,
         "PUT /settings: transport error"},
        {"a compressed answer, which is not inflated",
         [](RawConnection& c) {
             // "{}" gzipped: inflating answers would let a small one expand to gigabytes.
             static const char gzipped[] =
                 "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\xae\x05\x00\x43\xbf"
                 "\xa6\xa3\x02\x00\x00\x00";
             const int status = c.isFor("PUT /settings") ? 400 : 200;
             c.send(head(status, "Content-Encoding: gzip\r\nContent-Length: 22\r\n\r\n") +
                    std::string(gzipped, sizeof gzipped - 1));
         },
         "GET /state parse: ", true, true, PutSettingsStatus::ValidationRejected,
         "PUT /settings: 400 validation rejected"},
        {"redirect",
         [](RawConnection& c) {
             c.send(
                 head(302, "Location: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n"));
         },
         "GET /state failed", false, true, PutSettingsStatus::Failed, "PUT /settings: HTTP 302"},
    };

    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        RawHttpServer server([&fault](RawConnection& c) {
            if (c.isFor("GET /health")) {
                c.respond(200, "{}");
            } else {
                fault.misbehave(c);
            }
        });
        auto client = steamvr::createDriverApi("127.0.0.1", server.port(), server.port());
        ASSERT_EQ(client->connect(), steamvr::ConnectResult::Connected);

        // getState: 250 ms to connect, 250 ms per read.
        const auto stateTook = timed([&] { EXPECT_FALSE(client->getState().has_value()); });
        EXPECT_LT(stateTook.count(), fault.maxCallMs);
        if (fault.stateErrorIsPrefix) {
            EXPECT_EQ(client->getLastError().rfind(fault.stateError, 0), 0u)
                << client->getLastError();
        } else {
            EXPECT_EQ(client->getLastError(), fault.stateError);
        }
        EXPECT_EQ(client->isConnected(), fault.connectedAfterState);

        // putSettings reconnects first when getState lost the connection.
        steamvr::PutSettingsResult put;
        const auto putTook = timed([&] { put = client->putSettings(steamvr::Settings{}); });
        EXPECT_LT(putTook.count(), fault.maxCallMs);
        EXPECT_EQ(put.status, fault.putStatus);
        EXPECT_FALSE(put.field.has_value());
        EXPECT_FALSE(put.reason.has_value());
        EXPECT_EQ(client->getLastError(), fault.putError);
    }
}

}  // namespace
}  // namespace quillon::test
