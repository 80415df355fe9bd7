// The setup step, run once on the shell's main thread before its loop starts: the background
// tasks, the notification manager, the disk-full alert's handle, the tray language, the tray
// icon and its statistics task, and close-hides-the-window. Also the second-start callback.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shared/async/runtime.hpp"
#include "shared/window.hpp"
#include "shell/shell.hpp"

namespace orvane::app {

struct SetupOptions {
    // A desktop session: tray icon and desktop notifications (off when headless).
    bool desktop = true;
};

[[nodiscard]] std::expected<void, std::string> setup_app(shell::Shell& shell, rt::Runtime& runtime,
                                                         const SetupOptions& options);

// A later start reached us: bring the main window to the front, then pass its upload paths on
// as `cli-args-received`. Runs on the shell's main thread.
void on_second_instance(const std::shared_ptr<AppHandle>& app, const std::vector<std::string>& argv,
                        const std::string& cwd);

}  // namespace orvane::app
