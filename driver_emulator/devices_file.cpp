/*
 * Turns JSON text into the emulator's device list, or into one line saying why it can't. The
 * checks run from the outside in: nesting depth, syntax, the shape and size of the list, then each
 * element, and the first one that fails ends the read with an error and no devices. Devices gather
 * in a local vector that reaches the result only after the last check, so a caller gets a whole
 * list or none. The file reader adds loading the text and naming the file in errors.
 */
#include "driver_emulator/devices_file.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "common/json_text.h"
#include "driver_emulator/whole_file.h"

namespace quillon::driver_emulator {

using nlohmann::json;

namespace {

// At most so many devices: a real machine has a handful.
constexpr std::size_t kMaxDevices = 1000;

// A text quoted in a one-line message, cut to a length that still reads as one line.
std::string shortened(std::string text) {
    // Text of 80 bytes passes unchanged; 81 bytes are cut to 77 and the dots bring it back to 80.
    if (text.size() > 80) {
        text.resize(77);
        text += "...";
    }
    return text;
}

}  // namespace

DevicesRead readDevicesJson(std::string_view text) {
    DevicesRead read;
    if (!common::withinJsonDepth(text)) {
        read.error = "the device list is nested too deeply";
        return read;
    }
    // With exceptions off, bad syntax comes back as a discarded value instead of being thrown.
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        // As the settings file's reader says it of its file: the text is the file's.
        read.error = "the file is not valid JSON";
        return read;
    }
    // Points into `parsed`, so nothing is copied. An object without "devices" stays selected and
    // fails the array check below.
    const json* list = &parsed;
    if (parsed.is_object() && parsed.contains("devices")) {
        list = &parsed["devices"];
    }
    if (!list->is_array() || list->empty()) {
        read.error =
            "a device list is a non-empty JSON array, or an object with one in \"devices\"";
        return read;
    }
    if (list->size() > kMaxDevices) {
        read.error = "more than " + std::to_string(kMaxDevices) + " devices";
        return read;
    }
    std::vector<EmulatedDevice> devices;
    std::set<std::string> ids;
    int defaults = 0;
    for (const json& element : *list) {
        const auto stringAt = [&element](const char* key) -> const json* {
            const auto it = element.find(key);
            return it != element.end() && it->is_string() ? &*it : nullptr;
        };
        // The object test must come first, and contains() before the lookup: operator[] on a const
        // object needs the key to exist. These checks also keep get() and value() below from
        // throwing on a wrong type.
        if (!element.is_object() || !stringAt("id") || !stringAt("name") ||
            stringAt("id")->get_ref<const std::string&>().empty() ||
            (element.contains("isDefault") && !element["isDefault"].is_boolean())) {
            read.error =
                "each device has a non-empty \"id\", a \"name\" and may have a boolean "
                "\"isDefault\": " +
                shortened(common::safeDump(element));
            return read;
        }
        EmulatedDevice device{stringAt("id")->get<std::string>(),
                              stringAt("name")->get<std::string>(),
                              element.value("isDefault", false)};
        // Ids compare exactly, so "Mic" and "mic" are two devices.
        if (!ids.insert(device.id).second) {
            read.error = "device id listed twice: " + shortened(device.id);
            return read;
        }
        defaults += device.isDefault ? 1 : 0;
        devices.push_back(std::move(device));
    }
    if (defaults > 1) {
        read.error = "more than one device is the default";
        return read;
    }
    // front() exists here: an empty list was refused above.
    if (defaults == 0) {
        devices.front().isDefault = true;
    }
    read.devices = std::move(devices);
    return read;
}

DevicesRead readDevicesFile(const std::string& path) {
    const FileText file = readWholeFile(path);
    DevicesRead read = file.text ? readDevicesJson(*file.text) : DevicesRead{{}, file.error};
    if (!read.devices) {
        read.error = "devices file " + path + ": " + read.error;
    }
    return read;
}

}  // namespace quillon::driver_emulator
