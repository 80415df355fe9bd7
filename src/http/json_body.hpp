// Reading a whole answer body as one generic JSON value (the media listings' reader).
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace orvane::http {

// One JSON value, trailing white space allowed; the reader's description ending in
// "at line L column C" otherwise.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text);

// The answer's body (whose status the caller judged) as one JSON value, or the client's error.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_response_body(
    const Response& response);

}  // namespace orvane::http
