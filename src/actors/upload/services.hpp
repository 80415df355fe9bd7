// What the upload workers use of their neighbours (token store, transport, targets store,
// notifications, business log, target clean-up). The program wires the real ones at start;
// every hook left empty behaves as "not available" in the way each call site documents.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "database/repositories/uploads/upload_queue.hpp"
#include "http/upload/upload_request.hpp"
#include "shared/records/business_log.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::actors {

// The values of one upload's business log entry.
struct UploadLogDetails {
    std::optional<std::int64_t> file_id;
    std::string upload_id;
    std::string file_name;
    std::int64_t file_size = 0;
    std::string media_type;
    std::string target_id;
    std::optional<std::string> target_name;
    std::string target_type;
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> folder_name;
    std::optional<std::int64_t> monitoring_id;
    std::optional<std::string> checksum;
    std::int32_t retries = 0;
    std::optional<std::string> error;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::int64_t> upload_speed_bps;
};

struct UploadServices {
    std::function<std::expected<std::string, std::string>()> get_auth_token;
    std::function<rt::Task<std::expected<std::int64_t, std::string>>(transport::UploadRequest)> upload_file;
    std::function<std::optional<std::string>(const std::string& target_id)> get_target_name;
    // (kind, file path, file name, file size, target id)
    std::function<void(const std::string&, const std::string&, const std::string&, std::int64_t, const std::string&)>
        enqueue_notification;
    // (file path, file name, file size, target id, error)
    std::function<void(const std::string&, const std::string&, std::int64_t, const std::string&, const std::string&)>
        notify_upload_error;
    // Builds the entry of `event_type` and writes it into the business log.
    std::function<std::expected<void, std::string>(const std::string& event_type, const UploadLogDetails&,
                                                   const std::string& message)>
        persist_upload_log;
    // The same entry as the row it is stored as, for a write in the transaction of the change it
    // describes; then what the business log does once such a write is over. Without both, every
    // entry goes through `persist_upload_log`.
    std::function<records::LogRow(const std::string& event_type, const UploadLogDetails&, const std::string& message)>
        upload_log_row;
    std::function<void(const std::expected<void, std::string>&)> upload_log_written;
    // (target id, display name)
    std::function<rt::Task<void>(std::string, std::string)> cleanup_target_not_found;
    // Full folder scans in progress (workers wait while it is not 0).
    std::function<std::uint64_t()> active_scans;
    // Failed retryable uploads back to "pending" (all targets); rows changed.
    std::function<std::expected<std::uint64_t, std::string>(std::uint32_t max_attempts)> requeue_failed_uploads;
    // Power management while uploads run.
    std::function<void()> acquire_power_assertion;
    std::function<void()> release_power_assertion;
    // Processor and memory use in hundredths of a percent.
    std::function<std::uint64_t()> cpu_usage_x100;
    std::function<std::uint64_t()> ram_usage_x100;
};

// The process-wide services; set once by the program's start-up (tests set their own).
UploadServices& upload_services();

}  // namespace orvane::actors
