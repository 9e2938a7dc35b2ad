// The library's driver client against the emulator: every call, the training workflow, the
// validation rules and every fault kind, each mapped to the client's documented outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/driver_calls.h"
#include "tests/support/emulator_fixture.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using driver_emulator::Fault;
using steamvr::ConnectResult;
using steamvr::PutSettingsStatus;
using steamvr::TrainingCommandStatus;

// The probe allows 100 ms, which a loaded machine can spend before the emulator answers: being
// connected is where these tests start, not what they check.
bool connects(steamvr::IDriverApi& driver) {
    // Each pass makes a whole new connect(), so a probe that timed out is tried again. The bound
    // ends the wait when no emulator answers: at 100 ms a probe, 50 timeouts on one port take
    // about 5 s.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (driver.connect() == ConnectResult::Connected) {
            return true;
        }
    }
    // Reported by value because gtest's ASSERT macros need a void function; callers wrap the call
    // in ASSERT_TRUE so that their own test stops.
    return false;
}

// Walks from the read-only calls to those that change something, since the earlier checks rely on
// the state of a fresh start: default settings, no training and no trigger yet.
TEST_F(EmulatorTest, EveryCallOfTheClientSucceeds) {
    ASSERT_TRUE(connects(*driver));
    EXPECT_EQ(driver->getPort(), emulator->port());
    EXPECT_TRUE(driver->checkStatus());
    EXPECT_TRUE(driver->isDetectionActive());

    const auto health = driver->getHealth();
    // ASSERT rather than EXPECT wherever an optional is dereferenced next: an empty answer has to
    // end the test before it is read.
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->driverDetectionActive);
    EXPECT_FALSE(health->driverTrainingActive);
    EXPECT_TRUE(health->driverAudioEnabled);

    const auto devices = driver->getDevices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_TRUE((*devices)[0].isDefault);
    EXPECT_FALSE((*devices)[1].isDefault);

    const auto state = driver->getState();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->driverLoaded);
    EXPECT_EQ(state->detectionState, "listening");
    // Ties two answers together: the device in use is the one the device list marks as default.
    EXPECT_EQ(state->audioDeviceId, (*devices)[0].id);
    EXPECT_EQ(state->audioDeviceState, "active");
    EXPECT_FALSE(state->lastTriggerAt);

    const auto level = driver->getTelemetryLevel();
    ASSERT_TRUE(level);
    // Strictly above zero, as the logarithm below would otherwise be minus infinity. A level of
    // 0.1, for example, has to come with -20 dBFS; the tolerance absorbs float rounding.
    EXPECT_GT(level->rmsNormalized, 0.0f);
    EXPECT_LE(level->rmsNormalized, 1.0f);
    EXPECT_NEAR(level->dbfs, 20.0 * std::log10(level->rmsNormalized), 1e-3);

    auto settings = driver->getSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, steamvr::Settings{});
    settings->detection.sensitivity = 0.65f;
    settings->steamvr.customActionBinding = "/actions/main/in/click";
    EXPECT_EQ(driver->putSettings(*settings).status, PutSettingsStatus::Ok);
    // Compares two optionals: settings holds a value, so a failed read counts as a difference too.
    // Equality covers the whole document, including the fields left unchanged.
    EXPECT_EQ(driver->getSettings(), settings);

    EXPECT_EQ(driver->debugTrigger().status, steamvr::DebugTriggerStatus::Ok);
    // The reported time has whole seconds, so the clock is rounded down to match. The clock is not
    // advanced between the trigger and this line, which makes an exact comparison possible.
    EXPECT_EQ(driver->getState()->lastTriggerAt,
              std::chrono::floor<std::chrono::seconds>(clock.now()));
    EXPECT_TRUE(driver->clearError());
    // Cancelling with no training running is accepted, not reported as a conflict.
    EXPECT_EQ(driver->cancelTraining().status, TrainingCommandStatus::Ok);
    EXPECT_EQ(driver->getLastError(), "");
}

// Follows one training from start through collecting and ready to a confirmed finalize, then a
// second one that is discarded. Sample counts are exact because collection follows the test's
// clock, which moves only at the advance() calls.
TEST_F(EmulatorTest, TrainingWorkflowEndToEnd) {
    // Defaults: 100 samples at 20 per second, a preview from 10 samples on.
    EXPECT_EQ(driver->startTraining().status, TrainingCommandStatus::Ok);
    auto progress = driver->getTrainingProgress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->state, "collecting");
    EXPECT_EQ(progress->samplesCollected, 0u);
    EXPECT_EQ(progress->target, 100u);
    EXPECT_FALSE(progress->thresholdsPreview);
    EXPECT_EQ(driver->getState()->detectionState, "training");
    EXPECT_TRUE(driver->getHealth()->driverTrainingActive);

    const auto again = driver->startTraining();
    EXPECT_EQ(again.status, TrainingCommandStatus::Conflict);
    // fieldOrError has two uses: an error code for a conflict, as here, and the name of the
    // refused field for a validation rejection, as further down.
    EXPECT_EQ(again.fieldOrError, "training_in_progress");
    EXPECT_TRUE(again.reason);
    // No time has passed, so there are no samples to finalize. The refusal leaves the training
    // running, and the next progress read finds it still collecting.
    EXPECT_EQ(driver->finalizeTraining(true, std::nullopt, std::nullopt).status,
              TrainingCommandStatus::Conflict);

    // 2 s at 20 samples a second give 40, past the 10 that a preview needs; the preview's profile
    // has one entry per sample.
    clock.advance(2s);
    progress = driver->getTrainingProgress();
    EXPECT_EQ(progress->samplesCollected, 40u);
    ASSERT_TRUE(progress->thresholdsPreview);
    EXPECT_FLOAT_EQ(progress->thresholdsPreview->sensitivity, 0.7f);
    EXPECT_EQ(progress->thresholdsPreview->spectralProfile.size, 40u);
    EXPECT_GT(progress->thresholdsPreview->spectralProfile.mean, 0.0f);
    EXPECT_GT(progress->thresholdsPreview->energyThreshold, 0.0f);

    const auto bad = driver->recomputeTraining(1.5f);
    EXPECT_EQ(bad.status, TrainingCommandStatus::ValidationRejected);
    EXPECT_EQ(bad.fieldOrError, "sensitivity");
    // Recomputing replaces the previewed sensitivity, 0.7 until now, while samples are still being
    // collected. The rejected 1.5 before it does not stand in the way.
    EXPECT_EQ(driver->recomputeTraining(0.9f).status, TrainingCommandStatus::Ok);
    EXPECT_FLOAT_EQ(driver->getTrainingProgress()->thresholdsPreview->sensitivity, 0.9f);

    // 12 s in all would make 240 samples; collection stops at the target of 100 and the state
    // turns to ready.
    clock.advance(10s);
    progress = driver->getTrainingProgress();
    EXPECT_EQ(progress->state, "ready");
    EXPECT_EQ(progress->samplesCollected, 100u);

    // Both refused calls must leave the training ready, or the confirmed finalize after them would
    // have nothing to finish.
    const auto outOfRange = driver->finalizeTraining(true, 2.0f, std::nullopt);
    EXPECT_EQ(outOfRange.status, TrainingCommandStatus::ValidationRejected);
    EXPECT_EQ(outOfRange.fieldOrError, "sensitivity");
    EXPECT_EQ(driver->finalizeTraining(true, std::nullopt, -1.0f).fieldOrError, "threshold");

    // Confirmed: the previewed sensitivity goes into the settings.
    EXPECT_EQ(driver->finalizeTraining(true, std::nullopt, 0.2f).status, TrainingCommandStatus::Ok);
    // 0.9 is the recomputed preview, used because the finalize passed no sensitivity of its own.
    EXPECT_FLOAT_EQ(driver->getSettings()->detection.sensitivity, 0.9f);
    EXPECT_EQ(driver->getTrainingProgress()->state, "idle");
    EXPECT_EQ(driver->getState()->detectionState, "listening");

    // Discarded: the settings stay; and recompute needs samples.
    EXPECT_EQ(driver->recomputeTraining(0.5f).status, TrainingCommandStatus::Conflict);
    EXPECT_EQ(driver->startTraining().status, TrainingCommandStatus::Ok);
    // 5 s at 20 a second is exactly the 100 samples of the target, so the finalize below is not
    // refused as too early.
    clock.advance(5s);
    // With confirm false the 0.3 passed along is not applied either: the settings keep the 0.9 of
    // the first training.
    EXPECT_EQ(driver->finalizeTraining(false, 0.3f, std::nullopt).status,
              TrainingCommandStatus::Ok);
    EXPECT_FLOAT_EQ(driver->getSettings()->detection.sensitivity, 0.9f);
    EXPECT_EQ(driver->cancelTraining().status, TrainingCommandStatus::Ok);
}

TEST_F(EmulatorTest, BurstsAboveTheSensitivityThresholdTrigger) {
    // Bursts around 0.5 every 4 s: a sensitivity of 0.7 fires above 0.3, one of 0.4 above 0.6,
    // which the second burst (drawn from seed 1) does not reach.
    clock.advance(4500ms);
    const auto first = driver->getState()->lastTriggerAt;
    ASSERT_TRUE(first);
    // The clock stands at 4.5 s and the burst began at 4 s: a trigger is dated at the start of its
    // burst, not at the time of the read.
    EXPECT_EQ(*first, std::chrono::floor<std::chrono::seconds>(clock.now() - 500ms));

    steamvr::Settings settings;
    settings.detection.sensitivity = 0.4f;
    // The new sensitivity has to be in place before the clock moves on, since the burst at 8 s is
    // judged against the settings in force while it sounds.
    ASSERT_EQ(driver->putSettings(settings).status, PutSettingsStatus::Ok);
    clock.advance(4s);
    EXPECT_EQ(driver->getState()->lastTriggerAt, first);

    // A lost device stops detection and reports itself until the error is cleared.
    emulator->setDeviceLost(true);
    auto state = driver->getState();
    EXPECT_EQ(state->detectionState, "idle");
    EXPECT_EQ(state->audioDeviceState, "lost");
    EXPECT_EQ(state->lastError, "Audio device lost: mic-usb-1");
    const auto level = driver->getTelemetryLevel();
    // Silence is exactly zero here, and its dBFS value is a floor of -100 instead of the minus
    // infinity that the logarithm would give.
    EXPECT_EQ(level->rmsNormalized, 0.0f);
    EXPECT_EQ(level->dbfs, -100.0f);
    EXPECT_FALSE(driver->getHealth()->driverAudioEnabled);
    EXPECT_TRUE(driver->clearError());
    EXPECT_FALSE(driver->getState()->lastError);
}

TEST_F(EmulatorTest, BurstsOfNoLengthNeitherSoundNorTrigger) {
    driver_emulator::EmulatorOptions options;
    options.model.signal.burstLength = 0ms;
    // Destroys the fixture's emulator through its pointer, unlike emulator->reset(), which
    // restores a running one. The signal is part of the start options, so a changed burst length
    // needs a new emulator.
    emulator.reset();
    startEmulator(options);
    for (int i = 0; i < 3; ++i) {
        // The reads fall at 4, 8 and 12 s, exactly where bursts would begin; a burst around 0.5
        // would exceed the 0.1 limit.
        clock.advance(4s);
        EXPECT_LT(driver->getTelemetryLevel()->rmsNormalized, 0.1f);
    }
    EXPECT_FALSE(driver->getState()->lastTriggerAt);
}

TEST_F(EmulatorTest, SettingsOutsideTheirRangesAreRejectedWithTheField) {
    struct Case {
        std::function<void(steamvr::Settings&)> change;
        const char* field;
    };
    const Case cases[] = {
        {[](auto& s) { s.detection.sensitivity = 1.5f; }, "detection.sensitivity"},
        {[](auto& s) { s.detection.sensitivity = -0.1f; }, "detection.sensitivity"},
        {[](auto& s) { s.detection.fftSize = 1000; }, "detection.fftSize"},
        {[](auto& s) { s.detection.fftSize = 32768; }, "detection.fftSize"},
        {[](auto& s) { s.detection.minDurationMs = -1; }, "detection.minDurationMs"},
        {[](auto& s) { s.detection.cooldownMs = 60001; }, "detection.cooldownMs"},
        {[](auto& s) { s.audio.bufferSizeMs = 0; }, "audio.bufferSizeMs"},
        {[](auto& s) { s.version = 0; }, "version"},
        {[](auto& s) { s.steamvr.customActionBinding.assign(257, 'a'); },
         "steamvr.customActionBinding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // Fresh defaults for each row, so that one field alone is wrong and the rejection can name
        // no other.
        steamvr::Settings settings;
        c.change(settings);
        const auto result = driver->putSettings(settings);
        EXPECT_EQ(result.status, PutSettingsStatus::ValidationRejected);
        EXPECT_EQ(result.field, c.field);
        EXPECT_TRUE(result.reason);
    }
    // After all the rejected documents the defaults still stand: a refused PUT applies no part of
    // itself.
    EXPECT_EQ(driver->getSettings(), steamvr::Settings{});
}

TEST_F(EmulatorTest, EveryFaultKindGivesTheClientsDocumentedFailure) {
    ASSERT_TRUE(connects(*driver));
    using enum steamvr::DriverEndpoint;
    struct Case {
        steamvr::DriverEndpoint endpoint;
        Fault fault;
        const char* lastError;  // a prefix of it; empty when the call succeeds
        bool passesAfterwards;  // the same call again, with the fault still set
    };
    const auto countedDelay = [] {
        // Even the shortest delay outlasts the client's read timeout, and the count of one leaves
        // the following call untouched.
        Fault fault = Fault::delayedBetween(30s, 40s);
        fault.times = 1;
        return fault;
    };
    const auto rarely = [] {
        Fault fault = Fault::withStatus(503);
        // A rate of zero spares every request: the fault is set, yet the call succeeds.
        fault.rate = 0.0;
        return fault;
    };
    // Each row is a row of the fault table in docs/emulator.md.
    const Case cases[] = {
        {State, Fault::withStatus(503), "GET /state failed", false},
        {Settings, Fault::withBody("not json"), "GET /settings parse: ", false},
        {Devices, Fault::dropped(), "GET /devices failed", false},
        // Far beyond the call's 1000 ms read timeout however late the client wakes; stopping the
        // emulator ends the wait.
        {TrainingFinalize, Fault::delayed(30s), "POST /training/finalize: transport error", false},
        {PutSettings, Fault::withStatus(500), "PUT /settings: HTTP 500", false},
        {TrainingStart, Fault::withStatus(409), "POST /training/start: 409 conflict", false},
        {State, Fault::reset(), "GET /state failed", false},
        {State, Fault::hang(), "GET /state failed", false},
        {State, Fault::truncated(20), "GET /state failed", false},
        // Pieces seconds apart: the client's 250 ms read timeout ends the call.
        {State, Fault::dribbled(600s), "GET /state failed", false},
        {PutSettings, Fault::reset(), "PUT /settings: transport error", false},
        {PutSettings, Fault::resetUnapplied(), "PUT /settings: transport error", false},
        // Modifiers: the first call meets the fault and the next one does not.
        {State, countedDelay(), "GET /state failed", true},
        {State, rarely(), "", true},
    };
    for (const Case& c : cases) {
        const DriverCall& call = driverCall(c.endpoint);
        const std::string request = call.request();
        // Reduces the differing result types of the calls to one yes or no, so a single loop
        // serves every endpoint.
        const auto succeeds = [&call](steamvr::IDriverApi& d) { return call.onApi(d).ok; };
        SCOPED_TRACE(request + std::string(" ") + c.fault.describe());
        emulator->setFault(request, c.fault);
        // A successful call leaves the last error as it was, so the text from an earlier row may
        // still be there; success is checked against this copy, not against an empty string.
        const std::string before = driver->getLastError();
        if (c.lastError[0] == '\0') {
            EXPECT_TRUE(succeeds(*driver));
            EXPECT_EQ(driver->getLastError(), before);
        } else {
            EXPECT_FALSE(succeeds(*driver));
            // rfind with position 0 can match only at the start, which makes this a prefix test;
            // the rest of a parse error, for example, is left open.
            EXPECT_EQ(driver->getLastError().rfind(c.lastError, 0), 0u) << driver->getLastError();
        }
        if (c.passesAfterwards) {
            // Reconnecting works with the fault still set, because faults belong to one request
            // and the probe uses GET /health, which no row touches.
            ASSERT_TRUE(connects(*driver));
            EXPECT_TRUE(succeeds(*driver));
        }
        emulator->clearFault(request);
        ASSERT_TRUE(connects(*driver));
    }

    // A dropped probe: the port answered, but not in time to count.
    emulator->setFault("GET /health", Fault::dropped());
    // Drops the connection first, so that connect() has to probe again and meets the fault.
    driver->disconnect();
    EXPECT_EQ(driver->connect(), ConnectResult::Timeout);
    EXPECT_EQ(driver->getLastError(), "Driver responded slowly (timeout) on at least one port");
    // Lifts the probe's fault, so that the training start below is answered by the emulator with
    // its device-lost error.
    emulator->clearFaults();

    // The device-lost fault: a training cannot start.
    emulator->setDeviceLost(true);
    const auto start = driver->startTraining();
    // A 503 maps to Failed, apart from the Conflict of a 409, and the emulator's error code is
    // still handed on in fieldOrError.
    EXPECT_EQ(start.status, TrainingCommandStatus::Failed);
    EXPECT_EQ(start.fieldOrError, "audio_device_lost");
    EXPECT_EQ(driver->getLastError(), "POST /training/start: 503 service unavailable");
}

}  // namespace
}  // namespace quillon::test
