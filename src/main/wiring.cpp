#include "main/wiring.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include "actors/monitoring/discovery/file_processor.hpp"
#include "actors/monitoring/scanner.hpp"
#include "actors/upload/services.hpp"
#include "database/bootstrap.hpp"
#include "database/repositories/targets/targets_repository.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "http/token.hpp"
#include "http/upload/upload.hpp"
#include "modules/logging/business_log.hpp"
#include "modules/maintenance/maintenance.hpp"
#include "modules/targets/cleanup.hpp"
#include "telemetry/before_send.hpp"
#include "telemetry/panic.hpp"
#include "telemetry/sentry.hpp"
#include "telemetry/telemetry.hpp"

namespace orvane::app {
namespace {

namespace sentry = telemetry::sentry;

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && (std::string(v) == "1" || std::string(v) == "true");
}

}  // namespace

void start_telemetry() {
    sentry::ClientOptions options;
    options.dsn = env_or("SENTRY_DSN", "");
    options.environment = env_or("SENTRY_ENV", "production");
    options.release = env_or("SENTRY_RELEASE", "orvane-uploader@" ORVANE_VERSION);
    options.debug = env_flag("SENTRY_DEBUG");
    if (const char* traces = std::getenv("SENTRY_TRACES")) options.traces_sample_rate = std::strtof(traces, nullptr);
    options.before_send = telemetry::sentry_before_send;
    sentry::bind_client(std::make_shared<sentry::Client>(std::move(options)));
    telemetry::init_telemetry();
    telemetry::install_panic_hook();
}

void wire_services() {
    db::BootstrapHooks hooks;
    hooks.run_maintenance_cycle = []() -> std::expected<void, std::string> {
        maintenance::run_maintenance_cycle();
        return {};
    };
    hooks.set_error_report_user = [](std::string_view id, const std::optional<std::string>& name,
                                     const std::optional<std::string>& email) {
        auto client = sentry::current_client();
        if (!client || !client->enabled()) return;
        client->set_user(sentry::User{std::string(id), name, email});
    };
    hooks.force_recover_all_uploading = [] { return db::force_recover_all_uploading(); };
    db::set_bootstrap_hooks(std::move(hooks));

    auto& s = actors::upload_services();
    s.get_auth_token = [] { return http::get_auth_token(); };
    s.upload_file = [](transport::UploadRequest request) { return transport::upload_file(std::move(request)); };
    s.get_target_name = [](const std::string& target_id) -> std::optional<std::string> {
        auto name = store::get_target_name(target_id);
        return name ? *name : std::nullopt;
    };
    s.persist_upload_log = [](const std::string& event_type, const actors::UploadLogDetails& d,
                              const std::string& message) {
        logging::UploadLogContext c;
        c.upload_id = d.upload_id;
        c.file_id = d.file_id;
        c.folder_id = d.folder_id;
        c.monitoring_id = d.monitoring_id;
        c.duration_ms = d.duration_ms;
        c.upload_speed_bps = d.upload_speed_bps;
        c.file_name = d.file_name;
        c.media_type = d.media_type;
        c.target_id = d.target_id;
        c.target_name = d.target_name.value_or("");
        c.target_type = d.target_type;
        c.folder_name = d.folder_name;
        c.checksum = d.checksum;
        c.error = d.error;
        c.file_size = d.file_size;
        c.retries = d.retries;
        return logging::persist_log(logging::build_upload_log_entry(event_type, c, message));
    };
    s.requeue_failed_uploads = [](std::uint32_t max_attempts) {
        return db::requeue_failed_uploads_by_target(std::nullopt, max_attempts);
    };
    s.active_scans = [] { return monitoring::ACTIVE_SCANS.load(std::memory_order_acquire); };
    s.cleanup_target_not_found = [](std::string target_id, std::string name) {
        return targets::cleanup_target_not_found(std::move(target_id), std::move(name));
    };

    monitoring::DiscoveryServices discovery;
    discovery.handle_missing_monitored_path = [](std::shared_ptr<AppHandle> app, std::string target_id,
                                                 std::string root) -> rt::Task<void> {
        co_await rt::run_blocking([&] { targets::handle_missing_monitored_path(app, target_id, root); });
    };
    monitoring::set_discovery_services(std::move(discovery));
}

}  // namespace orvane::app
