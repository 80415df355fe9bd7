/*
 * Builds business-log entries and writes them to the open user database. Both builders start from
 * base_entry and copy a context into it. persist_log fetches the pool, lets add_log turn the entry
 * into a row and insert it with retries, and hands the result to note_persist_outcome, which sets
 * or clears the disk-full flag and logs failures.
 */
#include "modules/logging/business_log.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/repositories/logs/log_rows.hpp"
#include "database/write_retry.hpp"
#include "shared/app_flags.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/utc_time.hpp"
#include "telemetry/system_log_store.hpp"

namespace orvane::logging {
namespace {

constexpr std::string_view kTarget = "app::modules::logging::service";

// The id and the timestamp are set when the entry is built, not when it is written, so a delayed
// write still carries the time of the event.
Log base_entry(std::string_view event_type, std::string message) {
    Log log;
    log.timestamp = format_rfc3339_utc(rt::app_clock().system_now());
    log.id = telemetry::new_uuid_v4();
    log.event_type = std::string(event_type);
    log.message = std::move(message);
    log.status = std::string(log_status_text(event_type));
    return log;
}

// Each attempt gets its own connection and drops it on return, so none is held between retries.
std::expected<void, std::string> insert_once(const db::DbPool& pool, const records::LogRow& row) {
    auto conn = pool.get();
    if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
    return db::insert_log_row(conn->get(), row);
}

}  // namespace

std::string_view log_status_text(std::string_view event_type) {
    return records::status_for_event_type(event_type);
}

std::string_view log_level_text(std::string_view level) {
    return records::status_for_level(level);
}

Log build_upload_log_entry(std::string_view event_type, const UploadLogContext& c,
                           std::string message) {
    Log log = base_entry(event_type, std::move(message));
    log.upload_id = c.upload_id;
    log.file_id = c.file_id;
    log.folder_id = c.folder_id;
    log.monitoring_id = c.monitoring_id;
    log.duration_ms = c.duration_ms;
    log.upload_speed_bps = c.upload_speed_bps;
    log.file_name = c.file_name;
    log.media_type = c.media_type;
    log.target_id = c.target_id;
    log.target_name = c.target_name;
    log.target_type = c.target_type;
    log.folder_name = c.folder_name;
    log.checksum = c.checksum;
    log.error = c.error;
    log.error_code = c.error_code;
    log.file_size = c.file_size;
    log.retries = c.retries;
    return log;
}

Log build_monitoring_log_entry(std::string_view event_type, const MonitoringLogContext& c,
                               std::string message) {
    Log log = base_entry(event_type, std::move(message));
    log.folder_id = c.folder_id;
    log.file_id = c.file_id;
    log.target_id = c.target_id;
    log.target_name = c.target_name;
    log.target_type = c.target_type;
    log.folder_name = c.folder_name;
    log.error = c.error;
    // These fields are not optional in the entry, so an event without a file gets an empty name,
    // and type, size and retries get fixed neutral values.
    log.file_name = c.file_name.value_or("");
    log.media_type = "unknown";
    log.file_size = 0;
    log.retries = 0;
    return log;
}

std::expected<void, std::string> add_log(const db::DbPool& pool, Log log) {
    // Converted once, outside the retried lambda, so that every attempt inserts the same row with
    // the same id.
    const records::LogRow row = records::to_log_row(log);
    return db::with_write_retry("logs.add_log", [&] { return insert_once(pool, row); });
}

std::expected<void, std::string> persist_log(Log log) {
    auto pool = db::get_db_pool();
    // Without a pool no write was tried, so this path skips note_persist_outcome: the disk-full
    // flag stays as it was and the caller gets the error text without a log line from here.
    if (!pool) return std::unexpected("Erro ao obter pool: " + pool.error());
    auto written = add_log(*pool, std::move(log));
    note_persist_outcome(written);
    return written;
}

void note_persist_outcome(const std::expected<void, std::string>& written) {
    if (written) {
        clear_disk_full();
        return;
    }
    const std::string& e = written.error();
    // Only success and a full disk change the flag. After a busy database or another error, an
    // alert raised earlier stays up until a write succeeds.
    if (is_disk_full_error(e)) {
        mark_disk_full();
        log::warn(kTarget, fmt::format("Erro ao persistir log (disco cheio): {}", e));
    } else if (is_db_busy_error(e)) {
        log::warn(kTarget, fmt::format("Erro ao persistir log (transitório): {}", e));
    } else {
        log::error(kTarget, fmt::format("Erro ao persistir log: {}", e));
    }
}

}  // namespace orvane::logging
