#include "driver_emulator/fault_grammar.h"

#include <cctype>
#include <utility>

#include "driver_emulator/driver_model.h"
#include "driver_emulator/fault_numbers.h"

namespace quillon::driver_emulator {
namespace {

constexpr std::string_view kDeviceLost = "device-lost";

// Unlike HTTP's optional whitespace (spaces and tabs), any of C's spaces: a fault written in a
// file or a shell may carry a line's end.
std::string withoutSpacesAround(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

bool beginsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The kind `what` is written as, and its argument: a kind written alone matches its name, one
// with an argument "name:" and what follows; the kind written as its argument alone (a status)
// takes the rest.
struct KindMatch {
    const FaultKindInfo* info = nullptr;
    std::string_view argument;
};

KindMatch matchKind(std::string_view what) {
    const FaultKindInfo* unnamed = nullptr;
    for (const FaultKindInfo& info : faultKinds()) {
        if (info.name.empty()) {
            unnamed = &info;
        } else if (!info.parse) {
            if (what == info.name) {
                return {&info, {}};
            }
        } else if (beginsWith(what, info.name) && what.substr(info.name.size(), 1) == ":") {
            return {&info, what.substr(info.name.size() + 1)};
        }
    }
    return {unnamed, what};
}

}  // namespace

FaultSpecParse parseFaultSpec(std::string_view text) {
    FaultSpecParse parse;
    if (withoutSpacesAround(text) == kDeviceLost) {
        parse.spec = FaultSpec{"", Fault{}, true};
        return parse;
    }
    const std::size_t equals = text.find('=');
    const std::string request = withoutSpacesAround(text.substr(0, equals));
    const std::size_t space = request.find(' ');
    const std::string method = request.substr(0, space);
    const std::string path =
        space == std::string::npos ? "" : withoutSpacesAround(request.substr(space + 1));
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

    // Modifiers come last, after commas, for every kind. A free text (a body) may itself hold
    // commas: its modifiers are the trailing pieces that begin "times:" or "rate:" (and must
    // then be valid), and the first piece from the end that does not is still the text's.
    std::optional<std::uint64_t> times;
    double rate = 1.0;
    const KindMatch written = matchKind(what);
    const bool freeText = written.info != nullptr && written.info->freeText;
    while (true) {
        const std::size_t comma = what.rfind(',');
        if (comma == std::string_view::npos) {
            break;
        }
        const std::string_view modifier = what.substr(comma + 1);
        if (beginsWith(modifier, "times:")) {
            const auto count = parseWhole(modifier.substr(6), 1, 1000000000);
            if (!count || times) {
                parse.error = "times:N takes a whole number from 1 once: " + std::string(text);
                return parse;
            }
            times = static_cast<std::uint64_t>(*count);
        } else if (beginsWith(modifier, "rate:")) {
            const auto probability = parseRate(modifier.substr(5));
            if (!probability || rate < 1.0) {
                parse.error = "rate:P takes a probability from 0 to 1 once: " + std::string(text);
                return parse;
            }
            rate = *probability;
        } else if (freeText) {
            break;
        } else {
            parse.error = "a fault's modifiers are times:N and rate:P: " + std::string(text);
            return parse;
        }
        what = what.substr(0, comma);
    }

    const KindMatch match = matchKind(what);
    std::optional<Fault> fault;
    if (match.info != nullptr && !match.info->parse) {
        fault.emplace();
        fault->kind = match.info->kind;
    } else if (match.info != nullptr) {
        fault = match.info->parse(match.argument);
    }
    if (!fault) {
        const bool ownRefusal = match.info != nullptr && !match.info->refusal.empty();
        parse.error = (ownRefusal ? std::string(match.info->refusal)
                                  : std::string("a fault is ") + faultKindsText()) +
                      ": " + std::string(text);
        return parse;
    }
    fault->times = times;
    fault->rate = rate;
    spec.fault = std::move(*fault);
    parse.spec = std::move(spec);
    return parse;
}

std::string faultGrammarHelp() {
    std::string applied;
    for (const FaultKindInfo& kind : faultKinds()) {
        if (kind.applied) {
            applied += applied.empty() ? "" : ", ";
            applied += kind.name;
        }
    }
    return std::string("Fault, repeatable: \"METHOD /path=KIND[,times:N][,rate:P]\" with KIND ") +
           faultKindsText() +
           " (e.g. \"GET /state=503,times:2\"), or \"device-lost\". The modifiers apply to every "
           "KIND, body:TEXT too: TEXT may hold commas, and ends before the trailing pieces that "
           "begin times: or rate:. The request is handled (a PUT applied) under " +
           applied + "; under the others it is not";
}

}  // namespace quillon::driver_emulator
