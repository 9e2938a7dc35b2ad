/*
 * Ties each fault kind's written form to the way a request under it is answered, through one
 * constant table whose rows hold plain function pointers. The grammar finds a row and has its
 * parser turn the argument into a Fault, built by the factories near the end; describe() goes the
 * other way through the row's writer. An answer function gets the Fault and a FaultAnswering, and
 * must leave its result in `answer`. Whether and when it lets `produce` run decides if and when
 * the model sees the request.
 */
#include "driver_emulator/fault_kinds.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "driver_emulator/fault_answering.h"
#include "driver_emulator/fault_numbers.h"
#include "serving/fault_answers.h"

namespace quillon::driver_emulator {
namespace {

std::optional<Fault> parseStatus(std::string_view text) {
    const auto status = parseWhole(text, 400, 599);
    return status ? std::optional(Fault::withStatus(static_cast<int>(*status))) : std::nullopt;
}

std::string writeStatus(const Fault& fault) {
    return std::to_string(fault.status);
}

// "N", "Nms" or "A-Bms" (a range to draw from).
std::optional<Fault> parseDelay(std::string_view amount) {
    // Only a suffix with something before it is cut: "250ms" becomes "250", while a bare "ms" is
    // passed on whole.
    if (amount.size() > 2 && amount.substr(amount.size() - 2) == "ms") {
        amount.remove_suffix(2);
    }
    // Without a dash the first substr takes the whole text and both ends are equal, so "250" gives
    // 250 to 250. "100-900" gives 100 to 900, and "900-100" is refused.
    const std::size_t dash = amount.find('-');
    const auto least = parseMilliseconds(amount.substr(0, dash));
    const auto most =
        dash == std::string_view::npos ? least : parseMilliseconds(amount.substr(dash + 1));
    if (!least || !most || *most < *least) {
        return std::nullopt;
    }
    return Fault::delayedBetween(std::chrono::milliseconds(*least),
                                 std::chrono::milliseconds(*most));
}

std::string writeDelay(const Fault& fault) {
    // The range form appears only when the upper end is larger: 100 and 900 give "100-900ms", 250
    // and 250 give "250ms". parseDelay takes both forms.
    return std::to_string(fault.delay.count()) +
           (fault.delayMax > fault.delay ? std::string("-") + std::to_string(fault.delayMax.count())
                                         : std::string()) +
           "ms";
}

// Takes any text, the empty one included, which is why this kind's row carries no refusal.
std::optional<Fault> parseBody(std::string_view text) {
    return Fault::withBody(std::string(text));
}

std::string writeBody(const Fault& fault) {
    return fault.body;
}

std::optional<Fault> parseTruncate(std::string_view text) {
    // Zero is a valid count; the upper bound is 1048576 bytes.
    const auto bytes = parseWhole(text, 0, 1 << 20);
    return bytes ? std::optional(Fault::truncated(static_cast<std::size_t>(*bytes))) : std::nullopt;
}

std::string writeTruncate(const Fault& fault) {
    return std::to_string(fault.bytes);
}

std::optional<Fault> parseDribble(std::string_view text) {
    const auto ms = parseMilliseconds(text);
    return ms ? std::optional(Fault::dribbled(std::chrono::milliseconds(*ms))) : std::nullopt;
}

std::string writeDribble(const Fault& fault) {
    return std::to_string(fault.delay.count()) + "ms";
}

// `produce` is left uncalled, so a PUT answered this way changes no settings.
void answerStatus(const Fault& fault, FaultAnswering& answering) {
    answering.answer = serving::Answer::respond(
        serving::errorResponse(fault.status, "injected_fault", "fault injected by the emulator"));
}

// The model answers when the delay ends: its state is that moment's.
void answerDelay(const Fault& fault, FaultAnswering& answering) {
    // Only `delay` is read here, not `delayMax`: a delay drawn from a range has to be in `delay`
    // by now.
    answering.answer = answering.wait(std::chrono::steady_clock::now() + fault.delay,
                                      std::move(answering.produce));
}

void answerDrop(const Fault&, FaultAnswering& answering) {
    answering.answer = serving::faultAnswers::drop(std::move(answering.produce));
}

// The model has the request, as a service that acted on it and lost its answer.
void answerReset(const Fault&, FaultAnswering& answering) {
    // Called for its effect on the model alone; the response it returns is discarded.
    answering.produce();
    answering.answer = serving::faultAnswers::reset();
}

void answerResetUnapplied(const Fault&, FaultAnswering& answering) {
    answering.answer = serving::faultAnswers::reset();
}

void answerHang(const Fault&, FaultAnswering& answering) {
    // The due time never comes, so the null `made` is never run: the wait ends by the client
    // leaving, a reset or a stop.
    answering.answer = answering.wait(std::chrono::steady_clock::time_point::max(), nullptr);
}

void answerTruncate(const Fault& fault, FaultAnswering& answering) {
    answering.answer = serving::faultAnswers::truncate(std::move(answering.produce), fault.bytes);
}

void answerDribble(const Fault& fault, FaultAnswering& answering) {
    answering.answer = serving::faultAnswers::dribble(std::move(answering.produce), fault.delay);
}

void answerBody(const Fault& fault, FaultAnswering& answering) {
    // Status and content type stay those of a normal JSON answer even when the text is not JSON,
    // so a client meets the problem only when it reads the body.
    answering.answer = serving::Answer::respond({200, fault.body, "application/json", {}});
}

// Rows are filled by position, and fields left out at the end stay empty. A row without a parser
// is matched by its whole name, so "reset" does not catch "reset-unapplied". The empty name marks
// the kind written as its argument alone. The bool after the written form must agree with whether
// the answer function lets `produce` run, since the help text lists the applied kinds from it.
constexpr FaultKindInfo kFaultKinds[] = {
    {Fault::Kind::Status, "", "a status from 400 to 599", false,
     "answers that status with {\"error\":\"injected_fault\",...}", answerStatus, parseStatus,
     writeStatus},
    {Fault::Kind::Delay, "delay", "delay:Nms (or delay:A-Bms)", true,
     "answers normally after the delay, or one drawn from the range", answerDelay, parseDelay,
     writeDelay, "a delay is \"delay:MILLISECONDSms\" or \"delay:LEAST-MOSTms\", at most 600000ms"},
    {Fault::Kind::Drop, "drop", "drop", true,
     "sends the answer's header, then closes before its body", answerDrop},
    {Fault::Kind::Reset, "reset", "reset", true,
     "resets the connection (RST) instead of the answer", answerReset},
    {Fault::Kind::ResetUnapplied, "reset-unapplied", "reset-unapplied", false,
     "resets the connection (RST) before the model sees the request", answerResetUnapplied},
    {Fault::Kind::Hang, "hang", "hang", false,
     "never answers, until the client leaves, a reset or the emulator stops", answerHang},
    {Fault::Kind::Truncate, "truncate", "truncate:N", true,
     "sends the first N bytes of the answer, then closes", answerTruncate, parseTruncate,
     writeTruncate, "truncate:N takes a number of bytes"},
    {Fault::Kind::Dribble, "dribble", "dribble:Nms", true,
     "sends the answer in small pieces spread over N ms", answerDribble, parseDribble, writeDribble,
     "a dribble is \"dribble:MILLISECONDSms\", at most 600000ms"},
    {Fault::Kind::Body,
     "body",
     "body:TEXT",
     false,
     "answers 200 with TEXT as it is",
     answerBody,
     parseBody,
     writeBody,
     {},
     true},
};

}  // namespace

std::span<const FaultKindInfo> faultKinds() {
    return kFaultKinds;
}

// The reference points into the constant table, so it stays valid for the whole run.
const FaultKindInfo& faultKind(Fault::Kind kind) {
    for (const FaultKindInfo& info : kFaultKinds) {
        if (info.kind == kind) {
            return info;
        }
    }
    return kFaultKinds[0];  // every kind is listed
}

std::string faultKindsText() {
    std::string text;
    for (std::size_t i = 0; i < std::size(kFaultKinds); ++i) {
        // No separator before the first entry, " or " before the last and ", " before the others.
        text += i == 0 ? "" : i + 1 == std::size(kFaultKinds) ? " or " : ", ";
        text += kFaultKinds[i].written;
    }
    return text;
}

Fault Fault::withStatus(int status) {
    Fault fault;
    fault.kind = Kind::Status;
    fault.status = status;
    return fault;
}

// A fixed delay is a range with equal ends, which writeDelay writes as a single number.
Fault Fault::delayed(std::chrono::milliseconds delay) {
    return delayedBetween(delay, delay);
}

Fault Fault::delayedBetween(std::chrono::milliseconds least, std::chrono::milliseconds most) {
    Fault fault;
    fault.kind = Kind::Delay;
    fault.delay = least;
    // An upper end below the lower one is raised to it: 900 and 100 give 900 to 900. parseDelay
    // refuses such a pair before it gets here.
    fault.delayMax = std::max(least, most);
    return fault;
}

Fault Fault::dropped() {
    Fault fault;
    fault.kind = Kind::Drop;
    return fault;
}

Fault Fault::withBody(std::string body) {
    Fault fault;
    fault.kind = Kind::Body;
    fault.body = std::move(body);
    return fault;
}

Fault Fault::reset() {
    Fault fault;
    fault.kind = Kind::Reset;
    return fault;
}

Fault Fault::resetUnapplied() {
    Fault fault;
    fault.kind = Kind::ResetUnapplied;
    return fault;
}

Fault Fault::hang() {
    Fault fault;
    fault.kind = Kind::Hang;
    return fault;
}

Fault Fault::truncated(std::size_t bytes) {
    Fault fault;
    fault.kind = Kind::Truncate;
    fault.bytes = bytes;
    return fault;
}

// `delay` holds the time for the whole answer, not the pause between pieces.
Fault Fault::dribbled(std::chrono::milliseconds over) {
    Fault fault;
    fault.kind = Kind::Dribble;
    fault.delay = over;
    return fault;
}

// Writes the fault as the grammar has it after the "=", without the request: a 503 limited to two
// times gives "503,times:2".
std::string Fault::describe() const {
    const FaultKindInfo& info = faultKind(kind);
    std::string text(info.name);
    if (info.argument) {
        text += info.name.empty() ? "" : ":";
        text += info.argument(*this);
    }
    if (times) {
        text += ",times:" + std::to_string(*times);
    }
    // A rate of 1 is what parseFaultSpec assumes when none is written, so it is left out.
    if (rate < 1.0) {
        text += ",rate:" + formatRate(rate);
    }
    return text;
}

}  // namespace quillon::driver_emulator
