// A small HTTP/1.1 server for the project's local tools: one event loop on a few threads, no
// thread per request or connection, limits on every phase of a request, loopback-only Host and
// Origin rules, and JSON error bodies for whatever it refuses by itself.
//
//     HttpServer::Started started = HttpServer::start(options, [](const Request& request) {
//         return Answer::respond({200, R"({"ok":true})"});
//     });
//     if (!started.server) { report(started.error); }
//
// The handler runs on one of the server's threads and must not block: an answer that takes
// time is an Answer with a delay, which the server waits out on a timer while it keeps
// watching the client, or a deferred one, which whatever produces it gives to a Responder from
// any thread. A stream of server-sent events is an Answer too. Nothing here is installed; the
// tools link it privately.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serving/error_body.h"

namespace quillon::serving {

struct ServerCore;

struct Limits {
    // Bytes of events queued for a stream's client that it has not read yet; past it the
    // stream is cut off, so that a stalled page holds no more than this.
    std::size_t maxStreamBacklog = 1024 * 1024;
    // A request's header (past it: 431). Also all a connection holds unparsed at any time,
    // pipelined requests read ahead included: a chunk's size line with its extensions, and the
    // last chunk's line with the trailer, must each fit in it (past it: 431 too).
    std::size_t maxHeaderBytes = 16 * 1024;
    // A request's body, once its chunked coding is removed (past it: 413).
    std::size_t maxBodyBytes = 1024 * 1024;
    // From a request's first byte to the end of its header, and then to the end of its body.
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds bodyTimeout{10000};
    // From accepting a connection to the end of its first request's header (or headerTimeout,
    // whichever ends first): a client that connects and says nothing holds a place only briefly.
    std::chrono::milliseconds firstRequestTimeout{3000};
    // A kept-alive connection with no request under way.
    std::chrono::milliseconds idleTimeout{30000};
    // Writing one answer; a client that does not read is dropped after it.
    std::chrono::milliseconds writeTimeout{10000};
    // Connections held at once. A newcomer beyond it takes the place of the connection that
    // matters least, and is closed only when every connection has a request under way. Closed
    // first: those lingering after a refusal, then those that have not sent a whole first
    // request header, then kept-alive idle ones whose last answer was a refusal (status >= 400),
    // then other kept-alive idle ones, then those whose body is still arriving (the body that
    // began first); the oldest first in each. A request whose body has been read (its wait, its
    // answer, its event stream) is never closed for it.
    std::size_t maxConnections = 1024;
};

struct Request {
    std::uint64_t id = 0;  // rising, per server
    std::string method;
    std::string target;  // as sent
    std::string path;    // the target's path, percent-decoded and valid UTF-8
    std::string query;   // after '?', as sent
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point received;

    // The first header of that name (any case), or empty.
    std::string_view header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

struct ServerOptions {
    std::string host = "127.0.0.1";
    // The first free port of the range; 0..0 for any free port.
    std::int32_t firstPort = 0;
    std::int32_t lastPort = 0;
    // Without it the server binds only loopback addresses (after resolving `host`) and answers
    // only requests whose Host is a loopback address or "localhost".
    bool allowRemote = false;
    int threads = 2;
    Limits limits;
    // The names of the cookies the server keeps ("{port}" stands for the port bound). Cookie
    // lines are filtered down to them while the header is read, so that the cookies other
    // pages of this host send (browsers share cookies between ports) neither count against
    // `maxHeaderBytes` nor stay in memory; a request's raw Cookie bytes are bounded by
    // kMaxCookieBytes (1 MiB, serving/cookie_filter.h), past which it is refused with 431.
    // Nothing: every cookie is kept.
    std::optional<std::vector<std::string>> cookies;
    // Runs on a server thread once a request's head is read and has passed the server's own
    // rules, before its body is read: method, target, path, query and headers are filled
    // (path and query empty when the target is not a path), `id` is 0 and the body empty. A
    // Response refuses the request: it is answered, and the connection closed with the body
    // unread. Must not block, like the handler.
    std::function<std::optional<Response>(const Request& head)> admit;
};

// Gives a deferred request its answer, once, from any thread; later calls do nothing, and so
// does an answer to a client that has gone. Dropped unanswered (the last copy destroyed), it
// answers 500, so that no request waits for ever on a lost callback.
class Responder {
public:
    struct State;
    explicit Responder(std::shared_ptr<State> state);
    void operator()(Response response) const;
    // Fires when nobody waits for the answer any more: the client left, or the server is
    // stopping. Work not yet begun for it may be dropped.
    std::stop_token stopToken() const;

private:
    std::shared_ptr<State> state;
};

// A stream of server-sent events to one client. Every member may be called from any thread.
class EventStream {
public:
    virtual ~EventStream() = default;
    // Queues one event ("event: NAME", then a "data:" line per line of `data`). False once the
    // stream has ended: the client left, the server stopped, close() was called, or the client
    // read so slowly that its backlog passed the limit (it is then cut off, and reconnects).
    virtual bool send(std::string_view event, std::string_view data) = 0;
    virtual void close() = 0;
    // Runs `ended` once the stream has ended: at once, on this thread, if it already has.
    virtual void whenEnded(std::function<void()> ended) = 0;
};

// An answer that fails on purpose, for test doubles of a service: made only by
// serving/fault_answers.h, opaque to every other user of the layer.
struct FaultAnswer;

// What the server does with one request.
struct Answer {
    enum class Mode {
        Respond,  // the response, after `delay`
        Defer,    // the response given later to the Responder passed to `later`
        Stream,   // `response`'s head, then the events sent to the stream passed to `opened`
    };
    Mode mode = Mode::Respond;
    Response response;
    // When set, makes the response at the moment it is due (after the delay), not before.
    std::function<Response()> produce;
    std::chrono::milliseconds delay{0};
    // Defer: called on the server's thread, and must not block either; the client is watched
    // meanwhile, as during a delay.
    std::function<void(Responder)> later;
    // Stream: called once the head is queued; what it sends follows the head.
    std::function<void(std::shared_ptr<EventStream>)> opened;
    // Respond: set only by serving/fault_answers.h, and then how the response fails.
    std::shared_ptr<const FaultAnswer> fault;

    static Answer respond(Response response) {
        Answer answer;
        answer.response = std::move(response);
        return answer;
    }
    static Answer defer(std::function<void(Responder)> later) {
        Answer answer;
        answer.mode = Mode::Defer;
        answer.later = std::move(later);
        return answer;
    }
    // `head`'s status, type and headers; its body is ignored.
    static Answer stream(Response head, std::function<void(std::shared_ptr<EventStream>)> opened) {
        Answer answer;
        answer.mode = Mode::Stream;
        answer.response = std::move(head);
        answer.opened = std::move(opened);
        return answer;
    }
};

// How a request ended, reported once per request before any byte of its answer leaves.
struct Outcome {
    int status = 0;  // 0 when no response was sent
    double milliseconds = 0.0;
    std::string note;  // "" for a plain answer; "client gone", "stopping", "reset", ...
};

// A response whose body is errorBody(code, reason) (serving/error_body.h), as JSON.
Response errorResponse(int status, std::string_view code, std::string_view reason);

// Refused before any handler sees them, each with a JSON error body and the connection
// closed (RFC 9112): a Transfer-Encoding that is not "chunked" alone, or any in HTTP/1.0 (400;
// "chunked" after other codings: 501), and with Content-Length (400); HTTP/1.1 without Host,
// a Host that is not host[:port] (userinfo, a path, a port not in digits), or a repeated Host,
// Origin, Sec-Fetch-* or Content-Type (400); unless `allowRemote`, a Host or an absolute-form
// target's authority that is not loopback (421), and an Origin that is not loopback (403). An
// absolute-form target (http://127.0.0.1:8765/state) is answered as its path, and its
// authority is judged instead of Host.
class HttpServer {
public:
    using Handler = std::function<Answer(const Request&)>;
    // Every request, also those refused before the handler saw them (`request.id` is then 0 if
    // it could not be read at all).
    using Observer = std::function<void(const Request&, const Outcome&)>;

    struct Started {
        std::unique_ptr<HttpServer> server;
        std::string error;  // when `server` is empty
    };

    // On POSIX, the first start in a process raises its soft limit of open files towards the
    // hard one (at most 65536): every connection is a descriptor, and a default soft limit of
    // 1024 is less than maxConnections and the program's own. When descriptors still run out,
    // the server closes an idle connection (as above) and accepts again after a short pause.
    static Started start(ServerOptions options, Handler handler, Observer observer = {});

    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::int32_t port() const;
    // The address bound, e.g. "127.0.0.1".
    std::string address() const;
    bool isLoopback() const;

    // Closes every connection and returns within about a second, whatever the clients do:
    // requests waiting for their answer get 503 "stopping", the others are cut off.
    void stop();

    // Open connections, for tests and benchmarks.
    std::size_t connections() const;

private:
    explicit HttpServer(std::unique_ptr<ServerCore> core);
    std::unique_ptr<ServerCore> core;
};

}  // namespace quillon::serving
