#include "panel/live_hub.h"

#include <chrono>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "panel/api_errors.h"
#include "panel/records_json.h"
#include "steamvr/driver_documents.h"

namespace quillon::panel {

using nlohmann::json;

namespace {

std::int64_t epochMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LiveHub::LiveHub(steamvr::IDriverClient& client, steamvr::IVRSession& vr, json serviceAddress)
    : client(client), vr(vr), serviceAddress(std::move(serviceAddress)) {
    connection = client.onConnection([this](const steamvr::ConnectionStatus&) {
        broadcast("status", common::safeDump(statusDocument()));
    });
    state = client.onState([this](const steamvr::DriverState& changed) {
        broadcast("state", common::safeDump(steamvr::toJson(changed)));
    });
    trigger = client.onTrigger([this](const steamvr::TriggerSeen& seen) {
        // The service's time has whole seconds; when the panel noticed the change places the
        // trigger within that second.
        broadcast("trigger", common::safeDump({{"at", steamvr::formatIsoTimestamp(seen.at)},
                                               {"seen", epochMilliseconds()}}));
    });
    training = client.onTraining([this](const steamvr::TrainingProgress& progress) {
        broadcast("training", common::safeDump(steamvr::toJson(progress)));
    });
    settings = client.onSettings([this](const steamvr::Settings& changed) {
        broadcast("settings", common::safeDump(settingsView(changed)));
    });
    level = client.onLevel(
        [this](const steamvr::TelemetryLevel& read) {
            json document = steamvr::toJson(read);
            document["time"] = epochMilliseconds();
            broadcast("level", common::safeDump(document));
        },
        false);
    vrStatus = vr.onStatus([this](const steamvr::VRSessionStatus& changed) {
        std::lock_guard<std::mutex> lock(vrMutex);
        vrHeard = changed;
        vrNotified = true;
        broadcast("vr", common::safeDump(toJson(changed, std::chrono::steady_clock::now())));
    });
    // Read after subscribing, so that no change falls between, and without `vrMutex`: the
    // session may hold its own lock while it notifies. A notification since is newer.
    const steamvr::VRSessionStatus now = vr.status();
    std::lock_guard<std::mutex> lock(vrMutex);
    if (!vrNotified) {
        vrHeard = now;
    }
}

LiveHub::~LiveHub() {
    unsubscribe();
}

void LiveHub::unsubscribe() {
    // Each waits for its callback if one is running, and that callback may be broadcasting:
    // never with `mutex` held.
    connection.reset();
    state.reset();
    trigger.reset();
    training.reset();
    settings.reset();
    level.reset();
    vrStatus.reset();
}

namespace {

// How old a value the panel holds is, against the age past which it must not pass for live.
template <typename T>
json freshness(const steamvr::Snapshot<T>& snapshot, std::chrono::steady_clock::time_point now) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(snapshot.age(now));
    json document{{"known", snapshot.value.has_value()},
                  {"age", snapshot.value ? json(age.count()) : json(nullptr)},
                  {"bound", snapshot.bound.count()},
                  {"stale", !snapshot.fresh(now)},
                  {"failure", nullptr}};
    if (snapshot.failure) {
        document["failure"] = {{"error", errorCode(snapshot.failure->kind)},
                               {"reason", failureReason(*snapshot.failure)}};
    }
    return document;
}

}  // namespace

json LiveHub::statusDocument() const {
    json document = toJson(client.connectionStatus());
    document.update(serviceAddress);
    const auto now = std::chrono::steady_clock::now();
    document["values"] = {{"state", freshness(client.stateSnapshot(), now)},
                          {"settings", freshness(client.settingsSnapshot(), now)},
                          {"training", freshness(client.trainingSnapshot(), now)},
                          {"level", freshness(client.levelSnapshot(), now)}};
    return document;
}

json LiveHub::vrDocument() const {
    return toJson(vr.status(), std::chrono::steady_clock::now());
}

void LiveHub::attach(std::shared_ptr<serving::EventStream> stream, bool visible) {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = std::to_string(nextPage++);
    }
    // Before the stream is published to the broadcasts: the page learns its id from the first
    // event, and a change broadcast meanwhile must not come first.
    stream->send("hello", common::safeDump({{"page", id}}));
    {
        std::lock_guard<std::mutex> lock(mutex);
        open[id] = Page{stream, visible};
        updateLevelVisibility();
    }
    stream->send("status", common::safeDump(statusDocument()));
    if (const auto known = client.latestState()) {
        stream->send("state", common::safeDump(steamvr::toJson(*known)));
    }
    if (const auto known = client.latestSettings()) {
        stream->send("settings", common::safeDump(settingsView(*known)));
    }
    if (const auto known = client.latestTrainingProgress()) {
        stream->send("training", common::safeDump(steamvr::toJson(*known)));
    }
    {
        std::lock_guard<std::mutex> lock(vrMutex);
        stream->send("vr", common::safeDump(toJson(vrHeard, std::chrono::steady_clock::now())));
    }
    // Registered last: a stream that has already ended runs it at once.
    stream->whenEnded([this, id] { detach(id); });
}

void LiveHub::detach(const std::string& page) {
    std::lock_guard<std::mutex> lock(mutex);
    open.erase(page);
    updateLevelVisibility();
}

bool LiveHub::setVisible(std::string_view page, bool visible) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = open.find(std::string(page));
    if (found == open.end()) {
        return false;
    }
    found->second.visible = visible;
    updateLevelVisibility();
    return true;
}

void LiveHub::updateLevelVisibility() {
    bool anyVisible = false;
    for (const auto& [id, page] : open) {
        anyVisible = anyVisible || page.visible;
    }
    if (anyVisible != shown) {
        shown = anyVisible;
        level.setVisible(shown);
    }
}

void LiveHub::broadcast(std::string_view event, const std::string& data) {
    std::vector<std::shared_ptr<serving::EventStream>> streams;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [id, page] : open) {
            streams.push_back(page.stream);
        }
    }
    // A slow page's stream ends by itself (its queue is bounded); the others are not held up.
    for (const auto& stream : streams) {
        stream->send(event, data);
    }
}

std::size_t LiveHub::pages() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open.size();
}

bool LiveHub::levelVisible() const {
    std::lock_guard<std::mutex> lock(mutex);
    return shown;
}

}  // namespace quillon::panel
