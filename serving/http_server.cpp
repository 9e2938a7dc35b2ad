#include "serving/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "serving/cookie_filter.h"
#include "serving/fault_answers.h"
#include "serving/http_rules.h"

namespace quillon::serving {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

std::string_view Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return {};
}

std::string errorBody(std::string_view code, std::string_view reason) {
    return nlohmann::json{{"error", code}, {"reason", reason}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response errorResponse(int status, std::string_view code, std::string_view reason) {
    return Response{status, errorBody(code, reason), "application/json", {}};
}

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kDribblePiece = 16;
constexpr auto kStopGrace = std::chrono::milliseconds(800);
constexpr auto kLingerTime = std::chrono::seconds(2);
// Accepting again after an error that is not a passing one (out of descriptors, out of
// memory): soon, since a place may have been freed meanwhile, but not at once, which would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);
// Looking for a connection to close in a newcomer's favour: each try fails only when the one
// chosen has begun a request meanwhile.
constexpr int kEvictionTries = 4;

#ifndef _WIN32
// The soft limit of open files a server raises its process's to, at most: enough for several
// servers at their connection limit, and not so much that a child we start inherits a limit
// that a program iterating over every possible descriptor would spend long on.
constexpr rlim_t kOpenFilesWanted = 65536;

void raiseOpenFileLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= kOpenFilesWanted) {
        return;
    }
    const rlim_t wanted = std::min(files.rlim_max, kOpenFilesWanted);
    if (wanted > files.rlim_cur) {
        files.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}
#endif

// "1 MiB", "64 KiB" or "1000 bytes".
std::string sizeText(std::size_t bytes) {
    if (bytes > 0 && bytes % (1024 * 1024) == 0) {
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    }
    if (bytes > 0 && bytes % 1024 == 0) {
        return std::to_string(bytes / 1024) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

// Header values come from our own handlers, but a line break in one would split the answer.
std::string headerSafe(std::string_view value) {
    std::string safe(value);
    std::replace_if(
        safe.begin(), safe.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return safe;
}

// The answer's bytes as they go on the wire.
// `http10`: an HTTP/1.0 client keeps the connection only when the answer says so.
std::string serialise(const Response& response, bool headRequest, bool keepAlive,
                      bool http10 = false) {
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(response.status));
    if (reason.empty() || reason.front() == '<') {
        reason = response.status < 500 ? "Client Error" : "Server Error";
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason) + "\r\n";
    if (!response.contentType.empty()) {
        out += "Content-Type: " + headerSafe(response.contentType) + "\r\n";
    }
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += headerSafe(name) + ": " + headerSafe(value) + "\r\n";
    }
    out += !keepAlive ? "Connection: close\r\n" : http10 ? "Connection: keep-alive\r\n" : "";
    out += "\r\n";
    if (!headRequest) {
        out += response.body;
    }
    return out;
}

// The head of a stream: no length, the end of the connection ends it.
std::string serialiseStreamHead(const Response& head) {
    std::string out = "HTTP/1.1 " + std::to_string(head.status) + " " +
                      std::string(http::obsolete_reason(static_cast<http::status>(head.status))) +
                      "\r\n";
    if (!head.contentType.empty()) {
        out += "Content-Type: " + headerSafe(head.contentType) + "\r\n";
    }
    for (const auto& [name, value] : head.headers) {
        out += headerSafe(name) + ": " + headerSafe(value) + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

std::string serverSentEvent(std::string_view event, std::string_view data) {
    std::string out = "event: " + headerSafe(event) + "\n";
    // A line break inside the data would end the field: each line is a "data:" of its own.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = data.find_first_of("\r\n", start);
        out += "data: ";
        out += data.substr(start, end == data.npos ? data.npos : end - start);
        out += "\n";
        if (end == data.npos) {
            break;
        }
        start = end + (data.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return out + "\n";
}

// Why the server answers a request by itself, from its head alone.
struct Refusal {
    int status = 400;
    std::string_view code;
    std::string_view reason;
};

}  // namespace

class Connection;

// Whether the server's event loop may still be handed work. Callers from other threads (a
// Responder, an EventStream) post under its lock, and the server closes it before its loop
// is destroyed.
struct Gate {
    std::mutex mutex;
    bool open = true;
};

struct HttpServer::Core {
    ServerOptions options;
    Handler handler;
    Observer observer;
    std::int32_t port = 0;
    std::string address;
    bool loopback = true;

    std::atomic<std::uint64_t> nextId{1};
    std::atomic<std::size_t> open{0};  // Connection objects alive
    // Connections counted against maxConnections: admitted, and neither closed nor chosen to
    // make room yet.
    std::atomic<std::size_t> held{0};
    // Orders connections by age within a class when one must make room; rises.
    std::atomic<std::uint64_t> nextStamp{1};
    std::atomic<bool> stopping{false};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    // Guards `live`. A connection leaves the list in its destructor, under the lock, so that
    // whoever holds it may read a listed connection's atomics.
    std::mutex mutex;
    std::list<Connection*> live;
    std::condition_variable drained;

    // Declared last: destroyed first, with the connections its handlers still own.
    net::io_context io;
    // The acceptor and its pause timer live on a strand of their own: accepting goes on on
    // whichever thread while stop() closes the acceptor from another.
    net::strand<net::io_context::executor_type> acceptStrand{net::make_strand(io)};
    std::optional<tcp::acceptor> acceptor;
    net::steady_timer acceptPause{acceptStrand};
    std::vector<std::thread> threads;

    explicit Core(ServerOptions opts)
        : options(std::move(opts)), io(std::max(1, options.threads)) {}

    void accept();
    // On the accept strand: a new connection, or the one that makes room for it.
    void admit(tcp::socket socket);
    // Closes the connection that matters least (see Limits::maxConnections); false when every
    // connection has a request under way.
    bool evictOne();
    void report(const Request& request, const Outcome& outcome) {
        if (observer) {
            observer(request, outcome);
        }
    }
};

struct Responder::State {
    std::shared_ptr<Gate> gate;
    std::weak_ptr<Connection> connection;
    std::uint64_t request = 0;
    std::atomic<bool> answered{false};
    std::stop_source abandoned;  // shared with the connection, which fires it

    void give(Response response);
    ~State();
};

class StreamImpl : public EventStream {
public:
    StreamImpl(std::shared_ptr<Gate> gate, std::weak_ptr<Connection> connection,
               std::size_t maxBacklog)
        : gate(std::move(gate)), connection(std::move(connection)), maxBacklog(maxBacklog) {}

    bool send(std::string_view event, std::string_view data) override;
    void close() override;
    void whenEnded(std::function<void()> ended) override;

    // On the connection's strand: what waits to be written, taken; empty when nothing does
    // (the stream is then idle until the next send).
    std::string take();
    // The stream is over: later sends fail, and the callbacks run.
    void end();
    // Queues bytes ahead of any event (the head), before the stream is handed out.
    void queueHead(std::string head) { pending = std::move(head); }

private:
    // Asks the connection to write, unless it is writing already. Under `mutex`.
    void kick();

    std::shared_ptr<Gate> gate;
    std::weak_ptr<Connection> connection;
    const std::size_t maxBacklog;
    std::mutex mutex;
    std::string pending;
    bool writing = false;
    bool ended = false;
    std::vector<std::function<void()>> onEnd;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Where a connection stands when a newcomer needs its place. Busy ones are never closed
    // for it; the evictable ones are ranked in this order, the first closed first. Only the
    // connection moves itself out of Busy, and only the accept strand moves one to Evicted.
    enum class Standing : std::uint8_t {
        Lingering,    // answered a refusal; reading the rest before closing
        Fresh,        // no whole request header yet
        IdleRefused,  // kept alive after an answer >= 400
        Idle,         // kept alive after another answer
        // A body still arriving. Last of the evictable, but evictable: a client that sends a
        // header and then a byte now and then would otherwise hold a place for the whole body
        // deadline, and enough of them would leave no place to anyone.
        ReadingBody,
        Busy,     // a request past its header and body, or its answer, or an event stream
        Evicted,  // chosen to make room; it closes on its strand
        Gone,     // closed
    };
    static bool evictable(Standing standing) { return standing < Standing::Busy; }

    Connection(HttpServer::Core& core, tcp::socket socket)
        : stamp(core.nextStamp.fetch_add(1)),
          core(core),
          stream(std::move(socket)),
          timer(stream.get_executor()),
          buffer(core.options.limits.maxHeaderBytes) {}

    ~Connection() {
        retire();
        core.open.fetch_sub(1);
        std::lock_guard<std::mutex> lock(core.mutex);
        if (listed) {
            core.live.erase(place);
        }
        core.drained.notify_all();
    }

    // What the accept strand reads of where the connection stands, under the core's mutex.
    std::atomic<Standing> standing{Standing::Fresh};
    std::atomic<std::uint64_t> stamp;
    std::list<Connection*>::iterator place;
    bool listed = false;
    const SteadyClock::time_point accepted = SteadyClock::now();

    void start() {
        net::dispatch(stream.get_executor(), [self = shared_from_this()] { self->readRequest(); });
    }

    // Chosen to make room for a newcomer (already Evicted): it closes on its strand.
    void evict() {
        net::post(stream.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    // From any thread: the server is stopping.
    void stop() {
        net::post(stream.get_executor(), [self = shared_from_this()] { self->onStop(); });
    }

    // Hands work to this connection's strand from any thread. The caller holds the gate open.
    template <typename F>
    void post(F work) {
        net::post(stream.get_executor(), std::move(work));
    }

    // A deferred answer has come.
    void answerLater(std::uint64_t id, Response response) {
        if (phase != Phase::Waiting || request.id != id || plan.mode != Answer::Mode::Defer) {
            return;  // the client went, or the server stopped, meanwhile
        }
        stopWatching();
        abandoned = std::stop_source(std::nostopstate);  // answered: nothing to abandon
        plan.mode = Answer::Mode::Respond;
        plan.produce = nullptr;
        plan.fault = nullptr;
        plan.response = std::move(response);
        deliver();
    }

    // Writes what the stream has queued, then looks again.
    void flushStream() {
        // One write at a time: its end looks again for what came meanwhile.
        if (phase != Phase::Streaming || !events || streamWriting) {
            return;
        }
        auto bytes = std::make_shared<std::string>(events->take());
        if (bytes->empty()) {
            return;
        }
        streamWriting = true;
        stream.expires_after(core.options.limits.writeTimeout);
        net::async_write(stream, net::buffer(*bytes),
                         [self = shared_from_this(), bytes](beast::error_code ec, std::size_t) {
                             self->streamWriting = false;
                             if (ec) {
                                 return self->endStream();
                             }
                             self->flushStream();
                         });
    }

    void endStream() {
        if (phase == Phase::Streaming) {
            close();
        }
        if (events) {
            events->end();
        }
    }

private:
    enum class Phase { Reading, Waiting, Writing, Streaming, Closed };

    void readRequest() {
        if (core.stopping.load()) {
            return close();
        }
        if (watching) {
            // The read that watched a waiting client was cancelled but has not completed:
            // its completion starts this one, so that one read at a time is outstanding.
            readAfterWatch = true;
            return;
        }
        phase = Phase::Reading;
        if (requestsServed > 0 &&
            !become(lastStatus >= 400 ? Standing::IdleRefused : Standing::Idle)) {
            return close();
        }
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(core.options.limits.maxHeaderBytes));
        parser->body_limit(core.options.limits.maxBodyBytes);
        request = Request{};
        if (buffer.size() > 0 || requestsServed == 0) {
            return readHeader();
        }
        // Idle until the next request's first bytes, then the header deadline applies.
        stream.expires_after(core.options.limits.idleTimeout);
        stream.async_read_some(buffer.prepare(std::min(kReadChunk, buffer.max_size())),
                               [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                   if (ec) {
                                       return self->close();
                                   }
                                   self->buffer.commit(n);
                                   self->readHeader();
                               });
    }

    void readHeader() {
        const Limits& limits = core.options.limits;
        started = SteadyClock::now();
        // A client that has not yet sent a request gets a shorter time to do so: holding
        // places cheaply is how connections are exhausted.
        stream.expires_at(requestsServed == 0 ? std::min(accepted + limits.firstRequestTimeout,
                                                         started + limits.headerTimeout)
                                              : started + limits.headerTimeout);
        if (!cookieFilter) {
            cookieFilter.emplace(core.options.cookies, limits.maxHeaderBytes);
        }
        cookieFilter->reset();
        pumpHeader();
    }

    // The header passes the cookie filter as it arrives, and the parser reads what is kept:
    // cookies of other pages never reach the parser's limit nor memory.
    void pumpHeader() {
        const auto held = buffer.data();
        const auto result = cookieFilter->feed(
            std::string_view(static_cast<const char*>(held.data()), held.size()));
        buffer.consume(result.taken);
        if (result.status != CookieFilter::Status::NeedMore) {
            // Past its header, a request is not closed to make room; one chosen for that just
            // before does not go on.
            if (!become(Standing::Busy)) {
                return close();
            }
        }
        switch (result.status) {
            case CookieFilter::Status::Malformed:
                return refuse(400, "bad_request", "the request is malformed");
            case CookieFilter::Status::TooLarge:
                return refuse(431, "header_too_large", "the request header is too large");
            case CookieFilter::Status::Done: {
                beast::error_code ec;
                parser->put(net::buffer(cookieFilter->header()), ec);
                if (!ec && !parser->is_header_done()) {
                    return refuse(400, "bad_request", "the request is malformed");
                }
                return onHeader(ec);
            }
            case CookieFilter::Status::NeedMore:
                break;
        }
        const std::size_t room = buffer.max_size() - buffer.size();
        if (room == 0) {
            if (!become(Standing::Busy)) {
                return close();
            }
            return refuse(431, "header_too_large", "the request header is too large");
        }
        stream.async_read_some(buffer.prepare(std::min(kReadChunk, room)),
                               [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                   if (ec) {
                                       return self->failedRead(ec);
                                   }
                                   self->buffer.commit(n);
                                   self->pumpHeader();
                               });
    }

    void onHeader(beast::error_code ec) {
        if (ec == http::error::header_limit) {
            return refuse(431, "header_too_large", "the request header is too large");
        }
        // A declared length past the limit is known with the head, which is whole: access
        // is judged first, so that who may not send anything is told so.
        const bool overLimit = ec == http::error::body_limit;
        if (ec && !overLimit) {
            return failedRead(ec);
        }
        const auto& message = parser->get();
        fillRequestHead(message);
        if (const auto refusal = checkHead(message)) {
            return refuse(refusal->status, refusal->code, refusal->reason);
        }
        if (const auto origin = message.find(http::field::origin);
            origin != message.end() && !originIsLoopback(origin->value())) {
            return refuse(403, "forbidden_origin", "requests from web pages are not accepted");
        }
        if (core.options.admit) {
            // Access is decided before a byte of the body is read or held.
            splitTarget();
            std::optional<Response> refusal;
            try {
                refusal = core.options.admit(request);
            } catch (...) {
                refusal = errorResponse(500, "server_error", "the request could not be handled");
            }
            if (refusal) {
                return refuse(std::move(*refusal));
            }
        }
        if (overLimit) {
            return refuse(413, "payload_too_large",
                          "the body is larger than " + sizeText(core.options.limits.maxBodyBytes));
        }
        if (beast::iequals(message[http::field::expect], "100-continue") && !parser->is_done()) {
            // A client that waits for this before sending its body would otherwise lose a
            // second (curl) or give up.
            auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            stream.expires_after(core.options.limits.writeTimeout);
            net::async_write(
                stream, net::buffer(*interim),
                [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                    if (ec) {
                        return self->close();
                    }
                    self->readBody();
                });
            return;
        }
        readBody();
    }

    void readBody() {
        stream.expires_after(core.options.limits.bodyTimeout);
        if (!parser->is_done()) {
            // Of two bodies still arriving, the one that began first goes first.
            stamp.store(core.nextStamp.fetch_add(1));
            if (!become(Standing::ReadingBody)) {
                return close();
            }
        }
        http::async_read(
            stream, buffer, *parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(beast::error_code ec) {
        if (!become(Standing::Busy)) {
            return close();  // its place was taken meanwhile
        }
        if (ec == http::error::body_limit) {
            return refuse(413, "payload_too_large",
                          "the body is larger than " + sizeText(core.options.limits.maxBodyBytes));
        }
        if (ec == http::error::buffer_overflow) {
            // The parser waits for a whole chunk size line, or for the whole trailer, in the
            // connection's buffer, which holds no more than a header.
            return refuse(431, "header_too_large",
                          "a chunk's size line or the trailer is larger than " +
                              sizeText(core.options.limits.maxHeaderBytes));
        }
        if (ec) {
            return failedRead(ec);
        }
        auto message = parser->release();
        request.body = std::move(message.body());
        keepAlive = message.keep_alive();
        http10 = message.version() == 10;
        headRequest = message.method() == http::verb::head;
        ++requestsServed;
        request.id = core.nextId.fetch_add(1);

        if (!splitTarget()) {
            return answer(Answer::respond(
                errorResponse(404, "not_found", "no such path in the service's interface")));
        }
        Answer planned;
        try {
            planned = core.handler(request);
        } catch (...) {
            // A handler bug is an answer like any other, never an exception's text.
            planned = Answer::respond(
                errorResponse(500, "server_error", "the request could not be handled"));
        }
        answer(std::move(planned));
    }

    // The target's decoded path and its query (an absolute form's authority was judged with
    // the head); false when the target names no resource here.
    bool splitTarget() {
        const auto target = serving::splitTarget(request.target);
        const std::optional<std::string> path =
            target ? decodePath(target->path) : std::optional<std::string>();
        if (!path) {
            request.path.clear();
            request.query.clear();
            return false;
        }
        request.path = *path;
        request.query = std::string(target->query);
        return true;
    }

    void fillRequestHead(const http::request<http::string_body>& message) {
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.received = started;
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        request.contentType = std::string(message[http::field::content_type]);
    }

    // What the head alone shows to be refused, before any of the body is read: a body whose end
    // is unknown, which would otherwise run as the next request; a field judged by its one
    // value sent twice; HTTP/1.1 without a Host, or a Host that is not host[:port] (400, as
    // RFC 9112 §3.2 asks); a request addressed to another host (421).
    std::optional<Refusal> checkHead(const http::request<http::string_body>& message) const {
        const bool http11 = message.version() >= 11;
        std::string codings;
        bool transferEncoded = false;
        for (const auto& field : message) {
            const std::string_view name(field.name_string().data(), field.name_string().size());
            if (isSingleField(name) && message.count(field.name_string()) > 1) {
                return Refusal{400, "bad_request", "the request repeats a field it may hold once"};
            }
            if (field.name() == http::field::transfer_encoding) {
                codings += transferEncoded ? "," : "";
                codings.append(field.value().data(), field.value().size());
                transferEncoded = true;
            }
        }
        if (transferEncoded) {
            // In HTTP/1.0 the field makes the framing faulty (RFC 9112 §6.1).
            const Framing framing = http11 ? transferFraming(codings) : Framing::Invalid;
            if (framing == Framing::Unsupported) {
                return Refusal{501, "not_implemented",
                               "the only transfer coding this service reads is chunked"};
            }
            if (framing != Framing::Chunked || !parser->chunked()) {
                return Refusal{400, "bad_request", "the request's body has no clear end"};
            }
        }
        const auto hostField = message.find(http::field::host);
        if (http11 && hostField == message.end()) {
            return Refusal{400, "bad_request", "an HTTP/1.1 request needs a Host field"};
        }
        std::string_view addressed;
        if (hostField != message.end()) {
            addressed = std::string_view(hostField->value().data(), hostField->value().size());
        }
        if (classifyHost(addressed) == HostKind::Malformed) {
            return Refusal{400, "bad_request", "the Host field is not host[:port]"};
        }
        // An absolute-form target names the host itself, and the Host field is then ignored
        // (RFC 9112 §3.2.2).
        const std::string_view rawTarget(message.target().data(), message.target().size());
        if (const auto target = serving::splitTarget(rawTarget); target && target->absolute) {
            if (target->authority.empty() ||
                classifyHost(target->authority) == HostKind::Malformed) {
                return Refusal{400, "bad_request", "the target's authority is not host[:port]"};
            }
            addressed = target->authority;
        }
        if (!core.options.allowRemote && classifyHost(addressed) != HostKind::Loopback) {
            return Refusal{421, "misdirected_request",
                           "this service answers only requests addressed to a loopback host"};
        }
        return std::nullopt;
    }

    // The header could not be read: a malformed request is answered, a silent or vanished
    // client is let go.
    void failedRead(beast::error_code ec) {
        if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
            ec == net::error::eof || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == http::error::partial_message ||
            core.stopping.load()) {
            return close();
        }
        refuse(400, "bad_request", "the request is malformed");
    }

    // Answers what the server refuses by itself, then closes: the rest of the request is not
    // read.
    void refuse(int status, std::string_view code, std::string_view reason) {
        refuse(errorResponse(status, code, reason));
    }

    void refuse(Response response) {
        keepAlive = false;
        headRequest = false;
        lingerAfterAnswer = true;
        if (request.id == 0) {
            request.id = core.nextId.fetch_add(1);
        }
        answer(Answer::respond(std::move(response)));
    }

    void answer(Answer planned) {
        plan = std::move(planned);
        if (plan.mode == Answer::Mode::Defer) {
            return waitForLater();
        }
        if (plan.mode == Answer::Mode::Stream) {
            return openStream();
        }
        if (failsAs(FaultAnswer::Kind::Hang) ||
            (!failsAs(FaultAnswer::Kind::Reset) && plan.delay.count() > 0)) {
            return wait();
        }
        deliver();
    }

    void waitForLater() {
        phase = Phase::Waiting;
        stream.expires_never();
        auto state = std::make_shared<Responder::State>();
        state->gate = core.gate;
        state->connection = weak_from_this();
        state->request = request.id;
        abandoned = state->abandoned;
        watchClient();
        auto later = std::move(plan.later);
        try {
            if (later) {
                later(Responder(state));
                return;
            }
        } catch (...) {
        }
        // Nobody will answer: the handler's bug, answered like one.
        if (!state->answered.exchange(true)) {
            answerLater(request.id,
                        errorResponse(500, "server_error", "the request could not be handled"));
        }
    }

    void openStream() {
        phase = Phase::Streaming;
        stream.expires_never();
        events = std::make_shared<StreamImpl>(core.gate, weak_from_this(),
                                              core.options.limits.maxStreamBacklog);
        events->queueHead(serialiseStreamHead(plan.response));
        report(plan.response.status, "stream");
        if (plan.opened) {
            try {
                plan.opened(events);
            } catch (...) {
                events->close();
            }
        }
        flushStream();
        watchStreamClient();
    }

    // A stream's client sends nothing more; its leaving (or anything it sends) ends the stream.
    void watchStreamClient() {
        stream.socket().async_read_some(
            net::buffer(scratch), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (self->phase != Phase::Streaming) {
                    return;
                }
                if (ec) {
                    return self->endStream();
                }
                self->watchStreamClient();
            });
    }

    // Waits out a delay (or for ever, for a hang) while reading from the client, so that its
    // leaving ends the wait.
    void wait() {
        phase = Phase::Waiting;
        stream.expires_never();
        if (!failsAs(FaultAnswer::Kind::Hang)) {
            timer.expires_after(plan.delay);
            timer.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec && self->phase == Phase::Waiting) {
                    self->stopWatching();
                    self->deliver();
                }
            });
        }
        watchClient();
    }

    // A client that closes (or resets) while its answer waits has gone, as web servers count
    // it; bytes it sends meanwhile (a pipelined request) are kept for later.
    void watchClient() {
        const std::size_t room = buffer.max_size() - buffer.size();
        if (room == 0) {
            return;  // the client is not read until the answer is written
        }
        watching = true;
        stream.async_read_some(net::buffer(scratch.data(), std::min(room, scratch.size())),
                               [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                   self->watching = false;
                                   if (n > 0) {
                                       const auto room = self->buffer.prepare(n);
                                       net::buffer_copy(room, net::buffer(self->scratch.data(), n));
                                       self->buffer.commit(n);
                                   }
                                   if (self->phase != Phase::Waiting) {
                                       if (std::exchange(self->readAfterWatch, false)) {
                                           self->readRequest();
                                       }
                                       return;
                                   }
                                   if (ec) {
                                       self->timer.cancel();
                                       // Whoever works on the answer hears it before the
                                       // outcome is reported.
                                       self->abandoned.request_stop();
                                       self->report(0, "client gone");
                                       return self->close();
                                   }
                                   self->watchClient();
                               });
    }

    void stopWatching() {
        phase = Phase::Writing;
        timer.cancel();
        beast::error_code ignored;
        stream.socket().cancel(ignored);
    }

    void deliver() {
        phase = Phase::Writing;
        if (failsAs(FaultAnswer::Kind::Reset)) {
            report(0, "reset");
            return reset();
        }
        if (failsAs(FaultAnswer::Kind::Hang)) {
            return;  // only stop() or the client ends it
        }
        Response response = plan.response;
        if (plan.produce) {
            try {
                response = plan.produce();
            } catch (...) {
                response = errorResponse(500, "server_error", "the request could not be handled");
            }
        }
        const bool stillOpen = keepAlive && !core.stopping.load() && !plan.fault;
        auto bytes =
            std::make_shared<std::string>(serialise(response, headRequest, stillOpen, http10));
        if (!plan.fault) {
            report(response.status, "");
            return write(bytes, stillOpen);
        }
        switch (plan.fault->kind) {
            case FaultAnswer::Kind::Drop:
                report(response.status, "dropped");
                bytes->resize(bytes->find("\r\n\r\n") + 4);
                return write(bytes, false);
            case FaultAnswer::Kind::Truncate:
                report(response.status, "truncated");
                bytes->resize(std::min(bytes->size(), plan.fault->bytes));
                return write(bytes, false);
            case FaultAnswer::Kind::Dribble:
                report(response.status, "dribbled");
                return dribble(bytes, 0);
            case FaultAnswer::Kind::Hang:
            case FaultAnswer::Kind::Reset:
                return;  // answered above
        }
    }

    bool failsAs(FaultAnswer::Kind kind) const { return plan.fault && plan.fault->kind == kind; }

    void write(std::shared_ptr<std::string> bytes, bool thenNext) {
        // Its age once idle counts from its answer, taken before the client can see it: of two
        // clients, the one answered first is the older.
        stamp.store(core.nextStamp.fetch_add(1));
        stream.expires_after(core.options.limits.writeTimeout);
        net::async_write(
            stream, net::buffer(*bytes),
            [self = shared_from_this(), bytes, thenNext](beast::error_code ec, std::size_t) {
                if (ec || !thenNext || self->core.stopping.load()) {
                    return self->closeGracefully();
                }
                self->readRequest();
            });
    }

    void dribble(std::shared_ptr<std::string> bytes, std::size_t sent) {
        if (sent >= bytes->size() || core.stopping.load()) {
            return closeGracefully();
        }
        const std::size_t pieces = (bytes->size() + kDribblePiece - 1) / kDribblePiece;
        const auto pause = plan.fault->spread / static_cast<long>(std::max<std::size_t>(pieces, 1));
        const std::size_t length = std::min(kDribblePiece, bytes->size() - sent);
        stream.expires_after(core.options.limits.writeTimeout);
        net::async_write(
            stream, net::buffer(bytes->data() + sent, length),
            [self = shared_from_this(), bytes, sent, length, pause](beast::error_code ec,
                                                                    std::size_t) {
                if (ec) {
                    return self->close();
                }
                self->timer.expires_after(pause);
                self->timer.async_wait([self, bytes, sent, length](beast::error_code ec) {
                    if (ec) {
                        return self->close();
                    }
                    self->dribble(bytes, sent + length);
                });
            });
    }

    void onStop() {
        switch (phase) {
            case Phase::Waiting: {
                abandoned.request_stop();
                stopWatching();
                report(503, "stopping");
                Response stopping = errorResponse(503, "stopping", "the service is stopping");
                return write(std::make_shared<std::string>(serialise(stopping, headRequest, false)),
                             false);
            }
            case Phase::Streaming:
                return endStream();
            case Phase::Reading:
            case Phase::Closed:  // lingering after a refusal
                return close();
            case Phase::Writing:
                return;  // the write ends, then the connection closes
        }
    }

    void report(int status, std::string note) {
        lastStatus = status;
        Outcome outcome;
        outcome.status = status;
        outcome.milliseconds =
            std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
        outcome.note = std::move(note);
        if (request.received == SteadyClock::time_point{}) {
            request.received = started;
        }
        core.report(request, outcome);
    }

    void reset() {
        beast::error_code ignored;
        stream.socket().set_option(net::socket_base::linger(true, 0), ignored);
        stream.socket().close(ignored);
        phase = Phase::Closed;
        retire();
    }

    void closeGracefully() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!lingerAfterAnswer || core.stopping.load()) {
            return close();
        }
        // The rest of a refused request may still be on its way: closing with it unread would
        // reset the connection, and the client could lose the answer. Read and drop it for a
        // while, as web servers do.
        phase = Phase::Closed;
        stamp.store(core.nextStamp.fetch_add(1));
        if (!become(Standing::Lingering)) {
            return close();
        }
        stream.expires_after(kLingerTime);
        linger();
    }

    void linger() {
        stream.async_read_some(net::buffer(scratch),
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                   if (ec) {
                                       return self->close();
                                   }
                                   self->linger();
                               });
    }

    void close() {
        // Whoever works on a deferred answer learns that nobody waits for it.
        abandoned.request_stop();
        beast::error_code ignored;
        timer.cancel();
        stream.socket().close(ignored);
        phase = Phase::Closed;
        retire();
    }

    // On the strand: moves to `next` unless the connection was chosen to make room (or has
    // closed), which the caller then completes by closing.
    bool become(Standing next) {
        Standing now = standing.load();
        while (now != Standing::Evicted && now != Standing::Gone) {
            if (standing.compare_exchange_weak(now, next)) {
                return true;
            }
        }
        return false;
    }

    // No longer counted against the limit; once, whoever ends the connection.
    void retire() {
        const Standing was = standing.exchange(Standing::Gone);
        if (was != Standing::Evicted && was != Standing::Gone) {
            core.held.fetch_sub(1);
        }
    }

    HttpServer::Core& core;
    beast::tcp_stream stream;
    net::steady_timer timer;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::optional<CookieFilter> cookieFilter;
    Request request;
    Answer plan;
    Phase phase = Phase::Reading;
    bool keepAlive = false;
    bool headRequest = false;
    bool http10 = false;
    bool lingerAfterAnswer = false;
    std::array<char, kReadChunk> scratch{};
    std::uint64_t requestsServed = 0;
    int lastStatus = 0;  // the last answer's, for where an idle connection stands
    SteadyClock::time_point started = SteadyClock::now();
    std::shared_ptr<StreamImpl> events;
    bool streamWriting = false;
    std::stop_source abandoned{std::nostopstate};  // the deferred request's
    bool watching = false;                         // watchClient's read is outstanding
    bool readAfterWatch = false;                   // readRequest waits for it
};

Responder::Responder(std::shared_ptr<State> state) : state(std::move(state)) {}

void Responder::operator()(Response response) const {
    if (state && !state->answered.exchange(true)) {
        state->give(std::move(response));
    }
}

std::stop_token Responder::stopToken() const {
    return state ? state->abandoned.get_token() : std::stop_token();
}

void Responder::State::give(Response response) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (!gate->open) {
        return;
    }
    if (auto target = connection.lock()) {
        target->post([target, id = request, response = std::move(response)]() mutable {
            target->answerLater(id, std::move(response));
        });
    }
}

Responder::State::~State() {
    if (!answered.exchange(true)) {
        give(errorResponse(500, "server_error", "the request could not be handled"));
    }
}

bool StreamImpl::send(std::string_view event, std::string_view data) {
    const std::string bytes = serverSentEvent(event, data);
    std::lock_guard<std::mutex> lock(mutex);
    if (ended) {
        return false;
    }
    if (pending.size() + bytes.size() > maxBacklog) {
        // The client does not keep up: cut it off rather than hold an ever longer backlog.
        pending.clear();
        ended = true;
        std::lock_guard<std::mutex> open(gate->mutex);
        if (auto target = gate->open ? connection.lock() : nullptr) {
            target->post([target] { target->endStream(); });
        }
        return false;
    }
    pending += bytes;
    kick();
    return true;
}

void StreamImpl::kick() {
    if (writing) {
        return;
    }
    std::lock_guard<std::mutex> open(gate->mutex);
    if (auto target = gate->open ? connection.lock() : nullptr) {
        writing = true;
        target->post([target] { target->flushStream(); });
    }
}

std::string StreamImpl::take() {
    std::lock_guard<std::mutex> lock(mutex);
    writing = !pending.empty();
    return std::exchange(pending, std::string());
}

void StreamImpl::close() {
    std::lock_guard<std::mutex> open(gate->mutex);
    if (auto target = gate->open ? connection.lock() : nullptr) {
        target->post([target] { target->endStream(); });
    }
}

void StreamImpl::end() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        pending.clear();
        callbacks = std::exchange(onEnd, {});
    }
    for (auto& callback : callbacks) {
        try {
            callback();
        } catch (...) {
        }
    }
}

void StreamImpl::whenEnded(std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!ended) {
            onEnd.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

void HttpServer::Core::accept() {
    acceptor->async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (stopping.load() || !acceptor->is_open()) {
            return;
        }
        if (!ec) {
            admit(std::move(socket));
            return accept();
        }
        // Asio retries the passing errors itself (a client gone before it was accepted); what
        // comes here would come again at once, and accepting again at once would spin.
        if (ec == net::error::no_descriptors ||
            ec == boost::system::errc::too_many_files_open_in_system ||
            ec == net::error::no_buffer_space || ec == net::error::no_memory) {
            // The waiting clients may include the user's own: free a place for them.
            evictOne();
        }
        acceptPause.expires_after(kAcceptPause);
        acceptPause.async_wait([this](beast::error_code) {
            if (!stopping.load()) {
                accept();
            }
        });
    });
}

void HttpServer::Core::admit(tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (held.load() >= options.limits.maxConnections && !evictOne()) {
        socket.close(ignored);  // every place has a request under way
        return;
    }
    held.fetch_add(1);
    open.fetch_add(1);
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    {
        std::lock_guard<std::mutex> lock(mutex);
        connection->place = live.insert(live.end(), connection.get());
        connection->listed = true;
    }
    connection->start();
}

bool HttpServer::Core::evictOne() {
    using Standing = Connection::Standing;
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bool chosen = false;
        for (int attempt = 0; attempt < kEvictionTries && !chosen; ++attempt) {
            Connection* best = nullptr;
            Standing bestStanding = Standing::Busy;
            std::uint64_t bestStamp = 0;
            for (Connection* candidate : live) {
                const Standing standing = candidate->standing.load();
                if (!Connection::evictable(standing)) {
                    continue;
                }
                const std::uint64_t stamp = candidate->stamp.load();
                if (best == nullptr || standing < bestStanding ||
                    (standing == bestStanding && stamp < bestStamp)) {
                    best = candidate;
                    bestStanding = standing;
                    bestStamp = stamp;
                }
            }
            if (best == nullptr) {
                return false;
            }
            // Fails when it has just begun a request (or closed): then look again.
            if (best->standing.compare_exchange_strong(bestStanding, Standing::Evicted)) {
                chosen = true;
                // Empty if it is being destroyed: its descriptor is then closing already.
                victim = best->weak_from_this().lock();
            }
        }
        if (!chosen) {
            return false;
        }
    }
    held.fetch_sub(1);
    if (victim) {
        victim->evict();
    }
    // Released outside the lock: the last reference runs the destructor, which takes it.
    victim.reset();
    return true;
}

HttpServer::Started HttpServer::start(ServerOptions options, Handler handler, Observer observer) {
    Started started;
#ifndef _WIN32
    static std::once_flag raised;
    std::call_once(raised, raiseOpenFileLimit);
#endif
    auto core = std::make_unique<Core>(std::move(options));
    core->handler = std::move(handler);
    core->observer = std::move(observer);
    const ServerOptions& opts = core->options;

    beast::error_code ec;
    tcp::resolver resolver(core->io);
    const auto endpoints = resolver.resolve(opts.host, "0", tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) {
        started.error = "cannot resolve " + opts.host + ": " + ec.message();
        return started;
    }
    if (!opts.allowRemote) {
        for (const auto& entry : endpoints) {
            if (!entry.endpoint().address().is_loopback()) {
                started.error = "refusing to listen on " + opts.host + " (" +
                                entry.endpoint().address().to_string() +
                                "): it is not a loopback address, and the service has no "
                                "authentication; allow it explicitly to serve other hosts";
                return started;
            }
        }
    }

    // "localhost" resolves to ::1 first on many systems, but clients mostly dial 127.0.0.1.
    std::vector<tcp::endpoint> candidates;
    for (const auto& entry : endpoints) {
        candidates.push_back(entry.endpoint());
    }
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v4(); });
    const bool anyPort = opts.firstPort == 0 && opts.lastPort == 0;
    for (std::int32_t port = opts.firstPort; port <= opts.lastPort && !core->acceptor; ++port) {
        if (port <= 0 && !anyPort) {
            continue;
        }
        for (const auto& candidate : candidates) {
            tcp::endpoint endpoint(candidate.address(), static_cast<std::uint16_t>(port));
            tcp::acceptor acceptor(core->acceptStrand);
            acceptor.open(endpoint.protocol(), ec);
            if (ec) {
                continue;
            }
#ifdef _WIN32
            // SO_REUSEADDR on Windows would let a second server share a busy port.
            BOOL exclusive = TRUE;
            setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
            acceptor.bind(endpoint, ec);
            if (!ec) {
                acceptor.listen(net::socket_base::max_listen_connections, ec);
            }
            if (!ec) {
                core->acceptor.emplace(std::move(acceptor));
                core->port = core->acceptor->local_endpoint().port();
                if (core->options.cookies) {
                    for (std::string& name : *core->options.cookies) {
                        const std::string port = std::to_string(core->port);
                        for (std::size_t at = name.find("{port}"); at != name.npos;
                             at = name.find("{port}", at + port.size())) {
                            name.replace(at, 6, port);
                        }
                    }
                }
                core->address = endpoint.address().to_string();
                core->loopback = endpoint.address().is_loopback();
                break;
            }
        }
    }
    if (!core->acceptor) {
        started.error = "no free port in " + std::to_string(opts.firstPort) + "-" +
                        std::to_string(opts.lastPort) + " on " + opts.host;
        return started;
    }

    net::post(core->acceptStrand, [c = core.get()] { c->accept(); });
    for (int i = 0; i < std::max(1, opts.threads); ++i) {
        core->threads.emplace_back([c = core.get()] { c->io.run(); });
    }
    started.server.reset(new HttpServer(std::move(core)));
    return started;
}

HttpServer::HttpServer(std::unique_ptr<Core> core) : core(std::move(core)) {}

HttpServer::~HttpServer() {
    stop();
    std::lock_guard<std::mutex> lock(core->gate->mutex);
    core->gate->open = false;
}

std::int32_t HttpServer::port() const {
    return core->port;
}

std::string HttpServer::address() const {
    return core->address;
}

bool HttpServer::isLoopback() const {
    return core->loopback;
}

std::size_t HttpServer::connections() const {
    return core->open.load();
}

void HttpServer::stop() {
    if (core->stopping.exchange(true)) {
        for (auto& thread : core->threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        return;
    }
    net::post(core->acceptStrand, [c = core.get()] {
        beast::error_code ignored;
        c->acceptor->close(ignored);
        c->acceptPause.cancel();
    });
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        for (Connection* listed : core->live) {
            if (auto connection = listed->weak_from_this().lock()) {
                connections.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : connections) {
        connection->stop();
    }
    connections.clear();
    // Answers to requests in flight have a moment to leave; then the loop ends regardless.
    {
        std::unique_lock<std::mutex> lock(core->mutex);
        core->drained.wait_for(lock, kStopGrace, [this] { return core->open.load() == 0; });
    }
    core->io.stop();
    for (auto& thread : core->threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace quillon::serving
