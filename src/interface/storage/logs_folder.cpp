// open_logs_folder: creates the log folder when missing and shows it in the file manager.
#include "interface/storage/logs_folder.hpp"

#include <fmt/format.h>
#include <mutex>

#include "interface/storage/handlers.hpp"
#include "platform/opener/opener.hpp"
#include "shared/log.hpp"
#include "telemetry/file_logger.hpp"

namespace orvane::ipc::storage {
namespace {

namespace fs = std::filesystem;
// Finds the log folder, creates it if its status cannot be read, and passes its absolute path to
// the current opener. The command is synchronous and answers null once the opener reports success.
// The opener is process-wide state behind a mutex.
constexpr std::string_view kLogsFolderTarget = "app::interface::storage::logs_folder";

std::mutex g_opener_mutex;
FolderOpener g_opener;

std::expected<void, std::string> open_with_system(const fs::path& folder) {
    return platform::opener::open_path(folder.string());
}

// Returns a copy made under the lock, so the opener runs after the lock is released and a slow one
// does not block set_logs_folder_opener.
FolderOpener opener() {
    std::lock_guard lock(g_opener_mutex);
    return g_opener ? g_opener : FolderOpener(&open_with_system);
}

Answer open_logs_folder(Request&) {
    const fs::path dir = telemetry::log_dir_path();
    std::error_code ec;
    (void)fs::status(dir, ec);
    if (ec) {
        if (auto made = telemetry::create_log_dir(dir); !made)
            return Answer::failure(fmt::format("Erro ao criar pasta de logs: {}", made.error()));
    }
    log::info(kLogsFolderTarget, "[Interface] - abrindo pasta de logs", {{"path", dir.string()}});
    std::error_code abs_ec;
    fs::path full = fs::absolute(dir, abs_ec);
    // If no absolute path can be formed, the folder is tried as it stands.
    if (abs_ec) full = dir;
    // Normalising is purely textual: /a/b/../logs becomes /a/logs.
    if (auto opened = opener()(full.lexically_normal()); !opened)
        return Answer::failure(fmt::format("Erro ao abrir pasta de logs: {}", opened.error()));
    return Answer::null();
}

}  // namespace

void set_logs_folder_opener(FolderOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

void register_logs_folder_commands(Registry& r) {
    r.sync("open_logs_folder", &open_logs_folder);
}

}  // namespace orvane::ipc::storage
