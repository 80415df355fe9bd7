#include "modules/tray/locale.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "modules/tray/texts.hpp"
#include "shared/unicode.hpp"

namespace orvane::tray {
namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_dir;
}  // namespace

void set_stored_app_data_dir(std::filesystem::path dir) {
    std::lock_guard lock(g_mutex);
    if (!g_dir) g_dir = std::move(dir);
}

std::optional<std::filesystem::path> stored_app_data_dir() {
    std::lock_guard lock(g_mutex);
    return g_dir;
}

std::optional<std::string> read_locale_file(const std::filesystem::path& dir) {
    std::ifstream in(dir / "locale.txt", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    const std::string content = text.str();
    // Text that is not UTF-8 cannot trim down to a code, so it needs no check of its own.
    const std::string_view code = trim_unicode_space(content);
    if (!is_language_code(code)) return std::nullopt;
    return std::string(code);
}

}  // namespace orvane::tray
