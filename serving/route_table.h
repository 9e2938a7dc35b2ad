// A server's routes in one table: which handler answers a method and path, and, for what none
// answers, whether the path is unknown (404) or known under other methods (405, with the
// methods for the Allow header). Dispatch, 404, 405 and Allow all read the same rows, so a
// route added to the table is served and refused consistently, and nothing falls through to
// a default.
//
//     const RouteTable<Handler> routes({
//         {"GET", "/state", &Model::state},
//         {"PUT", "/settings", &Model::putSettings},
//     });
//     const auto match = routes.find(method, path);
//     if (match.handler) { return (*match.handler)(...); }
//     return match.allow.empty() ? notFound() : methodNotAllowed(match.allow);
//
// HEAD is answered as GET where a path takes GET, and is listed in Allow unless the table is
// made with `listHead` false (for a server that mimics one whose Allow leaves it out). Paths match
// exactly (no patterns): the servers here have a handful of fixed paths. The table is
// immutable after construction and may be read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::serving {

template <class Handler>
class RouteTable {
public:
    struct Route {
        std::string method;  // "GET", "PUT", "POST", ...
        std::string path;    // "/settings"
        Handler handler;
    };

    struct Match {
        // The route's handler when method and path both match; null otherwise.
        const Handler* handler = nullptr;
        // The methods the path takes, as an Allow header lists them ("GET, HEAD, PUT"), in
        // the table's order; empty for a path no route has.
        std::string allow;
    };

    RouteTable() = default;
    explicit RouteTable(std::vector<Route> routes, bool listHead = true)
        : routes(std::move(routes)), listHead(listHead) {}

    Match find(std::string_view method, std::string_view path) const {
        Match match;
        const Route* get = nullptr;
        for (const Route& route : routes) {
            if (route.path != path) {
                continue;
            }
            if (route.method == method) {
                match.handler = &route.handler;
            } else if (route.method == "GET") {
                get = &route;
            }
            append(match.allow, route.method);
            if (route.method == "GET" && listHead) {
                append(match.allow, "HEAD");
            }
        }
        if (match.handler == nullptr && method == "HEAD" && get != nullptr) {
            match.handler = &get->handler;
        }
        return match;
    }

    // Whether some route has this path, whatever its method.
    bool knows(std::string_view path) const {
        for (const Route& route : routes) {
            if (route.path == path) {
                return true;
            }
        }
        return false;
    }

    const std::vector<Route>& rows() const { return routes; }

private:
    static void append(std::string& allow, std::string_view method) {
        // A path listed twice for a method (never intended) must not show it twice.
        std::string_view rest = allow;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(", ");
            if (rest.substr(0, comma) == method) {
                return;
            }
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
        }
        if (!allow.empty()) {
            allow += ", ";
        }
        allow += method;
    }

    std::vector<Route> routes;
    bool listHead = true;
};

}  // namespace quillon::serving
