// The text of one console or log-file line, and the UTC time texts the layers share.
#pragma once

#include <chrono>
#include <string>

#include "shared/log.hpp"

namespace orvane::telemetry {

// time, level, target, source file:line, message and fields; colour escapes only when asked.
std::string format_line(const log::Event& event, bool colour);

// "2025-03-07" (UTC).
std::string utc_date(std::chrono::system_clock::time_point t);

// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, as few as show the time exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace orvane::telemetry
