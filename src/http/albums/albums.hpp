// Creating and cloning albums and events on the web service: one authenticated POST each, no
// retry, the answer read into the new target or a failure text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "shared/async/runtime.hpp"
#include "shared/records/api_responses.hpp"

namespace orvane::http {

// The request body of a creation: {} or {"tipo":N}.
std::string create_album_body(std::optional<std::int32_t> tipo);

rt::Task<std::expected<records::AlbumApiResponse, std::string>> create_album_api(
    std::optional<std::int32_t> tipo);

// The id goes into the address as one percent-encoded path segment.
rt::Task<std::expected<records::AlbumApiResponse, std::string>> clone_target_api(
    std::string source_id, records::CloneKind kind);

}  // namespace orvane::http
