/*
 * Answers questions about the cached remote media in `target_midias`: all rows of a target, or
 * whether one remote folder holds a name. Both queries take a pooled connection through the local
 * `checkout`, bind their values and return failures as prefixed text after logging them with the
 * target. The existence test looks for two spellings at once, the name as given and the shortened
 * one from `second_file_name`.
 */
#include "database/repositories/targets/media_lookup.hpp"

#include <fmt/format.h>

#include <chrono>

#include "database/connection.hpp"
#include "database/repositories/targets/columns.hpp"
#include "database/sqlite.hpp"
#include "shared/async/clock.hpp"
#include "shared/log.hpp"

namespace orvane::store {
namespace {

constexpr std::string_view kMediaLookupTarget = "app::database::repositories::target_midias";

// A failure to get the pool itself is returned as it is and not logged; only a failed connection
// is logged and prefixed. Callers pass the error on unchanged, so it isn't logged twice.
std::expected<db::PooledConnection, std::string> checkout(const std::string& target_id) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) {
        log::error(kMediaLookupTarget, "[Database] - deu erro ao pegar conexão do banco",
                   {{"target_id", target_id}, {"error", conn.error()}});
        return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    }
    return conn;
}

// Reads by position, so the order must match the SELECT list in `list_target_midias`. The first
// unreadable column ends the read with its error, and `m` is filled only once all six are good.
std::expected<TargetMidia, std::string> read_row(const db::Statement& s) {
    TargetMidia m;
    auto target = col::text(s, 0);
    if (!target) return std::unexpected(target.error());
    auto name = col::text(s, 1);
    if (!name) return std::unexpected(name.error());
    auto size = col::optional_integer(s, 2);
    if (!size) return std::unexpected(size.error());
    auto folder = col::optional_integer(s, 3);
    if (!folder) return std::unexpected(folder.error());
    auto type = col::optional_text(s, 4);
    if (!type) return std::unexpected(type.error());
    auto synced = col::text(s, 5);
    if (!synced) return std::unexpected(synced.error());
    m.target_id = std::move(*target);
    m.file_name = std::move(*name);
    m.file_size = *size;
    m.folder_id = *folder;
    m.media_type = std::move(*type);
    m.synced_at = std::move(*synced);
    return m;
}

}  // namespace

std::expected<std::vector<TargetMidia>, std::string> list_target_midias(
    const std::string& target_id) {
    auto conn = checkout(target_id);
    if (!conn) return std::unexpected(conn.error());
    // Logs the bare cause but returns it with the prefix. The `std::unexpected` it yields converts
    // to the caller's result type, so each failing step can return it directly.
    auto fail = [&](std::string_view event, std::string_view prefix, const std::string& e) {
        log::error(kMediaLookupTarget, std::string(event),
                   {{"target_id", target_id}, {"error", e}});
        return std::unexpected(fmt::format("{}{}", prefix, e));
    };
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT target_id, file_name, file_size, folder_id, media_type, synced_at "
        "FROM target_midias WHERE target_id = ?1 ORDER BY file_name");
    if (!st) return fail("[Database] - deu erro ao preparar query", "Erro ao preparar query: ", st.error());
    st->bind(1, target_id);
    std::vector<TargetMidia> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return fail("[Database] - deu erro ao executar query", "Erro ao executar query: ",
                        row.error());
        if (!*row) break;
        // One unreadable row fails the whole list; it is not skipped.
        auto m = read_row(*st);
        if (!m)
            return fail("[Database] - deu erro ao coletar resultados",
                        "Erro ao coletar resultados: ", m.error());
        out.push_back(std::move(*m));
    }
    return out;
}

// Works on views into `file_name` and copies only on return. "a/b.tar.gz/" loses its trailing
// separator, then its folder, and gives "b.tar"; "dir/photo" has no extension and gives "photo",
// shorter because the folder is gone.
std::string second_file_name(std::string_view file_name) {
    std::string_view last = file_name;
    while (!last.empty() && (last.back() == '/' || last.back() == '\\')) last.remove_suffix(1);
    if (auto sep = last.find_last_of("/\\"); sep != std::string_view::npos)
        last = last.substr(sep + 1);
    std::string_view stem = last;
    if (last != "." && last != "..") {
        const auto dot = last.rfind('.');
        // A dot at position 0 starts a hidden name and not an extension, so "dir/.hidden" gives
        // ".hidden".
        if (dot != std::string_view::npos && dot != 0) stem = last.substr(0, dot);
    } else {
        // "." and ".." have no stem; the empty one makes the test below fall back to the full
        // name.
        stem = {};
    }
    // An equal length means nothing was cut. A stem that isn't valid UTF-8 is dropped in favour of
    // the name as it came.
    if (!stem.empty() && stem.size() < file_name.size() && col::is_valid_utf8(stem))
        return std::string(stem);
    return std::string(file_name);
}

// For "IMG_0001.JPG" a cached "IMG_0001.JPG" or "IMG_0001" in the folder counts as a hit, but
// "IMG_0001.PNG" doesn't. The folder is compared with `=`, which never matches a NULL `folder_id`,
// so the root has to be asked for as 0.
std::expected<bool, std::string> file_exists_in_target(const std::string& target_id,
                                                       const std::string& file_name,
                                                       std::int64_t folder_id) {
    auto conn = checkout(target_id);
    if (!conn) return std::unexpected(conn.error());
    // Taken after the checkout, so waiting for a connection doesn't count towards the slow look-up
    // warning.
    const auto started = rt::app_clock().now();
    const std::string second = second_file_name(file_name);
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT 1 FROM target_midias WHERE target_id = ?1 AND folder_id = ?2 "
        "AND file_name IN (?3, ?4) LIMIT 1");
    // A placeholder that both branches below replace; it lets prepare and step failures share one
    // log and return path.
    std::expected<bool, std::string> found = std::unexpected(std::string());
    if (st) {
        st->bind(1, target_id).bind(2, folder_id).bind(3, file_name).bind(4, second);
        // With LIMIT 1 a single step decides: true is a row and so a match, false is the end
        // without one.
        found = st->step();
    } else {
        found = std::unexpected(st.error());
    }
    if (!found) {
        log::error(kMediaLookupTarget, "[Database] - deu erro ao verificar existência de arquivo",
                   {{"file_name", file_name}, {"target_id", target_id}, {"error", found.error()}});
        return std::unexpected(
            fmt::format("Erro ao verificar existência de arquivo: {}", found.error()));
    }
    // The cast cuts off fractions, so 50.9 ms counts as 50 and stays quiet; the warning starts at
    // 51 ms. Failed look-ups have returned before this and are not timed.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::app_clock().now() -
                                                                          started)
                        .count();
    if (ms > 50)
        log::warn(kMediaLookupTarget, "[Database] file_exists_in_target demorou mais de 50ms",
                  {{"target_id", target_id},
                   {"file_name", file_name},
                   {"duration_ms", static_cast<std::uint64_t>(ms)},
                   {"exists", *found}});
    return *found;
}

}  // namespace orvane::store
