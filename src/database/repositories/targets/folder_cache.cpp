/*
 * Keeps the remote folder tree in `target_folders`, where one row per (target, local path) holds
 * both the photo and the video columns. Incoming JSON goes through `read_cached_folder` into plain
 * records, and `cache_folders` upserts these into the columns that `media_columns` picks for the
 * media. The list functions share one step loop and leave the JSON building to the row mappers
 * they pass in. Each database function checks out its own connection and gives it back on return,
 * so no state is held between calls.
 */
#include "database/repositories/targets/folder_cache.hpp"
#include "database/repositories/targets/store_common.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "database/connection.hpp"
#include "database/repositories/targets/folder_json.hpp"
#include "database/sqlite.hpp"

namespace orvane::store {

using detail::checkout;
namespace {

// The `?` in `sql` and `target_id` must come together: the id is bound only when present, and an
// unbound `?` would be NULL in SQLite, so `target_id = ?` would match no row. A failed checkout is
// returned without `error_prefix`; prepare and run failures carry it.
std::expected<void, std::string> run_delete(std::string_view sql,
                                            const std::optional<std::string>& target_id,
                                            std::string_view error_prefix) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(conn->get(), sql);
    if (!st) return std::unexpected(fmt::format("{}{}", error_prefix, st.error()));
    if (target_id) st->bind(1, *target_id);
    if (auto r = st->run(); !r) return std::unexpected(fmt::format("{}{}", error_prefix, r.error()));
    return {};
}

// `map` is called while the statement stands on the current row. The result is all or nothing: a
// failed step or one row that `map` refuses discards the rows already collected, while a target
// without rows gives an empty list.
template <class Map>
std::expected<std::vector<nlohmann::ordered_json>, std::string> list_rows(
    const std::string& sql, const std::string& target_id, Map map) {
    // Declared before `st`, so the statement is destroyed before its connection goes back.
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(conn->get(), sql);
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    st->bind(1, target_id);
    std::vector<nlohmann::ordered_json> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("Erro ao executar query: {}", row.error()));
        if (!*row) break;
        auto item = map(*st);
        if (!item) return std::unexpected(fmt::format("Erro ao coletar resultados: {}", item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// Gives 0 for a missing member, a fraction such as 3.0, a numeric string or null, so a caller
// can't tell these from a real 0.
std::int64_t integer_member(const nlohmann::ordered_json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    // Non-negative integers parse as unsigned: above 2^63 - 1 they are out of range, like any
    // value of another type.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    }
    // Must follow the unsigned test, because `is_number_integer` is also true for unsigned values;
    // what gets here is negative or was stored as signed, and fits as it is.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

}  // namespace

MediaColumns media_columns(const std::string& media_type) {
    if (media_type == "photo") return {"remote_id_foto", "id_pai_foto", "quantidade_fotos", 1};
    return {"remote_id_video", "id_pai_video", "quantidade_videos", 2};
}

CachedFolderInput read_cached_folder(const nlohmann::ordered_json& element) {
    CachedFolderInput f;
    if (!element.is_object()) return f;
    f.id = integer_member(element, "id");
    // `nome` is read before `local_path`, whose fallback copies it. An element {"id": 7, "nome":
    // "A"} gives the path "A", while a `local_path` that is an empty string counts as present and
    // stays empty.
    if (auto it = element.find("nome"); it != element.end() && it->is_string())
        f.nome = it->get<std::string>();
    if (auto it = element.find("local_path"); it != element.end() && it->is_string())
        f.local_path = it->get<std::string>();
    else
        f.local_path = f.nome;
    f.id_pai = integer_member(element, "id_pai");
    f.ordem = integer_member(element, "ordem");
    f.quantidade_arquivos = integer_member(element, "quantidade_arquivos");
    return f;
}

std::expected<void, std::string> clear_all_folder_cache() {
    return run_delete("DELETE FROM target_folders", std::nullopt, "Erro ao limpar todo cache: ");
}

std::expected<void, std::string> clear_folder_cache(const std::string& target_id) {
    return run_delete("DELETE FROM target_folders WHERE target_id = ?", target_id,
                      "Erro ao limpar cache: ");
}

// Existing rows keep their `nome` and the columns of the other media. If "A" was stored for
// "photo" with id 10 and then arrives for "video" with id 20, the one row ends with
// `remote_id_foto` 10 and `remote_id_video` 20, while `ordem` and `synced_at` are shared and take
// the later values. Folders missing from the list are not removed, and a path that occurs twice
// ends with the last one's numbers.
std::expected<void, std::string> cache_folders(const std::string& target_id,
                                               const std::string& media_type,
                                               const std::vector<CachedFolderInput>& folders) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    const auto c = media_columns(media_type);
    // Column names come from the two fixed sets above; every value is bound.
    const std::string sql = fmt::format(
        "INSERT INTO target_folders (target_id, local_path, nome, {0}, {1}, ordem, {2}) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(target_id, local_path) DO UPDATE SET {0} = ?, {1} = ?, ordem = ?, {2} = ?, "
        "synced_at = CURRENT_TIMESTAMP",
        c.remote_id, c.parent_id, c.count);
    // Prepared once for the whole list. The result is checked inside the loop, so an empty list
    // succeeds without looking at it.
    auto st = db::Statement::prepare(conn->get(), sql);
    for (const auto& f : folders) {
        if (!st) return std::unexpected(fmt::format("Erro ao salvar pasta no cache: {}", st.error()));
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // comes before the binds of every round.
        st->reset();
        st->bind(1, target_id).bind(2, f.local_path).bind(3, f.nome).bind(4, f.id);
        st->bind(5, f.id_pai).bind(6, f.ordem).bind(7, f.quantidade_arquivos);
        // Each plain `?` takes the next number: the seven of VALUES are 1 to 7, so the four of DO
        // UPDATE are 8 to 11 and need the same values bound again.
        st->bind(8, f.id).bind(9, f.id_pai).bind(10, f.ordem).bind(11, f.quantidade_arquivos);
        if (auto r = st->run(); !r)
            return std::unexpected(fmt::format("Erro ao salvar pasta no cache: {}", r.error()));
    }
    return {};
}

std::expected<std::vector<nlohmann::ordered_json>, std::string> list_cached_folders(
    const std::string& target_id, const std::string& media_type) {
    const auto c = media_columns(media_type);
    // The NOT NULL test drops rows stored for the other media only. An id of 0, which an
    // unreadable `id` turns into, is not NULL and stays listed.
    const std::string sql = fmt::format(
        "SELECT {0}, nome, {1}, ordem, {2}, synced_at, local_path FROM target_folders "
        "WHERE target_id = ? AND {0} IS NOT NULL ORDER BY ordem ASC",
        c.remote_id, c.parent_id, c.count);
    return list_rows(sql, target_id,
                     [&](const db::Statement& s) { return map_cached_folder_row(s, media_type); });
}

std::expected<std::vector<nlohmann::ordered_json>, std::string> list_target_folder_details(
    const std::string& target_id) {
    return list_rows(
        "SELECT id, local_path, nome, remote_id_foto, remote_id_video, id_pai_foto, id_pai_video, "
        "ordem, quantidade_fotos, quantidade_videos, synced_at FROM target_folders "
        "WHERE target_id = ? ORDER BY local_path ASC",
        target_id, [](const db::Statement& s) { return map_target_folder_detail_row(s); });
}

std::expected<std::optional<std::string>, std::string> newest_folder_sync(
    const std::string& target_id) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT synced_at FROM target_folders WHERE target_id = ? ORDER BY synced_at DESC LIMIT 1");
    // From here on a failure reads as "never synced" and not as an error.
    if (!st) return std::optional<std::string>{};
    st->bind(1, target_id);
    auto row = st->step();
    if (!row || !*row) return std::optional<std::string>{};
    // A NULL `synced_at` gives none as well; SQLite sorts NULL last in descending order, so it
    // comes first only when no row has a value.
    if (sqlite3_column_type(st->handle(), 0) != SQLITE_TEXT) return std::optional<std::string>{};
    return std::optional<std::string>(st->column_text(0));
}

}  // namespace orvane::store
