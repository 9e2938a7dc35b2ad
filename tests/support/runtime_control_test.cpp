// The control folder with its script side and its runtime side at work at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "openvr_fake_runtime/runtime_control.h"
#include "tests/support/waiting.h"

namespace quillon::vrcontrol {
namespace {

class RuntimeControlTest : public ::testing::Test {
protected:
    // Only picks a name and creates nothing, so a test starts without a folder. Two random numbers
    // in the name keep test processes running at once apart.
    void SetUp() override {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() /
                 ("quillon-control-" + std::to_string(random()) + std::to_string(random()));
    }
    void TearDown() override {
        // The error_code overload reports a failed removal instead of throwing, so a leftover file
        // does not fail the test.
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    std::filesystem::path folder;
};

TEST_F(RuntimeControlTest, AMissingScriptIsTheDefaultOne) {
    RuntimeControl control(folder);
    const Script script = control.readScript();
    EXPECT_TRUE(script.installed);
    EXPECT_TRUE(script.hmdPresent);
    EXPECT_EQ(script.initError, 0);
    EXPECT_FALSE(control.takeEvent().has_value());
    EXPECT_TRUE(control.calls().empty());
}

// Two separate RuntimeControl objects share nothing here but the folder, as the script side and
// the runtime side would. One thread queues 1000 to 1299 while this one polls, so takeEvent() is
// also called when the queue is empty or just being written.
TEST_F(RuntimeControlTest, EventsQueuedWhileTakenArriveOnceInOrder) {
    RuntimeControl writer(folder);
    RuntimeControl reader(folder);
    constexpr std::uint32_t kEvents = 300;
    std::thread queueing([&] {
        for (std::uint32_t i = 0; i < kEvents; ++i) {
            writer.queueEvent(1000 + i);
        }
    });
    std::vector<std::uint32_t> taken;
    // Bounds the polling: if an event got lost, the loop ends and the size check below fails
    // instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taken.size() < kEvents && std::chrono::steady_clock::now() < deadline) {
        if (auto event = reader.takeEvent()) {
            taken.push_back(*event);
            // Logs each event as it is taken, so the call log can be compared with the queue
            // afterwards.
            reader.record(Call::Kind::EventRead, *event);
        }
    }
    // Must come before the first ASSERT, which returns from the test on failure: destroying a
    // thread that is still joinable ends the process.
    queueing.join();
    ASSERT_EQ(taken.size(), kEvents);
    for (std::uint32_t i = 0; i < kEvents; ++i) {
        EXPECT_EQ(taken[i], 1000 + i);
    }
    EXPECT_FALSE(reader.takeEvent().has_value());
    const auto calls = writer.calls();
    ASSERT_EQ(calls.size(), kEvents);
    // Starts at 1 because each entry's time is compared with the one before it; equal times are
    // allowed, as two calls may fall on the same clock tick.
    for (std::uint32_t i = 1; i < kEvents; ++i) {
        EXPECT_EQ(calls[i].eventType, 1000 + i);
        EXPECT_GE(calls[i].at, calls[i - 1].at);
    }
}

TEST_F(RuntimeControlTest, AScriptReadWhileReplacedIsTheOldOrTheNewOne) {
    RuntimeControl writer(folder);
    RuntimeControl reader(folder);
    // The two scripts differ in all three fields, so a read that combined parts of both would
    // match neither. For example, installed from the first with initError 121 from the second
    // counts as mixed.
    const Script first{true, true, 0};
    const Script second{false, false, 121};
    // Written before the thread starts, so even the earliest read finds one of the two scripts and
    // not a missing file.
    writer.writeScript(first);
    std::atomic<bool> done{false};
    std::thread writing([&] {
        for (int i = 0; i < 300; ++i) {
            writer.writeScript(i % 2 == 0 ? second : first);
        }
        done.store(true);
    });
    int mixed = 0;
    int reads = 0;
    // The second condition forces at least one read even if the writer has finished before this
    // loop begins; otherwise the test could pass without reading anything.
    while (!done.load() || reads == 0) {
        const Script seen = reader.readScript();
        const bool isFirst = seen.installed && seen.hmdPresent && seen.initError == 0;
        const bool isSecond = !seen.installed && !seen.hmdPresent && seen.initError == 121;
        mixed += (isFirst || isSecond) ? 0 : 1;
        ++reads;
    }
    writing.join();
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

// Both objects append to the same log from different threads. Each writer uses its own kind and
// event type, so an entry is counted only if both parts belong together.
TEST_F(RuntimeControlTest, CallsFromTwoWritersNeverInterleave) {
    RuntimeControl a(folder);
    RuntimeControl b(folder);
    constexpr int kEach = 300;
    std::thread other([&] {
        for (int i = 0; i < kEach; ++i) {
            b.record(Call::Kind::AcknowledgeQuit, 7);
        }
    });
    for (int i = 0; i < kEach; ++i) {
        a.record(Call::Kind::EventRead, 700);
    }
    other.join();
    int acknowledgements = 0;
    int events = 0;
    for (const Call& call : a.calls()) {
        // The comparison adds 1 or 0. A lost or garbled entry matches neither sum, which leaves
        // one of them below 300.
        acknowledgements += call.kind == Call::Kind::AcknowledgeQuit && call.eventType == 7;
        events += call.kind == Call::Kind::EventRead && call.eventType == 700;
    }
    EXPECT_EQ(acknowledgements, kEach);
    EXPECT_EQ(events, kEach);
}

// Whatever the runtime finds in the folder, it answers: an entry it cannot read is a missing one,
// and nothing it meets escapes as an exception into the runtime call (or the application).
TEST_F(RuntimeControlTest, AnEntryThatIsAFolderIsAMissingFileAndNothingThrows) {
    for (const char* name : {"script", "events", "events_read", "calls"}) {
        SCOPED_TRACE(name);
        std::error_code error;
        // Clears what the previous name left behind, so just one entry is blocked in each pass.
        std::filesystem::remove_all(folder, error);
        RuntimeControl control(folder);
        // The inner folder keeps the blocked entry from being empty, so a plain remove cannot
        // clear it out of the way.
        std::filesystem::create_directories(folder / name / "inside");
        control.queueEvent(700);
        EXPECT_NO_THROW({
            const Script script = control.readScript();
            EXPECT_TRUE(script.installed);
            EXPECT_EQ(script.initError, 0);
            control.takeEvent();
            control.record(Call::Kind::Init);
            control.calls();
            control.writeScript(Script{});
            control.queueEvent(700);
            control.clear();
        });
    }
}

// Reads only regular files, and only up to kMaxFileBytes: a FIFO with no writer, a link to an
// endless device or a huge file is unreadable, at once.
TEST_F(RuntimeControlTest, SpecialAndOversizedFilesAreUnreadableAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const auto oversized = [](const std::filesystem::path& path) {
        std::ofstream out(path, std::ios::binary);
        // Only the length of this string is used, as the number of four-byte lines to write.
        // Rounding down and adding one passes the bound: with a bound of 10 it gives 3 lines, or
        // 12 bytes.
        const std::string lines(kMaxFileBytes / 4 + 1, 'x');
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out << "700\n";
        }
    };
    std::vector<Case> cases = {
        {"events over the bound", [&](const auto& f) { oversized(f / "events"); }},
        {"script over the bound",
         [&](const auto& f) {
             // The valid line comes first and the newlines after it push the file over the bound.
             // A reader that stopped at the bound and used what it had would see installed as
             // false, which the check on script.installed below catches.
             std::ofstream out(f / "script", std::ios::binary);
             out << "installed 0\n" << std::string(kMaxFileBytes, '\n');
         }},
#ifndef _WIN32
        {"script a FIFO", [](const auto& f) { ::mkfifo((f / "script").c_str(), 0600); }},
        {"events a FIFO", [](const auto& f) { ::mkfifo((f / "events").c_str(), 0600); }},
        {"script a link to /dev/zero",
         [](const auto& f) { std::filesystem::create_symlink("/dev/zero", f / "script"); }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        RuntimeControl control(folder);
        c.make(folder);
        // Shared between this pass and the detached thread, which may still be running when the
        // pass gives up on it.
        auto answered = std::make_shared<std::promise<std::pair<Script, bool>>>();
        // Reads on a thread of its own, since a blocked read could not be timed out here. It is
        // detached because joining a stuck reader would hang the test too, and it takes copies so
        // that it does not depend on this pass's locals.
        std::thread([control, answered] {
            const Script script = control.readScript();
            const bool event = control.takeEvent().has_value();
            answered->set_value({script, event});
        }).detach();
        auto future = answered->get_future();
        const bool ready = future.wait_for(test::kPatience) == std::future_status::ready;
        EXPECT_TRUE(ready);
        if (!ready) {
#ifndef _WIN32
            // Lets a reader stuck on a FIFO go.
            for (const char* name : {"script", "events"}) {
                // Opening the write end without blocking succeeds only if a reader has the FIFO
                // open. Closing it again then gives that reader an end of file, which releases it.
                const int fd = ::open((folder / name).c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    ::close(fd);
                }
            }
#endif
            // Calling get() on a future that is not ready would block, so this case ends with the
            // failure already noted.
            continue;
        }
        const auto [script, event] = future.get();
        // An unreadable script counts as the default one, and an unreadable queue as an empty one.
        EXPECT_TRUE(script.installed);
        EXPECT_FALSE(event);
    }
}

// A count that cannot be written (the folder is read-only for the application, or events_read
// is in the way) hands nothing over, rather than the same event at every poll, and quickly.
TEST_F(RuntimeControlTest, AnEventWhoseCountCannotBeRecordedIsNotHandedOver) {
    RuntimeControl control(folder);
    control.queueEvent(700);
    // A folder that is not empty takes the place of the count file, so the count can be neither
    // read nor replaced.
    std::filesystem::create_directories(folder / "events_read" / "inside");
    // The second poll shows that the first refusal did not change the outcome.
    for (int poll = 0; poll < 2; ++poll) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(control.takeEvent().has_value());
        // A failed write is not tried again for long (a rename on Windows is, while a reader
        // holds the file): far below the 5 s of such a retry.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    }
    std::filesystem::remove_all(folder / "events_read");
    // With the obstacle gone the event still arrives, so the refused polls did not use it up.
    EXPECT_EQ(control.takeEvent(), std::optional<std::uint32_t>(700));
}

// Removing `events` without `events_read` (by hand): new events are not ignored.
TEST_F(RuntimeControlTest, EventsQueuedAfterTheQueueWasRemovedAloneArrive) {
    RuntimeControl control(folder);
    for (std::uint32_t type : {1u, 2u, 3u}) {
        control.queueEvent(type);
    }
    // Takes all three events, so the recorded count is ahead of the new queue, which will hold a
    // single event.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(control.takeEvent().has_value());
    }
    std::filesystem::remove(folder / "events");
    // Compared naively, one queued event against three already read would look like nothing new.
    control.queueEvent(700);
    EXPECT_EQ(control.takeEvent(), std::optional<std::uint32_t>(700));
    EXPECT_FALSE(control.takeEvent().has_value());
    // A further event checks that the count now follows the new queue and not the removed one.
    control.queueEvent(701);
    EXPECT_EQ(control.takeEvent(), std::optional<std::uint32_t>(701));
    control.clear();
    control.queueEvent(702);
    EXPECT_EQ(control.takeEvent(), std::optional<std::uint32_t>(702));
}

// What a person may write into the script: exactly "<key> <value>" lines; a leading byte order
// mark and Windows line ends are fine, anything else is ignored (the line keeps its default).
TEST_F(RuntimeControlTest, ScriptLinesAreReadExactlyOrIgnored) {
    struct Case {
        const char* text;
        Script expected;
    };
    const Script byDefault;
    // Each text is a whole script, and a field it does not validly set is expected to keep its
    // default. 2147483648 is one more than a signed 32-bit number can hold, and 0x79 is refused
    // although it is 121 in hexadecimal. The lines with init_error 108 show that garbage or blank
    // lines do not spoil a valid one next to them.
    const std::vector<Case> cases = {
        {"installed 0\n", {false, true, 0}},
        {"\xEF\xBB\xBFinstalled 0\n", {false, true, 0}},
        {"installed 0\r\nhmd_present 0\r\ninit_error 121\r\n", {false, false, 121}},
        {"  init_error   -1  \n", {true, true, -1}},
        {"installed false\n", byDefault},
        {"installed=0\n", byDefault},
        {"installed 2\n", byDefault},
        {"installed 0", byDefault},  // not finished yet
        {"init_error 99999999999999999999\n", byDefault},
        {"init_error 2147483648\n", byDefault},
        {"init_error 0x79\n", byDefault},
        {"init_error 121 extra\n", byDefault},
        {"\xFF\xFE garbage\ninit_error 108\n", {true, true, 108}},
        {"\n\ninit_error 108\n\n", {true, true, 108}},
    };
    // One object serves all cases, so a value from an earlier script must not show through in a
    // later one.
    RuntimeControl control(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        {
            // The inner block closes the stream, which flushes the text to the file before it is
            // read.
            std::ofstream out(folder / "script", std::ios::binary | std::ios::trunc);
            out << c.text;
        }
        const Script seen = control.readScript();
        EXPECT_EQ(seen.installed, c.expected.installed);
        EXPECT_EQ(seen.hmdPresent, c.expected.hmdPresent);
        EXPECT_EQ(seen.initError, c.expected.initError);
    }
}

// An ignored line is said on the standard error, once for each content of the script.
TEST_F(RuntimeControlTest, AnIgnoredScriptLineIsReportedOncePerChange) {
    RuntimeControl control(folder);
    const auto write = [&](const std::string& text) {
        std::ofstream out(folder / "script", std::ios::binary | std::ios::trunc);
        out << text;
    };
    const auto reportOf = [&] {
        ::testing::internal::CaptureStderr();
        // The result does not matter here; the read is made only for what it prints while standard
        // error is captured.
        control.readScript();
        return ::testing::internal::GetCapturedStderr();
    };
    // One bad line and one good line: the report must name the first and leave out the second.
    write("installed false\ninit_error 121\n");
    const std::string first = reportOf();
    EXPECT_NE(first.find("installed false"), std::string::npos) << first;
    EXPECT_EQ(first.find("init_error 121"), std::string::npos) << first;
    // The content is unchanged since the last read, so nothing is said again.
    EXPECT_EQ(reportOf(), "");
    write("init_error 0x79\n");
    EXPECT_NE(reportOf().find("init_error 0x79"), std::string::npos);
    // The content has changed once more but every line is valid, so there is nothing to report.
    write("init_error 121\n");
    EXPECT_EQ(reportOf(), "");
}

}  // namespace
}  // namespace quillon::vrcontrol
