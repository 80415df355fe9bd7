/*
 * Reserves pending uploads for sending and keeps track of those reservations in the uploads table.
 * A claim selects rows, sets aside those it cannot read, marks the rest as uploading and commits
 * before it hands them out. The upload_started_at written by that step identifies the reservation:
 * the later checks and touches compare it, so a row reserved again no longer matches its earlier
 * holder. The rest marks registrations as sent, alone or within a shared batch, and counts rows by
 * status.
 */
#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "database/repositories/uploads/store_support.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/sqlite.hpp"
#include "database/statement_cache.hpp"
#include "database/write_batches.hpp"
#include "database/write_retry.hpp"
#include "shared/ids.hpp"
#include "shared/log.hpp"

namespace orvane::db {

using namespace uploads_detail;

namespace {

// Its column order is a contract with read_claimed, which reads by position, and with
// claim_attempt, which takes the rowid from column 15.
constexpr std::string_view kSelectPending = kClaimSelectSql;

// Finds the row by rowid because the id may be the very value that cannot be read. The status test
// limits the change to a row that is still pending.
constexpr std::string_view kSetAsideUnreadable =
    "UPDATE uploads SET status = 'failed', progress = 0, error = ?1, retryable_error = 0, "
    "updated_at = CURRENT_TIMESTAMP WHERE rowid = ?2 AND status = 'pending'";

// The rows of one select, split into those that can be handed out and those that must leave the
// queue.
struct Selected {
    std::vector<ClaimedUpload> uploads;
    struct Unreadable {
        std::int64_t rowid;
        // Only for the log; the UPDATE goes by rowid.
        std::string id;
        std::string problem;
    };
    std::vector<Unreadable> unreadable;
};

// Reads one row; on a value that does not fit, gives the reason instead.
std::expected<ClaimedUpload, std::string> read_claimed(const Statement& s) {
    // A misfit is noted in `problem` and does not stop the reading, so one test after the last
    // column covers the whole row.
    ColumnReader r{s, {}};
    ClaimedUpload u;
    u.id = r.bytes(0, "id");
    u.target_id = r.bytes(1, "target_id");
    u.target_type = r.optional_bytes(2, "target_type");
    u.file_id = r.optional_integer(3, "file_id");
    u.file_path = r.bytes(4, "file_path");
    u.file_name = r.bytes(5, "file_name");
    u.file_size = r.integer(6, "file_size");
    u.folder_id = r.optional_integer(7, "folder_id");
    u.media_type = r.optional_bytes(8, "media_type");
    u.file_mime = r.optional_bytes(9, "file_mime");
    const std::int64_t retries = r.integer(10, "retries");
    u.checksum = r.optional_bytes(11, "checksum");
    u.file_extension = r.optional_bytes(12, "file_extension");
    u.discovered_at = r.optional_bytes(13, "discovered_at");
    u.monitoring_id = r.optional_integer(14, "monitoring_id");
    // Column 15 is passed over here: it is the rowid, which claim_attempt reads itself for a row
    // that fails.
    u.storage_name = r.optional_bytes(16, "storage_name");
    u.registration_sent = r.integer(17, "registration_sent") != 0;
    // Checked before the narrowing cast below, which would turn 2,147,483,648 into -2,147,483,648.
    // An earlier problem is kept and not overwritten by this one.
    if (r.problem.empty() && (retries < std::numeric_limits<std::int32_t>::min() ||
                              retries > std::numeric_limits<std::int32_t>::max()))
        r.problem = fmt::format("coluna retries fora do intervalo de 32 bits ({})", retries);
    if (!r.problem.empty()) return std::unexpected(std::move(r.problem));
    u.retries = static_cast<std::int32_t>(retries);
    return u;
}

// One whole attempt, from connection to commit, so the retry around it can start again with a new
// select. Uploads are returned only after the commit has succeeded.
std::expected<std::vector<ClaimedUpload>, std::string> claim_attempt(std::uint64_t limit) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) {
        log::error(
            kActorQueueTarget,
            fmt::format("[Database] - erro ao obter conexão para reservar uploads pendentes: {}",
                        conn.error()));
        return std::unexpected(connection_text(conn.error()));
    }
    sqlite3* db = *conn;
    // Takes the write lock before the select, so another connection cannot claim the same rows
    // between the select and the UPDATE.
    auto tx = Transaction::begin_immediate(db);
    if (!tx)
        return std::unexpected(fmt::format("Erro ao iniciar transação de claim: {}", tx.error()));

    auto select = Statement::prepare(db, kSelectPending);
    if (!select) {
        log::error(
            kActorQueueTarget,
            fmt::format("[Database] - erro ao preparar query de claim de uploads pendentes: {}",
                        select.error()));
        return std::unexpected(fmt::format("Erro ao preparar query: {}", select.error()));
    }
    // Without the cap, a limit above the signed 64-bit maximum would become negative in the cast,
    // and SQLite takes a negative LIMIT as no limit.
    const auto bound_limit = static_cast<std::int64_t>(std::min<std::uint64_t>(
        limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    select->bind(1, bound_limit);

    Selected sel;
    // `first` only chooses the error text; both kinds of failure end the claim.
    for (bool first = true;; first = false) {
        auto row = select->step();
        if (!row) {
            // A failure on the first step is the query's; later ones interrupt the collection.
            if (first) {
                log::error(kActorQueueTarget,
                           fmt::format("[Database] - erro ao executar query: {}", row.error()));
                return std::unexpected(
                    fmt::format("Erro ao buscar uploads pendentes: {}", row.error()));
            }
            log::error(kActorQueueTarget,
                       fmt::format("[Database] - erro ao coletar resultados: {}", row.error()));
            return std::unexpected(fmt::format("Erro ao coletar uploads: {}", row.error()));
        }
        if (!*row) break;
        auto upload = read_claimed(*select);
        if (upload) {
            sel.uploads.push_back(std::move(*upload));
        } else {
            // Both columns are read while the statement still stands on the bad row; the next step
            // would move past it.
            sel.unreadable.push_back(
                {select->column_int(15), select->column_text(0), std::move(upload.error())});
        }
    }
    // Closes the read before the same table is updated.
    select->reset();

    // A row that cannot be mapped would come back first on every claim and stall the queue:
    // it leaves the queue as a permanent failure, in this same transaction.
    for (const auto& bad : sel.unreadable) {
        const std::string reason =
            fmt::format("Registro de upload ilegível, removido da fila: {}", bad.problem);
        auto stmt = Statement::prepare(db, kSetAsideUnreadable);
        if (!stmt)
            return std::unexpected(
                fmt::format("Erro ao marcar uploads como uploading: {}", stmt.error()));
        stmt->bind(1, reason).bind(2, bad.rowid);
        if (auto ran = stmt->run(); !ran)
            return std::unexpected(
                fmt::format("Erro ao marcar uploads como uploading: {}", ran.error()));
        log::warn(kActorQueueTarget, "[Database] upload ilegível marcado como falho na reserva",
                  {{"upload_id", bad.id}, {"rowid", bad.rowid}, {"error", reason}});
    }

    // Commits even with nothing to hand out, because rows set aside above must still be stored as
    // failed. The empty result therefore also covers a select that found only unreadable rows, and
    // need not mean that the queue is empty.
    if (sel.uploads.empty()) {
        if (auto c = tx->commit(); !c) {
            rollback_if_open(db);
            return std::unexpected(
                fmt::format("Erro ao finalizar transação de claim vazia: {}", c.error()));
        }
        return std::vector<ClaimedUpload>{};
    }

    // The stored retries goes up at reservation, not on failure, while the returned upload keeps
    // the number the select gave. The status test is repeated so that only pending rows change.
    std::string sql =
        "UPDATE uploads SET status = 'uploading', progress = 0, retries = retries + 1, "
        "updated_at = CURRENT_TIMESTAMP, upload_started_at = CURRENT_TIMESTAMP "
        "WHERE status = 'pending' AND id IN (";
    // Adds one placeholder for each upload, with a comma before all but the first: three uploads
    // give `?,?,?`. The list is not empty here, as that case has returned above.
    for (std::size_t i = 0; i < sel.uploads.size(); ++i) sql += i == 0 ? "?" : ",?";
    // The reservation's own start time comes back with each row: the hand-out checks the row
    // still carries it, so a row reserved again since is never sent twice.
    sql += ") RETURNING id, upload_started_at";
    auto update = Statement::prepare(db, sql);
    if (!update)
        return std::unexpected(
            fmt::format("Erro ao marcar uploads como uploading: {}", update.error()));
    for (std::size_t i = 0; i < sel.uploads.size(); ++i)
        update->bind(static_cast<int>(i + 1), sel.uploads[i].id);
    // Keyed by id because SQLite does not promise that RETURNING gives the rows in the order of
    // the list.
    std::unordered_map<std::string, std::string> started;
    for (;;) {
        auto row = update->step();
        if (!row)
            return std::unexpected(
                fmt::format("Erro ao marcar uploads como uploading: {}", row.error()));
        if (!*row) break;
        started.emplace(update->column_text(0), update->column_text(1));
    }
    // Counts the rows really changed, for the comparison with the selected number after the
    // commit.
    const auto claimed = static_cast<std::int64_t>(started.size());
    update->reset();

    // The storage name is chosen once, in this same transaction: every later pass, retry and
    // restart stores the same object and registers the same name.
    std::optional<Statement> name_stmt;
    for (auto& u : sel.uploads) {
        // A name already stored is kept, and a row the UPDATE did not return gets none, since it
        // was not reserved here.
        if (u.storage_name || !started.contains(u.id)) continue;
        // Prepared at the first upload that needs a name and then reused, so a batch whose uploads
        // are all named prepares nothing.
        if (!name_stmt) {
            auto prepared = Statement::prepare(
                db, "UPDATE uploads SET storage_name = ?2 WHERE id = ?1 AND storage_name IS NULL");
            if (!prepared)
                return std::unexpected(
                    fmt::format("Erro ao marcar uploads como uploading: {}", prepared.error()));
            name_stmt.emplace(std::move(*prepared));
        }
        // Only the last path part is passed on: `/a/b/c.jpg` gives `c.jpg`, and a path without a
        // slash is used whole.
        const auto slash = u.file_path.rfind('/');
        std::string name = new_storage_name(slash == std::string::npos
                                                ? std::string_view(u.file_path)
                                                : std::string_view(u.file_path).substr(slash + 1));
        name_stmt->bind(1, u.id).bind(2, name);
        if (auto ran = name_stmt->run(); !ran)
            return std::unexpected(
                fmt::format("Erro ao marcar uploads como uploading: {}", ran.error()));
        // A statement must be reset before SQLite accepts new values for the next upload.
        name_stmt->reset();
        // Set on the upload as well, so the caller has the name without reading the row again.
        u.storage_name = std::move(name);
    }

    if (auto c = tx->commit(); !c) {
        // A failed COMMIT can leave the SQLite transaction open, for example when the database is
        // busy; it is ended here before the connection is given up.
        rollback_if_open(db);
        return std::unexpected(fmt::format("Erro ao commitar claim de uploads: {}", c.error()));
    }

    const auto selected = static_cast<std::int64_t>(sel.uploads.size());
    // Each upload carries the pool it was claimed from and that pool's generation.
    const std::uint64_t generation = pool->generation();
    for (auto& u : sel.uploads) {
        // An upload missing from the map keeps its start time unset, and the checks further down
        // then report it as not held.
        if (auto it = started.find(u.id); it != started.end()) u.upload_started_at = it->second;
        u.db_generation = generation;
        u.pool = *pool;
    }
    if (claimed == selected) {
        log::debug(kActorQueueTarget, "[Database] uploads pendentes reservados em batch",
                   {{"requested", limit}, {"claimed", claimed}});
    } else {
        // The list still contains each selected upload. With 5 selected and 4 updated, 5 are
        // returned and one of them has no start time.
        log::warn(kActorQueueTarget,
                  "[Database] claim_pending_uploads_batch atualizou menos linhas que o esperado",
                  {{"requested", limit}, {"selected", selected}, {"claimed", claimed}});
    }
    return std::move(sel.uploads);
}

// Runs a query whose first column is the count. `error_log` has two forms: with `log_as_field` it
// is a finished message and the cause goes in a field; otherwise it is a format string with one
// `{}` for the cause. `error_text` needs the `{}` in both cases.
template <class T>
std::expected<T, std::string> count_where(std::string_view sql, std::string_view error_log,
                                          bool log_as_field, std::string_view error_text) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) {
        log::error(kActorQueueTarget, fmt::format("ao obter conexão: {}", conn.error()));
        return std::unexpected(connection_text(conn.error()));
    }
    auto fail = [&](const std::string& cause) -> std::expected<T, std::string> {
        if (log_as_field)
            log::error(kActorQueueTarget, std::string(error_log), {{"error", cause}});
        else
            log::error(kActorQueueTarget, fmt::format(fmt::runtime(error_log), cause));
        return std::unexpected(fmt::format(fmt::runtime(error_text), cause));
    };
    auto stmt = Statement::prepare(*conn, sql);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // COUNT(*) gives a row even for an empty table, so this covers a query that returns none.
    if (!*row) return fail(std::string(kNoRowText));
    return static_cast<T>(stmt->column_int(0));
}

}  // namespace

std::expected<std::vector<ClaimedUpload>, std::string> claim_pending_uploads_batch(
    std::uint64_t limit) {
    // Answers without touching the pool, so a limit of 0 succeeds even when there is no database.
    if (limit == 0) return std::vector<ClaimedUpload>{};
    return with_write_retry("claim_pending_uploads_batch", kDefaultRetry,
                            [&] { return claim_attempt(limit); });
}

namespace {

// A row still held by the reservation that claimed it.
#define ORVANE_HELD_BY_RESERVATION "id = ?1 AND status = 'uploading' AND upload_started_at = ?2"
// Changes updated_at only. upload_started_at must stay as it is, since it identifies the
// reservation; changing it here would make the holder's next check fail.
constexpr const char* kTouchReserved =
    "UPDATE uploads SET updated_at = CURRENT_TIMESTAMP WHERE " ORVANE_HELD_BY_RESERVATION;
// The same condition as the touch, so both give the same answer for the same row state.
constexpr const char* kReadReserved = "SELECT 1 FROM uploads WHERE " ORVANE_HELD_BY_RESERVATION;
#undef ORVANE_HELD_BY_RESERVATION

// False means the reservation is gone, and is no error. If an upload was claimed at 12:00:00 and
// its row reserved again at 12:05:00, the old time matches no row, 0 rows change and the result is
// false.
std::expected<bool, std::string> touch_on(StatementCache& statements, const ClaimedUpload& upload) {
    if (!upload.upload_started_at) return false;
    auto st = statements.get(kTouchReserved);
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    (*st)->bind(1, upload.id).bind(2, *upload.upload_started_at);
    if (auto r = (*st)->run(); !r) return std::unexpected(fmt::format("Erro ao confirmar reserva: {}", r.error()));
    // Must follow the run directly: SQLite reports the rows changed by the connection's latest
    // write, so another write in between would replace the number.
    return changes(statements.db()) == 1;
}

// One result per upload, in order, or the first failure.
std::expected<std::vector<bool>, std::string> touch_each(StatementCache& statements,
                                                         const std::vector<ClaimedUpload>& uploads) {
    std::vector<bool> held;
    held.reserve(uploads.size());
    for (const auto& upload : uploads) {
        auto one = touch_on(statements, upload);
        if (!one) return std::unexpected(one.error());
        held.push_back(*one);
    }
    return held;
}

// The second condition makes a repeated mark harmless: it changes no row and still succeeds.
constexpr std::string_view kMarkRegistrationSent =
    "UPDATE uploads SET registration_sent = 1 WHERE id = ?1 AND registration_sent = 0";

// The one implementation behind both the retried call and the batched one; it leaves transaction
// and retry to them.
std::expected<void, std::string> mark_registration_sent_on(sqlite3* db, std::string_view upload_id) {
    auto st = Statement::prepare(db, kMarkRegistrationSent);
    if (!st) return std::unexpected(fmt::format("Erro ao marcar registro enviado: {}", st.error()));
    if (auto ran = st->bind(1, upload_id).run(); !ran)
        return std::unexpected(fmt::format("Erro ao marcar registro enviado: {}", ran.error()));
    return {};
}

}  // namespace

// Only reads, so unlike the touch it does not move updated_at and needs no write transaction. The
// answers come in the order of the uploads, and a database error gives up the whole list.
std::expected<std::vector<bool>, std::string> reservations_still_held(const std::vector<ClaimedUpload>& uploads) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(connection_text(conn.error()));
    auto st = Statement::prepare(*conn, kReadReserved);
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    std::vector<bool> held;
    held.reserve(uploads.size());
    for (const auto& upload : uploads) {
        if (!upload.upload_started_at) {
            // A place is filled even without a start time, so that held[i] still belongs to
            // uploads[i].
            held.push_back(false);
            continue;
        }
        // The statement is reused for each upload, and SQLite refuses new values on one that has
        // been stepped and not reset.
        st->reset();
        st->bind(1, upload.id).bind(2, *upload.upload_started_at);
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("Erro ao confirmar reserva: {}", row.error()));
        // The selected value is not read; whether a row came is the answer.
        held.push_back(*row);
    }
    return held;
}

// Touches the whole list in one transaction, so a failure on one upload returns before the commit,
// and a retry starts again from the first.
std::expected<std::vector<bool>, std::string> touch_reserved_uploads(const std::vector<ClaimedUpload>& uploads) {
    return with_write_retry(
        "touch_reserved_uploads", kDefaultRetry, [&]() -> std::expected<std::vector<bool>, std::string> {
            auto pool = get_db_pool();
            if (!pool) return std::unexpected(pool.error());
            auto conn = pool->get();
            if (!conn) return std::unexpected(connection_text(conn.error()));
            auto tx = Transaction::begin_immediate(*conn);
            if (!tx) return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error()));
            StatementCache statements(*conn);  // the statement is prepared once for the batch
            auto held = touch_each(statements, uploads);
            if (!held) return held;
            // Ends the use of the cached statements before the commit.
            statements.reset_all();
            if (auto c = tx->commit(); !c) return std::unexpected(fmt::format("Erro ao confirmar reserva: {}", c.error()));
            return held;
        });
}

// Tests id and status but not the start time, so it also refreshes a row reserved by someone else.
// Success does not show that a row was changed, and there is no retry.
std::expected<void, std::string> touch_uploading_row(std::string_view upload_id) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(conn.error());
    auto st = Statement::prepare(
        *conn, "UPDATE uploads SET updated_at = datetime('now') WHERE id = ?1 AND status = 'uploading'");
    if (!st) return std::unexpected(st.error());
    st->bind(1, upload_id);
    return st->run();
}

// The pool is taken once, before the retries, so all attempts use the same one; the connection is
// new for each.
std::expected<void, std::string> mark_registration_sent(std::string_view upload_id) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    return with_write_retry("queue.mark_registration_sent", kDefaultRetry,
                            [&]() -> std::expected<void, std::string> {
                                auto conn = pool->get();
                                if (!conn) return std::unexpected(connection_text(conn.error()));
                                return mark_registration_sent_on(*conn, upload_id);
                            });
}

// Offers the same write in two forms: one on a connection that is handed in, one that takes its
// own and retries. Both hold their own copy of the id, as they may run after this function has
// returned.
QueuedWrite<void> queue_registration_sent(DbPool pool, std::string upload_id) {
    auto in_batch = [upload_id](sqlite3* db) { return mark_registration_sent_on(db, upload_id); };
    auto alone = [upload_id] { return mark_registration_sent(upload_id); };
    return queue_or_alone<void>(std::move(pool), std::move(in_batch), std::move(alone));
}

// The uploads are taken by value because a coroutine can outlive its caller's arguments; a
// reference could dangle after a suspension.
rt::Task<std::expected<std::vector<bool>, std::string>> touch_reserved_uploads_in_batch(
    std::vector<ClaimedUpload> uploads) {
    auto pool = get_db_pool();
    if (!pool) co_return std::unexpected(pool.error());
    // Neither begins nor commits a transaction, unlike touch_reserved_uploads; that is left to
    // whoever supplies the connection. The statement cache lives for this call only.
    auto in_batch = [uploads](sqlite3* db) {
        StatementCache statements(db);
        return touch_each(statements, uploads);
    };
    auto alone = [uploads] { return touch_reserved_uploads(uploads); };
    co_return co_await in_batch_or_alone<std::vector<bool>>(std::move(*pool), std::move(in_batch), std::move(alone));
}

// Includes 'retrying' rows, although the claim's UPDATE takes only 'pending' ones, so the count
// can be above zero while a claim finds nothing.
std::expected<std::int64_t, std::string> count_queued_uploads() {
    return count_where<std::int64_t>(
        "SELECT COUNT(*) FROM uploads WHERE status IN ('pending', 'retrying')",
        "[Database] - deu erro ao contar fila: {}", false, "Erro ao contar queue: {}");
}

// Counts by status alone, whichever reservation holds the rows.
std::expected<std::uint64_t, std::string> count_uploading_uploads() {
    return count_where<std::uint64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'uploading'",
                                      "[Database] - deu erro ao contar uploads em andamento", true,
                                      "Erro ao contar uploading: {}");
}

}  // namespace orvane::db
