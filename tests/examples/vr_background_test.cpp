// examples/vr_background as a process, through a scripted VR runtime: it lives through the
// runtime being missing, starting, quitting and starting again, prints a line per change, and
// ends cleanly by its --seconds, by SIGTERM, or with the runtime when asked to.
#include <gtest/gtest.h>

#include <openvr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/examples/child_process.h"
#include "tests/support/vr_runtime_script.h"
#include "tests/support/waiting.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using Kind = VRRuntimeCall::Kind;

constexpr const char* kQuitLine = "the runtime asked the application to quit";

// The whole lines written so far, without their line ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

class VRBackgroundTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> runs{0};
        output = std::filesystem::temp_directory_path() /
                 (std::string("vr_background_test_") +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                  "_" + std::to_string(runs++) + ".out");
    }
    void TearDown() override {
        example.reset();
        std::error_code ignored;
        std::filesystem::remove(output, ignored);
    }

    void start(const std::vector<std::string>& args) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            example = std::make_unique<ChildProcess>(QUILLON_VR_BACKGROUND_PROGRAM, args,
                                                     script->childEnvironment(), output);
            ASSERT_TRUE(example->started());
#ifdef _WIN32
            // Wine now and then fails to start a program when several start at once: it ends
            // with status 1 before printing anything (see cmake/wine-run). The program prints
            // its first status at once.
            ASSERT_TRUE(eventually([this] {
                return !example->output().empty() || example->waitForExit(0ms).has_value();
            }));
            if (example->output().empty() && example->waitForExit(0ms) == 1) {
                continue;
            }
#endif
            return;
        }
    }

    // The index of the first line from `from` on that starts with `prefix`, once it is there;
    // a failure when the program ends or the patience runs out first.
    std::size_t awaitLine(const std::string& prefix, std::size_t from) {
        std::size_t found = 0;
        const bool seen = eventually([&] {
            const auto lines = linesOf(example->output());
            for (std::size_t i = from; i < lines.size(); ++i) {
                if (startsWith(lines[i], prefix)) {
                    found = i;
                    return true;
                }
            }
            return example->waitForExit(0ms).has_value();
        });
        EXPECT_TRUE(seen && startsWith(linesOf(example->output()).at(found), prefix))
            << "no line starting with [" << prefix << "] from line " << from << "; output:\n"
            << example->output();
        return found;
    }

    std::unique_ptr<VRRuntimeScript> script = createVRRuntimeScript();
    std::filesystem::path output;
    std::unique_ptr<ChildProcess> example;
};

TEST_F(VRBackgroundTest, LivesThroughTheRuntimeStartingQuittingAndStartingAgain) {
    script->setInstalled(false);
    // The seconds only bound a run that goes wrong; SIGTERM ends it.
    start({"--seconds", "300"});
    const std::size_t missing = awaitLine("not installed", 0);

    script->setInstalled(true);
    const std::size_t connected = awaitLine("connected", missing + 1);

    // The runtime quits and is gone until the test starts it again.
    script->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
    script->queueEvent(vr::VREvent_Quit);
    const std::size_t quit = awaitLine(std::string("waiting: ") + kQuitLine, connected + 1);
    script->setInitError(vr::VRInitError_None);
    const std::size_t again = awaitLine("connected", quit + 1);

    // Every line in between is one of the states, never connected while the runtime was gone.
    const auto lines = linesOf(example->output());
    ASSERT_GT(lines.size(), again);
    for (std::size_t i = 0; i <= again; ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(startsWith(lines[i], "not installed") || startsWith(lines[i], "waiting") ||
                    startsWith(lines[i], "connected"));
        if (i > quit && i < again) {
            EXPECT_TRUE(startsWith(lines[i], "waiting: "));
        }
    }

    // The quit request read, acknowledged, the connection shut down, and only then a new one.
    const auto calls = script->calls();
    std::size_t step = 0;
    const std::vector<std::pair<Kind, std::uint32_t>> order = {{Kind::EventRead, vr::VREvent_Quit},
                                                               {Kind::AcknowledgeQuit, 0},
                                                               {Kind::Shutdown, 0},
                                                               {Kind::Init, 0}};
    for (const VRRuntimeCall& call : calls) {
        if (step < order.size() && call.kind == order[step].first &&
            (call.kind != Kind::EventRead || call.eventType == order[step].second)) {
            ++step;
        }
    }
    EXPECT_EQ(step, order.size()) << "the runtime saw the steps of a quit out of order";

    if (example->terminate()) {
        EXPECT_EQ(example->waitForExit(kPatience), 0) << example->output();
    }
}

// Ending on its own, cleanly: after its seconds, and with the runtime when it does not wait
// for it to come back.
TEST_F(VRBackgroundTest, EndsAfterItsSecondsAndWithTheRuntimeWhenAskedTo) {
    struct Case {
        std::vector<std::string> args;
        bool quit;  // the runtime asks to quit once the program is connected
        const char* last;
    };
    const std::vector<Case> cases = {
        {{"--seconds", "0.5"}, false, "connected"},
        {{"--exit-with-runtime", "--seconds", "300"}, true, "stopped: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        script = createVRRuntimeScript();
        start(c.args);
        const std::size_t connected = awaitLine("connected", 0);
        if (c.quit) {
            script->queueEvent(vr::VREvent_Quit);
            const std::size_t last = awaitLine(c.last, connected + 1);
            EXPECT_EQ(linesOf(example->output()).at(last), std::string(c.last) + kQuitLine);
        }
        EXPECT_EQ(example->waitForExit(kPatience), 0) << example->output();
        EXPECT_TRUE(startsWith(linesOf(example->output()).back(), c.last)) << example->output();
    }
}

// A --seconds it cannot take is refused with its rule, before the runtime is touched.
TEST_F(VRBackgroundTest, RefusesSecondsItCannotTake) {
    for (const char* seconds :
         {"0", "-1", "nan", "inf", "1e400", "", "abc", " 1", "1 ", "0x1", "0x1p-2", "10000001"}) {
        SCOPED_TRACE(std::string("--seconds '") + seconds + "'");
        start({"--seconds", seconds});
        EXPECT_EQ(example->waitForExit(kPatience), 2) << example->output();
        EXPECT_TRUE(script->calls().empty());
    }
}

// Its output read by a program that goes away (`vr_background | head -1`): the next line it
// writes fails, and it lets go of the runtime and ends with status 1 and one line on its
// standard error, as quillonctl does, rather than being killed by SIGPIPE while connected.
TEST_F(VRBackgroundTest, EndsCleanlyWhenItsOutputIsGone) {
#ifdef _WIN32
    GTEST_SKIP() << "a FIFO stands for the pipe here; POSIX only";
#else
    const std::filesystem::path fifo = output.string() + ".fifo";
    const std::filesystem::path errors = output.string() + ".err";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the program so that its opening does not wait for a reader; not inherited,
    // or the program would be a reader of its own output.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The runtime is not running: the program says so ("waiting: " and the reason, perhaps
    // after a "waiting" without one); the next line, "connected", is written while it holds the
    // connection.
    script->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
    example = std::make_unique<ChildProcess>(QUILLON_VR_BACKGROUND_PROGRAM,
                                             std::vector<std::string>{"--seconds", "300"},
                                             script->childEnvironment(), fifo, errors);
    ASSERT_TRUE(example->started());
    std::string read;
    EXPECT_TRUE(eventually([&] {
        char c = 0;
        while (::read(reader, &c, 1) == 1) {
            read += c;
        }
        const auto lines = linesOf(read);
        return !lines.empty() && startsWith(lines.back(), "waiting: ");
    })) << read;
    ::close(reader);
    script->setInitError(vr::VRInitError_None);

    EXPECT_EQ(example->waitForExit(kPatience), 1);
    std::ifstream in(errors, std::ios::binary);
    const std::string stderrText{std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>()};
    // One line of its own among the session's log lines.
    const auto said = linesOf(stderrText);
    EXPECT_EQ(std::count(said.begin(), said.end(),
                         std::string("vr_background: cannot write the standard output: ") +
                             std::strerror(EPIPE)),
              1)
        << stderrText;
    // It connected, and let go before it ended.
    const auto calls = script->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].kind, Kind::Init);
    EXPECT_EQ(calls.back().kind, Kind::Shutdown);
    std::error_code ignored;
    std::filesystem::remove(fifo, ignored);
    std::filesystem::remove(errors, ignored);
#endif
}

}  // namespace
}  // namespace quillon::test
