// The faults the emulator can inject, and the one table of their kinds: per kind its spelling,
// how its argument is read and written back, whether the request reaches the model, and what
// the emulator does instead of answering normally. The grammar (fault_grammar.h), the help and
// error texts that list the kinds, describe() and the emulator's answers all read the table,
// so that a new kind is one row (and one Kind) here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillon::driver_emulator {

// What answering a request under a fault needs of the emulator: the model's answer and the
// queue where answers wait (fault_answering.h; the emulator's own, not installed).
struct FaultAnswering;

// What the emulator does instead of answering one request normally. Each kind, its spelling
// and whether the request reaches the model are listed once, in faultKinds().
struct Fault {
    enum class Kind {
        Status,
        Delay,
        Drop,
        Body,
        Reset,
        ResetUnapplied,
        Hang,
        Truncate,
        Dribble,
    };
    Kind kind = Kind::Status;
    int status = 503;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds delayMax{0};  // above `delay`: a drawn delay
    std::string body;
    std::size_t bytes = 0;
    // Modifiers: only the next `times` matching requests; each one with probability `rate`,
    // drawn from the emulator's seed.
    std::optional<std::uint64_t> times;
    double rate = 1.0;

    static Fault withStatus(int status);
    static Fault delayed(std::chrono::milliseconds delay);
    static Fault delayedBetween(std::chrono::milliseconds least, std::chrono::milliseconds most);
    static Fault dropped();
    static Fault withBody(std::string body);
    // The model handles the request, then the connection is reset instead of its answer.
    static Fault reset();
    // The connection is reset before the model sees the request.
    static Fault resetUnapplied();
    static Fault hang();
    static Fault truncated(std::size_t bytes);
    static Fault dribbled(std::chrono::milliseconds over);

    // As written on the command line: "503", "delay:100-300ms,times:2", "reset,rate:0.1".
    std::string describe() const;
};

// One fault kind as it is written and what it does.
struct FaultKindInfo {
    Fault::Kind kind;
    std::string_view name;     // "reset", "delay"; "" for a status, written as its number
    std::string_view written;  // how it is written, e.g. "delay:Nms (or delay:A-Bms)"
    // Whether the model handles the request (a delayed one when its delay ends, unless its
    // client has gone or the emulator is reset or stopped first): a request it handled has
    // changed its state even when its answer never arrives whole.
    bool applied;
    std::string_view does;  // what the emulator does instead of answering normally
    // Does it: answers the request under `fault`, letting the model handle it when `applied`.
    // Runs on a serving thread and must not block.
    void (*answer)(const Fault& fault, FaultAnswering& answering) = nullptr;
    // Reads the argument: what follows "name:" (a status: the whole text). Empty when the
    // argument is malformed. Null for a kind written as its name alone.
    std::optional<Fault> (*parse)(std::string_view argument) = nullptr;
    // The argument as parse() reads it back; null for a kind written as its name alone.
    std::string (*argument)(const Fault& fault) = nullptr;
    // Why a malformed argument is refused, as an error text begins; empty: the grammar's
    // sentence that lists every kind.
    std::string_view refusal = {};
    // The argument is any text, commas included: of the pieces after its last commas, only
    // those that begin "times:" or "rate:" are modifiers.
    bool freeText = false;
};

// Every fault kind, in the order the grammar lists them.
std::span<const FaultKindInfo> faultKinds();
const FaultKindInfo& faultKind(Fault::Kind kind);
// The kinds as a sentence, "a status from 400 to 599, delay:Nms, ..., or body:TEXT", for
// help and error texts.
std::string faultKindsText();

}  // namespace quillon::driver_emulator
