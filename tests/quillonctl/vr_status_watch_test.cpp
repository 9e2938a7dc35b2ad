// quillonctl vr status --watch, in-process through the scripted VR runtime: a line at the start
// and at each change of state or reason, plain or JSON, through the runtime quitting and coming
// back; a signal (Ctrl+C, SIGTERM) ends it with status 0. --duration goes with --watch only.
// As the program, on POSIX: a reader of its output that goes while nothing changes ends it as
// a failed write does.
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

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

extern char** environ;
#endif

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

#ifndef _WIN32
// quillonctl started with its standard output and error on pipes of the test's, and the
// scripted runtime's variables in its environment; killed if still running at the end.
class WatchProcess {
public:
    WatchProcess(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& variables) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> environment;
        for (char** v = environ; *v != nullptr; ++v) {
            environment.emplace_back(*v);
        }
        for (const auto& [name, value] : variables) {
            std::erase_if(environment, [&name](const std::string& entry) {
                return entry.rfind(name + "=", 0) == 0;
            });
            environment.push_back(name + "=" + value);
        }
        std::vector<char*> argv;
        std::vector<std::string> words = {QUILLONCTL_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        outReader = out[0];
        errReader = err[0];
    }
    ~WatchProcess() {
        if (started && !status) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        closeOutput();
        if (errReader >= 0) {
            close(errReader);
        }
    }
    WatchProcess(const WatchProcess&) = delete;
    WatchProcess& operator=(const WatchProcess&) = delete;

    bool running() const { return started; }

    // Reads the output until it holds `text`; false when it ends or the patience runs out.
    bool readUntil(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (read.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{outReader, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[512];
            const ssize_t got = ::read(outReader, chunk, sizeof chunk);
            if (got <= 0) {
                return false;
            }
            read.append(chunk, static_cast<std::size_t>(got));
        }
        return true;
    }
    const std::string& output() const { return read; }

    // The reader goes, as `head` does once it has its lines.
    void closeOutput() {
        if (outReader >= 0) {
            close(outReader);
            outReader = -1;
        }
    }

    // Its exit status once it has ended within the patience; nothing otherwise.
    std::optional<int> awaitExit() {
        eventually([this] {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            }
            return status.has_value();
        });
        return status;
    }

    // What it wrote on its standard error; read once it has ended.
    std::string errors() {
        std::string text;
        char chunk[512];
        for (ssize_t got; (got = ::read(errReader, chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    pid_t pid = -1;
    bool started = false;
    int outReader = -1;
    int errReader = -1;
    std::string read;
    std::optional<int> status;
};

// `quillonctl vr status --watch | head -1` with the runtime connected and left so: nothing more
// is written, and the view notices the reader's going while it waits, lets go of the runtime
// and ends as a failed write ends.
TEST(VrStatusWatchTest, EndsSoonAfterTheReaderOfItsOutputHasGoneWithoutAWrite) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* connectedLine;
    };
    // The duration only bounds a run that goes wrong.
    const Case cases[] = {
        {"plain", {"vr", "status", "--watch", "--duration", "120"}, "  connected  since "},
        {"json", {"--json", "vr", "status", "--watch", "--duration", "120"}, R"("connected")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto script = createVRRuntimeScript();
        WatchProcess watch(c.args, script->childEnvironment());
        ASSERT_TRUE(watch.running());
        ASSERT_TRUE(watch.readUntil(c.connectedLine)) << watch.output();
        watch.closeOutput();
        const std::optional<int> status = watch.awaitExit();
        ASSERT_TRUE(status) << "still running " << kPatience.count() << " s after its reader went";
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(watch.errors(), std::string("quillonctl: cannot write the standard output: ") +
                                      std::strerror(EPIPE) + "\n");
        // It let go of the runtime on its way out.
        const auto calls = script->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().kind, VRRuntimeCall::Kind::Shutdown);
    }
}
#endif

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
