/*
 * Walks the folders below a root and hands them to the page or to the local folder cache. The
 * recursive walk appends one record per folder, parents first, and discover_subfolders_task checks
 * the root, runs the walk and sorts the result. The discovery command and the background
 * registration both run that task on the blocking pool, since it reads the file system throughout.
 * The registration also reports its progress through events, which must end with "sync-complete"
 * so that the page knows the work is over.
 */
#include "interface/monitoring/subfolders.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "database/repositories/targets/columns.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "interface/monitoring/handlers.hpp"
#include "interface/monitoring/util.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"
#include "shared/records/writer.hpp"

namespace orvane::ipc::monitoring {
namespace {

constexpr std::string_view kSyncLog = "app::interface::sync::folders";
constexpr std::string_view kWatcherLog = "app::interface::monitoring::watcher";

// An empty name is kept: the walk passes one for a folder whose raw name is not valid UTF-8, and
// such a folder is still listed and entered.
bool skipped_name(const std::string& name) {
    if (name.empty()) return false;
    return name.front() == '.' || name == "@eaDir" || name == "Thumbs.db" ||
           name == "__pycache__" || name == "node_modules";
}

// Lets unique_ptr close the directory stream on every way out of the walk, including the early
// return of an error from a deeper level.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// `relative` is the current folder relative to the root ("" at the root itself).
std::expected<void, AppError> walk_subfolders(const std::string& current, const std::string& relative,
                                              std::uint32_t depth, std::uint32_t max_depth,
                                              std::vector<records::DiscoveredFolder>& out) {
    // The root's own entries have depth 1. A limit of 0 therefore gives an empty list without
    // opening the root, and a limit of 1 gives its direct children only.
    if (depth > max_depth) return {};
    // The stream stays open while the walk goes down into children, so up to max_depth streams can
    // be open at once.
    std::unique_ptr<DIR, DirCloser> dir(::opendir(current.c_str()));
    // A folder that cannot be opened ends the whole walk: the error is passed up through each
    // level, and the records found so far are dropped by the caller.
    if (!dir) return std::unexpected(AppError::io("Erro ao ler diretório: " + os_error_text(errno)));
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        const std::string path = current.ends_with('/') ? current + raw : current + "/" + raw;
        struct stat followed{};
        // stat follows links, so a link to a folder gets past this test and is turned away by the
        // lstat below. An entry that cannot be examined, for example because it was just deleted,
        // is skipped without an error.
        if (::stat(path.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode)) continue;
        const std::string name = store::col::is_valid_utf8(raw) ? raw : std::string();
        if (skipped_name(name)) continue;
        struct stat own{};
        // Without this, a link pointing back to a parent would be walked again and again down to
        // the depth limit. The root is not tested this way, so it may itself be a link.
        if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) continue;
        // Paths used for walking keep the raw bytes, because a repaired name would no longer open;
        // only the record's fields are made valid UTF-8. With root "/a", folder "c" inside "b" is
        // opened as "/a/b/c" and recorded as relative path "b/c", parent "b", depth 2.
        const std::string child_rel = relative.empty() ? raw : relative + "/" + raw;
        records::DiscoveredFolder f;
        f.relative_path = valid_utf8(child_rel);
        f.name = name;
        if (!relative.empty()) f.parent_path = valid_utf8(relative);
        f.depth = depth;
        out.push_back(std::move(f));
        if (auto r = walk_subfolders(path, child_rel, depth + 1, max_depth, out); !r) return r;
    }
    return {};
}

}  // namespace

std::expected<std::vector<records::DiscoveredFolder>, AppError> discover_subfolders_task(
    const std::string& root_path, std::optional<std::uint32_t> max_depth) {
    std::vector<log::Field> fields{{"root_path", root_path}};
    if (max_depth)
        fields.emplace_back("max_depth", *max_depth);
    else
        fields.emplace_back("max_depth", "None");
    log::info(kSyncLog, "Descobrindo subpastas", std::move(fields));
    // With no depth given the limit is 10, while the log line above still shows "None".
    const std::uint32_t limit = max_depth.value_or(kDefaultSubfolderDepth);
    struct stat st{};
    if (::stat(root_path.c_str(), &st) != 0)
        return std::unexpected(AppError::not_found("Diretório não existe: " + root_path));
    if (::stat(root_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(AppError::validation("Caminho não é um diretório: " + root_path));
    std::vector<records::DiscoveredFolder> out;
    if (auto r = walk_subfolders(root_path, "", 1, limit, out); !r) return std::unexpected(r.error());
    // Depth comes first, so "b" at depth 1 stands before "a/x" at depth 2, and a parent always
    // precedes its children.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.depth != b.depth) return a.depth < b.depth;
        return a.relative_path < b.relative_path;
    });
    log::info(kSyncLog, "Subpastas descobertas", {{"count", out.size()}});
    return out;
}

rt::Task<Answer> discover_subfolders(Request& req) {
    Args args(req);
    std::string root_path;
    std::optional<std::uint32_t> max_depth;
    if (!args.read("rootPath", root_path) || !args.read("maxDepth", max_depth))
        co_return args.failure();
    auto job = [&] { return discover_subfolders_task(root_path, max_depth); };
    auto folders = co_await rt::run_blocking(job);
    if (!folders) co_return Answer::error(folders.error());
    co_return Answer::value(records::to_json_text(*folders));
}

// Hands the folders back just as they were read and stores nothing; writing to the cache is done
// by discover_and_register_subfolders.
rt::Task<Answer> register_folders(Request& req) {
    Args args(req);
    std::string target_id, target_type, media_type;
    std::vector<records::DiscoveredFolder> folders;
    if (!args.read("targetId", target_id) || !args.read("targetType", target_type) ||
        !args.read("folders", folders) || !args.read("mediaType", media_type))
        co_return args.failure();
    log::info(kSyncLog, "Retornando subpastas descobertas para processamento no frontend",
              {{"count", folders.size()}});
    co_return Answer::value(records::to_json_text(folders));
}

// Both strings are taken by value because the task runs detached and may outlive the command that
// started it; references would dangle.
rt::Task<void> discover_and_register_subfolders(std::string target_id, std::string root_path) {
    emit_text_event("sync-progress", "Descobrindo subpastas locais...");
    auto walk = [&] { return discover_subfolders_task(root_path, kDefaultSubfolderDepth); };
    auto folders = co_await rt::run_blocking(walk);
    if (!folders) {
        log::error(kWatcherLog, "[Interface] - erro ao descobrir subpastas",
                   {{"error", format_app_error(folders.error())}});
        emit_sync_error(target_id,
                        "Erro ao descobrir subpastas: " + format_app_error(folders.error()));
    } else {
        const std::size_t n = folders->size();
        log::info(kWatcherLog, fmt::format("[Interface] - {} subpastas locais descobertas", n),
                  {{"count", n}});
        emit_text_event("sync-progress", fmt::format("{} subpastas locais descobertas", n));
        // Stays 0 when there is nothing to insert or the insert fails. Neither case stops the
        // "subfolders-discovered" event, which carries what was found and not what was saved.
        std::int64_t saved = 0;
        if (n > 0) {
            std::vector<std::string> paths;
            paths.reserve(n);
            for (const auto& f : *folders) paths.push_back(f.relative_path);
            auto insert = [&] { return store::insert_target_folders_batch(target_id, paths); };
            auto r = co_await rt::run_blocking(insert);
            if (r) {
                saved = *r;
                log::info(kWatcherLog, "[Interface] - Subpastas registradas apenas no cache local",
                          {{"target_id", target_id},
                           {"saved_count", saved},
                           {"total_discovered", n}});
            } else {
                log::error(kWatcherLog, "[Interface] - Erro ao registrar subpastas no cache local",
                           {{"target_id", target_id}, {"error", r.error()}});
            }
        }
        log::info(kWatcherLog, "[Interface] - subpastas locais registradas em target_folders",
                  {{"total", n}, {"saved", saved}});
        emit_json_event("subfolders-discovered", records::to_json_text(*folders));
    }
    emit_text_event("sync-complete", target_id);
}

}  // namespace orvane::ipc::monitoring
