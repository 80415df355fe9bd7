/*
 * Keeps, per target, the link from a local subfolder path to its remote photo and video folders in
 * `target_folders`, keyed by target id and local path. The batch insert registers paths without
 * remote ids and leaves existing rows alone; the two upserts create rows or fill in ids, and the
 * look-ups and row mappers read them back. The batch insert and the single upsert run under
 * db::with_write_retry with a fresh checkout per attempt, while save_synced_folders makes one
 * attempt. Only save_folder_to_cache and get_cached_folder_id normalize path separators, so
 * callers of the other functions must pass the path as it is stored.
 */
#include "database/repositories/targets/target_folders.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "database/connection.hpp"
#include "database/repositories/targets/columns.hpp"
#include "database/repositories/targets/folder_json.hpp"
#include "database/repositories/targets/store_common.hpp"
#include "database/write_retry.hpp"
#include "shared/log.hpp"
#include "shared/paths.hpp"
#include "shared/unicode.hpp"

namespace orvane::store {

using detail::checkout;
namespace {

constexpr std::string_view kTarget = "app::database::repositories::target_folders";

// A miss is logged at debug level only, because the caller already receives it as an absent id.
void log_not_cached(const std::string& target_id, const std::string& local_path,
                    const std::string& media_type) {
    log::debug(kTarget, "[FolderBatch] Pasta não encontrada no cache para local_path",
               {{"target", "monitoring.folder"},
                {"target_id", target_id},
                {"local_path", local_path},
                {"media_type", media_type}});
}

// Makes one attempt at paths [begin, end) in a single transaction. Connection, transaction,
// statement and count are all created here, so a retry starts over and never adds to the count of
// a failed attempt.
std::expected<std::int64_t, std::string> insert_chunk(const std::string& target_id,
                                                      const std::vector<std::string>& paths,
                                                      size_t begin, size_t end) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    sqlite3* c = conn->get();
    auto tx = db::Transaction::begin(c);
    if (!tx) return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error()));
    // OR IGNORE skips a path the target already has, so its remote ids, name and synced_at stay as
    // they were.
    auto st = db::Statement::prepare(
        c,
        "INSERT OR IGNORE INTO target_folders (target_id, local_path, nome, synced_at) "
        "VALUES (?1, ?2, ?3, datetime('now'))");
    if (!st) {
        // Ends the transaction while the connection is still held by this call, before it can go
        // to another user.
        detail::rollback_if_open(c);
        return std::unexpected(fmt::format("Erro ao inserir target_folder: {}", st.error()));
    }
    std::int64_t inserted = 0;
    for (size_t i = begin; i < end; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        st->reset();
        st->bind(1, target_id).bind(2, paths[i]).bind(3, last_path_segment(paths[i]));
        auto r = st->run();
        if (!r) {
            // One failed row drops the whole chunk, including rows inserted earlier in this loop.
            detail::rollback_if_open(c);
            return std::unexpected(fmt::format("Erro ao inserir target_folder: {}", r.error()));
        }
        // Adds 1 for a new row and 0 for an ignored one: three paths of which one is already
        // stored give 2.
        inserted += db::changes(c);
    }
    auto done = detail::commit_transaction(*tx, c);
    if (!done) return std::unexpected(fmt::format("Erro ao commit: {}", done.error()));
    return inserted;
}

}  // namespace

// Only "/" separates: "fotos/2024" gives "2024", while a path without a slash, or with backslashes
// only, comes back whole.
std::string last_path_segment(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The comparison is case-sensitive, so "Photo" selects the video column just as "video" does. Both
// texts take the same two parameters, which lets the caller bind without knowing the column.
std::string_view cached_folder_id_sql(const std::string& media_type) {
    return media_type == "photo"
               ? "SELECT remote_id_foto FROM target_folders WHERE target_id = ?1 AND local_path = ?2"
               : "SELECT remote_id_video FROM target_folders WHERE target_id = ?1 AND local_path = ?2";
}

std::expected<std::int64_t, std::string> insert_target_folders_batch(
    const std::string& target_id, const std::vector<std::string>& local_paths) {
    std::vector<std::string> paths;
    std::unordered_set<std::string> seen;
    for (const auto& p : local_paths) {
        // Drops empty paths and repeats but keeps the order of first appearance: "a", "", "b", "a"
        // becomes "a", "b". The comparison is by exact text, so two spellings of one folder both
        // stay.
        if (p.empty() || !seen.insert(p).second) continue;
        paths.push_back(p);
    }
    if (paths.empty()) return 0;

    std::int64_t total = 0;
    // With 250 distinct paths the chunks are [0, 100), [100, 200) and [200, 250). Each is retried
    // on its own, so a busy database does not repeat chunks already committed.
    for (size_t begin = 0; begin < paths.size(); begin += kFolderChunkSize) {
        const size_t end = std::min(paths.size(), begin + kFolderChunkSize);
        auto r = db::with_write_retry("folder_batch.insert_target_folders_batch", db::kDefaultRetry,
                                      [&] { return insert_chunk(target_id, paths, begin, end); });
        // The count of the earlier chunks is lost with the error although their rows stay. Calling
        // again with the same list is harmless, as stored paths are ignored, but it then counts
        // only the newly added ones.
        if (!r) return std::unexpected(r.error());
        total += *r;
    }
    return total;
}

std::expected<void, std::string> save_folder_to_cache(
    const std::string& target_id, const std::string& local_path, const std::string& nome,
    std::optional<std::int64_t> remote_id_foto, std::optional<std::int64_t> remote_id_video,
    std::optional<std::int64_t> id_pai_foto, std::optional<std::int64_t> id_pai_video) {
    // get_cached_folder_id normalizes its path the same way; the two must stay in step or saved
    // folders would no longer be found.
    const std::string path = normalize_path_separators(local_path);
    const std::string name(trim_unicode_space(nome));
    return db::with_write_retry(
        "folder_batch.save_folder_to_cache", db::kDefaultRetry,
        [&]() -> std::expected<void, std::string> {
            auto conn = checkout();
            if (!conn) return std::unexpected(conn.error());
            // On a conflict the stored nome is kept and only the ids and synced_at change.
            // COALESCE takes the new id when there is one: with 7 stored, an absent id leaves 7
            // and 9 replaces it, so an id cannot be cleared this way. A newly created row gets the
            // table's default for synced_at.
            auto st = db::Statement::prepare(
                conn->get(),
                "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, "
                "remote_id_video, "
                "id_pai_foto, id_pai_video) VALUES (?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(target_id, local_path) DO UPDATE SET "
                "remote_id_foto = COALESCE(?, remote_id_foto), remote_id_video = COALESCE(?, "
                "remote_id_video), "
                "id_pai_foto = COALESCE(?, id_pai_foto), id_pai_video = COALESCE(?, id_pai_video), "
                "synced_at = CURRENT_TIMESTAMP");
            if (!st)
                return std::unexpected(
                    fmt::format("Erro ao salvar pasta no cache: {}", st.error()));
            st->bind(1, target_id).bind(2, path).bind(3, name);
            st->bind(4, remote_id_foto)
                .bind(5, remote_id_video)
                .bind(6, id_pai_foto)
                .bind(7, id_pai_video);
            // Plain "?" parameters are numbered in order of appearance, so the update part has its
            // own places 8 to 11 and the four ids are bound a second time.
            st->bind(8, remote_id_foto)
                .bind(9, remote_id_video)
                .bind(10, id_pai_foto)
                .bind(11, id_pai_video);
            auto r = st->run();
            if (!r)
                return std::unexpected(fmt::format("Erro ao salvar pasta no cache: {}", r.error()));
            return {};
        });
}

std::expected<std::optional<std::int64_t>, std::string> get_cached_folder_id(
    const std::string& target_id, const std::string& local_path, const std::string& media_type) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    // Declared after the connection and therefore destroyed before it, so the cached statements
    // are gone when the connection is released.
    db::StatementCache statements(conn->get());
    return get_cached_folder_id(statements, target_id, local_path, media_type);
}

// A failed prepare or step, a missing row, a NULL column and an unreadable value all give an
// absent id. Callers must not take an absent id as proof that the folder has no row.
std::optional<std::int64_t> get_cached_folder_id(db::StatementCache& statements,
                                                 const std::string& target_id,
                                                 const std::string& local_path,
                                                 const std::string& media_type) {
    const std::string path = normalize_path_separators(local_path);
    std::optional<std::int64_t> id;
    if (auto st = statements.get(cached_folder_id_sql(media_type))) {
        (*st)->bind(1, target_id).bind(2, path);
        auto row = (*st)->step();
        if (row && *row) {
            auto v = col::optional_integer(**st, 0);
            if (v) id = *v;
        }
    }
    // An empty path is looked up like the others, but its miss is not logged.
    if (!id && !local_path.empty()) log_not_cached(target_id, local_path, media_type);
    return id;
}

std::expected<std::optional<FolderRemoteIds>, std::string> get_folder_remote_ids(
    const std::string& target_id, const std::string& local_path) {
    // The outer optional is present here with both ids absent inside, which callers can tell from
    // the missing row below.
    if (local_path.empty()) return std::optional<FolderRemoteIds>(FolderRemoteIds{});
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto fail = [](const std::string& e) {
        return std::unexpected(fmt::format("Erro ao verificar pasta no banco: {}", e));
    };
    auto st = db::Statement::prepare(conn->get(),
                                     "SELECT remote_id_foto, remote_id_video FROM target_folders "
                                     "WHERE target_id = ?1 AND local_path = ?2");
    if (!st) return fail(st.error());
    st->bind(1, target_id).bind(2, local_path);
    auto row = st->step();
    if (!row) return fail(row.error());
    // No row gives an absent outer optional; a row with two NULL ids gives a present
    // FolderRemoteIds with nothing in it.
    if (!*row) return std::optional<FolderRemoteIds>{};
    auto foto = col::optional_integer(*st, 0);
    if (!foto) return fail(foto.error());
    auto video = col::optional_integer(*st, 1);
    if (!video) return fail(video.error());
    return std::optional<FolderRemoteIds>(FolderRemoteIds{*foto, *video});
}

// Reads columns by position, so the SELECT in list_target_folders must keep its order; a column
// added in the middle would shift values into the wrong members.
std::expected<TargetFolder, std::string> map_target_folder_row(const db::Statement& s) {
    TargetFolder f;
    auto id = col::integer(s, 0);
    if (!id) return std::unexpected(id.error());
    f.id = *id;
    // Entry i is read from column i + 1, as column 0 is the id: local_path is entry 1 and comes
    // from column 2.
    std::string* texts[] = {&f.target_id, &f.local_path, &f.nome};
    for (int i = 0; i < 3; ++i) {
        auto v = col::text(s, i + 1);
        if (!v) return std::unexpected(v.error());
        *texts[i] = std::move(*v);
    }
    // These follow the three texts, so entry i comes from column i + 4: id_pai_foto is entry 2 and
    // column 6.
    std::optional<std::int64_t>* ids[] = {&f.remote_id_foto, &f.remote_id_video, &f.id_pai_foto,
                                          &f.id_pai_video};
    for (int i = 0; i < 4; ++i) {
        auto v = col::optional_integer(s, i + 4);
        if (!v) return std::unexpected(v.error());
        *ids[i] = *v;
    }
    auto synced = col::optional_text(s, 8);
    if (!synced) return std::unexpected(synced.error());
    f.synced_at = std::move(*synced);
    return f;
}

std::expected<std::vector<TargetFolder>, std::string> list_target_folders(
    const std::string& target_id) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT id, target_id, local_path, nome, remote_id_foto, remote_id_video, "
        "id_pai_foto, id_pai_video, synced_at FROM target_folders WHERE target_id = ?1 "
        "ORDER BY local_path");
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    st->bind(1, target_id);
    std::vector<TargetFolder> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("Erro ao executar query: {}", row.error()));
        if (!*row) break;
        auto f = map_target_folder_row(*st);
        // One unreadable row fails the whole listing; the rows collected so far are dropped.
        if (!f) return std::unexpected(fmt::format("Erro ao coletar resultados: {}", f.error()));
        out.push_back(std::move(*f));
    }
    log::debug(kTarget, fmt::format("[FolderBatch] Listadas {} pastas para target {}", out.size(),
                                    target_id));
    return out;
}

// Parents, order and counts may be NULL in rows saved before their remote folder was known;
// such a row shows 0 there instead of failing the whole listing.
std::expected<nlohmann::ordered_json, std::string> map_target_folder_detail_row(
    const db::Statement& s) {
    auto id = col::integer(s, 0);
    if (!id) return std::unexpected(id.error());
    auto local_path = col::text(s, 1);
    if (!local_path) return std::unexpected(local_path.error());
    auto nome = col::text(s, 2);
    if (!nome) return std::unexpected(nome.error());
    auto foto = col::optional_integer(s, 3);
    if (!foto) return std::unexpected(foto.error());
    auto video = col::optional_integer(s, 4);
    if (!video) return std::unexpected(video.error());
    std::int64_t counts[5];
    // Columns 5 to 9 are the photo parent, the video parent, the order, the photo count and the
    // video count; the assignments below rely on this sequence.
    for (int i = 0; i < 5; ++i) {
        auto v = col::integer_or(s, 5 + i, 0);
        if (!v) return std::unexpected(v.error());
        counts[i] = *v;
    }
    auto synced = col::text(s, 10);
    if (!synced) return std::unexpected(synced.error());
    // ordered_json keeps keys in insertion order, so the order of these assignments is the order
    // in the output.
    nlohmann::ordered_json o;
    o["id"] = *id;
    o["local_path"] = *local_path;
    o["nome"] = *nome;
    // The first star opens the expected, the second the optional. An absent remote id becomes JSON
    // null rather than 0, unlike the parents and counts.
    o["remote_id_foto"] = *foto ? nlohmann::ordered_json(**foto) : nlohmann::ordered_json(nullptr);
    o["remote_id_video"] =
        *video ? nlohmann::ordered_json(**video) : nlohmann::ordered_json(nullptr);
    o["id_pai_foto"] = counts[0];
    o["id_pai_video"] = counts[1];
    o["ordem"] = counts[2];
    o["quantidade_fotos"] = counts[3];
    o["quantidade_videos"] = counts[4];
    o["synced_at"] = *synced;
    return o;
}

// Shows a folder from the side of one media type. There is only one parent and one count column,
// so the query must already have chosen those of media_type; here the argument decides nothing but
// "tipo".
std::expected<nlohmann::ordered_json, std::string> map_cached_folder_row(
    const db::Statement& s, const std::string& media_type) {
    auto id = col::integer(s, 0);
    if (!id) return std::unexpected(id.error());
    auto nome = col::text(s, 1);
    if (!nome) return std::unexpected(nome.error());
    auto parent = col::integer_or(s, 2, 0);
    if (!parent) return std::unexpected(parent.error());
    auto ordem = col::integer_or(s, 3, 0);
    if (!ordem) return std::unexpected(ordem.error());
    auto count = col::integer_or(s, 4, 0);
    if (!count) return std::unexpected(count.error());
    auto synced = col::text(s, 5);
    if (!synced) return std::unexpected(synced.error());
    auto local_path = col::text(s, 6);
    if (!local_path) return std::unexpected(local_path.error());
    nlohmann::ordered_json o;
    o["id"] = *id;
    o["nome"] = *nome;
    o["id_pai"] = *parent;
    // Follows the same rule as cached_folder_id_sql: exactly "photo" is the photo side, everything
    // else the video side.
    o["tipo"] = media_type == "photo" ? 1 : 2;
    o["ordem"] = *ordem;
    o["quantidade_arquivos"] = *count;
    o["synced_at"] = *synced;
    o["local_path"] = *local_path;
    return o;
}

std::expected<std::optional<std::string>, std::string> get_folder_name_by_remote_id(
    const std::string& target_id, std::int64_t remote_folder_id) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    // ?2 is bound once and compared with both id columns. Without an ORDER BY, which row answers
    // is not fixed when the number is a photo id in one row and a video id in another.
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT nome FROM target_folders WHERE target_id = ?1 AND (remote_id_foto = ?2 OR "
        "remote_id_video = ?2) LIMIT 1");
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    st->bind(1, target_id).bind(2, remote_folder_id);
    auto row = st->step();
    if (!row) return std::unexpected(fmt::format("Erro ao buscar pasta: {}", row.error()));
    if (!*row) return std::optional<std::string>{};
    // A NULL nome also comes back as absent, so the caller cannot tell it from a missing folder.
    return st->column_optional_text(0);
}

namespace {
// The same merge as in save_folder_to_cache, stored nome kept included, but with numbered
// parameters: ?4 to ?7 serve both the insert and the update, so each id is bound once. Here a new
// row gets its synced_at explicitly.
constexpr std::string_view kUpsertSyncedFolder = R"sql(
            INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, remote_id_video, id_pai_foto, id_pai_video, synced_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, CURRENT_TIMESTAMP)
            ON CONFLICT(target_id, local_path) DO UPDATE SET
                remote_id_foto = COALESCE(?4, remote_id_foto),
                remote_id_video = COALESCE(?5, remote_id_video),
                id_pai_foto = COALESCE(?6, id_pai_foto),
                id_pai_video = COALESCE(?7, id_pai_video),
                synced_at = CURRENT_TIMESTAMP
            )sql";
}  // namespace

// The range is not checked: begin must name an existing row, since the prepare failure quotes
// rows[begin], and end must not exceed rows.size(). Paths are bound as given, without normalizing.
std::expected<std::uint64_t, std::string> save_synced_folders(const std::string& target_id,
                                                              const std::vector<SyncFolderRow>& rows,
                                                              std::size_t begin, std::size_t end) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    sqlite3* c = conn->get();
    auto tx = db::Transaction::begin(c);
    if (!tx) return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error()));
    auto st = db::Statement::prepare(c, kUpsertSyncedFolder);
    if (!st)
        return std::unexpected(
            fmt::format("Erro ao inserir pasta '{}': {}", rows[begin].local_path, st.error()));
    for (std::size_t i = begin; i < end; ++i) {
        const auto& r = rows[i];
        st->reset();
        // The places follow the SQL, not the member order of SyncFolderRow, which pairs each
        // remote id with its parent.
        st->bind(1, target_id)
            .bind(2, r.local_path)
            .bind(3, r.nome)
            .bind(4, r.remote_id_foto)
            .bind(5, r.remote_id_video)
            .bind(6, r.id_pai_foto)
            .bind(7, r.id_pai_video);
        // The failure names the folder being written, so a bad row can be found within a large
        // range.
        if (auto done = st->run(); !done)
            return std::unexpected(
                fmt::format("Erro ao inserir pasta '{}': {}", r.local_path, done.error()));
    }
    // SQLite refuses a COMMIT while a write statement is still unfinished, so the last upsert is
    // reset first.
    st->reset();
    if (auto done = tx->commit(); !done)
        return std::unexpected(fmt::format("Erro ao commit: {}", done.error()));
    // Counts created and merged rows alike, unlike insert_chunk: begin 100 and end 150 answer 50
    // even if all fifty rows already existed.
    return end - begin;
}

}  // namespace orvane::store
