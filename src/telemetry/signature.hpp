// Report signatures: the 23 ordered normalisation rules that mask ids, names, sizes and bodies,
// the signature text that titles a report, and the SHA-256 signature that groups it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::telemetry {

std::string normalize_report_text(std::string_view text);
std::string report_signature_text(std::string_view full_text, std::optional<std::string_view> type);
std::string report_signature(std::string_view type, std::string_view source,
                             std::string_view message_text);
std::string sha256_hex(std::string_view bytes);

// Full Unicode lower-casing (ICU, root locale).
std::string unicode_lower(std::string_view text);

}  // namespace orvane::telemetry
