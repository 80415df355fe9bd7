#include "context/app_context.hpp"

#include <array>

#include "context/csp.hpp"

namespace orvane::context {
namespace {

// The window icon: the accent colour on a rounded square with a white upward arrow.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
    std::array<std::uint8_t, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            auto* p = &px[(y * 32 + x) * 4];
            int dx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
            int dy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
            bool inside = dx * dx + dy * dy <= 36;
            if (!inside) continue;
            bool shaft = x >= 14 && x <= 17 && y >= 12 && y <= 25;
            int half = y - 6;
            bool head = y >= 6 && y < 14 && x >= 16 - half && x <= 15 + half;
            bool white = shaft || head;
            p[0] = white ? 255 : 0x2D;
            p[1] = white ? 255 : 0xC6;
            p[2] = white ? 255 : 0xF0;
            p[3] = 255;
        }
    return px;
}

constexpr auto kIcon = make_icon();

WindowSettings main_window() {
    WindowSettings w;
    w.label = "main";
    w.create_at_start = true;
    w.url = "index.html";
    w.title = "Orvane Uploader";
    w.width = 1400;
    w.height = 900;
    w.min_width = 800;
    w.min_height = 600;
    return w;  // the other members keep the values the struct gives them
}

}  // namespace

WindowIcon default_window_icon() { return {32, 32, kIcon}; }

const WindowSettings* AppContext::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

AppContext build_app_context() {
    AppContext ctx;
    ctx.product_name = "Orvane Uploader";
    ctx.version = {2, 6, 2};
    ctx.version_text = "2.6.2";
    ctx.identifier = "com.orvane.desktop-uploader";
    ctx.package_name = "app";
    ctx.package_description = "Orvane Uploader";
    ctx.windows.push_back(main_window());
    ctx.frontend_build_dir = "../dist";
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
    ctx.window_icon = default_window_icon();
    ctx.files = &embedded_files();
    ctx.security.content_security_policy = content_security_policy(ctx.files->build_api_url());
    ctx.security.add_script_hashes = true;
    ctx.permissions = build_permission_set();
    return ctx;
}

}  // namespace orvane::context
