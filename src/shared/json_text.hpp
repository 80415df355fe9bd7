// Minimal JSON string quoting for hand-built compact JSON (UTF-8 kept, not \u-escaped).
#pragma once

#include <string>
#include <string_view>

namespace orvane {

void append_json_string(std::string& out, std::string_view text);

}  // namespace orvane
