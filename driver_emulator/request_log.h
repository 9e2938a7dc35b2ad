// The emulator's log of the requests it received: bounded by kRequestLogBytes (the oldest
// entries go first, and are counted), read a page at a time (GET /_emulator/requests).
// Every member may be called from any thread; each holds the log's own lock briefly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_emulator/driver_emulator.h"
#include "serving/http_server.h"

namespace quillon::driver_emulator {

class RequestLog {
public:
    // Entries after an entry's id, in order, as one reader is handed them.
    struct Page {
        std::vector<RecordedRequest> entries;
        std::uint64_t dropped = 0;  // entries that had left the log when the page was taken
        std::uint64_t next = 0;     // the id to read on from
        bool more = false;          // whether entries follow already
    };

    // Adds `request` as it arrives, with the time of now and an outcome still to come.
    void record(const serving::Request& request);
    // Adds the outcome of `request` to its entry, if the entry is still in the log.
    void complete(const serving::Request& request, const serving::Outcome& outcome);
    // The entries after `since`: at most `limit`, and at most about kRequestPageBytes of text
    // (at least one entry). Copied under the lock, so what a page holds up is bounded.
    Page page(std::uint64_t since, std::size_t limit) const;
    // Every entry, oldest first.
    std::vector<RecordedRequest> entries() const;
    // Entries that left the log to keep it within kRequestLogBytes since the last clear().
    std::uint64_t dropped() const;
    // Empties the log and zeroes its count of dropped entries; ids keep rising.
    void clear();

private:
    void dropOldest();

    mutable std::mutex mutex;  // guards what follows
    // Oldest first, with the server's request id of each entry (for its outcome). The entries'
    // own ids rise strictly in this order.
    std::deque<std::pair<std::uint64_t, RecordedRequest>> log;
    std::size_t bytes = 0;
    std::uint64_t droppedCount = 0;
    std::uint64_t lastId = 0;
};

// A reader's query "since=ID&limit=N": each at most once, in any order, both optional.
struct PageQuery {
    std::uint64_t since = 0;
    std::size_t limit = kRequestPageDefault;
    std::string field;  // the offending one, when the query is refused
    std::string reason;
};

PageQuery parsePageQuery(std::string_view query);

// {"requests": [...], "dropped": N, "next": ID, "more": B}
nlohmann::json pageJson(const RequestLog::Page& page);

}  // namespace quillon::driver_emulator
