/*
 * Fills one AppContext in memory from constants and the results of the other context helpers.
 * build_app_context sets the embedded files before the policy, because the policy is worked out
 * from the API address they carry. The window method then finds settings by label in the finished
 * value.
 */
#include "context/app_context.hpp"

#include "context/csp.hpp"

namespace orvane::context {
namespace {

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

WindowIcon default_window_icon() { return logo_image(32); }

const WindowSettings* AppContext::window(std::string_view label) const {
    // The first match wins. The pointer refers into the windows vector, so it lasts only while
    // that vector is neither resized nor destroyed.
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

AppContext build_app_context() {
    AppContext ctx;
    ctx.product_name = "Orvane Uploader";
    // Neither version member is derived from the other; change both together.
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
