// The one value the shell starts with: identity, the main window's settings, the policy, the
// embedded front end and the permission set. Built once, read-only afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded_files.hpp"
#include "context/logo.hpp"
#include "context/permissions.hpp"

namespace orvane::context {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
};

struct WindowSettings {
    std::string label;
    bool create_at_start = true;
    std::string url;
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool center = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool visible = true;
    bool focus = true, focusable = true;
    bool decorations = true, shadow = true;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, skip_taskbar = false, capture_protected = false;
    bool accept_file_drops = true;
    bool zoom_shortcuts = false;
    bool browser_extensions = false, private_mode = false, scripts_disabled = false;
    bool https_origin = false;
};

struct SecuritySettings {
    std::string content_security_policy;
    bool add_script_hashes = true;
};

// 32 x 32 RGBA, 4096 bytes: the logo.
using WindowIcon = IconImage;

struct AppContext {
    std::string product_name;
    SemVer version;
    std::string version_text;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    std::vector<WindowSettings> windows;
    std::string frontend_build_dir;
    std::vector<std::string> bundle_icons;
    WindowIcon window_icon;
    SecuritySettings security;
    const EmbeddedFileTable* files = nullptr;  // static, lives for the process
    PermissionSet permissions;

    // The settings of the window with this label, or nullptr.
    const WindowSettings* window(std::string_view label) const;
};

// Only fills memory: reads no file and no environment.
AppContext build_app_context();

// The application's default window icon, which the tray shows too.
WindowIcon default_window_icon();

}  // namespace orvane::context
