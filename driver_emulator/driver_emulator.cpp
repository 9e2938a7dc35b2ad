#include "driver_emulator/driver_emulator.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "common/json_depth.h"
#include "common/logger.h"
#include "driver_emulator/request_log.h"
#include "driver_emulator/settings_file.h"
#include "serving/http_rules.h"
#include "serving/http_server.h"

namespace quillon::driver_emulator {
namespace {

using nlohmann::json;

constexpr std::string_view kControlPrefix = "/_emulator/";
// Log pages being made at once; a reader beyond gets 503 "busy".
constexpr std::size_t kMaxLogReaders = 8;

std::string trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// A whole decimal number in [min, max].
std::optional<long long> parseWhole(std::string_view text, long long min, long long max) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// Milliseconds written "N" or "Nms".
std::optional<long long> parseMilliseconds(std::string_view text) {
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
        text.remove_suffix(2);
    }
    return parseWhole(text, 0, 600000);
}

// A probability written as a decimal number in [0, 1].
std::optional<double> parseRate(std::string_view text) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0.0 && value <= 1.0)) {
        return std::nullopt;
    }
    return value;
}

std::string formatRate(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}

constexpr FaultKindInfo kFaultKinds[] = {
    {Fault::Kind::Status, "", "a status from 400 to 599", false,
     "answers that status with {\"error\":\"injected_fault\",...}"},
    {Fault::Kind::Delay, "delay", "delay:Nms (or delay:A-Bms)", true,
     "answers normally after the delay, or one drawn from the range"},
    {Fault::Kind::Drop, "drop", "drop", true,
     "sends the answer's header, then closes before its body"},
    {Fault::Kind::Reset, "reset", "reset", true,
     "resets the connection (RST) instead of the answer"},
    {Fault::Kind::ResetUnapplied, "reset-unapplied", "reset-unapplied", false,
     "resets the connection (RST) before the model sees the request"},
    {Fault::Kind::Hang, "hang", "hang", false,
     "never answers, until the client leaves, a reset or the emulator stops"},
    {Fault::Kind::Truncate, "truncate", "truncate:N", true,
     "sends the first N bytes of the answer, then closes"},
    {Fault::Kind::Dribble, "dribble", "dribble:Nms", true,
     "sends the answer in small pieces spread over N ms"},
    {Fault::Kind::Body, "body", "body:TEXT", false, "answers 200 with TEXT as it is"},
};

// The kind written as `what` alone, without an argument.
const FaultKindInfo* bareKind(std::string_view what) {
    for (const FaultKindInfo& info : kFaultKinds) {
        if (!info.name.empty() && info.written == info.name && info.name == what) {
            return &info;
        }
    }
    return nullptr;
}

}  // namespace

std::span<const FaultKindInfo> faultKinds() {
    return kFaultKinds;
}

const FaultKindInfo& faultKind(Fault::Kind kind) {
    for (const FaultKindInfo& info : kFaultKinds) {
        if (info.kind == kind) {
            return info;
        }
    }
    return kFaultKinds[0];  // every kind is listed
}

std::string faultKindsText() {
    std::string text;
    for (std::size_t i = 0; i < std::size(kFaultKinds); ++i) {
        text += i == 0 ? "" : i + 1 == std::size(kFaultKinds) ? " or " : ", ";
        text += kFaultKinds[i].written;
    }
    return text;
}

Fault Fault::withStatus(int status) {
    Fault fault;
    fault.kind = Kind::Status;
    fault.status = status;
    return fault;
}

Fault Fault::delayed(std::chrono::milliseconds delay) {
    return delayedBetween(delay, delay);
}

Fault Fault::delayedBetween(std::chrono::milliseconds least, std::chrono::milliseconds most) {
    Fault fault;
    fault.kind = Kind::Delay;
    fault.delay = least;
    fault.delayMax = std::max(least, most);
    return fault;
}

Fault Fault::dropped() {
    Fault fault;
    fault.kind = Kind::Drop;
    return fault;
}

Fault Fault::withBody(std::string body) {
    Fault fault;
    fault.kind = Kind::Body;
    fault.body = std::move(body);
    return fault;
}

Fault Fault::reset() {
    Fault fault;
    fault.kind = Kind::Reset;
    return fault;
}

Fault Fault::resetUnapplied() {
    Fault fault;
    fault.kind = Kind::ResetUnapplied;
    return fault;
}

Fault Fault::hang() {
    Fault fault;
    fault.kind = Kind::Hang;
    return fault;
}

Fault Fault::truncated(std::size_t bytes) {
    Fault fault;
    fault.kind = Kind::Truncate;
    fault.bytes = bytes;
    return fault;
}

Fault Fault::dribbled(std::chrono::milliseconds over) {
    Fault fault;
    fault.kind = Kind::Dribble;
    fault.delay = over;
    return fault;
}

std::string Fault::describe() const {
    std::string text;
    switch (kind) {
        case Kind::Status:
            text = std::to_string(status);
            break;
        case Kind::Delay:
            text = "delay:" + std::to_string(delay.count()) +
                   (delayMax > delay ? "-" + std::to_string(delayMax.count()) : "") + "ms";
            break;
        case Kind::Body:
            text = "body:" + body;
            break;
        case Kind::Truncate:
            text = "truncate:" + std::to_string(bytes);
            break;
        case Kind::Dribble:
            text = "dribble:" + std::to_string(delay.count()) + "ms";
            break;
        case Kind::Drop:
        case Kind::Reset:
        case Kind::ResetUnapplied:
        case Kind::Hang:
            text = faultKind(kind).name;
            break;
    }
    if (times) {
        text += ",times:" + std::to_string(*times);
    }
    if (rate < 1.0) {
        text += ",rate:" + formatRate(rate);
    }
    return text;
}

FaultSpecParse parseFaultSpec(std::string_view text) {
    FaultSpecParse parse;
    if (trim(text) == "device-lost") {
        parse.spec = FaultSpec{"", Fault{}, true};
        return parse;
    }
    const std::size_t equals = text.find('=');
    const std::string request = trim(text.substr(0, equals));
    const std::size_t space = request.find(' ');
    const std::string method = request.substr(0, space);
    const std::string path = space == std::string::npos ? "" : trim(request.substr(space + 1));
    if (equals == std::string_view::npos || space == std::string::npos || path.empty()) {
        parse.error = "a fault is \"METHOD /path=FAULT\" or \"device-lost\": " + std::string(text);
        return parse;
    }
    if (!DriverModel::takes(method, path)) {
        parse.error = "no such request in the service's interface: " + method + " " + path;
        return parse;
    }
    std::string_view what = text.substr(equals + 1);
    FaultSpec spec{method + " " + path, Fault{}, false};

    // Modifiers come last, after commas, for every kind. A body may itself hold commas: its
    // modifiers are the trailing pieces that begin "times:" or "rate:" (and must then be
    // valid), and the first piece from the end that does not is still the body's.
    Fault& fault = spec.fault;
    const bool bodyFault = what.rfind("body:", 0) == 0;
    while (true) {
        const std::size_t comma = what.rfind(',');
        if (comma == std::string_view::npos) {
            break;
        }
        const std::string_view modifier = what.substr(comma + 1);
        if (modifier.rfind("times:", 0) == 0) {
            const auto times = parseWhole(modifier.substr(6), 1, 1000000000);
            if (!times || fault.times) {
                parse.error = "times:N takes a whole number from 1 once: " + std::string(text);
                return parse;
            }
            fault.times = static_cast<std::uint64_t>(*times);
        } else if (modifier.rfind("rate:", 0) == 0) {
            const auto rate = parseRate(modifier.substr(5));
            if (!rate || fault.rate < 1.0) {
                parse.error = "rate:P takes a probability from 0 to 1 once: " + std::string(text);
                return parse;
            }
            fault.rate = *rate;
        } else if (bodyFault) {
            break;
        } else {
            parse.error = "a fault's modifiers are times:N and rate:P: " + std::string(text);
            return parse;
        }
        what = what.substr(0, comma);
    }
    const auto keepModifiers = [&fault](Fault kindOf) {
        kindOf.times = fault.times;
        kindOf.rate = fault.rate;
        fault = std::move(kindOf);
    };
    if (const FaultKindInfo* bare = bareKind(what)) {
        Fault kindOf;
        kindOf.kind = bare->kind;
        keepModifiers(std::move(kindOf));
    } else if (what.rfind("body:", 0) == 0) {
        keepModifiers(Fault::withBody(std::string(what.substr(5))));
    } else if (what.rfind("truncate:", 0) == 0) {
        const auto bytes = parseWhole(what.substr(9), 0, 1 << 20);
        if (!bytes) {
            parse.error = "truncate:N takes a number of bytes: " + std::string(text);
            return parse;
        }
        keepModifiers(Fault::truncated(static_cast<std::size_t>(*bytes)));
    } else if (what.rfind("dribble:", 0) == 0) {
        const auto ms = parseMilliseconds(what.substr(8));
        if (!ms) {
            parse.error =
                "a dribble is \"dribble:MILLISECONDSms\", at most 600000ms: " + std::string(text);
            return parse;
        }
        keepModifiers(Fault::dribbled(std::chrono::milliseconds(*ms)));
    } else if (what.rfind("delay:", 0) == 0) {
        std::string_view amount = what.substr(6);
        if (amount.size() > 2 && amount.substr(amount.size() - 2) == "ms") {
            amount.remove_suffix(2);
        }
        const std::size_t dash = amount.find('-');
        const auto least = parseMilliseconds(amount.substr(0, dash));
        const auto most =
            dash == std::string_view::npos ? least : parseMilliseconds(amount.substr(dash + 1));
        if (!least || !most || *most < *least) {
            parse.error =
                "a delay is \"delay:MILLISECONDSms\" or \"delay:LEAST-MOSTms\", at most "
                "600000ms: " +
                std::string(text);
            return parse;
        }
        keepModifiers(Fault::delayedBetween(std::chrono::milliseconds(*least),
                                            std::chrono::milliseconds(*most)));
    } else if (const auto status = parseWhole(what, 400, 599)) {
        keepModifiers(Fault::withStatus(static_cast<int>(*status)));
    } else {
        parse.error = std::string("a fault is ") + faultKindsText() + ": " + std::string(text);
        return parse;
    }
    parse.spec = std::move(spec);
    return parse;
}

// Answers that are made off the serving threads: delayed and hung requests (kept here so
// that a reset can end them) and pages of the request log (built here so that a large one
// holds no serving thread). One thread makes them in the order they are due.
class AnswerQueue {
public:
    using Instant = std::chrono::steady_clock::time_point;

    explicit AnswerQueue(std::size_t maxWaiting) : maxWaiting(maxWaiting) {
        thread = std::thread([this] { run(); });
    }
    ~AnswerQueue() { stop(); }
    AnswerQueue(const AnswerQueue&) = delete;
    AnswerQueue& operator=(const AnswerQueue&) = delete;

    // Which era an answer queued now belongs to: endAll() starts a new one.
    std::uint64_t era() const { return currentEra.load(); }

    // Makes `produce`'s answer at `due` (Instant::max(): only endAll() or stop() end it),
    // unless its client has gone by then. An answer of an era that has ended meanwhile gets
    // the ending's answer instead. False, with nothing queued, when the queue is full or
    // stopped.
    bool add(Instant due, serving::Responder responder, std::function<serving::Response()> produce,
             std::uint64_t era) {
        std::unique_lock<std::mutex> lock(mutex);
        if (stopping) {
            return false;
        }
        if (era != currentEra.load()) {
            const serving::Response ended = endedWith;
            lock.unlock();
            responder(ended);
            return true;
        }
        // Hung answers whose clients have gone would otherwise stay until an ending.
        std::erase_if(waiting, [](const auto& entry) {
            return entry.second.responder.stopToken().stop_requested();
        });
        if (waiting.size() >= maxWaiting) {
            return false;
        }
        waiting.emplace(due, Waiting{std::move(responder), std::move(produce), era});
        wake.notify_one();
        return true;
    }

    // Ends every answer waiting, or due but not yet made, with `ended`; then runs `then`,
    // before any answer of the new era is made.
    void endAll(const serving::Response& ended, const std::function<void()>& then) {
        std::lock_guard<std::mutex> making(makingMutex);
        std::multimap<Instant, Waiting> ending;
        {
            std::lock_guard<std::mutex> lock(mutex);
            currentEra.fetch_add(1);
            endedWith = ended;
            ending.swap(waiting);
        }
        for (auto& [due, entry] : ending) {
            entry.responder(ended);
        }
        then();
    }

    // Drops whatever waits (the server, stopped first, has answered its clients) and ends the
    // thread.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            wake.notify_one();
        }
        if (thread.joinable()) {
            thread.join();
        }
        std::lock_guard<std::mutex> lock(mutex);
        waiting.clear();
    }

private:
    struct Waiting {
        serving::Responder responder;
        std::function<serving::Response()> produce;
        std::uint64_t era = 0;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (waiting.empty() || waiting.begin()->first == Instant::max()) {
                wake.wait(lock);
                continue;
            }
            const Instant due = waiting.begin()->first;
            if (std::chrono::steady_clock::now() < due) {
                wake.wait_until(lock, due);
                continue;
            }
            Waiting entry = std::move(waiting.begin()->second);
            waiting.erase(waiting.begin());
            lock.unlock();
            {
                std::lock_guard<std::mutex> making(makingMutex);
                if (entry.era != currentEra.load()) {
                    entry.responder(endedWith);
                } else if (!entry.responder.stopToken().stop_requested()) {
                    serving::Response response;
                    try {
                        response = entry.produce();
                    } catch (...) {
                        response = serving::errorResponse(500, "server_error",
                                                          "the request could not be handled");
                    }
                    entry.responder(std::move(response));
                }
            }
            entry = Waiting{serving::Responder(nullptr), nullptr, 0};
            lock.lock();
        }
    }

    const std::size_t maxWaiting;
    // Held while an answer is made and while an ending runs, so that neither sees half of
    // the other.
    std::mutex makingMutex;
    std::mutex mutex;  // guards what follows
    std::condition_variable wake;
    std::multimap<Instant, Waiting> waiting;
    std::atomic<std::uint64_t> currentEra{0};
    serving::Response endedWith;
    bool stopping = false;
    std::thread thread;
};

struct DriverEmulator::State {
    explicit State(EmulatorOptions opts) : options(std::move(opts)), random(options.model.seed) {}

    serving::Answer handle(const serving::Request& request);
    serving::Response answerControl(const serving::Request& request);
    void observe(const serving::Request& request, const serving::Outcome& outcome);
    // The fault that applies to this request, if any; counts it against its `times`.
    std::optional<Fault> takeFault(const std::string& request);
    // GET /_emulator/requests: a page of the log, made on the pages' thread.
    serving::Answer answerLogPage(const serving::Request& request);
    // Ends the requests in flight (503 "reset"), then the model, faults and log back to the
    // start.
    std::string resetAll();

    EmulatorOptions options;
    std::unique_ptr<DriverModel> model;
    std::unique_ptr<serving::HttpServer> server;
    RequestLog log;

    mutable std::mutex mutex;  // guards what follows
    std::map<std::string, Fault> faults;
    std::mt19937_64 random;

    // Last, so that their threads end before what they use goes.
    // Delayed and hung requests. As many as the server may hold connections, and more.
    AnswerQueue waiting{1u << 16};
    // Pages of the log being made; beyond it a reader is told to come back.
    AnswerQueue pages{kMaxLogReaders};
};

namespace {

serving::Response fromReply(Reply reply) {
    serving::Response response{reply.status, std::move(reply.body), "application/json", {}};
    if (!reply.allow.empty()) {
        response.headers.emplace_back("Allow", reply.allow);
    }
    return response;
}

// The form-encoded value of a query that is exactly "key=VALUE"; empty for anything else.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
    const std::size_t equals = query.find('=');
    if (equals == std::string_view::npos || query.substr(0, equals) != key ||
        query.find('&') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string value(query.substr(equals + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return serving::decodePath(value);
}

// The methods a control path takes, e.g. "GET, DELETE"; empty for an unknown path.
std::string controlMethods(std::string_view path) {
    if (path == "/") {
        return "GET";
    }
    if (path == "/faults") {
        return "GET, POST, DELETE";
    }
    if (path == "/requests") {
        return "GET, DELETE";
    }
    if (path == "/device-lost" || path == "/detection" || path == "/reset") {
        return "POST";
    }
    return "";
}

const json& controlEndpoints() {
    static const json endpoints = {
        {"GET /_emulator/", "this list"},
        {"GET /_emulator/requests",
         "a page of the request log, ?since=ID&limit=N: {\"requests\": [...], \"dropped\": N, "
         "\"next\": ID, \"more\": true}"},
        {"DELETE /_emulator/requests", "clears the request log"},
        {"GET /_emulator/faults", "the faults in force, by request"},
        {"POST /_emulator/faults", "adds a fault: {\"fault\": \"GET /state=503,times:2\"}"},
        {"DELETE /_emulator/faults", "removes every fault, or one: ?request=GET%20/state"},
        {"POST /_emulator/device-lost", "{\"lost\": true} or false"},
        {"POST /_emulator/detection", "{\"enabled\": false} or true"},
        {"POST /_emulator/reset", "the model, faults and log back to the start"},
    };
    return endpoints;
}

}  // namespace

std::optional<Fault> DriverEmulator::State::takeFault(const std::string& request) {
    const auto it = faults.find(request);
    if (it == faults.end()) {
        return std::nullopt;
    }
    Fault& fault = it->second;
    if (fault.rate < 1.0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(random) >= fault.rate) {
        return std::nullopt;
    }
    Fault taken = fault;
    if (fault.kind == Fault::Kind::Delay && fault.delayMax > fault.delay) {
        taken.delay = std::chrono::milliseconds(std::uniform_int_distribution<long long>(
            fault.delay.count(), fault.delayMax.count())(random));
    }
    if (fault.times && --*fault.times == 0) {
        faults.erase(it);
    }
    return taken;
}

serving::Answer DriverEmulator::State::handle(const serving::Request& request) {
    const std::string& path = request.path;
    if (options.control && (path.rfind(kControlPrefix, 0) == 0 || path == "/_emulator")) {
        if (request.method == "GET" && path == "/_emulator/requests") {
            return answerLogPage(request);
        }
        return serving::Answer::respond(answerControl(request));
    }
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    // Taken before the request shows in the log: a reset that follows what a reader of the log
    // saw ends this request too.
    const std::uint64_t arrivedIn = waiting.era();
    std::optional<Fault> fault;
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.record(request);
        fault = takeFault(method + " " + path);
    }
    // The model answers when the answer is due: after a delay, its state is that moment's.
    auto produce = [this, method = request.method, path, body = request.body] {
        return fromReply(model->handle(method, path, body));
    };
    serving::Answer answer;
    if (!fault) {
        return serving::Answer::respond(produce());
    }
    // A delayed or hung request waits in `waiting`, where a reset ends it: it then changes
    // nothing. The serving layer watches its client meanwhile, as for any deferred answer.
    const auto wait = [this, arrivedIn](AnswerQueue::Instant due,
                                        std::function<serving::Response()> made) {
        return serving::Answer::defer(
            [this, due, made = std::move(made), era = arrivedIn](serving::Responder responder) {
                if (!waiting.add(due, responder, made, era)) {
                    responder(serving::errorResponse(503, "busy", "too many requests waiting"));
                }
            });
    };
    switch (fault->kind) {
        case Fault::Kind::Status:
            return serving::Answer::respond(serving::errorResponse(
                fault->status, "injected_fault", "fault injected by the emulator"));
        case Fault::Kind::Body:
            return serving::Answer::respond({200, fault->body, "application/json", {}});
        case Fault::Kind::Delay:
            return wait(std::chrono::steady_clock::now() + fault->delay, std::move(produce));
        case Fault::Kind::Drop:
            answer.mode = serving::Answer::Mode::Drop;
            break;
        case Fault::Kind::Reset:
            // The model has the request, as a service that acted on it and lost its answer.
            produce();
            answer.mode = serving::Answer::Mode::Reset;
            return answer;
        case Fault::Kind::ResetUnapplied:
            answer.mode = serving::Answer::Mode::Reset;
            return answer;
        case Fault::Kind::Hang:
            return wait(AnswerQueue::Instant::max(), nullptr);
        case Fault::Kind::Truncate:
            answer.mode = serving::Answer::Mode::Truncate;
            answer.bytes = fault->bytes;
            break;
        case Fault::Kind::Dribble:
            answer.mode = serving::Answer::Mode::Dribble;
            answer.spread = fault->delay;
            break;
    }
    answer.produce = std::move(produce);
    return answer;
}

void DriverEmulator::State::observe(const serving::Request& request,
                                    const serving::Outcome& outcome) {
    // Built only when it will be written: with -q, no request pays for a line nobody sees.
    if (common::logEnabled(common::LogLevel::Info)) {
        char timing[64];
        std::snprintf(timing, sizeof timing, " (%.2f ms%s%s)", outcome.milliseconds,
                      outcome.note.empty() ? "" : ", ", outcome.note.c_str());
        // The console logger never holds this thread, whether the console is read or not.
        common::logInfo(request.method.empty() ? "-" : serving::escapeForLog(request.method), ' ',
                        request.target.empty() ? "-" : serving::escapeForLog(request.target), ' ',
                        outcome.status == 0 ? std::string("-") : std::to_string(outcome.status),
                        timing);
    }
    log.complete(request, outcome);
}

serving::Answer DriverEmulator::State::answerLogPage(const serving::Request& request) {
    const PageQuery query = parsePageQuery(request.query);
    if (!query.field.empty()) {
        return serving::Answer::respond(
            {400,
             json{{"field", query.field}, {"reason", query.reason}}.dump(
                 -1, ' ', false, json::error_handler_t::replace),
             "application/json",
             {}});
    }
    // The page is copied and written out on the pages' thread: a serving thread only sends it.
    auto make = [this, query] {
        return serving::Response{200,
                                 pageJson(log.page(query.since, query.limit))
                                     .dump(-1, ' ', false, json::error_handler_t::replace),
                                 "application/json",
                                 {}};
    };
    return serving::Answer::defer([this, make = std::move(make)](serving::Responder responder) {
        if (!pages.add(std::chrono::steady_clock::now(), responder, make, pages.era())) {
            responder(serving::errorResponse(503, "busy", "too many readers of the log at once"));
        }
    });
}

std::string DriverEmulator::State::resetAll() {
    std::string error;
    waiting.endAll(serving::errorResponse(503, "reset", "the emulator was reset meanwhile"), [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            faults.clear();
        }
        log.clear();
        error = model->reset();
    });
    return error;
}

serving::Response DriverEmulator::State::answerControl(const serving::Request& request) {
    const std::string what =
        request.method + " " +
        (request.path == "/_emulator" ? "/" : request.path.substr(kControlPrefix.size() - 1));
    const auto answer = [](int status, const json& body) {
        return serving::Response{status,
                                 body.dump(-1, ' ', false, json::error_handler_t::replace),
                                 "application/json",
                                 {}};
    };
    const json body = common::withinJsonDepth(request.body)
                          ? json::parse(request.body, nullptr, false)
                          : json(json::value_t::discarded);
    if (what == "GET /") {
        return answer(200, controlEndpoints());
    }
    if (what == "DELETE /requests") {
        log.clear();
        return answer(200, {{"status", "ok"}});
    }
    if (what == "GET /faults") {
        json list = json::object();
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [name, fault] : faults) {
            list[name] = fault.describe();
        }
        return answer(200, list);
    }
    if (what == "POST /faults") {
        if (!body.is_object() || !body.contains("fault") || !body["fault"].is_string()) {
            return answer(
                400, {{"field", "fault"}, {"reason", "must be a string such as GET /state=503"}});
        }
        const FaultSpecParse parse = parseFaultSpec(body["fault"].get<std::string>());
        if (!parse.spec) {
            return answer(400, {{"field", "fault"}, {"reason", parse.error}});
        }
        if (parse.spec->deviceLost) {
            model->setDeviceLost(true);
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            faults[parse.spec->request] = parse.spec->fault;
        }
        return answer(200, {{"status", "ok"}});
    }
    if (what == "DELETE /faults") {
        if (!request.query.empty()) {
            // One fault, named exactly; anything else removes nothing.
            const auto one = queryValue(request.query, "request");
            if (!one) {
                return answer(400, {{"field", "request"},
                                    {"reason", "the query is request=METHOD%20/path, encoded"}});
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (faults.erase(*one) == 0) {
                return answer(404, {{"error", "not_found"}, {"reason", "no fault for " + *one}});
            }
            return answer(200, {{"status", "ok"}});
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            faults.clear();
        }
        model->setDeviceLost(false);
        return answer(200, {{"status", "ok"}});
    }
    if (what == "POST /device-lost" || what == "POST /detection") {
        const char* key = what == "POST /device-lost" ? "lost" : "enabled";
        if (!body.is_object() || !body.contains(key) || !body[key].is_boolean()) {
            return answer(400, {{"field", key}, {"reason", "must be true or false"}});
        }
        if (what == "POST /device-lost") {
            model->setDeviceLost(body[key].get<bool>());
        } else {
            model->setDetectionEnabled(body[key].get<bool>());
        }
        return answer(200, {{"status", "ok"}});
    }
    if (what == "POST /reset") {
        const std::string error = resetAll();
        if (!error.empty()) {
            return answer(500, {{"error", "settings_not_saved"}, {"reason", error}});
        }
        return answer(200, {{"status", "ok"}});
    }
    const std::string controlPath = what.substr(what.find(' ') + 1);
    if (const std::string methods = controlMethods(controlPath); !methods.empty()) {
        serving::Response refused =
            answer(405, {{"error", "method_not_allowed"},
                         {"reason", "/_emulator" + controlPath + " takes " + methods}});
        refused.headers.emplace_back("Allow", methods);
        return refused;
    }
    return answer(404, {{"error", "not_found"}, {"reason", "no such control request: " + what}});
}

DriverEmulator::Started DriverEmulator::start(EmulatorOptions options) {
    Started started;
    auto state = std::make_unique<State>(std::move(options));
    EmulatorOptions& opts = state->options;

    if (!opts.settingsFile.empty()) {
        SettingsFileRead read = readSettingsFile(opts.settingsFile);
        if (!read.error.empty()) {
            started.error = read.error;
            return started;
        }
        if (read.document) {
            opts.model.settings = std::move(*read.document);
        }
        const std::string path = opts.settingsFile;
        opts.model.saveSettings = [path](const json& document) {
            return writeSettingsFileAtomically(path, document);
        };
    }
    state->model = std::make_unique<DriverModel>(opts.model);
    for (const FaultSpec& spec : opts.faults) {
        if (spec.deviceLost) {
            state->model->setDeviceLost(true);
        } else {
            state->faults[spec.request] = spec.fault;
        }
    }

    serving::ServerOptions serverOptions;
    serverOptions.host = opts.host;
    serverOptions.firstPort = opts.firstPort;
    serverOptions.lastPort = opts.lastPort;
    serverOptions.allowRemote = opts.allowRemote;
    State* s = state.get();
    auto server = serving::HttpServer::start(
        serverOptions, [s](const serving::Request& request) { return s->handle(request); },
        [s](const serving::Request& request, const serving::Outcome& outcome) {
            s->observe(request, outcome);
        });
    if (!server.server) {
        started.error = server.error;
        return started;
    }
    if (!server.server->isLoopback()) {
        common::logWarn("Serving ", server.server->address(),
                        " without authentication: anyone who reaches it can change its settings");
    }
    state->server = std::move(server.server);
    started.emulator.reset(new DriverEmulator(std::move(state)));
    return started;
}

DriverEmulator::DriverEmulator(std::unique_ptr<State> state) : state(std::move(state)) {}

DriverEmulator::~DriverEmulator() {
    stop();
}

std::int32_t DriverEmulator::port() const {
    return state->server->port();
}

const std::string& DriverEmulator::host() const {
    return state->options.host;
}

std::string DriverEmulator::address() const {
    return state->server->address();
}

void DriverEmulator::stop() {
    // The server first: it answers the waiting requests 503 "stopping", and the queues then
    // drop them.
    state->server->stop();
    state->waiting.stop();
    state->pages.stop();
}

void DriverEmulator::setFault(const std::string& request, Fault fault) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->faults[request] = std::move(fault);
}

void DriverEmulator::clearFault(const std::string& request) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->faults.erase(request);
}

void DriverEmulator::clearFaults() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->faults.clear();
    }
    state->model->setDeviceLost(false);
}

void DriverEmulator::setDeviceLost(bool lost) {
    state->model->setDeviceLost(lost);
}

std::vector<RecordedRequest> DriverEmulator::requests() const {
    return state->log.entries();
}

std::uint64_t DriverEmulator::droppedRequests() const {
    return state->log.dropped();
}

void DriverEmulator::clearRequests() {
    state->log.clear();
}

std::string DriverEmulator::reset() {
    return state->resetAll();
}

DriverModel& DriverEmulator::model() {
    return *state->model;
}

}  // namespace quillon::driver_emulator
