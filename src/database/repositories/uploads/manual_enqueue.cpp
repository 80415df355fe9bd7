/*
 * Turns a chunk of picked files into pending uploads. persist_chunk repeats chunk_attempt as a
 * whole, and each attempt has its own transaction and its own result, so nothing is counted twice
 * after a retry. Every file goes through the same order: a row in files, a search for an existing
 * upload by file_id, another by path, then the insert. A failure at any of these steps is put to
 * ends_attempt, which chooses between going on and giving up the transaction.
 */
#include "database/repositories/uploads/manual_enqueue.hpp"

#include <fmt/format.h>

#include "database/repositories/targets/discovered_files.hpp"
#include "database/repositories/uploads/store_support.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/ids.hpp"
#include "shared/log.hpp"

namespace orvane::db {

using namespace uploads_detail;

namespace {

// Statuses that block a second upload to the same target. 'failed' and 'cancelled' are absent, so
// such a file can be queued again under a new row.
constexpr std::string_view kOpenOrDone =
    "('done', 'pending', 'preparing', 'uploading', 'retrying')";

struct Abandon {
    std::string text;
};

// A step's failure either skips the file or ends the attempt. The attempt ends when the text
// reads as a momentary lock (the chunk is written again), when the disk is full (later files
// would fail the same way and the chunk must not be half-written), or when SQLite has already
// rolled the transaction back: statements after that would commit one by one.
bool ends_attempt(sqlite3* db, const std::string& text) {
    // Autocommit is nonzero only while no transaction is open. After a successful begin, that
    // means SQLite has ended it by itself.
    return is_transient_db_error(text) || is_disk_full_error(text) ||
           sqlite3_get_autocommit(db) != 0;
}

// The fragment must use ?1 and ?2 for the two values. Only constant text is formatted into the
// SQL; the values are bound, and the auto parameters let an integer or a string take either place.
std::expected<bool, std::string> exists(sqlite3* db, std::string_view where, const auto& a,
                                        const auto& b) {
    auto stmt = Statement::prepare(
        db, fmt::format("SELECT EXISTS(SELECT 1 FROM uploads {} AND status IN {} LIMIT 1)", where,
                        kOpenOrDone));
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, a).bind(2, b);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int(0) != 0;
}

// Reports the path as it was picked, while the path search uses full_path. A negative size such as
// -1 is reported as 0.
ManualDuplicate duplicate_of(const ManualUploadFile& f, const std::string& target_id) {
    return {f.file.file_name, f.path, std::max<std::int64_t>(f.file.file_size, 0), target_id};
}

std::expected<ManualChunkResult, std::string> chunk_attempt(
    const DbPool& pool, const std::vector<ManualUploadFile>& chunk, const std::string& target_id,
    std::optional<std::int64_t> folder_id, const std::optional<std::string>& folder_name) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    sqlite3* db = *conn;
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error()));

    ManualChunkResult result;
    // Rolls back only if a transaction is still open, as SQLite may have closed it already, and
    // then passes the cause up to the retry.
    auto abandon = [&](std::string text) -> std::expected<ManualChunkResult, std::string> {
        rollback_if_open(db);
        return std::unexpected(std::move(text));
    };

    for (const auto& f : chunk) {
        // The id is needed by the first search and by the insert. The row in files is kept even
        // when the file then proves to be a duplicate, since the transaction still commits.
        auto file_id = store::upsert_file(db, f.file);
        if (!file_id) {
            if (ends_attempt(db, file_id.error())) return abandon(file_id.error());
            log::error(kQueueDbTarget, "Erro ao inserir em files, ignorando arquivo",
                       {{"path", f.path}, {"error", file_id.error()}});
            ++result.error_count;
            continue;
        }

        // A search that fails is not taken as a duplicate: the file goes on to the path search and
        // can still be inserted.
        auto by_file = exists(db, "WHERE file_id = ?1 AND target_id = ?2", *file_id, target_id);
        if (!by_file) {
            std::string text =
                fmt::format("Erro ao verificar upload existente: {}", by_file.error());
            if (ends_attempt(db, text)) return abandon(std::move(text));
            log::warn(kQueueDbTarget,
                      "Erro ao verificar upload existente por file_id, continuando com outras "
                      "verificações",
                      {{"path", f.path}, {"error", text}});
        } else if (*by_file) {
            log::debug(kQueueDbTarget, "Upload já existe para este file_id e target, ignorando",
                       {{"path", f.path}, {"file_id", *file_id}});
            result.duplicates.push_back(duplicate_of(f, target_id));
            continue;
        }

        // Catches an upload of the same path that is stored under another file_id or without one.
        // Earlier inserts of this transaction are visible here, so a path listed twice in a chunk
        // is queued once and reported once as a duplicate.
        auto by_path =
            exists(db, "WHERE target_id = ?1 AND file_path = ?2", target_id, f.file.full_path);
        if (!by_path) {
            std::string text =
                fmt::format("Erro ao verificar duplicidade por path: {}", by_path.error());
            if (ends_attempt(db, text)) return abandon(std::move(text));
            log::warn(kQueueDbTarget, "Erro ao verificar duplicidade por path, continuando",
                      {{"path", f.path}, {"error", text}});
        } else if (*by_path) {
            log::debug(kQueueDbTarget, "Upload já existe para este file_path e target, ignorando",
                       {{"path", f.path}});
            result.duplicates.push_back(duplicate_of(f, target_id));
            continue;
        }

        // Made here and not by the database, because the log line and the checksum request need
        // the same id.
        const std::string upload_id = new_uuid_v4();
        const std::string discovered_at = format_rfc3339_utc(rt::app_clock().system_now());
        auto insert = Statement::prepare(
            db,
            "INSERT INTO uploads (id, target_id, file_id, folder_id, folder_name, file_name, "
            "file_path, file_size, "
            "file_mime, file_extension, media_type, checksum, status, progress, retries, error, "
            "discovered_at, "
            "upload_started_at, uploaded_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
            "?6, ?7, ?8, ?9, ?10, "
            "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
        std::expected<void, std::string> ran;
        if (!insert) {
            ran = std::unexpected(insert.error());
        } else {
            insert->bind(1, upload_id)
                .bind(2, target_id)
                .bind(3, *file_id)
                .bind(4, folder_id)
                .bind(5, folder_name);
            insert->bind(6, f.file.file_name).bind(7, f.file.full_path).bind(8, f.file.file_size);
            insert->bind(9, f.file.file_mime)
                .bind(10, f.file.file_extension)
                .bind(11, f.file.media_type);
            insert->bind(12, f.file.checksum)
                .bind(13, "pending")
                .bind(14, 0)
                .bind(15, 0)
                .bind(16, nullptr);
            insert->bind(17, discovered_at).bind(18, nullptr).bind(19, nullptr);
            ran = insert->run();
        }
        // A failed insert normally undoes only its own statement, so the files already written in
        // this transaction stay and the next one can follow.
        if (!ran) {
            log::error(kQueueDbTarget, "[Database] - deu erro ao inserir item de upload manual",
                       {{"error", ran.error()}, {"item_id", upload_id}});
            std::string text = fmt::format("Erro ao inserir upload manual: {}", ran.error());
            if (ends_attempt(db, text)) return abandon(std::move(text));
            log::error(kQueueDbTarget, "Erro ao inserir em uploads, ignorando arquivo",
                       {{"path", f.path}, {"error", text}});
            ++result.error_count;
            continue;
        }
        ++result.success_count;
        // Added only after a successful insert, so there are as many requests as successes;
        // duplicates and skipped files ask for none.
        result.checksum_requests.push_back(
            {target_id, f.file.full_path, std::nullopt, upload_id, *file_id});
    }

    // The result leaves this function only after the commit. If that fails, the counts and
    // requests are dropped along with the rows they describe.
    if (auto c = tx->commit(); !c) {
        rollback_if_open(db);
        return std::unexpected(fmt::format("Erro ao commitar transação: {}", c.error()));
    }
    return result;
}

}  // namespace

// The retry covers the whole chunk because a rollback removes all its files; repeating only the
// file that failed would lose those before it.
std::expected<ManualChunkResult, std::string> persist_chunk(
    const DbPool& pool, const std::vector<ManualUploadFile>& chunk, const std::string& target_id,
    std::optional<std::int64_t> folder_id, const std::optional<std::string>& folder_name) {
    return with_write_retry("manual_upload.persist_chunk", kDefaultRetry, [&] {
        return chunk_attempt(pool, chunk, target_id, folder_id, folder_name);
    });
}

}  // namespace orvane::db
