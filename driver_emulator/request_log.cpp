/*
 * Keeps received requests in a deque bounded by size and serves them in pages. An entry starts in
 * record() and gets its result in complete(), which finds it by the server's request id, while
 * readers continue by the log's own id. `bytes` must equal the sum of entrySize() over the deque,
 * so both calls adjust it before dropOldest() trims the front.
 */
#include "driver_emulator/request_log.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

namespace quillon::driver_emulator {
namespace {

using nlohmann::json;

// A request's share of the log besides its texts.
constexpr std::size_t kEntryOverhead = 128;

// The same entry must measure the same when it is added and when it is removed, so a change to one
// of these texts has to be matched by a change to `bytes`.
std::size_t entrySize(const RecordedRequest& r) {
    return kEntryOverhead + r.method.size() + r.path.size() + r.query.size() +
           r.contentType.size() + r.body.size() + r.outcome.size();
}

}  // namespace

void RequestLog::record(const serving::Request& request) {
    // Made before the lock, which serving threads share.
    RecordedRequest entry;
    entry.method = request.method;
    entry.path = request.path;
    entry.query = request.query;
    entry.contentType = request.contentType;
    // The full size, even when the text kept below is cut, so a reader can tell that a body was
    // shortened.
    entry.bodyBytes = request.body.size();
    entry.body = request.body.substr(0, kRecordedBodyBytes);
    const std::size_t size = entrySize(entry);
    std::lock_guard<std::mutex> lock(mutex);
    // Read under the lock, so that times never go back along the ids.
    entry.time = std::chrono::system_clock::now();
    // The first id is 1, so reading after 0 starts at the oldest entry.
    entry.id = ++lastId;
    bytes += size;
    log.emplace_back(request.id, std::move(entry));
    dropOldest();
}

void RequestLog::complete(const serving::Request& request, const serving::Outcome& outcome) {
    std::lock_guard<std::mutex> lock(mutex);
    // Requests are recorded about in the order of their ids, not exactly (two threads); the
    // entry sought is almost always among the newest.
    const auto it = std::find_if(log.rbegin(), log.rend(), [&request](const auto& entry) {
        return entry.first == request.id;
    });
    // An entry dropped or cleared before its outcome came is not found, and the outcome is
    // discarded.
    if (it != log.rend()) {
        RecordedRequest& r = it->second;
        // The note changes the entry's size, so the old size goes out before the edit and the new
        // one comes in after it. Otherwise the later subtraction in dropOldest() would not match.
        bytes -= entrySize(r);
        r.status = outcome.status;
        r.milliseconds = outcome.milliseconds;
        r.outcome = outcome.note;
        bytes += entrySize(r);
        // This can remove the very entry just completed, so `r` must not be used afterwards.
        dropOldest();
    }
}

RequestLog::Page RequestLog::page(std::uint64_t since, std::size_t limit) const {
    Page page;
    {
        std::lock_guard<std::mutex> lock(mutex);
        page.dropped = droppedCount;
        // Binary search, which relies on ids rising along the deque. With ids 5, 6 and 7, since 5
        // starts at 6, and since 2 starts at 5.
        auto it = std::upper_bound(
            log.begin(), log.end(), since,
            [](std::uint64_t after, const auto& entry) { return after < entry.second.id; });
        std::size_t taken = 0;
        // The first entry is taken whatever its size. Otherwise one larger than the page budget
        // would give an empty page with the same `next`, and the reader would never get past it.
        for (; it != log.end() && page.entries.size() < limit &&
               (page.entries.empty() || taken + entrySize(it->second) <= kRequestPageBytes);
             ++it) {
            taken += entrySize(it->second);
            page.entries.push_back(it->second);
        }
        page.more = it != log.end();
    }
    // An empty page hands back `since`, so a reader can poll again from the same place.
    page.next = page.entries.empty() ? since : page.entries.back().id;
    return page;
}

std::vector<RecordedRequest> RequestLog::entries() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<RecordedRequest> list;
    list.reserve(log.size());
    for (const auto& [id, request] : log) {
        list.push_back(request);
    }
    return list;
}

std::uint64_t RequestLog::dropped() const {
    std::lock_guard<std::mutex> lock(mutex);
    return droppedCount;
}

void RequestLog::clear() {
    // Declared before the lock, so it is destroyed after the lock is released.
    std::deque<std::pair<std::uint64_t, RecordedRequest>> old;  // freed outside the lock
    std::lock_guard<std::mutex> lock(mutex);
    old.swap(log);
    bytes = 0;
    droppedCount = 0;
}

void RequestLog::dropOldest() {
    while (bytes > kRequestLogBytes && !log.empty()) {
        bytes -= entrySize(log.front().second);
        log.pop_front();
        ++droppedCount;
    }
}

// Takes one pair per round: "since=5&limit=2" yields "since=5" and leaves "limit=2". An empty
// query keeps the defaults, and the first bad pair ends the parse with `field` and `reason` set.
PageQuery parsePageQuery(std::string_view query) {
    PageQuery page;
    bool sinceSeen = false;
    bool limitSeen = false;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        // Without "=" the key is the whole pair. The test is needed because npos + 1 wraps to 0,
        // which would return the key as its own value.
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        std::uint64_t number = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        // Refuses "12x" by the end pointer, and "-1" or a number too large for 64 bits by the
        // error code.
        const bool whole = equals != std::string_view::npos && !value.empty() &&
                           ec == std::errc() && end == value.data() + value.size();
        if (key == "since" && !sinceSeen) {
            sinceSeen = true;
            if (!whole) {
                page.field = "since";
                page.reason = "an entry's id: a whole number from 0, given once";
                return page;
            }
            page.since = number;
        } else if (key == "limit" && !limitSeen) {
            limitSeen = true;
            if (!whole || number < 1 || number > kRequestPageMax) {
                page.field = "limit";
                page.reason =
                    "a whole number from 1 to " + std::to_string(kRequestPageMax) + ", given once";
                return page;
            }
            page.limit = static_cast<std::size_t>(number);
        } else {
            // Unknown keys land here, and so do repeats: in "since=1&since=2" the second pair
            // fails the !sinceSeen test above.
            page.field = std::string(key);
            page.reason = "the query is since=ID&limit=N, each at most once";
            return page;
        }
    }
    return page;
}

// Works on the page's own copies, so it needs no lock while it builds the JSON.
json pageJson(const RequestLog::Page& page) {
    json list = json::array();
    for (const RecordedRequest& r : page.entries) {
        list.push_back({{"id", r.id},
                        {"time", isoUtc(r.time)},
                        {"method", r.method},
                        {"path", r.path},
                        {"query", r.query},
                        {"content_type", r.contentType},
                        {"body", r.body},
                        {"body_bytes", r.bodyBytes},
                        {"status", r.status},
                        {"milliseconds", r.milliseconds},
                        {"outcome", r.outcome}});
    }
    return {{"requests", std::move(list)},
            {"dropped", page.dropped},
            {"next", page.next},
            {"more", page.more}};
}

}  // namespace quillon::driver_emulator
