// Small files the program keeps for itself: private to the user, replaced whole or not at all.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// Writes `content` under a temporary name beside `path` (0600), syncs it and renames it over
// `path`: a crash leaves the old file or the new one, never a part. The folder must exist. The
// failure names the step and the system's error ("… (os error N)").
[[nodiscard]] std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                                  std::string_view content);

}  // namespace orvane
