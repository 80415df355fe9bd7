/*
 * Answers whether a target's remote folder already holds a file name, from name sets kept in
 * memory. A lookup tries the map under a shared lock, reads the database with no lock held on a
 * miss, then stores the set under the exclusive lock. Stored sets are immutable and held by
 * shared_ptr, so a reader can go on using one after its entry is erased. Once the broken flag is
 * set, lookups return errors and invalidation only logs.
 */
#include "database/repositories/uploads/target_midias_cache.hpp"

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "database/connection.hpp"
#include "database/repositories/targets/media_hook.hpp"
#include "database/sqlite.hpp"
#include "shared/log.hpp"

namespace orvane::db {

namespace {
constexpr std::string_view kTarget = "app::database::repositories::target_midias_cache";
}

// For "trip/IMG_1.jpg" the full name is tried first, then "IMG_1": the folder part is cut, and the
// last dot sits at index 5. Only the last extension goes, so "a.tar.gz" falls back to "a.tar".
bool remote_names_match(const RemoteNameSet& set, std::string_view file_name) {
    if (set.empty()) return false;
    if (set.find(file_name) != set.end()) return true;

    std::string_view component = file_name;
    // Trailing separators go first; otherwise the cut after the last separator would leave an
    // empty component.
    while (!component.empty() && (component.back() == '/' || component.back() == '\\'))
        component.remove_suffix(1);
    if (auto sep = component.find_last_of("/\\"); sep != std::string_view::npos)
        component.remove_prefix(sep + 1);
    // Without this test the last dot of ".." would give the stem ".".
    if (component == "..") return false;
    const auto dot = component.rfind('.');
    // A dot at index 0 marks a name such as ".nomedia", which is all stem and has no extension to
    // remove.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view stem = component.substr(0, dot);
    return !stem.empty() && stem.size() < file_name.size() && set.find(stem) != set.end();
}

TargetMidiasCache& TargetMidiasCache::global() {
    static TargetMidiasCache cache;
    // The targets store's media writers report their commits through this hook. Until the cache
    // is first used it holds nothing that could go stale.
    static const bool hooked = [] {
        // The lambda needs no capture because cache is static, and static initialization registers
        // the hook once even when several threads arrive together.
        store::set_on_target_media_changed(
            [](const std::string& target_id) { cache.invalidate(target_id); });
        return true;
    }();
    (void)hooked;
    return cache;
}

// Key hashes through this same function, so a KeyView finds an entry stored under an equal Key
// without building a string.
std::size_t TargetMidiasCache::KeyHash::operator()(const KeyView& k) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(k.target_id);
    return h ^
           (std::hash<std::int64_t>{}(k.folder_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::expected<std::shared_ptr<const RemoteNameSet>, std::string> TargetMidiasCache::load(
    std::string_view target_id, std::int64_t folder_id) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn)
        return std::unexpected(fmt::format("Erro ao obter conexão pro cache: {}", conn.error()));
    auto stmt = Statement::prepare(
        *conn, "SELECT file_name FROM target_midias WHERE target_id = ?1 AND folder_id = ?2");
    if (!stmt)
        return std::unexpected(fmt::format("Erro ao preparar query do cache: {}", stmt.error()));
    stmt->bind(1, target_id).bind(2, folder_id);

    auto names = std::make_shared<RemoteNameSet>();
    // The flag only chooses the error text: a failure on the first step is reported as the query
    // failing, a later one as a name that could not be read.
    for (bool first = true;; first = false) {
        auto row = stmt->step();
        if (!row) {
            return std::unexpected(
                first ? fmt::format("Erro ao executar query do cache: {}", row.error())
                      : fmt::format("Erro ao ler nome do cache: {}", row.error()));
        }
        if (!*row) break;
        const int type = sqlite3_column_type(stmt->handle(), 0);
        // One unreadable name fails the whole load, so a partial set is never cached and cannot
        // answer "absent" by mistake.
        if (type != SQLITE_TEXT && type != SQLITE_BLOB)
            return std::unexpected("Erro ao ler nome do cache: file_name não é texto");
        // The stored bytes, not a re-encoding: names are compared byte for byte.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt->handle(), 0));
        names->emplace(data ? data : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), 0)));
    }
    // A folder without rows yields an empty set, which is cached like any other and spares the
    // next lookup a query.
    return std::shared_ptr<const RemoteNameSet>(std::move(names));
}

std::expected<bool, std::string> TargetMidiasCache::contains_file(
    std::string_view target_id, std::optional<std::int64_t> folder_id, std::string_view file_name) {
    // A missing folder id and an explicit 0 share one entry. The key only borrows target_id, so it
    // must not outlive this call.
    const KeyView key{target_id, folder_id.value_or(0)};
    {
        std::shared_lock lock(mutex_);
        if (broken_) {
            log::error(kTarget, "[TargetMidiasCache] read lock poisoned",
                       {{"error", broken_reason_}});
            return std::unexpected("Cache read lock poisoned");
        }
        if (auto it = entries_.find(key); it != entries_.end())
            return remote_names_match(*it->second, file_name);
    }

    // Read with no lock held; two callers missing the same key may both read, the first store wins.
    auto loaded = load(key.target_id, key.folder_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));

    std::shared_ptr<const RemoteNameSet> set;
    {
        std::unique_lock lock(mutex_);
        // Checked again because the flag may have been set while no lock was held.
        if (broken_) {
            log::error(kTarget, "[TargetMidiasCache] write lock poisoned",
                       {{"error", broken_reason_}});
            return std::unexpected("Cache write lock poisoned");
        }
        try {
            // try_emplace keeps an entry that is already there, so set may be another caller's
            // load rather than this one.
            auto [it, inserted] =
                entries_.try_emplace(Key{std::string(key.target_id), key.folder_id}, *loaded);
            set = it->second;
        } catch (const std::exception& e) {
            // An exception while storing, such as a failed allocation, disables the cache for
            // later callers too, since nothing here clears the flag.
            broken_ = true;
            broken_reason_ = e.what();
            log::error(kTarget, "[TargetMidiasCache] write lock poisoned",
                       {{"error", broken_reason_}});
            return std::unexpected("Cache write lock poisoned");
        }
    }
    return remote_names_match(*set, file_name);
}

void TargetMidiasCache::invalidate(std::string_view target_id) {
    std::unique_lock lock(mutex_);
    if (broken_) {
        log::error(kTarget, "[TargetMidiasCache] write lock poisoned em invalidate",
                   {{"target_id", std::string(target_id)}, {"error", broken_reason_}});
        return;
    }
    // Keys are hashed with their folder, so a target's entries are scattered and the whole map has
    // to be walked.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first.target_id == target_id; });
}

void TargetMidiasCache::mark_broken(std::string reason) {
    std::unique_lock lock(mutex_);
    broken_ = true;
    broken_reason_ = std::move(reason);
}

}  // namespace orvane::db
