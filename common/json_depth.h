// A guard for JSON from outside (request bodies, the service's answers, local files): the JSON
// library parses and frees nested values recursively, so a deep enough document overflows the
// stack, and a few megabytes of brackets take a second and a hundred megabytes to parse.
// Checked on the text before parsing; the servers, the client library and quillonctl share it.
#pragma once

#include <string_view>

namespace quillon::common {

// Far deeper than any document of the service, far shallower than the stack allows.
inline constexpr int kMaxJsonDepth = 64;

// Whether no array or object in `text` is nested deeper than `maxDepth`; strings are skipped.
// Says nothing else about the text being JSON.
inline bool withinJsonDepth(std::string_view text, int maxDepth = kMaxJsonDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace quillon::common
