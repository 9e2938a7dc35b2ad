// The device list the emulator reports, read from a JSON file (--devices) instead of the two
// default microphones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver_emulator/driver_model.h"

namespace quillon::driver_emulator {

struct DevicesRead {
    std::optional<std::vector<EmulatedDevice>> devices;
    std::string error;  // when `devices` is empty
};

// A device list: {"devices": [{"id": ..., "name": ..., "isDefault": ...}, ...]} or the bare
// array. Ids are unique non-empty strings and at most one device is the default; without one,
// the first device is. At most 1000 devices. Text that is not JSON is "the file is not valid
// JSON", as the text is a file's.
DevicesRead readDevicesJson(std::string_view text);

// The same, from a file of at most 1 MiB; the error names the file.
DevicesRead readDevicesFile(const std::string& path);

}  // namespace quillon::driver_emulator
