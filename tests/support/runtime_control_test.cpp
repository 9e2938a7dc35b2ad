// The control folder with its script side and its runtime side at work at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "openvr_fake_runtime/runtime_control.h"

namespace quillon::vrcontrol {
namespace {

class RuntimeControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() /
                 ("quillon-control-" + std::to_string(random()) + std::to_string(random()));
    }
    void TearDown() override {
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taken.size() < kEvents && std::chrono::steady_clock::now() < deadline) {
        if (auto event = reader.takeEvent()) {
            taken.push_back(*event);
            reader.record(Call::Kind::EventRead, *event);
        }
    }
    queueing.join();
    ASSERT_EQ(taken.size(), kEvents);
    for (std::uint32_t i = 0; i < kEvents; ++i) {
        EXPECT_EQ(taken[i], 1000 + i);
    }
    EXPECT_FALSE(reader.takeEvent().has_value());
    const auto calls = writer.calls();
    ASSERT_EQ(calls.size(), kEvents);
    for (std::uint32_t i = 1; i < kEvents; ++i) {
        EXPECT_EQ(calls[i].eventType, 1000 + i);
        EXPECT_GE(calls[i].at, calls[i - 1].at);
    }
}

TEST_F(RuntimeControlTest, AScriptReadWhileReplacedIsTheOldOrTheNewOne) {
    RuntimeControl writer(folder);
    RuntimeControl reader(folder);
    const Script first{true, true, 0};
    const Script second{false, false, 121};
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
        acknowledgements += call.kind == Call::Kind::AcknowledgeQuit && call.eventType == 7;
        events += call.kind == Call::Kind::EventRead && call.eventType == 700;
    }
    EXPECT_EQ(acknowledgements, kEach);
    EXPECT_EQ(events, kEach);
}

}  // namespace
}  // namespace quillon::vrcontrol
