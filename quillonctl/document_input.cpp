/*
 * Turns a file name, or "-" for the standard input, into settings, or into the text of the first
 * problem met. readText takes the input into memory, and parse then works on that text alone. The
 * checks run in a fixed order: size, nesting depth, JSON syntax, repeated keys, then the settings'
 * own keys and values. Problems come back as text in the result, so a caller tests the optional
 * first and reads the error only when it is empty.
 */
#include "quillonctl/document_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "quillonctl/arguments.h"
#include "quillonctl/settings_edit.h"

namespace quillon::quillonctl {
namespace {

using nlohmann::json;

// A settings document larger than this is not one (the service takes at most 1 MiB).
constexpr std::size_t kMaxDocumentBytes = 1 << 20;

struct Text {
    std::optional<std::string> text;
    std::string error;
};

Text readText(const std::string& file) {
    std::ifstream opened;
    std::istream* in = &std::cin;
    if (file != "-") {
        std::error_code error;
        // The error_code overload does not throw: a missing path answers false and goes on to the
        // open below, which reports it with its reason.
        if (std::filesystem::is_directory(file, error)) {
            return {std::nullopt, jsonQuoted(file) + " is a directory"};
        }
        opened.open(file, std::ios::binary);
        if (!opened) {
            return {std::nullopt,
                    std::string("cannot open ") + jsonQuoted(file) + ": " + std::strerror(errno)};
        }
        in = &opened;
    }
    // One byte over the limit is asked for, so 1048576 bytes pass and 1048577 are caught without
    // reading the rest.
    std::string text(kMaxDocumentBytes + 1, '\0');
    errno = 0;
    in->read(text.data(), static_cast<std::streamsize>(text.size()));
    // An input shorter than the buffer sets failbit at its end. That is the usual case, so
    // gcount() tells what arrived and fail() is not tested.
    text.resize(static_cast<std::size_t>(in->gcount()));
    // A closed or unreadable standard input reads as nothing, with the reason in errno.
    if (in->bad() || (text.empty() && errno != 0)) {
        return {std::nullopt, std::string("cannot read ") + jsonQuoted(file) +
                                  (errno != 0 ? std::string(": ") + std::strerror(errno) : "")};
    }
    if (text.size() > kMaxDocumentBytes) {
        return {std::nullopt, jsonQuoted(file) + " is larger than 1 MiB"};
    }
    return {std::move(text), {}};
}

DocumentInput parse(const std::string& text) {
    if (!common::withinJsonDepth(text)) {
        return {std::nullopt, "the document is nested deeper than " +
                                  std::to_string(common::kMaxJsonDepth) + " levels"};
    }
    std::string duplicate;
    // The keys seen in each object being read, to catch a key given twice: the parser would
    // keep the last one silently.
    std::vector<std::vector<std::string>> keys;
    json document;
    try {
        // There is one list per open object, so {"a":{"b":1},"b":2} passes: the inner b goes with
        // its list at object_end. {"a":1,"a":2} sets duplicate to a, but parsing goes on, so a
        // later syntax error is reported instead.
        document = json::parse(text, [&](int, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::object_start) {
                keys.emplace_back();
            } else if (event == json::parse_event_t::object_end && !keys.empty()) {
                keys.pop_back();
            } else if (event == json::parse_event_t::key && !keys.empty()) {
                const std::string name = parsed.get<std::string>();
                auto& seen = keys.back();
                if (duplicate.empty() && std::find(seen.begin(), seen.end(), name) != seen.end()) {
                    duplicate = name;
                }
                seen.push_back(name);
            }
            // Returning false would drop the value from the document.
            return true;
        });
    } catch (const json::exception& e) {
        return {std::nullopt, std::string("not a JSON document: ") + e.what()};
    }
    if (!duplicate.empty()) {
        return {std::nullopt, std::string("the key ") + jsonQuoted(duplicate) + " is given twice"};
    }
    // settingsFromJson below gets only a document that passed this check.
    if (auto problem = checkSettingsDocument(document)) {
        return {std::nullopt, std::move(*problem)};
    }
    return {steamvr::settingsFromJson(document), {}};
}

}  // namespace

DocumentInput readSettingsDocument(const std::string& file) {
    Text input = readText(file);
    if (!input.text) {
        return {std::nullopt, std::move(input.error)};
    }
    return parse(*input.text);
}

}  // namespace quillon::quillonctl
