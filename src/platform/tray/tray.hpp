// The tray icon of the desktop: an icon with a menu and a tooltip text. The menu is handed over
// as a whole each time (never edited in place). Implemented with Ayatana AppIndicator.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::platform {

struct MenuEntry {
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = true;
    bool separator = false;
    bool operator==(const MenuEntry&) const = default;
};
using MenuModel = std::vector<MenuEntry>;

enum class IconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct IconEvent {
    IconEventKind kind = IconEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    // Both run on the desktop's main thread; a caller on another thread waits until applied.
    virtual std::expected<void, std::string> set_menu(MenuModel menu) = 0;
    virtual std::expected<void, std::string> set_tooltip(std::string text) = 0;
};

struct TrayOptions {
    MenuModel menu;
    std::string tooltip;
    std::string icon;  // an icon name of the theme or an absolute image path
    std::function<void(const std::string& id)> on_menu;
    std::function<void(const IconEvent&)> on_icon;
    // Runs a function on the desktop's main thread (the GTK loop).
    std::function<void(std::function<void()>)> run_on_main;
};

// Call on the desktop's main thread.
[[nodiscard]] std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(TrayOptions options);

}  // namespace orvane::platform
