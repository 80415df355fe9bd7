// The user's clicks on the tray: menu entries and icon events. Both record the time of the last
// tray interaction, during which the statistics task leaves the tray alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/tray/tray.hpp"
#include "shared/window.hpp"

namespace orvane::tray {

void handle_tray_menu_event(const std::shared_ptr<AppHandle>& app, const std::string& id);
void handle_tray_icon_event(const std::shared_ptr<AppHandle>& app, const platform::IconEvent& event);

// What "quit" does: end the program with status 0 (set at start-up).
void set_quit_handler(std::function<void()> quit);

}  // namespace orvane::tray
