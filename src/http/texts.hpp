// The failure texts every web-service request shares, and the small readers of an answer's
// head and body that feed them. The retry and the shared classifiers read these texts again,
// so their wording is fixed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::http {

// The standard reason phrase of a status ("Not Found" for 404), or nothing.
std::optional<std::string_view> reason_phrase(int status);

// "404 Not Found"; "<unknown status code>" stands for a missing phrase ("599 <unknown status
// code>").
std::string status_text(int status);

// "HTTP 503 Service Unavailable: body": the status number with its phrase, then the body.
std::string http_failure_text(int status, std::string_view body);

// "HTTP 422 Unprocessable Entity | k1=v1 k2=v2 | body" ("Unknown Status" for a missing phrase).
std::string http_long_failure_text(int status,
                                   const std::vector<std::pair<std::string, std::string>>& pairs,
                                   std::string_view body);

// "JSON parse error: {description}. Resposta: {body}" for a success answer that is not its record.
std::string json_parse_error_text(std::string_view description, std::string_view body);

// The body placeholder when a failed answer's body cannot be read.
inline constexpr std::string_view kUnknownErrorBody = "Unknown error";

// A header value is kept only when every byte is visible ASCII (0x20..0x7E) or a tab.
std::optional<std::string> kept_header_value(std::optional<std::string_view> raw);

// None, or Some("value") with the value in double quotes, for log fields and failure texts.
std::string optional_text(const std::optional<std::string>& value);
// None, or Some(42).
std::string optional_number(const std::optional<long long>& value);

// Bytes that are not valid UTF-8 become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// One path segment: RFC 3986 unreserved characters kept, every other byte %XX.
std::string encode_path_segment(std::string_view text);

// "/path?query" → "/path": addresses that may carry presigned queries go into logs this way.
std::string without_query(std::string_view url);

}  // namespace orvane::http
