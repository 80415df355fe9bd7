/*
 * Resolves the per-user data and configuration folders from the environment, creates private
 * folder chains and brings folder paths into one key form. The two getters share xdg_dir() and
 * differ only in variable and fallback; creating the folder is a separate call.
 */
#include "shared/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "shared/os_error.hpp"
#include "shared/unicode.hpp"

namespace orvane {
namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> xdg_dir(const char* var, const char* fallback) {
    const char* value = std::getenv(var);
    fs::path base;
    // An unset, empty or relative value is ignored in favour of the fallback under HOME.
    if (value && *value && fs::path(value).is_absolute()) {
        base = value;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::unexpected("Não foi possível encontrar diretório de dados local do sistema");
        base = fs::path(home) / fallback;
    }
    return base / kBundleIdentifier;
}

}  // namespace

std::expected<fs::path, std::string> get_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::expected<fs::path, std::string> get_app_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
    std::vector<fs::path> missing;
    // Collects missing folders from the deepest upwards, stopping at the first that exists. A
    // relative path ends at an empty parent, an absolute one at the root, which is its own parent.
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Parents come first because the list is walked backwards. EEXIST is accepted, since
        // another process may have created the folder after the check.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
    }
    return {};
}

std::string normalize_path_separators(std::string_view path) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = trim_unicode_space(path.substr(start, end - start));
        if (!piece.empty() && piece != ".") {
            if (!out.empty()) out += '/';
            out += piece;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace orvane
