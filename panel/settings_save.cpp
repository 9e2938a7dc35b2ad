#include "panel/settings_save.h"

#include <algorithm>

#include "panel/records_json.h"
#include "steamvr/driver_documents.h"
#include "steamvr/settings_checks.h"

namespace quillon::panel {

using nlohmann::json;

namespace {

json::json_pointer pointerOf(std::string key) {
    std::replace(key.begin(), key.end(), '.', '/');
    return json::json_pointer(std::string("/") + key);
}

// Numbers compare by value: the base comes back from the page as the double it was shown as,
// and the sensitivity is held in single precision.
bool sameValue(const json& current, const json& base) {
    if (current.is_number() && base.is_number()) {
        const double a = current.get<double>();
        const double b = base.get<double>();
        return a == b || static_cast<float>(a) == static_cast<float>(b);
    }
    return current == base;
}

}  // namespace

std::variant<SettingsSave, SaveRefusal> readSettingsSave(const json& body) {
    for (const auto& [key, value] : body.items()) {
        if (key != "changes" && key != "overwrite") {
            return SaveRefusal{std::string("unknown key \"") + key + "\"", key};
        }
    }
    SettingsSave save;
    if (body.contains("overwrite")) {
        if (!body["overwrite"].is_boolean()) {
            return SaveRefusal{"overwrite must be true or false", "overwrite"};
        }
        save.overwrite = body["overwrite"].get<bool>();
    }
    const auto changes = body.find("changes");
    if (changes == body.end() || !changes->is_object()) {
        return SaveRefusal{"changes must be an object of the edited keys", "changes"};
    }
    if (changes->empty()) {
        return SaveRefusal{"nothing to save: no key was edited", "changes"};
    }
    const std::vector<std::string> known = steamvr::settingsKeyNames(false);
    json values = json::object();
    for (const auto& [key, change] : changes->items()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            return SaveRefusal{std::string("unknown key \"") + key + "\"", key};
        }
        if (!change.is_object() || !change.contains("value") || !change.contains("base") ||
            change.size() != 2) {
            return SaveRefusal{key + " needs its \"value\" and the \"base\" it was edited from",
                               key};
        }
        values[pointerOf(key)] = change["value"];
        save.changes.push_back({key, change["value"], change["base"]});
    }
    if (auto problem = steamvr::checkSettingsDocument(values)) {
        return SaveRefusal{std::move(problem->message), std::move(problem->key)};
    }
    // A base is a value the form showed, so it is of its key's type too; null or text in its
    // place could only ever be refused as a conflict, which would name a change no one made.
    for (const SettingsChange& change : save.changes) {
        const json& value = change.value;
        const json& base = change.base;
        const bool fits = (value.is_boolean() && base.is_boolean()) ||
                          (value.is_number() && base.is_number()) ||
                          (value.is_string() && base.is_string());
        if (!fits) {
            return SaveRefusal{change.key + " has a \"base\" that is not of its type", change.key};
        }
    }
    try {
        (void)steamvr::settingsFromJson(values);
    } catch (const json::exception&) {
        return SaveRefusal{"the values do not fit the settings", save.changes.front().key};
    }
    return save;
}

bool applySave(const SettingsSave& save, steamvr::Settings& document,
               std::vector<SettingsConflict>& conflicts) {
    conflicts.clear();
    // Compared as the page was shown them, written as the client writes them (bit for bit).
    const json shown = steamvr::settingsDocument(document);
    json written = steamvr::settingsToJson(document);
    for (const SettingsChange& change : save.changes) {
        const json& current = shown.at(pointerOf(change.key));
        // Another client that wrote exactly this value has not changed what the person meant.
        if (!save.overwrite && !sameValue(current, change.base) &&
            !sameValue(current, change.value)) {
            conflicts.push_back({change.key, change.value, current, change.base});
        }
        written[pointerOf(change.key)] = change.value;
    }
    if (!conflicts.empty()) {
        return false;
    }
    try {
        document = steamvr::settingsFromJson(written);
    } catch (const json::exception&) {
        return false;  // checked when the save was read: not reached
    }
    return true;
}

serving::Response conflictResponse(const std::vector<SettingsConflict>& conflicts) {
    json list = json::array();
    for (const SettingsConflict& conflict : conflicts) {
        list.push_back({{"field", conflict.field},
                        {"yours", conflict.yours},
                        {"theirs", conflict.theirs},
                        {"base", conflict.base}});
    }
    return jsonResponse({{"error", "conflict"},
                         {"message", "the settings changed since the page showed them"},
                         {"field", conflicts.empty() ? std::string() : conflicts.front().field},
                         {"reason", "changed meanwhile by another client"},
                         {"conflicts", std::move(list)}},
                        409);
}

}  // namespace quillon::panel
