// Reads of the cached remote media that the front end asks for directly: every cached row of a
// target, and whether a remote folder already holds a file name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/targets/records.hpp"

namespace orvane::store {

// By `file_name`; `folder_id` is the column as stored (0 for the root).
[[nodiscard]] std::expected<std::vector<TargetMidia>, std::string> list_target_midias(
    const std::string& target_id);

// The name without its final extension when that is shorter than the name, else the name
// itself: "dir/IMG_0001.JPG" → "IMG_0001", ".hidden" → ".hidden".
std::string second_file_name(std::string_view file_name);

// One indexed look-up on (target_id, folder_id) for either name; a look-up above 50 ms is
// logged as a warning.
[[nodiscard]] std::expected<bool, std::string> file_exists_in_target(const std::string& target_id,
                                                                     const std::string& file_name,
                                                                     std::int64_t folder_id);

}  // namespace orvane::store
