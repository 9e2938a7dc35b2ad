/*
 * Turns typed words into a checked number of seconds, a suggested name or text fit for a terminal.
 * For a suggestion, both words are lowered, the edits between them are counted, and the nearest
 * candidate is kept if it is near enough. The functions share no state, and a refusal comes back
 * in the return value.
 */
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

namespace {

// Optimal string alignment distance: edits, with a swap of neighbours as one.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; the extra
    // row and column stand for the empty prefix.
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
            // "teh" against "the" costs 1 here, d[1][1] + 1, where two substitutions would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// ASCII letters only, whatever the locale; other bytes pass unchanged, so UTF-8 text stays intact.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

}  // namespace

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
        // Bytes 0x80 to 0xc1 and those above 0xf4 cannot start a UTF-8 sequence. The length is
        // tested before the substr, which would otherwise quietly return a shorter piece.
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
            // An invalid byte is escaped alone, so that the scan resumes at the very next one,
            // which may start a valid character. A valid control is escaped whole: U+009B becomes
            // \xc2\x9b.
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

Checked<double> parseSeconds(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // from_chars stops at the first character it cannot use, so "5s" leaves stop short of the end.
    // It also reads "inf" and "nan", which isfinite turns away.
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
        // A word typed with a dot is compared with full names only.
        if (dot != std::string::npos && typed.find('.') == std::string::npos) {
            distance = std::min(distance, editDistance(typed, name.substr(dot + 1)));
        }
        // Strictly less, so the earlier candidate wins a tie.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    // Close enough: a third of the word, at least one edit and at most three.
    const std::size_t allowed = std::clamp<std::size_t>(word.size() / 3, 1, 3);
    // "sensitivty" has 10 letters, so 10 / 3 = 3 edits are allowed, and it is 1 away from
    // "sensitivity". With no candidates the distance keeps its maximum and nothing is suggested.
    return bestDistance <= allowed ? best : std::nullopt;
}

std::string suggestion(std::string_view word, const std::vector<std::string>& candidates) {
    const auto meant = didYouMean(word, candidates);
    return meant ? " (did you mean " + *meant + "?)" : std::string();
}

}  // namespace quillon::quillonctl
