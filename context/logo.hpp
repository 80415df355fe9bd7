// The program's logo (the page's logo-orvane.png), embedded at the sizes the desktop asks for:
// the window, the tray and the notifications show these pixels; the installed menu entry shows
// the same picture from the icon theme, under kIconName.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane::context {

inline constexpr std::string_view kIconName = "orvane-uploader";

// width x height, RGBA row by row.
struct IconImage {
    int width = 0, height = 0;
    std::span<const std::uint8_t> rgba;
};

// Every embedded size, smallest first.
std::span<const IconImage> logo_images();

// The embedded image of this size, or the smallest larger one (the largest when none is).
IconImage logo_image(int size);

// kIconName when the icon theme holds it (the program was installed: the user's or the system's
// icons/hicolor under the XDG data folders), else empty.
std::string installed_icon_name();

}  // namespace orvane::context
