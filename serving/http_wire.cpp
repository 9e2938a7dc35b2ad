/*
 * Builds HTTP/1.1 answers and server-sent events as strings; sending them is left to the caller.
 * Header names and values pass through headerSafe() before they join the text, while a body is
 * appended untouched. answer() frames a body of known length, and streamHead() opens one that
 * event() blocks can follow.
 */
#include "serving/http_wire.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace quillon::serving::wire {

namespace http = boost::beast::http;

std::string headerSafe(std::string_view value) {
    std::string safe(value);
    std::replace_if(
        safe.begin(), safe.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return safe;
}

std::string answer(const Response& response, bool headRequest, bool keepAlive, bool http10) {
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(response.status));
    // Beast returns a text starting with '<' for a code it does not know. So 460 is sent as
    // "Client Error" and 520 as "Server Error".
    if (reason.empty() || reason.front() == '<') {
        reason = response.status < 500 ? "Client Error" : "Server Error";
    }
    std::string out = std::string("HTTP/1.1 ") + std::to_string(response.status) + " " +
                      std::string(reason) + "\r\n";
    if (!response.contentType.empty()) {
        out += std::string("Content-Type: ") + headerSafe(response.contentType) + "\r\n";
    }
    // Also sent for HEAD, with the size of the body that is left out.
    out += std::string("Content-Length: ") + std::to_string(response.body.size()) + "\r\n";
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

std::string streamHead(const Response& head) {
    std::string out = std::string("HTTP/1.1 ") + std::to_string(head.status) + " " +
                      std::string(http::obsolete_reason(static_cast<http::status>(head.status))) +
                      "\r\n";
    if (!head.contentType.empty()) {
        out += std::string("Content-Type: ") + headerSafe(head.contentType) + "\r\n";
    }
    for (const auto& [name, value] : head.headers) {
        out += headerSafe(name) + ": " + headerSafe(value) + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

std::string event(std::string_view name, std::string_view data) {
    std::string out = std::string("event: ") + headerSafe(name) + "\n";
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
        // CRLF counts as one break: "a\r\nb" has its break at 1 and resumes at 3, giving two data
        // lines, not three. After a final break, start equals the size and one empty data line
        // follows.
        start = end + (data.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return out + "\n";
}

std::size_t headLength(std::string_view answer) {
    // The first blank line is the head's, even when the body has its own, as headerSafe() keeps
    // breaks out of the fields. The answer must contain one.
    return answer.find("\r\n\r\n") + 4;
}

}  // namespace quillon::serving::wire
