// The front-end events of monitoring progress and the disk-full alert: the program-wide flag
// (shared/app_flags.hpp) mirrored to the page as `system:disk_full` whenever it changes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shared/window.hpp"

namespace orvane::system {

// Sets the application handle the alert emits with; a second call is ignored.
void set_disk_alert_app_handle(std::shared_ptr<AppHandle> app);

// After a failed write: raises the flag when the text is a disk-full error (once per change).
void report_disk_write_error(std::string_view error);
// After a successful write: clears the flag (once per change).
void report_disk_write_success();

// "sync-progress" with the text as a JSON string.
void emit_sync_progress(const std::shared_ptr<AppHandle>& app, const std::string& message);
// "sync-error" with {"target_id","message"}.
void emit_sync_error(const std::shared_ptr<AppHandle>& app, const std::string& target_id, const std::string& message);

}  // namespace orvane::system
