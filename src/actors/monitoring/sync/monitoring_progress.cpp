/*
 * Writes the `monitoring-progress` payload as JSON text and emits it through the app handle.
 * Strings go through `append_json_string`, so ids and messages with quotes stay valid JSON.
 */
#include "actors/monitoring/sync/monitoring_progress.hpp"

#include <fmt/format.h>

#include "shared/json_text.hpp"

namespace orvane::actors {

std::string monitoring_progress_payload(const std::string& target_id, const std::string& phase,
                                        const std::string& message,
                                        std::optional<std::uint64_t> folders_total,
                                        std::optional<std::uint64_t> folders_synced,
                                        std::optional<std::uint64_t> midias_synced) {
    std::string out = "{\"target_id\":";
    append_json_string(out, target_id);
    out += ",\"phase\":";
    append_json_string(out, phase);
    out += ",\"message\":";
    append_json_string(out, message);
    // Presence decides, not the value: a count of 0 is written as `"folders_total":0`, and only
    // `nullopt` leaves the key out. The leading comma is right in each case because three keys are
    // already in the object.
    if (folders_total) out += fmt::format(",\"folders_total\":{}", *folders_total);
    if (folders_synced) out += fmt::format(",\"folders_synced\":{}", *folders_synced);
    if (midias_synced) out += fmt::format(",\"midias_synced\":{}", *midias_synced);
    out += '}';
    return out;
}

void emit_monitoring_progress(const std::shared_ptr<AppHandle>& app, const std::string& target_id,
                              const std::string& phase, const std::string& message,
                              std::optional<std::uint64_t> folders_total,
                              std::optional<std::uint64_t> folders_synced,
                              std::optional<std::uint64_t> midias_synced) {
    if (!app) return;
    // Covers building the payload as well as emitting it, so an exception from either cannot end
    // the sync that is reporting its progress.
    try {
        app->emit("monitoring-progress",
                  monitoring_progress_payload(target_id, phase, message, folders_total,
                                              folders_synced, midias_synced));
    } catch (...) {
    }
}

}  // namespace orvane::actors
