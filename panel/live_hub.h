// The pages that are open, each with its server-sent event stream, and what they hear: the
// service's connection, state, triggers, training and settings as the driver client reports
// them, the level while at least one page is visible, and the VR runtime's session status.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "serving/http_server.h"
#include "steamvr/driver_client.h"
#include "steamvr/vr_session.h"

namespace quillon::panel {

class LiveHub {
public:
    LiveHub(steamvr::IDriverClient& client, steamvr::IVRSession& vr, nlohmann::json serviceAddress);
    ~LiveHub();
    LiveHub(const LiveHub&) = delete;
    LiveHub& operator=(const LiveHub&) = delete;

    // A new page: "hello" with its id, then what is known now, then the changes.
    void attach(std::shared_ptr<serving::EventStream> stream, bool visible);
    // False for a page that is not (or no longer) open.
    bool setVisible(std::string_view page, bool visible);
    // Ends every subscription to the client and the VR session; the pages hear nothing more.
    void unsubscribe();

    // {"connection", "port", "lastFailure", "failing", "host", "ports", "values": {"state",
    //  "settings", "training", "level": {"known", "age" (ms), "bound" (ms), "stale",
    //  "failure": {"error", "reason"} or null}}}: a value past its bound is stale, and the page
    //  must not show it as live.
    nlohmann::json statusDocument() const;

    // The VR session's status now (records_json.h).
    nlohmann::json vrDocument() const;

    std::size_t pages() const;
    bool levelVisible() const;

private:
    struct Page {
        std::shared_ptr<serving::EventStream> stream;
        bool visible = false;
    };

    void broadcast(std::string_view event, const std::string& data);
    void detach(const std::string& page);
    // The level stream is shown while a page is; called with `mutex` held.
    void updateLevelVisibility();

    steamvr::IDriverClient& client;
    steamvr::IVRSession& vr;
    const nlohmann::json serviceAddress;

    // The VR status the pages last heard. A new page is sent it under `vrMutex`, which each
    // change's broadcast holds too: its first "vr" event is never older than one it heard
    // before, whichever thread the session notifies on.
    std::mutex vrMutex;
    steamvr::VRSessionStatus vrHeard;
    bool vrNotified = false;

    mutable std::mutex mutex;
    std::map<std::string, Page> open;
    std::uint64_t nextPage = 1;
    bool shown = false;

    steamvr::Subscription connection;
    steamvr::Subscription state;
    steamvr::Subscription trigger;
    steamvr::Subscription training;
    steamvr::Subscription settings;
    steamvr::LevelSubscription level;
    steamvr::Subscription vrStatus;
};

}  // namespace quillon::panel
