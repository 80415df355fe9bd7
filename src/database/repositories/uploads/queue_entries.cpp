/*
 * Inserts, resets, deletes, lists, counts and clears rows of the uploads table for the queue.
 * Writes run inside with_write_retry, where each run takes a connection anew and returns its cause
 * as text; the last text becomes a database AppError. Listing and counting run once.
 * queue_items_sql and list_queue_items depend on each other: one writes the placeholders and the
 * other binds them in the same order, so a changed filter must change in both.
 */
#include "database/repositories/uploads/queue_entries.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "database/repositories/uploads/store_support.hpp"
#include "database/repositories/uploads/upload_rows.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::db {

using uploads_detail::connection_text;

using namespace uploads_detail;

namespace {

using Text = std::expected<void, std::string>;

// OR IGNORE passes over a row that breaks a uniqueness rule instead of failing the batch. There
// are fifteen placeholders: the fourteen common ones and discovered_at. The error and the two
// upload times are left out and take their column defaults.
constexpr std::string_view kBatchInsertSql =
    "INSERT OR IGNORE INTO uploads (id, target_id, folder_id, folder_name, file_name, file_path, "
    "file_size, file_mime, file_extension, media_type, checksum, status, progress, retries, "
    "discovered_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";

// Without OR IGNORE, so a conflict reaches the caller as an error. It has eighteen placeholders:
// the fourteen common ones, then error, discovered_at, upload_started_at and uploaded_at.
constexpr std::string_view kSingleInsertSql =
    "INSERT INTO uploads (id, target_id, folder_id, folder_name, file_name, file_path, file_size, "
    "file_mime, file_extension, media_type, checksum, status, progress, retries, error, "
    "discovered_at, upload_started_at, uploaded_at, created_at, updated_at) VALUES (?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";

// The first fourteen values, shared by both inserts.
int bind_common(Statement& s, const records::QueueItem& item) {
    // The indexes follow the column lists of both inserts, which must begin with the same fourteen
    // columns in this order.
    s.bind(1, item.id)
        .bind(2, item.target_id)
        .bind(3, item.folder_id)
        .bind(4, item.folder_name)
        .bind(5, item.file_name)
        .bind(6, item.file_path)
        .bind(7, item.file_size);
    s.bind(8, item.file_mime)
        .bind(9, item.file_extension)
        .bind(10, item.media_type)
        .bind(11, item.checksum)
        .bind(12, item.status)
        .bind(13, item.progress)
        .bind(14, item.retries);
    // The first free index, from which run_insert binds the columns that differ.
    return 15;
}

// The flag must agree with the SQL passed in, since it decides what goes after the common values.
Text run_insert(sqlite3* db, std::string_view sql, const records::QueueItem& item, bool single) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    int next = bind_common(*stmt, item);
    // Index 15 is error in the single insert but discovered_at in the batch, where it is also the
    // last one. The single insert goes on to 18.
    if (single) {
        stmt->bind(next, item.error)
            .bind(next + 1, item.discovered_at)
            .bind(next + 2, item.upload_started_at)
            .bind(next + 3, item.uploaded_at);
    } else {
        stmt->bind(next, item.discovered_at);
    }
    return stmt->run();
}

}  // namespace

// Writes all items in one transaction, so an item that fails takes the whole batch back. An empty
// list commits an empty transaction and returns 0.
std::expected<std::int64_t, AppError> insert_queue_items_batch(
    const DbPool& pool, const std::vector<records::QueueItem>& items) {
    auto written = with_write_retry(
        "queue.add_items_batch", kDefaultRetry, [&]() -> std::expected<std::int64_t, std::string> {
            auto conn = pool.get();
            if (!conn) return std::unexpected(connection_text(conn.error()));
            sqlite3* db = *conn;
            // DEFERRED takes no write lock yet, so a competing writer shows up at the first insert
            // or at the commit. Both of those paths roll back, which lets the next run begin a
            // transaction again.
            if (auto begun = exec(db, "BEGIN DEFERRED"); !begun)
                return std::unexpected(fmt::format("Erro ao iniciar transação: {}", begun.error()));
            std::int64_t count = 0;
            for (const auto& item : items) {
                if (auto ran = run_insert(db, kBatchInsertSql, item, false); !ran) {
                    log::error(kQueueDbTarget, "[Database] - deu erro ao inserir item em batch",
                               {{"error", ran.error()}});
                    (void)exec(db, "ROLLBACK");
                    return std::unexpected(fmt::format("Erro ao inserir item: {}", ran.error()));
                }
                // Counts statements that ran without error, including those where OR IGNORE passed
                // over the row: three items with one ignored give 3. The counter lives inside the
                // lambda, so a retry starts again from 0.
                ++count;
            }
            if (auto committed = exec(db, "COMMIT"); !committed) {
                // A busy COMMIT can leave the transaction open, and a later BEGIN on the same
                // connection would then fail.
                rollback_if_open(db);
                return std::unexpected(fmt::format("Erro ao commitar: {}", committed.error()));
            }
            return count;
        });
    if (!written) return std::unexpected(AppError::database(std::move(written.error())));
    return *written;
}

// A single statement needs no explicit transaction: SQLite commits it by itself or leaves nothing
// behind.
std::expected<void, AppError> insert_queue_item(const DbPool& pool,
                                                const records::QueueItem& item) {
    auto written = with_write_retry("queue.add_item", kDefaultRetry, [&]() -> Text {
        auto conn = pool.get();
        if (!conn) {
            // A busy pool is logged as a warning because the retry may still get through; other
            // causes are logged as errors. The returned text is built the same way in both cases.
            if (is_db_busy_error(conn.error()))
                log::warn(kQueueDbTarget,
                          "[Database] - conexão indisponível temporariamente (QueueDb::add_item)",
                          {{"error", conn.error()}});
            else
                log::error(kQueueDbTarget,
                           "[Database] - deu erro ao pegar conexão do banco (QueueDb::add_item)",
                           {{"error", conn.error()}});
            return std::unexpected(connection_text(conn.error()));
        }
        if (auto ran = run_insert(*conn, kSingleInsertSql, item, true); !ran) {
            log::error(kQueueDbTarget, "[Database] - deu erro ao inserir item na fila",
                       {{"error", ran.error()}, {"item_id", item.id}});
            return std::unexpected(fmt::format("Erro ao inserir item: {}", ran.error()));
        }
        return {};
    });
    if (!written) return std::unexpected(AppError::database(std::move(written.error())));
    return {};
}

// Puts an upload back in the queue with the file's present size. The file is looked up before the
// row is touched, so a missing file leaves the row as it was. Failures while reading the row are
// reported as not found, even when the cause is an SQL error.
std::expected<void, AppError> retry_queue_item(const DbPool& pool, std::string_view id) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(AppError::database(connection_text(conn.error())));

    std::string file_path;
    std::int64_t old_size = 0;
    {
        // The inner scope ends the statement's lifetime before the file is checked and the row
        // updated.
        auto stmt =
            Statement::prepare(*conn, "SELECT file_path, file_size FROM uploads WHERE id = ?");
        if (!stmt)
            return std::unexpected(
                AppError::not_found(fmt::format("Item não encontrado: {}", stmt.error())));
        stmt->bind(1, id);
        auto row = stmt->step();
        if (!row)
            return std::unexpected(
                AppError::not_found(fmt::format("Item não encontrado: {}", row.error())));
        if (!*row)
            return std::unexpected(
                AppError::not_found(fmt::format("Item não encontrado: {}", kNoRowText)));
        // SQLite columns can hold any type, and reading one as another converts silently; a text
        // such as 'abc' would become size 0. The types are tested before the values are read,
        // because a conversion can change what the type query reports.
        if (sqlite3_column_type(stmt->handle(), 0) != SQLITE_TEXT)
            return std::unexpected(AppError::not_found(
                fmt::format("Item não encontrado: {}", column_type_error(stmt->handle(), 0))));
        if (sqlite3_column_type(stmt->handle(), 1) != SQLITE_INTEGER)
            return std::unexpected(AppError::not_found(
                fmt::format("Item não encontrado: {}", column_type_error(stmt->handle(), 1))));
        file_path = stmt->column_text(0);
        old_size = stmt->column_int(1);
    }

    // Supplies both the proof that the path exists and the size that goes into the row, since the
    // file may have changed after it was queued.
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0)
        return std::unexpected(
            AppError::not_found(fmt::format("Arquivo não encontrado: {}", file_path)));
    const std::int64_t new_size = static_cast<std::int64_t>(st.st_size);

    auto reset = with_write_retry("queue.retry_item", kDefaultRetry, [&]() -> Text {
        auto second = pool.get();
        if (!second) {
            log::error(kQueueDbTarget,
                       fmt::format("[Database] - deu erro ao pegar conexão: {}", second.error()));
            return std::unexpected(connection_text(second.error()));
        }
        // Keeps the SQLite cause inside the returned text, which is what the retry receives.
        auto fail = [](const std::string& cause) -> Text {
            log::error(
                kQueueDbTarget,
                fmt::format("[Database] - deu erro ao atualizar tamanho do arquivo: {}", cause));
            return std::unexpected(fmt::format("Erro ao atualizar item: {}", cause));
        };
        // Clears the traces of earlier tries along with the status, so the row starts with no
        // retries, no progress and no error. If the row has vanished in the meantime, the update
        // matches nothing and still counts as success.
        auto stmt = Statement::prepare(
            *second,
            "UPDATE uploads SET status = 'pending', retries = 0, progress = 0, file_size = ?, "
            "error = NULL, retryable_error = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, new_size).bind(2, id);
        if (auto ran = stmt->run(); !ran) return fail(ran.error());
        return {};
    });
    if (!reset) return std::unexpected(AppError::database(std::move(reset.error())));

    // Compared only after the update has succeeded, so the warning describes a size that is
    // already stored.
    if (new_size != old_size)
        log::warn(kQueueDbTarget, "Tamanho do arquivo mudou",
                  {{"old_size", old_size}, {"new_size", new_size}});
    return {};
}

// An id that matches no row is a success as well, because the number of deleted rows is not looked
// at. Deleting twice is therefore harmless to the caller.
std::expected<void, AppError> delete_queue_item(const DbPool& pool, std::string_view id) {
    auto deleted = with_write_retry("queue.delete_item", kDefaultRetry, [&]() -> Text {
        auto conn = pool.get();
        if (!conn) {
            log::error(kQueueDbTarget,
                       fmt::format("[Database] - deu erro ao pegar conexão: {}", conn.error()));
            return std::unexpected(connection_text(conn.error()));
        }
        auto fail = [&](const std::string& cause) -> Text {
            log::error(kQueueDbTarget,
                       fmt::format("[Database] - deu erro ao deletar item id={}: {}", id, cause));
            return std::unexpected(fmt::format("Erro ao deletar item: {}", cause));
        };
        auto stmt = Statement::prepare(*conn, "DELETE FROM uploads WHERE id = ?");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, id);
        if (auto ran = stmt->run(); !ran) return fail(ran.error());
        return {};
    });
    if (!deleted) return std::unexpected(AppError::database(std::move(deleted.error())));
    return {};
}

namespace {

// Cuts at commas and trims blanks, tabs and line ends: "failed, done" gives "failed" and "done".
// Empty pieces are kept, so n commas give n+1 pieces and the result is never empty. The SQL and
// the binding both call this, which keeps their counts equal.
std::vector<std::string> split_statuses(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        const auto comma = text.find(',');
        // Without a further comma the length is npos, and substr then takes all the remaining text
        // as the last piece.
        std::string_view piece = text.substr(0, comma);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t' ||
                                  piece.front() == '\n' || piece.front() == '\r'))
            piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' ||
                                  piece.back() == '\n' || piece.back() == '\r'))
            piece.remove_suffix(1);
        out.emplace_back(piece);
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

// A column name cannot be bound as a parameter, so the request only selects among fixed names. An
// absent or unknown name sorts by discovered_at.
std::string_view queue_order_column(const std::optional<std::string>& order_by) {
    if (order_by == "file_name") return "u.file_name";
    if (order_by == "file_size") return "u.file_size";
    if (order_by == "progress") return "u.progress";
    return "u.discovered_at";
}

// The comparison is exact: "desc" in lower case, like no value, sorts ascending.
std::string_view queue_order_dir(const std::optional<std::string>& order_dir) {
    return order_dir == "DESC" ? "DESC" : "ASC";
}

}  // namespace

// Placeholders come in the order target, statuses, search, limit, offset. With a target, the
// status "failed,done" and a search, they are 1, then 2 and 3, then 4, 5 and 6.
std::string queue_items_sql(const QueueItemsQuery& q) {
    // WHERE 1=1 lets each filter begin with AND whichever filters are set. The LEFT JOIN keeps
    // uploads whose target row does not exist.
    std::string sql =
        fmt::format("SELECT {} FROM uploads u LEFT JOIN targets t ON u.target_id = t.id WHERE 1=1",
                    kQueueItemColumns);
    if (q.target_id) sql += " AND u.target_id = ?";
    if (q.status) {
        // Only a list is split and trimmed; a single status is compared exactly as given.
        if (q.status->find(',') != std::string::npos) {
            const auto pieces = split_statuses(*q.status);
            sql += " AND u.status IN (";
            for (std::size_t i = 0; i < pieces.size(); ++i) sql += i == 0 ? "?" : ",?";
            sql += ")";
        } else {
            sql += " AND u.status = ?";
        }
    }
    if (q.search) sql += " AND u.file_name LIKE ?";
    // The status rank is the first sort key, so the chosen column and direction only order rows of
    // equal rank. A status not named here ranks 6 and comes after 'done'.
    sql += fmt::format(
        " ORDER BY CASE u.status WHEN 'pending' THEN 0 WHEN 'uploading' THEN 1 WHEN 'retrying' "
        "THEN 2 WHEN 'failed' THEN 3 WHEN 'cancelled' THEN 4 WHEN 'done' THEN 5 ELSE 6 END ASC, "
        "{} {} LIMIT ? OFFSET ?",
        queue_order_column(q.order_by), queue_order_dir(q.order_dir));
    return sql;
}

// Returns one page of the queue or an error, never a partial page.
std::expected<std::vector<records::QueueItem>, AppError> list_queue_items(
    const DbPool& pool, const QueueItemsQuery& q) {
    auto conn = pool.get();
    if (!conn) {
        log::error(kQueueDbTarget,
                   fmt::format("[Database] - deu erro ao pegar conexão: {}", conn.error()));
        return std::unexpected(AppError::database(connection_text(conn.error())));
    }
    auto stmt = Statement::prepare(*conn, queue_items_sql(q));
    if (!stmt) {
        log::error(kQueueDbTarget, "[Database] - deu erro ao preparar query SELECT de uploads",
                   {{"error", stmt.error()}});
        return std::unexpected(
            AppError::database(fmt::format("Erro ao preparar query: {}", stmt.error())));
    }
    // Each bind moves the index on, under the same conditions and in the same order as
    // queue_items_sql wrote the placeholders. A filter handled on one side only would shift every
    // later value.
    int index = 1;
    if (q.target_id) stmt->bind(index++, *q.target_id);
    if (q.status) {
        if (q.status->find(',') != std::string::npos) {
            for (const auto& piece : split_statuses(*q.status)) stmt->bind(index++, piece);
        } else {
            stmt->bind(index++, *q.status);
        }
    }
    // The surrounding percent signs make it a search anywhere in the name. Percent signs and
    // underscores in the search text itself also act as LIKE wildcards.
    if (q.search) stmt->bind(index++, "%" + *q.search + "%");
    // Without a limit the page has at most 100 rows, starting at the first.
    stmt->bind(index++, q.limit.value_or(100));
    stmt->bind(index++, q.offset.value_or(0));

    std::vector<records::QueueItem> items;
    // The flag only selects the message: a failure on the first step is reported as a failed
    // query, a later one as a failed collection.
    for (bool first = true;; first = false) {
        auto row = stmt->step();
        if (!row) {
            if (first) {
                log::error(kQueueDbTarget,
                           fmt::format("[Database] - deu erro ao executar query: {}", row.error()));
                return std::unexpected(
                    AppError::database(fmt::format("Erro ao query items: {}", row.error())));
            }
            log::error(kQueueDbTarget,
                       fmt::format("[Database] - deu erro ao coletar resultados: {}", row.error()));
            return std::unexpected(
                AppError::database(fmt::format("Erro ao coletar items: {}", row.error())));
        }
        if (!*row) break;
        auto item = map_queue_item_row(*stmt);
        // One row that cannot be mapped fails the whole list, and the rows gathered before it are
        // dropped.
        if (!item) {
            log::error(
                kQueueDbTarget,
                fmt::format("[Database] - deu erro ao coletar resultados: {}", item.error()));
            return std::unexpected(
                AppError::database(fmt::format("Erro ao coletar items: {}", item.error())));
        }
        items.push_back(std::move(*item));
    }
    return items;
}

// All figures come from one statement, so they describe the same state of the table. 'preparing'
// counts as pending, 'retrying' as uploading and 'cancelled' as failed; a row with a status
// outside these groups adds to the total alone.
std::expected<QueueStats, AppError> queue_stats(const DbPool& pool,
                                                const std::optional<std::string>& target_id) {
    auto conn = pool.get();
    if (!conn) {
        log::error(kQueueDbTarget,
                   fmt::format("[Database] - deu erro ao pegar conexão: {}", conn.error()));
        return std::unexpected(AppError::database(connection_text(conn.error())));
    }
    // SUM over no rows is NULL, which COALESCE turns into 0, so an empty table or an unknown
    // target gives zeros and not an error.
    std::string sql =
        "SELECT COALESCE(COUNT(*), 0) as total, "
        "COALESCE(SUM(CASE WHEN status IN ('pending', 'preparing') THEN 1 ELSE 0 END), 0) as "
        "pending, "
        "COALESCE(SUM(CASE WHEN status IN ('uploading', 'retrying') THEN 1 ELSE 0 END), 0) as "
        "uploading, "
        "COALESCE(SUM(CASE WHEN status = 'done' THEN 1 ELSE 0 END), 0) as done, "
        "COALESCE(SUM(CASE WHEN status IN ('failed', 'cancelled') THEN 1 ELSE 0 END), 0) as "
        "failed, "
        "COALESCE(SUM(file_size), 0) as total_size FROM uploads";
    // Appended under the same condition as the bind below; without a target there is no
    // placeholder to fill.
    if (target_id) sql += " WHERE target_id = ?";
    auto fail = [](const std::string& cause) -> std::expected<QueueStats, AppError> {
        log::error(kQueueDbTarget,
                   fmt::format("[Database] - deu erro ao calcular estatísticas: {}", cause));
        return std::unexpected(AppError::database(fmt::format("Erro ao obter stats: {}", cause)));
    };
    auto stmt = Statement::prepare(*conn, sql);
    if (!stmt) return fail(stmt.error());
    if (target_id) stmt->bind(1, *target_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // An aggregate without GROUP BY yields one row even for an empty table, so a missing row is
    // treated as a failure and not as an empty queue.
    if (!*row) return fail(std::string(kNoRowText));
    QueueStats s;
    // The indexes follow the order of the SELECT list, not the aliases; moving a column there
    // means moving it here.
    s.total = stmt->column_int(0);
    s.pending = stmt->column_int(1);
    s.uploading = stmt->column_int(2);
    s.done = stmt->column_int(3);
    s.failed = stmt->column_int(4);
    s.total_size = stmt->column_int(5);
    return s;
}

// Deletes the rows chosen by the kind and returns how many went; 0 is a normal answer. For Done
// the target is ignored, and finished uploads of all targets are removed.
std::expected<std::int64_t, AppError> clear_queue(const DbPool& pool, QueueClear which,
                                                  std::string_view target_id) {
    struct Kind {
        std::string_view op;
        std::string_view sql;
        std::string_view log_text;  // "{}" is the cause, unless empty (then a field)
        std::string_view answer;
    };
    // Indexed by the numeric value of QueueClear, so the entries must stay in the order of its
    // enumerators, and a new enumerator needs an entry here.
    static constexpr Kind kKinds[] = {
        {"queue.clear_target_queue", "DELETE FROM uploads WHERE target_id = ?",
         "[Database] - deu erro ao limpar todos os itens: {}", "Erro ao limpar target queue: {}"},
        {"queue.clear_pending_items",
         "DELETE FROM uploads WHERE target_id = ? AND status = 'pending'",
         "[Database] - deu erro ao limpar pendentes: {}", "Erro ao limpar pendentes: {}"},
        {"queue.clear_done_queue_items", "DELETE FROM uploads WHERE status = 'done'", "",
         "Erro ao limpar concluídos: {}"},
    };
    const Kind& k = kKinds[static_cast<int>(which)];
    auto n =
        with_write_retry(k.op, kDefaultRetry, [&]() -> std::expected<std::int64_t, std::string> {
            auto conn = pool.get();
            if (!conn) {
                log::error(kQueueDbTarget,
                           fmt::format("[Database] - deu erro ao pegar conexão: {}", conn.error()));
                return std::unexpected(connection_text(conn.error()));
            }
            auto fail = [&](const std::string& cause) -> std::expected<std::int64_t, std::string> {
                // The texts come from the table at run time, so fmt::runtime replaces the
                // compile-time check of the format. Each text used this way takes exactly one
                // argument, the cause.
                if (k.log_text.empty())
                    log::error(kQueueDbTarget, "[Database] - deu erro ao limpar uploads concluídos",
                               {{"error", cause}});
                else
                    log::error(kQueueDbTarget, fmt::format(fmt::runtime(k.log_text), cause));
                return std::unexpected(fmt::format(fmt::runtime(k.answer), cause));
            };
            auto stmt = Statement::prepare(*conn, k.sql);
            if (!stmt) return fail(stmt.error());
            // The statement for Done has no placeholder, so there is nothing to bind.
            if (which != QueueClear::Done) stmt->bind(1, target_id);
            if (auto ran = stmt->run(); !ran) return fail(ran.error());
            // Asked of the same connection right after the delete, since SQLite keeps this number
            // per connection and the next write replaces it.
            return changes(*conn);
        });
    if (!n) return std::unexpected(AppError::database(std::move(n.error())));
    return *n;
}

}  // namespace orvane::db
