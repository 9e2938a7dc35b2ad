#include "quillonctl/arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quillon::quillonctl {

bool hasSurroundingBlanks(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    return !text.empty() && (blank(text.front()) || blank(text.back()));
}

namespace {

// Optimal string alignment distance: edits, with a swap of neighbours as one.
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    // The check the library's JSON writer makes: what passes here can be sent.
    try {
        nlohmann::json(std::string(text)).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    const auto escape = [&shown](unsigned char c) {
        shown += "\\x";
        shown += kHex[c >> 4];
        shown += kHex[c & 0xf];
    };
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
        const bool valid = (lead < 0x80 || lead >= 0xc2) && lead <= 0xf4 && length <= text.size() &&
                           isValidUtf8(text.substr(0, length));
        // C1 controls are U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F. The bidirectional
        // overrides and isolates (U+202A-202E, U+2066-2069) reorder what follows them.
        // Only a valid sequence's bytes are read: a truncated one may end the text.
        const auto second = valid && length > 1 ? static_cast<unsigned char>(text[1]) : 0;
        const auto third = valid && length > 2 ? static_cast<unsigned char>(text[2]) : 0;
        const bool bidi = valid && lead == 0xe2 &&
                          ((second == 0x80 && third >= 0xaa && third <= 0xae) ||
                           (second == 0x81 && third >= 0xa6 && third <= 0xa9));
        const bool control =
            lead < 0x20 || lead == 0x7f || bidi || (lead == 0xc2 && valid && second < 0xa0);
        if (!valid || control) {
            for (std::size_t i = 0; i < (valid ? length : 1); ++i) {
                escape(static_cast<unsigned char>(text[i]));
            }
            text.remove_prefix(valid ? length : 1);
            continue;
        }
        shown.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return shown;
}

std::string dumped(const nlohmann::json& document) {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonQuoted(std::string_view text) {
    // A message shows the start of a long text: enough to find it, never a megabyte.
    constexpr std::size_t kShown = 80;
    const std::string shown(text.substr(0, kShown));
    const bool cut = text.size() > kShown;
    return dumped(shown) + (cut ? "... (" + std::to_string(text.size()) + " bytes)" : "");
}

Checked<float> parseFloat(std::string_view text) {
    if (hasSurroundingBlanks(text)) {
        return {std::nullopt, "takes a number without blanks around it"};
    }
    // Read at double precision first, so that a value single precision cannot hold is told
    // apart from one that is not a number at all.
    double wide = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, wide, std::chars_format::general);
    if (ec == std::errc::result_out_of_range && stop == end) {
        // Out of double's range: strtod tells which end (0 when it underflows). The text is
        // decimal, as from_chars took all of it.
        const bool tiny = std::strtod(std::string(text).c_str(), nullptr) == 0.0;
        return {std::nullopt, tiny ? "takes a number that single precision holds (this one "
                                     "underflows)"
                                   : "takes a finite number that single precision holds"};
    }
    if (ec != std::errc() || stop != end) {
        return {std::nullopt, "takes a decimal number"};
    }
    if (!std::isfinite(wide) || std::fabs(wide) > std::numeric_limits<float>::max()) {
        return {std::nullopt, "takes a finite number that single precision holds"};
    }
    // Below the smallest normal float a value keeps only some of its digits, or none.
    if (wide != 0.0 && std::fabs(wide) < std::numeric_limits<float>::min()) {
        return {std::nullopt, "takes a number that single precision holds (this one underflows)"};
    }
    return {static_cast<float>(wide), {}};
}

Checked<double> parseSeconds(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (hasSurroundingBlanks(text) || ec != std::errc() || stop != end || !std::isfinite(value) ||
        value <= 0.0 || value > 1e9) {
        return {std::nullopt, "takes a number of seconds above 0 and at most 1000000000"};
    }
    return {value, {}};
}

std::optional<std::string> didYouMean(std::string_view word,
                                      const std::vector<std::string>& candidates) {
    // No name is this long: nothing is close, and the distance would cost length squared.
    if (word.size() > 64) {
        return std::nullopt;
    }
    const std::string typed = lowered(word);
    std::optional<std::string> best;
    std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
    for (const std::string& candidate : candidates) {
        const std::string name = lowered(candidate);
        std::size_t distance = editDistance(typed, name);
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && typed.find('.') == std::string::npos) {
            distance = std::min(distance, editDistance(typed, name.substr(dot + 1)));
        }
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    // Close enough: a third of the word, at least one edit and at most three.
    const std::size_t allowed = std::clamp<std::size_t>(word.size() / 3, 1, 3);
    return bestDistance <= allowed ? best : std::nullopt;
}

std::string suggestion(std::string_view word, const std::vector<std::string>& candidates) {
    const auto meant = didYouMean(word, candidates);
    return meant ? " (did you mean " + *meant + "?)" : std::string();
}

}  // namespace quillon::quillonctl
