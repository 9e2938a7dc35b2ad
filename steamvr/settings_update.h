// Read-modify-write of the settings document: the edits queued together, applied to one read.
// Private to the library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "steamvr/driver_client.h"

namespace quillon::steamvr::detail {

// The edits of one write, applied in their order to the document read.
struct EditedSettings {
    Settings document;
    // One per edit: false for an edit that declined, which changed nothing.
    std::vector<bool> accepted;
    // One per edit: why one not accepted fails (declined, or it left a number that is not
    // finite: Rejected, status 0, `field` "detection.sensitivity", reason "not a finite number").
    std::vector<std::optional<DriverError>> refusals;
    // The document's keys the accepted edits changed, as JSON pointers ("/detection/sensitivity").
    std::vector<std::string> changedKeys;
};

// Each edit runs on a copy of what the earlier ones left, so one that changes the document and
// then declines leaves no trace. Exceptions from an edit count as declining. An edit that
// leaves a NaN or infinite number is refused alone: the service cannot be sent it (JSON has no
// such number) and the other edits must not fail for it.
EditedSettings applyEdits(const Settings& read, const std::vector<SettingsEdit>& edits);

// Every key of the document, as applyEdits names them: what a whole-document write changes.
std::vector<std::string> allSettingsKeys();

// Whether `read` holds the values `written` has at `keys`.
bool holdsWrittenKeys(const Settings& read, const Settings& written,
                      const std::vector<std::string>& keys);

// The error of an edit that returned false: Conflict, status 0, reason "declined by the edit".
DriverError declinedByTheEdit();

}  // namespace quillon::steamvr::detail
