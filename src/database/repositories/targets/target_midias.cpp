/*
 * Stores remote photos and videos of a target in target_midias and reads them back as pages, a
 * freshness answer and totals. Writers split their list into chunks, run each chunk as one
 * transaction inside with_write_retry, and notify the media hook after the commit. Readers take a
 * connection, build SQL whose placeholders depend on whether a folder was given, and turn rows
 * into records with the map functions. An absent folder is stored and searched as folder_id 0, and
 * this convention ties writers and readers together. The column lists and the map functions depend
 * on each other by position.
 */
#include "database/repositories/targets/target_midias.hpp"

#include <fmt/format.h>

#include <limits>

#include "database/connection.hpp"
#include "database/repositories/targets/columns.hpp"
#include "database/repositories/targets/media_hook.hpp"
#include "database/repositories/targets/store_common.hpp"
#include "database/write_retry.hpp"
#include "shared/log.hpp"

namespace orvane::store {
namespace {

constexpr std::string_view kTargetMidiasTarget = "app::database::repositories::target_midias";

// Reads one column into dst or leaves the enclosing function with the column's error, so it fits
// only functions that return std::expected with a string error. The do/while wrapper makes it a
// single statement, and v_ lives in its own scope, so several uses can follow one another.
#define ORVANE_READ(dst, expr)                                  \
    do {                                                        \
        auto v_ = (expr);                                       \
        if (!v_) return std::unexpected(std::move(v_.error())); \
        dst = std::move(*v_);                                   \
    } while (0)

// Takes the pool as an argument because sync_records looks it up once, while write_chunk needs a
// connection for every attempt.
std::expected<db::PooledConnection, std::string> checkout(const db::DbPool& pool) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    return conn;
}

// The numbers match the VALUES list in sync_photos, where file_size is a literal NULL and has no
// parameter. A photo without a folder is stored under 0, which is what the root queries search
// for.
void bind_photo(db::Statement& st, const std::string& target_id, const PhotoSync& p) {
    st.bind(1, target_id)
        .bind(2, p.nome)
        .bind(3, p.id_pasta.value_or(0))
        .bind(4, p.id)
        .bind(5, p.mini_url);
    st.bind(6, p.med_url)
        .bind(7, p.arquivo_url)
        .bind(8, p.preco_cents)
        .bind(9, p.capa_album ? 1 : 0);
    st.bind(10, p.created_at).bind(11, p.updated_at);
}

// The numbers match the VALUES list in sync_videos. The file size takes ?3 here, so the folder is
// ?4 and the remote id ?5, one higher than in bind_photo; the two binders cannot be exchanged.
void bind_video(db::Statement& st, const std::string& target_id, const VideoSync& v) {
    st.bind(1, target_id)
        .bind(2, v.nome)
        .bind(3, v.tamanho)
        .bind(4, v.id_pasta.value_or(0))
        .bind(5, v.id);
    st.bind(6, v.arquivo_url)
        .bind(7, v.thumbnail_url)
        .bind(8, v.preco_cents)
        .bind(9, v.processing ? 1 : 0);
    st.bind(10, v.duracao).bind(11, v.created_at).bind(12, v.updated_at);
}

// One chunk in one deferred transaction; the write lock comes with the first insert.
template <class T, class Bind>
std::expected<void, std::string> write_chunk(const db::DbPool& pool, std::string_view sql,
                                             std::string_view insert_error,
                                             const std::string& target_id,
                                             const std::vector<T>& items, size_t begin, size_t end,
                                             Bind bind) {
    // Connection, transaction and statement are all locals of one attempt, so a retry starts again
    // with new ones and inserts the chunk from its first item.
    auto conn = checkout(pool);
    if (!conn) return std::unexpected(conn.error());
    sqlite3* c = conn->get();
    auto tx = db::Transaction::begin(c);
    if (!tx) return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error()));
    auto st = db::Statement::prepare(c, sql);
    if (!st) return std::unexpected(fmt::format("{}{}", insert_error, st.error()));
    for (size_t i = begin; i < end; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the bind for the second and later items.
        st->reset();
        bind(*st, target_id, items[i]);
        if (auto r = st->run(); !r)
            return std::unexpected(fmt::format("{}{}", insert_error, r.error()));
    }
    // Rows count as written only once this succeeds; the error returns above leave before the
    // commit is reached.
    auto done = detail::commit_transaction(*tx, c);
    if (!done) return std::unexpected(fmt::format("Erro ao commit: {}", done.error()));
    return {};
}

// Runs the list through write_chunk in order and stops at the first chunk that still fails after
// its retries. Chunks committed before that stay in the table although the caller gets just the
// error. On success the result is the length of the input, not a count of changed rows, so a name
// given twice counts twice. An empty list returns 0 without opening a transaction.
template <class T, class Bind>
std::expected<std::int64_t, std::string> sync_records(std::string_view op, std::string_view sql,
                                                      std::string_view insert_error,
                                                      const std::string& target_id,
                                                      const std::vector<T>& items, Bind bind) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    for (size_t begin = 0; begin < items.size(); begin += kMediaChunkSize) {
        // With 250 items the ranges are [0, 100), [100, 200) and [200, 250); the minimum keeps the
        // last one inside the list.
        const size_t end = std::min(items.size(), begin + kMediaChunkSize);
        // The retry covers this chunk alone, so a lock met in the third chunk does not rewrite the
        // first two.
        auto r = db::with_write_retry(op, db::kDefaultRetry, [&] {
            return write_chunk(*pool, sql, insert_error, target_id, items, begin, end, bind);
        });
        if (!r) return std::unexpected(r.error());
        // Called outside the retried lambda and after the commit, so a failed attempt sends no
        // notice and a chunk that needed several attempts sends one.
        notify_target_media_changed(target_id);
    }
    return static_cast<std::int64_t>(items.size());
}

// One attempt at inserting the names in [begin, end), with the number of new rows handed back
// through added. On any error added is 0, so the caller never sees a count for rows that were not
// committed. types must run parallel to names, since both are read with the same index.
std::expected<void, std::string> insert_names_chunk(
    const std::string& target_id, const std::vector<std::string>& names,
    const std::vector<std::optional<std::string>>& types, std::int64_t folder_id, size_t begin,
    size_t end, std::int64_t& added) {
    // The caller passes the same variable to every attempt, so without this a retry would add to
    // the count of the attempt before it.
    added = 0;
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) {
        log::error(kTargetMidiasTarget, "[Database] - deu erro ao pegar conexão do banco",
                   {{"target_id", target_id}, {"error", conn.error()}});
        return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    }
    sqlite3* c = conn->get();
    auto tx = db::Transaction::begin(c);
    if (!tx) {
        log::error(kTargetMidiasTarget, "[Database] - deu erro ao iniciar transação",
                   {{"target_id", target_id}, {"error", tx.error()}});
        return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error()));
    }
    // A name that conflicts with a stored row is skipped, so a bare name does not wipe the URLs
    // and prices that a full sync stored.
    auto st = db::Statement::prepare(
        c,
        "INSERT OR IGNORE INTO target_midias (target_id, file_name, folder_id, "
        "media_type, synced_at) VALUES (?1, ?2, ?3, ?4, datetime('now'))");
    for (size_t i = begin; i < end; ++i) {
        std::expected<void, std::string> r;
        // A failed prepare is handled inside the loop so that it shares the log entry and error
        // text of a failed insert, naming the first file of the chunk. An empty range would pass
        // over it, but the caller's loop does not produce one.
        if (!st) {
            r = std::unexpected(st.error());
        } else {
            st->reset();
            st->bind(1, target_id).bind(2, names[i]).bind(3, folder_id).bind(4, types[i]);
            r = st->run();
        }
        if (!r) {
            log::error(kTargetMidiasTarget, "[Database] - deu erro ao inserir target_midia",
                       {{"file_name", names[i]}, {"target_id", target_id}, {"error", r.error()}});
            added = 0;
            return std::unexpected(fmt::format("Erro ao inserir target_midia: {}", r.error()));
        }
        // An ignored duplicate adds 0 and a new row adds 1, so the sum tells whether the chunk
        // changed anything.
        added += db::changes(c);
    }
    auto done = detail::commit_transaction(*tx, c);
    if (!done) {
        log::error(kTargetMidiasTarget, "[Database] - deu erro ao commitar insert em batch",
                   {{"target_id", target_id},
                    {"item_count", static_cast<std::uint64_t>(end - begin)},
                    {"error", done.error()}});
        // The inserts were counted before the commit failed, so the count has to be withdrawn.
        added = 0;
        return std::unexpected(fmt::format("Erro ao commit: {}", done.error()));
    }
    return {};
}

// The page statement: the folder is ?2 or the constant 0 for the root.
std::string page_sql(std::string_view columns, std::string_view media_type, bool root) {
    // Leaving out the folder parameter moves the later ones down: for the root LIMIT is ?2 and
    // OFFSET ?3, for a folder they are ?3 and ?4. query_page must bind in the same pattern.
    // columns and media_type go into the SQL text itself, so they have to be constants from the
    // code and not caller input.
    return fmt::format(
        "SELECT {} FROM target_midias WHERE target_id = ?1 AND media_type = '{}' AND folder_id = "
        "{} "
        "ORDER BY COALESCE(remote_created_at, remote_updated_at, synced_at) DESC LIMIT {} OFFSET "
        "{}",
        columns, media_type, root ? "0" : "?2", root ? "?2" : "?3", root ? "?3" : "?4");
}

// The failure texts of one kind's page query, each followed by the cause.
struct PageTexts {
    // Execute and collect have a separate text for the root, chosen in query_page; prepare uses
    // one text for both cases.
    std::string_view prepare, execute, execute_root, collect, collect_root;
};
constexpr PageTexts kPhotoPageTexts{
    "Erro ao preparar query photos page: ", "Erro ao executar query photos page: ",
    "Erro ao executar query photos page (root): ", "Erro ao coletar photos page: ",
    "Erro ao coletar photos page (root): "};
constexpr PageTexts kVideoPageTexts{
    "Erro ao preparar query videos page: ", "Erro ao executar query videos page: ",
    "Erro ao executar query videos page (root): ", "Erro ao coletar videos page: ",
    "Erro ao coletar videos page (root): "};

// Runs one page query and passes each row to map, which must read the columns in the order that
// columns lists them. The first bad row fails the whole page, so a caller gets a complete page or
// an error. A page past the end gives an empty vector.
template <class T, class Map>
std::expected<std::vector<T>, std::string> query_page(
    std::string_view columns, std::string_view media_type, const PageTexts& texts,
    const std::string& target_id, std::optional<std::int64_t> folder_id, std::int64_t page,
    std::int64_t per_page, Map map) {
    auto conn = detail::checkout();
    if (!conn) return std::unexpected(conn.error());
    const bool root = !folder_id.has_value();
    auto st = db::Statement::prepare(conn->get(), page_sql(columns, media_type, root));
    if (!st) return std::unexpected(fmt::format("{}{}", texts.prepare, st.error()));
    // The counter follows the numbering of page_sql. With a folder it reaches 3, so per_page goes
    // to ?3 and the offset to ?4; for the root it stops at 2, giving ?2 and ?3.
    int i = 1;
    st->bind(i++, target_id);
    if (!root) st->bind(i++, *folder_id);
    st->bind(i, per_page);
    // Pages count from 1: page 3 with 50 per page skips 100 rows. Page 0 gives -50, which SQLite
    // treats as no offset.
    st->bind(i + 1, page_offset(page, per_page));
    std::vector<T> out;
    for (;;) {
        auto row = st->step();
        if (!row)
            return std::unexpected(
                fmt::format("{}{}", root ? texts.execute_root : texts.execute, row.error()));
        // A step that succeeds without a row marks the end of the result, unlike a failed step,
        // which is handled above.
        if (!*row) break;
        auto item = map(*st);
        if (!item)
            return std::unexpected(
                fmt::format("{}{}", root ? texts.collect_root : texts.collect, item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// map_cached_photo_row reads these ten columns by position, so a change of order has to be made in
// both places. COALESCE supplies a value where the record field is not optional; rows inserted
// from bare names have no URLs or prices of their own. arquivo_url stays bare because its field
// can be unset, and a missing remote date falls back to synced_at.
constexpr std::string_view kPhotoColumns =
    "remote_id, file_name, COALESCE(mini_url, ''), COALESCE(med_url, ''), arquivo_url, "
    "COALESCE(price_cents, 0), "
    "COALESCE(capa_album, 0), folder_id, COALESCE(remote_created_at, synced_at), "
    "COALESCE(remote_updated_at, synced_at)";
// Eleven columns, matched by position in map_cached_video_row. Here thumbnail_url and
// duration_seconds may be NULL and arquivo_url may not, the reverse of the photo list for
// arquivo_url.
constexpr std::string_view kVideoColumns =
    "remote_id, file_name, COALESCE(arquivo_url, ''), thumbnail_url, COALESCE(price_cents, 0), "
    "duration_seconds, "
    "COALESCE(file_size, 0), folder_id, COALESCE(processing, 0), COALESCE(remote_created_at, "
    "synced_at), "
    "COALESCE(remote_updated_at, synced_at)";

}  // namespace

// Signed overflow is undefined in C++, so both steps use checked built-ins and clamp instead of
// wrapping.
std::int64_t page_offset(std::int64_t page, std::int64_t per_page) {
    std::int64_t prev = 0;
    // The subtraction can overflow only downwards, at the smallest page value, so the lower limit
    // is the right clamp.
    if (__builtin_sub_overflow(page, 1, &prev)) prev = std::numeric_limits<std::int64_t>::min();
    std::int64_t out = 0;
    if (__builtin_mul_overflow(prev, per_page, &out)) {
        // A product that overflows has no zero factor, so the signs alone decide the limit. Page
        // 2^62 with 4 per page would need 2^64 - 4 and becomes the 64-bit maximum.
        const bool negative = (prev < 0) != (per_page < 0);
        out = negative ? std::numeric_limits<std::int64_t>::min()
                       : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

// A name without an extension counts as a photo, while an unknown extension gives no type. So
// "a/b.MP4" is a video, "b" and ".jpg" are photos, and "b.txt" and "b." give none.
std::optional<std::string> media_type_from_file_name(std::string_view name) {
    // Both separators are accepted, and a dot in a directory name is ignored: "v1.mp4/capa" has
    // the last component "capa" and is a photo.
    const auto sep = name.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
    // An empty last component, as in "album/", has no extension to read. For ".." the test is
    // needed because its second dot would otherwise be taken as the start of an empty extension.
    if (last.empty() || last == "..") return std::string("photo");
    const auto dot = last.rfind('.');
    // A dot at position 0 begins a hidden file's name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return std::string("photo");
    std::string ext(last.substr(dot + 1));
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    for (auto& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ext == "jpg" || ext == "jpeg") return std::string("photo");
    if (ext == "mp4" || ext == "mov") return std::string("video");
    return std::nullopt;
}

// Replacing a stored row discards all its old values, including a file size, which photos set to
// NULL. The literal 'photo' is what the page and freshness queries filter on.
std::expected<std::int64_t, std::string> sync_photos(const std::string& target_id,
                                                     std::vector<PhotoSync> photos) {
    return sync_records(
        "target_midias.sync_photos",
        "INSERT OR REPLACE INTO target_midias (target_id, file_name, file_size, folder_id, "
        "remote_id, "
        "media_type, mini_url, med_url, arquivo_url, price_cents, capa_album, remote_created_at, "
        "remote_updated_at, synced_at) VALUES (?1, ?2, NULL, ?3, ?4, 'photo', ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, datetime('now'))",
        "Erro ao inserir foto: ", target_id, photos, bind_photo);
}

// Stores the file size, duration and processing flag that photos lack, and leaves out the photo
// columns mini_url, med_url and capa_album.
std::expected<std::int64_t, std::string> sync_videos(const std::string& target_id,
                                                     std::vector<VideoSync> videos) {
    return sync_records(
        "target_midias.sync_videos",
        "INSERT OR REPLACE INTO target_midias (target_id, file_name, file_size, folder_id, "
        "remote_id, "
        "media_type, arquivo_url, thumbnail_url, price_cents, processing, duration_seconds, "
        "remote_created_at, remote_updated_at, synced_at) VALUES (?1, ?2, ?3, ?4, ?5, 'video', ?6, "
        "?7, ?8, ?9, ?10, ?11, ?12, datetime('now'))",
        "Erro ao inserir vídeo: ", target_id, videos, bind_video);
}

// Stores names before their full records are known. A name whose extension is unknown is still
// inserted, but without a type, so neither the photo page nor the video page selects it. As in
// sync_records, chunks committed before a failure remain.
std::expected<void, std::string> insert_target_midias_batch(const std::string& target_id,
                                                            std::vector<std::string> file_names,
                                                            std::optional<std::int64_t> folder_id) {
    std::vector<std::optional<std::string>> types;
    types.reserve(file_names.size());
    // Types are worked out once for the whole list, so index i means the same file in both vectors
    // and retries do not repeat the work.
    for (const auto& n : file_names) types.push_back(media_type_from_file_name(n));
    const std::int64_t folder = folder_id.value_or(0);
    for (size_t begin = 0; begin < file_names.size(); begin += kMediaChunkSize) {
        const size_t end = std::min(file_names.size(), begin + kMediaChunkSize);
        std::int64_t added = 0;
        auto r = db::with_write_retry(
            "target_midias.insert_target_midias_batch", db::kDefaultRetry, [&] {
                return insert_names_chunk(target_id, file_names, types, folder, begin, end, added);
            });
        if (!r) return r;
        // A chunk made up entirely of known names changed nothing, so no notice is sent;
        // sync_records sends one for every chunk because it rewrites its rows.
        if (added > 0) notify_target_media_changed(target_id);
    }
    return {};
}

std::expected<std::vector<PhotoSync>, std::string> query_cached_photos_page(
    const std::string& target_id, std::optional<std::int64_t> folder_id, std::int64_t page,
    std::int64_t per_page) {
    return query_page<PhotoSync>(kPhotoColumns, "photo", kPhotoPageTexts, target_id, folder_id, page,
                                 per_page, map_cached_photo_row);
}

std::expected<std::vector<VideoSync>, std::string> query_cached_videos_page(
    const std::string& target_id, std::optional<std::int64_t> folder_id, std::int64_t page,
    std::int64_t per_page) {
    return query_page<VideoSync>(kVideoColumns, "video", kVideoPageTexts, target_id, folder_id, page,
                                 per_page, map_cached_video_row);
}

// Judges a folder by its newest synced_at, so one freshly written row makes the whole folder and
// media type count as fresh. This includes a row added by insert_target_midias_batch. A folder
// with no rows counts as expired.
std::expected<bool, std::string> is_midias_cache_expired(const std::string& target_id,
                                                         const std::string& media_type,
                                                         std::optional<std::int64_t> folder_id) {
    auto conn = detail::checkout();
    if (!conn) return std::unexpected(conn.error());
    const bool root = !folder_id.has_value();
    auto fail = [&](const std::string& e) {
        return std::unexpected((root ? "Erro ao checar TTL (root): " : "Erro ao checar TTL (folder): ") + e);
    };
    // The two placeholders swap with the case: the root has the constant 0 and the lifetime in ?3,
    // a folder has its id in ?3 and the lifetime in ?4. At 12:20:00 the limit is 12:05:00; a
    // newest row of 12:04:59 is expired, and one of exactly 12:05:00 is not.
    const std::string sql = fmt::format(
        "SELECT CASE WHEN MAX(synced_at) IS NULL THEN 1 "
        "WHEN MAX(synced_at) < datetime('now', '-' || {} || ' minutes') THEN 1 ELSE 0 END "
        "FROM target_midias WHERE target_id = ?1 AND media_type = ?2 AND folder_id = {}",
        root ? "?3" : "?4", root ? "0" : "?3");
    auto st = db::Statement::prepare(conn->get(), sql);
    if (!st) return fail(st.error());
    st->bind(1, target_id).bind(2, media_type);
    if (root) {
        st->bind(3, kMediaCacheTtlMinutes);
    } else {
        st->bind(3, *folder_id).bind(4, kMediaCacheTtlMinutes);
    }
    auto row = st->step();
    if (!row) return fail(row.error());
    // MAX without GROUP BY yields a row even when nothing matches, so an empty folder is answered
    // by the NULL branch of the CASE and not here.
    if (!*row) return fail("Query returned no rows");
    auto v = col::integer(*st, 0);
    if (!v) return fail(v.error());
    return *v != 0;
}

// Returns the total reported by the remote side, not a count of the rows in target_midias. With a
// folder it comes from target_folders, without one from the target-wide figure in target_metrics,
// whose expires_at is not checked.
std::expected<std::int64_t, std::string> get_cached_media_total(
    const std::string& target_id, const std::string& media_type,
    std::optional<std::int64_t> folder_id) {
    auto conn = detail::checkout();
    if (!conn) return std::unexpected(conn.error());
    // Any media type other than "photo" is treated as video.
    const bool photo = media_type == "photo";
    const std::string prefix =
        folder_id ? "Erro ao buscar total por folder: " : "Erro ao buscar total raiz (metrics): ";
    // Column names come from fixed pairs only.
    const std::string sql =
        folder_id
            ? fmt::format("SELECT {} FROM target_folders WHERE target_id = ?1 AND {} = ?2 LIMIT 1",
                          photo ? "quantidade_fotos" : "quantidade_videos",
                          photo ? "remote_id_foto" : "remote_id_video")
            : fmt::format("SELECT {} FROM target_metrics WHERE target_id = ?1 LIMIT 1",
                          photo ? "total_fotos" : "total_videos");
    auto st = db::Statement::prepare(conn->get(), sql);
    if (!st) return std::unexpected(prefix + st.error());
    st->bind(1, target_id);
    if (folder_id) st->bind(2, *folder_id);
    auto row = st->step();
    if (!row) return std::unexpected(prefix + row.error());
    // A missing row gives 0, so the caller cannot tell an unknown total from a real zero.
    if (!*row) return 0;
    auto v = col::integer(*st, 0);
    if (!v) return std::unexpected(prefix + v.error());
    return *v;
}

// Expects target_id, file_name, file_size, folder_id, media_type and synced_at in this order from
// the caller's SELECT.
std::expected<TargetMidia, std::string> map_target_midia_row(const db::Statement& s) {
    TargetMidia m;
    ORVANE_READ(m.target_id, col::text(s, 0));
    ORVANE_READ(m.file_name, col::text(s, 1));
    ORVANE_READ(m.file_size, col::optional_integer(s, 2));
    std::int64_t folder = 0;
    ORVANE_READ(folder, col::integer(s, 3));
    // Turns the stored root marker 0 back into an unset folder, the inverse of value_or(0) in the
    // batch insert.
    if (folder != 0) m.folder_id = folder;
    ORVANE_READ(m.media_type, col::optional_text(s, 4));
    ORVANE_READ(m.synced_at, col::text(s, 5));
    return m;
}

// Positions follow kPhotoColumns. Columns wrapped in COALESCE there are read here as required
// values.
std::expected<PhotoSync, std::string> map_cached_photo_row(const db::Statement& s) {
    PhotoSync p;
    std::optional<std::int64_t> id;
    ORVANE_READ(id, col::optional_integer(s, 0));
    // A row known just by name may have no remote id; it is returned with id 0.
    p.id = id.value_or(0);
    ORVANE_READ(p.nome, col::text(s, 1));
    ORVANE_READ(p.mini_url, col::text(s, 2));
    ORVANE_READ(p.med_url, col::text(s, 3));
    ORVANE_READ(p.arquivo_url, col::optional_text(s, 4));
    ORVANE_READ(p.preco_cents, col::integer(s, 5));
    std::int64_t capa = 0;
    ORVANE_READ(capa, col::integer(s, 6));
    p.capa_album = capa != 0;
    std::int64_t folder = 0;
    ORVANE_READ(folder, col::integer(s, 7));
    // The root comes back as folder 0 and not as unset, unlike in map_target_midia_row. bind_photo
    // maps both to 0, so writing the record again keeps its folder.
    p.id_pasta = folder;
    ORVANE_READ(p.created_at, col::text(s, 8));
    ORVANE_READ(p.updated_at, col::text(s, 9));
    return p;
}

// Positions follow kVideoColumns, from 0 to 10. The processing flag is stored as an integer, and
// any value but 0 reads as true.
std::expected<VideoSync, std::string> map_cached_video_row(const db::Statement& s) {
    VideoSync v;
    std::optional<std::int64_t> id;
    ORVANE_READ(id, col::optional_integer(s, 0));
    v.id = id.value_or(0);
    ORVANE_READ(v.nome, col::text(s, 1));
    ORVANE_READ(v.arquivo_url, col::text(s, 2));
    ORVANE_READ(v.thumbnail_url, col::optional_text(s, 3));
    ORVANE_READ(v.preco_cents, col::integer(s, 4));
    ORVANE_READ(v.duracao, col::optional_integer(s, 5));
    ORVANE_READ(v.tamanho, col::integer(s, 6));
    std::int64_t folder = 0;
    ORVANE_READ(folder, col::integer(s, 7));
    v.id_pasta = folder;
    std::int64_t processing = 0;
    ORVANE_READ(processing, col::integer(s, 8));
    v.processing = processing != 0;
    ORVANE_READ(v.created_at, col::text(s, 9));
    ORVANE_READ(v.updated_at, col::text(s, 10));
    return v;
}

#undef ORVANE_READ

}  // namespace orvane::store
