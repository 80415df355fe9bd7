/*
 * Reads the version verdict from JSON and writes it back under the same keys in the same order.
 * The two lists are kept by hand, so a new field must be added to both or it is lost on one side.
 */
#include "shared/records/version_info.hpp"

#include "shared/records/reader.hpp"
#include "shared/records/writer.hpp"

namespace orvane::records {

void describe(Fields& f, VersionInfo& r) {
    f.name("VersionInfo");
    f.field("min_version", r.min_version);
    f.field("recommended_version", r.recommended_version);
    f.field("latest_version", r.latest_version);
    f.field("update_required", r.update_required);
    f.field("update_available", r.update_available);
    f.field("force_update", r.force_update);
    f.field("store_url", r.store_url);
    f.field("release_notes", r.release_notes);
    // Not a std::optional, so the key must be present, although its value may be null.
    f.field("feature_flags", r.feature_flags);
}

void write_json(JsonWriter& w, const VersionInfo& r) {
    w.begin_object();
    w.member("min_version", r.min_version);
    w.member("recommended_version", r.recommended_version);
    w.member("latest_version", r.latest_version);
    w.member("update_required", r.update_required);
    w.member("update_available", r.update_available);
    w.member("force_update", r.force_update);
    w.member("store_url", r.store_url);
    w.member("release_notes", r.release_notes);
    w.member("feature_flags", r.feature_flags);
    w.end_object();
}

}  // namespace orvane::records
