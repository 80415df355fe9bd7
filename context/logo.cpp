/*
 * Chooses the embedded logo picture for a requested size and finds out whether the icon theme
 * holds the program's icon. Both work without failing: with no images or no theme folder the
 * answer is empty.
 */
#include "context/logo.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

namespace orvane::context {

IconImage logo_image(int size) {
    const auto images = logo_images();
    // Relies on the ascending order of the sizes: the first one wide enough is also the smallest.
    for (const auto& image : images)
        if (image.width >= size) return image;
    return images.empty() ? IconImage{} : images.back();
}

std::string installed_icon_name() {
    namespace fs = std::filesystem;
    std::vector<fs::path> roots;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home == '/')
        roots.emplace_back(home);
    else if (const char* h = std::getenv("HOME"); h && *h)
        roots.push_back(fs::path(h) / ".local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty() && dir.front() == '/') roots.emplace_back(dir);

    const std::string name(kIconName);
    std::error_code ec;
    for (const auto& root : roots) {
        const fs::path theme = root / "icons/hicolor";
        // A missing theme folder sets ec, which skips the loop; it is cleared before the next
        // root.
        for (fs::directory_iterator it(theme, ec), end; !ec && it != end; it.increment(ec))
            for (const char* ext : {".png", ".svg"})
                if (fs::exists(it->path() / "apps" / (name + ext), ec)) return name;
        ec.clear();
    }
    return {};
}

}  // namespace orvane::context
