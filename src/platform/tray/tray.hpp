// The tray icon of the desktop: an icon with a menu and a tooltip text. The menu is handed over
// as a whole each time (never edited in place). Published as our own StatusNotifierItem on the
// session bus, its menu exported through dbusmenu: hosts of KDE Plasma, GNOME (AppIndicator
// extension), XFCE and Cinnamon show it, report left and middle clicks and show the tooltip.
#pragma once

#include <expected>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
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

// width x height, RGBA row by row.
struct TrayImage {
    int width = 0, height = 0;
    std::span<const std::uint8_t> rgba;
};

struct TrayOptions {
    MenuModel menu;
    std::string tooltip;
    // The icon: the icon theme's picture of this name when not empty (an installed program),
    // and always these pixels at a few sizes (the program's logo), which hosts draw otherwise.
    std::string icon_name;
    std::vector<TrayImage> icons;
    std::function<void(const std::string& id)> on_menu;
    std::function<void(const IconEvent&)> on_icon;
    // Runs a function on the desktop's main thread (the GTK loop).
    std::function<void(std::function<void()>)> run_on_main;
};

// Call on the desktop's main thread. Without a session bus or a tray host the icon still exists
// (and registers when a host appears); that is logged once, never an error.
[[nodiscard]] std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(TrayOptions options);

}  // namespace orvane::platform
