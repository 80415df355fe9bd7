// The tray language's file: "locale.txt" in the application's config folder, read at start.
#pragma once

#include <filesystem>
#include <optional>

namespace orvane::tray {

// The folder recorded by the setup step (once; a second call is ignored).
void set_stored_app_data_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> stored_app_data_dir();

// Reads "locale.txt" in `dir`: surrounding white space ignored, then exactly one of the five
// codes, else nothing (a missing, unreadable or non-UTF-8 file also gives nothing).
std::optional<std::string> read_locale_file(const std::filesystem::path& dir);

}  // namespace orvane::tray
