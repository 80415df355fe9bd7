/*
 * Turns the outcome of disk writes into changes of the program-wide disk-full flag, and sends
 * progress and error texts to the page as JSON events. Changes of the flag reach the page through
 * the notifier that set_disk_alert_app_handle installs.
 */
#include "modules/system/disk_alert.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "shared/app_flags.hpp"
#include "shared/classifiers.hpp"

namespace orvane::system {

void set_disk_alert_app_handle(std::shared_ptr<AppHandle> app) {
    static std::once_flag once;
    std::call_once(once, [&] {
        set_disk_full_notifier([app = std::move(app)](bool active) -> std::expected<void, std::string> {
            try {
                app->emit("system:disk_full", active ? R"({"active":true})" : R"({"active":false})");
            } catch (const std::exception& e) {
                // The notifier reports failure by value, so an exception from emit is turned into
                // an error text here.
                return std::unexpected(std::string(e.what()));
            }
            return {};
        });
    });
}

void report_disk_write_error(std::string_view error) {
    if (is_disk_full_error(error)) mark_disk_full();
}

void report_disk_write_success() { clear_disk_full(); }

void emit_sync_progress(const std::shared_ptr<AppHandle>& app, const std::string& message) {
    if (!app) return;
    try {
        // Dumping a bare string quotes and escapes it. The replace handler swaps invalid UTF-8 for
        // U+FFFD, where the default one would throw and lose the event.
        app->emit("sync-progress", nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (...) {
    }
}

void emit_sync_error(const std::shared_ptr<AppHandle>& app, const std::string& target_id, const std::string& message) {
    if (!app) return;
    nlohmann::ordered_json j;
    j["target_id"] = target_id;
    j["message"] = message;
    try {
        app->emit("sync-error", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    } catch (...) {
    }
}

}  // namespace orvane::system
