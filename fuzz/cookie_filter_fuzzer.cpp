// The cookie filter on any bytes, in any pieces: it must give the same verdict and header
// however the input is split, keep within its bounds, and give out only well-formed lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "serving/cookie_filter.h"

namespace {

using quillon::serving::CookieFilter;

constexpr std::size_t kMaxHeader = 512;
constexpr std::size_t kMaxCookie = 2048;

struct Run {
    CookieFilter::Status status = CookieFilter::Status::NeedMore;
    std::size_t taken = 0;
    std::string header;
};

Run feed(std::string_view input, std::size_t piece) {
    CookieFilter filter(std::vector<std::string>{"quillon-panel-4000", "k"}, kMaxHeader,
                        kMaxCookie);
    Run run;
    while (!input.empty()) {
        const std::string_view slice = input.substr(0, piece);
        const auto result = filter.feed(slice);
        run.taken += result.taken;
        run.status = result.status;
        if (result.status != CookieFilter::Status::NeedMore) {
            break;
        }
        input.remove_prefix(slice.size());
    }
    run.header = filter.header();
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the size of the pieces the rest arrives in.
    const std::size_t piece = 1 + data[0] % 17;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const Run whole = feed(input, input.size() + 1);
    const Run pieces = feed(input, piece);
    if (whole.status != pieces.status || whole.taken != pieces.taken ||
        whole.header != pieces.header || whole.taken > input.size()) {
        std::abort();
    }
    // A header given out fits the limit (with its one gathered Cookie line) and is strict.
    if (whole.status == CookieFilter::Status::Done) {
        const std::string& header = whole.header;
        if (header.size() > kMaxHeader + 16 || header.size() < 4 ||
            header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
            std::abort();
        }
        for (std::size_t i = 0; i < header.size(); ++i) {
            const bool lineEnd =
                (header[i] == '\r' && i + 1 < header.size() && header[i + 1] == '\n') ||
                (header[i] == '\n' && i > 0 && header[i - 1] == '\r');
            if ((header[i] == '\r' || header[i] == '\n') && !lineEnd) {
                std::abort();
            }
        }
    }
    return 0;
}
