/*
 * Carries one command from its connection attempt to its exit status. connect() records the port
 * range and creates the driver client; the commands then reach the service through api(), and each
 * outcome method prints or reports something and returns the status to exit with. Results go
 * through show(), failures through reportFailure(), so --json and --quiet are applied in one
 * place. api(), fail(), training() and putSettings() dereference the client and so need an earlier
 * connect(), while show(), failWith() and usage() work without one.
 */
#include "quillonctl/session.h"

#include <utility>
#include <vector>

#include "common/json_text.h"
#include "quillonctl/arguments.h"

namespace quillon::quillonctl {

Session::Session(const CommandLine& line, const CLI::App& program, Console console)
    : line(line), program(program), console(console) {}

// The range is stored before the attempt, because the failure report below builds its "tried" line
// from it through tried().
bool Session::connect(steamvr::PortRange probed) {
    ports = probed;
    driver = steamvr::createDriverApi(line.host, probed.first, probed.last);
    const steamvr::ConnectResult found = driver->connect();
    if (found == steamvr::ConnectResult::Connected) {
        return true;
    }
    // A misspelt host reads as what it is, not as a service that refuses every port.
    if (found == steamvr::ConnectResult::Unresolved) {
        failWith(kUnreachable, std::string("cannot resolve host ") + line.host);
        return false;
    }
    // The library's text says what failed; this says where it looked.
    reportFailure(console, reporting(), kUnreachable, driver->getLastError(),
                  {{"host", line.host, std::string("tried ") + tried()}, {"ports", range(), ""}});
    return false;
}

// The pointer is null until connect() has run, and nothing here checks it.
steamvr::IDriverApi& Session::api() {
    return *driver;
}

int Session::show(const nlohmann::json& document, const Table& table) {
    if (line.json) {
        console.out << common::safeDump(document) << '\n';
    } else {
        console.out << formatTable(table);
    }
    return kSuccess;
}

int Session::done() {
    return show({{"status", "ok"}}, {{"status", "ok"}});
}

// An absent optional adds no detail, but a present empty string does. With `firstKey` "field" and
// `first` "detection.fftSize", the JSON key is "service_field" and the line reads "field:
// detection.fftSize".
int Session::fail(int status, const std::optional<std::string>& first, const char* firstKey,
                  const std::optional<std::string>& reason) {
    std::vector<FailureDetail> details;
    if (first) {
        details.push_back(
            {std::string("service_") + firstKey, *first, std::string(firstKey) + ": " + *first});
    }
    if (reason) {
        details.push_back({"reason", *reason, std::string("reason: ") + *reason});
    }
    return reportFailure(console, reporting(), status, driver->getLastError(), details);
}

int Session::failWith(int status, const std::string& error) {
    return reportFailure(console, reporting(), status, error);
}

int Session::usage(const std::string& message) {
    return reportUsage(console, reporting(), message);
}

int Session::training(const steamvr::TrainingCommandResult& result) {
    using Status = steamvr::TrainingCommandStatus;
    if (result.status == Status::Ok) {
        return done();
    }
    // Only a validation rejection puts a field name in `fieldOrError`; for every other failure the
    // text is filed under "service_error".
    const char* key = result.status == Status::ValidationRejected ? "field" : "error";
    return fail(result.status == Status::NotConnected ? kUnreachable : kServiceFailure,
                result.fieldOrError, key, result.reason);
}

int Session::putSettings(const steamvr::Settings& settings) {
    const auto result = driver->putSettings(settings);
    switch (result.status) {
        case steamvr::PutSettingsStatus::Ok:
            return done();
        case steamvr::PutSettingsStatus::NotConnected:
            return fail(kUnreachable);
        // Every status but Ok and NotConnected lands here, so a newly added one is reported as a
        // service failure.
        default:
            return fail(kServiceFailure, result.field, "field", result.reason);
    }
}

ViewOptions Session::view() const {
    return {line.json, line.quiet, line.duration, tried()};
}

// Both ends are printed, so a range of 8000 to 8010 gives "8000-8010"; without a connect() the
// text is empty.
std::string Session::range() const {
    return ports ? std::to_string(ports->first) + "-" + std::to_string(ports->last) : std::string();
}

// Empty for a command that looked for no service.
std::string Session::tried() const {
    return ports ? std::string("host ") + line.host + ", ports " + range() : std::string();
}

}  // namespace quillon::quillonctl
