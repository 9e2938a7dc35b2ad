// quillonctl vr status --watch, in-process through the scripted VR runtime: a line at the start
// and at each change of state or reason, plain or JSON, through the runtime quitting and coming
// back; a signal (Ctrl+C, SIGTERM) ends it with status 0. --duration goes with --watch only.
#include <gtest/gtest.h>

#include <openvr.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillonctl/quillonctl.h"
#include "tests/support/vr_runtime_script.h"
#include "tests/support/waiting.h"

namespace quillon::test {
namespace {

using nlohmann::json;

// Output the test reads while the command writes it on its own thread.
class SharedBuffer : public std::streambuf {
public:
    std::string text() const {
        std::lock_guard lock(mutex);
        return written;
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard lock(mutex);
            written += static_cast<char>(c);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex);
        written.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    mutable std::mutex mutex;
    std::string written;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A line's state and reason ("" for none), from the plain or the JSON form.
struct Shown {
    std::string state;
    std::string reason;
};

Shown fromPlain(const std::string& line) {
    static const std::regex form(
        R"(^\d{2}:\d{2}:\d{2}\.\d{3}  (not installed|waiting|connected|stopped)  since )"
        R"(\d{2}:\d{2}:\d{2}\.\d{3}(  (.+))?$)");
    std::smatch match;
    if (!std::regex_match(line, match, form)) {
        ADD_FAILURE() << "not a status line: [" << line << "]";
        return {};
    }
    return {match[1], match[3]};
}

Shown fromJson(const std::string& line) {
    const json frame = json::parse(line);
    for (const char* key : {"time", "since"}) {
        EXPECT_TRUE(frame.at(key).is_string()) << line;
    }
    EXPECT_TRUE(frame.at("failed_attempts").is_number_integer()) << line;
    EXPECT_TRUE(frame.contains("next_attempt")) << line;
    return {frame.at("state"), frame.at("reason").is_null() ? "" : frame.at("reason")};
}

TEST(VrStatusWatchTest, PrintsEachChangeThroughAQuitAndTheReturnAndEndsOnASignal) {
    struct Case {
        std::vector<std::string> args;
        Shown (*parse)(const std::string&);
    };
    const std::vector<Case> cases = {
        {{"quillonctl", "vr", "status", "--watch", "--duration", "300"}, fromPlain},
        {{"quillonctl", "--json", "vr", "status", "--watch", "--duration", "300"}, fromJson},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const auto script = createVRRuntimeScript();
        SharedBuffer out;
        SharedBuffer err;
        std::ostream outStream(&out);
        std::ostream errStream(&err);
        int status = -1;
        std::atomic<bool> ended{false};
        // The duration only bounds a run that goes wrong: Ctrl+C ends it.
        std::thread command([&] {
            status = quillonctl::runQuillonctl(c.args, {outStream, errStream, false, false, {}});
            ended = true;
        });
        const auto shown = [&] {
            std::vector<Shown> all;
            for (const std::string& line : linesOf(out.text())) {
                all.push_back(c.parse(line));
            }
            return all;
        };
        const auto seen = [&](const std::string& state, const std::string& reason,
                              std::size_t from) {
            return eventually([&] {
                const auto all = shown();
                for (std::size_t i = from; i < all.size(); ++i) {
                    if (all[i].state == state && all[i].reason == reason) {
                        return true;
                    }
                }
                return false;
            });
        };
        EXPECT_TRUE(seen("connected", "", 0)) << out.text();
        const std::size_t before = shown().size();
        script->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
        script->queueEvent(vr::VREvent_Quit);
        EXPECT_TRUE(seen("waiting", "the runtime asked the application to quit", before))
            << out.text();
        script->setInitError(vr::VRInitError_None);
        EXPECT_TRUE(seen("connected", "", before)) << out.text();

        // Only into the view's own handler: once it has ended, the signal would end the test.
        // SIGTERM takes Ctrl+C's way through the view, and no launcher starts a test with it
        // ignored (a background job has SIGINT ignored, which the view then leaves so).
        ASSERT_FALSE(ended.load()) << err.text();
        std::raise(SIGTERM);
        command.join();
        EXPECT_EQ(status, 0) << err.text();
        EXPECT_EQ(err.text(), "");
        // One line per change: no two alike in a row.
        const auto all = shown();
        for (std::size_t i = 1; i < all.size(); ++i) {
            EXPECT_FALSE(all[i].state == all[i - 1].state && all[i].reason == all[i - 1].reason)
                << out.text();
        }
    }
}

TEST(VrStatusWatchTest, DurationGoesWithWatch) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = quillonctl::runQuillonctl({"quillonctl", "vr", "status", "--duration", "1"},
                                                 {out, err, false, false, {}});
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.str().find("--duration goes with --watch"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace quillon::test
