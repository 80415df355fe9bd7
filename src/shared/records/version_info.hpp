// The web service's verdict on the program's version, carried back to the front end unchanged
// (apart from `update_required`, which the start-up report may correct).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::records {

class Fields;
class JsonWriter;

struct VersionInfo {
    std::string min_version;
    std::string recommended_version;
    std::string latest_version;
    bool update_required = false;
    bool update_available = false;
    bool force_update = false;
    std::optional<std::string> store_url;
    std::optional<std::string> release_notes;
    nlohmann::ordered_json feature_flags;  // any value, null included; never interpreted

    bool operator==(const VersionInfo&) const = default;
};

void describe(Fields& f, VersionInfo& r);
void write_json(JsonWriter& w, const VersionInfo& r);

}  // namespace orvane::records
