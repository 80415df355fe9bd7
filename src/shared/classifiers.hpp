// The shared vocabulary of failure texts: pure tests that decide retries, log levels and user
// wording from an error text. Every test lower-cases its input (full Unicode) before looking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

enum class UploadErrorKind {
    OperationNotPermitted = 1,
    PermissionDenied = 2,
    LocalFileMissing = 3,
    TargetNotFound = 4,
    AccessDenied = 5,
    S3Upload = 6,
    Network = 7,
    Unknown = 8,
};

// "operation_not_permitted", "permission_denied", ... as the uploads list shows it.
std::string_view upload_error_code(UploadErrorKind kind);

// Full Unicode lower-casing (ICU); ASCII-only text takes a fast path.
std::string lower_text(std::string_view text);

// Both matchers take text that is already lower-cased.
bool contains_os_error(std::string_view lower, int code);
bool contains_http_status(std::string_view lower, int code);

bool is_access_denied_error(std::string_view text);
bool is_operation_not_permitted_error(std::string_view text);
bool is_permission_denied_error(std::string_view text);
bool is_file_not_found_error(std::string_view text);
bool is_disk_full_error(std::string_view text);
bool is_db_busy_error(std::string_view text);

bool is_not_found_response(std::string_view text);
bool is_target_not_found_error(std::string_view text);
bool is_expected_error(std::string_view text);
bool is_non_retryable_error(std::string_view text);

UploadErrorKind classify_upload_error(std::string_view text);
std::optional<std::string> permission_error_user_message(std::string_view text);
bool is_retryable_upload_error(std::string_view text);

}  // namespace orvane
