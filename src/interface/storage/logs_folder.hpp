// Opening the folder of the daily log files in the file manager, through the platform opener
// unless a test puts its own in place.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace orvane::ipc::storage {

// Opens a folder with the system's default handler; the failure is the cause's text.
using FolderOpener = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// nullptr restores the default.
void set_logs_folder_opener(FolderOpener opener);

}  // namespace orvane::ipc::storage
