// The text of one console or log-file line.
#pragma once

#include <string>

#include "shared/log.hpp"

namespace orvane::telemetry {

// time, level, target, source file:line, message and fields; colour escapes only when asked.
std::string format_line(const log::Event& event, bool colour);

}  // namespace orvane::telemetry
