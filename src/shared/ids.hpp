// Identifiers and time texts the program writes into its own rows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvane {

// A random version 4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4();

// A new object name for the storage: 32 lower-case hex digits of 16 random bytes, then the
// extension of `file_name` (from its last '.', if any).
std::string new_storage_name(std::string_view file_name);

// UTC "%Y-%m-%d %H:%M:%S".
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);
// The same for the app clock's current time.
std::string utc_now_text();
// RFC 3339 UTC with milliseconds: "2026-12-15T05:26:24.123Z".
std::string format_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace orvane
