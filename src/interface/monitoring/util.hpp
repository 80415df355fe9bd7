// Small helpers shared by the monitoring commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::ipc::monitoring {

// Bytes that are no valid UTF-8 become U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Whole milliseconds since `start` on the program's clock (0 if it went backwards).
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);
std::chrono::steady_clock::time_point clock_now();

// Events to every page through the shell's handle; a missing handle or a failed emission is
// ignored.
void emit_text_event(std::string_view event, std::string_view text);
void emit_sync_error(const std::string& target_id, const std::string& message);
void emit_json_event(std::string_view event, std::string payload_json);

}  // namespace orvane::ipc::monitoring
