// Where the program keeps its local data, and the form of folder paths used as keys.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::string_view kBundleIdentifier = "com.orvane.desktop-uploader";

// $XDG_DATA_HOME (else ~/.local/share) joined with the bundle identifier. Not created here.
std::expected<std::filesystem::path, std::string> get_app_data_dir();

// $XDG_CONFIG_HOME (else ~/.config) joined with the bundle identifier. Not created here.
std::expected<std::filesystem::path, std::string> get_app_config_dir();

// Creates `dir` and its missing parents; every folder created here is private (0700).
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Back-slashes become slashes; pieces are trimmed of white space; empty and "." pieces dropped.
std::string normalize_path_separators(std::string_view path);

}  // namespace orvane
