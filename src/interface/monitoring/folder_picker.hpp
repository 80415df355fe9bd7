// The folder picker that `select_monitoring_folder` shows. The shell installs the native chooser
// (or the scripted stand-in of headless runs and tests); with none installed the request ends
// unanswered, never with a made-up choice.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvane::ipc::monitoring {

// The outcome: a chosen folder (a local path or a "file://" address), or nothing when cancelled.
// Dropping the callback without calling it means the picker never ran.
using FolderPickerDone = std::function<void(std::optional<std::string>)>;
using FolderPicker = std::function<void(std::string title, FolderPickerDone done)>;

void set_folder_picker(FolderPicker picker);
// Shows the installed picker; false (and `done` dropped) when none is installed.
bool run_folder_picker(std::string title, FolderPickerDone done);

inline constexpr const char* kFolderPickerTitle = "Selecionar pasta para monitoramento";

}  // namespace orvane::ipc::monitoring
