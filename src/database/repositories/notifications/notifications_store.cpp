/*
 * Lists, searches, counts, marks and deletes stored notifications through the pool the caller
 * passes in. Reads borrow a connection, run one query and turn its rows into records through
 * collect and map_notification_row, which depend on the column order of the two SELECT texts.
 * Single-statement changes go through write, which retries them and gives the number of rows
 * changed. Clearing everything has its own retried transaction, because it must empty two tables
 * together.
 */
#include "database/repositories/notifications/notifications_store.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"

namespace orvane::store {
namespace {

// map_notification_row reads these columns by position, so this list and the one in kSearchSql
// must keep the same order. The text ends at the table name so that list_notifications can append
// its WHERE and ORDER BY.
constexpr std::string_view kColumns =
    "SELECT id, type, data, target_id, upload_id, notifiable_type, notifiable_id, read_at, "
    "created_at\n"
    "         FROM notifications";

// `rank` is the FTS5 relevance column, where a smaller value is a better match, so ascending order
// puts the best first. The inner join drops search rows whose notification no longer exists.
constexpr std::string_view kSearchSql =
    "SELECT n.id, n.type, n.data, n.target_id, n.upload_id, n.notifiable_type, n.notifiable_id, "
    "n.read_at, "
    "n.created_at FROM notifications n INNER JOIN notifications_fts fts ON n.id = "
    "fts.notification_id "
    "WHERE notifications_fts MATCH ?1 ORDER BY rank, n.created_at DESC LIMIT ?2";

// SQLite takes LIMIT as a signed number and reads a negative one as no limit. A plain cast would
// turn the largest 64-bit value into -1; clamping keeps it a very large positive limit, and 0
// still gives no rows.
std::int64_t as_limit(std::uint64_t n) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(n > max ? max : n);
}

std::expected<db::PooledConnection, std::string> connect(const db::DbPool& pool) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    return conn;
}

struct Texts {
    std::string_view prepare;
    std::string_view collect;
};

// Steps the statement to its end and gives all the records or none: an error at any row discards
// those already gathered. `failure` is the prefix put before the database's text, and a result
// without rows is an empty vector.
std::expected<std::vector<NotificationRecord>, std::string> collect(db::Statement& st,
                                                                    std::string_view failure) {
    std::vector<NotificationRecord> out;
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(fmt::format("{}{}", failure, row.error()));
        if (!*row) return out;
        auto record = map_notification_row(st.handle());
        if (!record) return std::unexpected(fmt::format("{}{}", failure, record.error()));
        out.push_back(std::move(*record));
    }
}

// One statement without rows, under the write retry.
std::expected<std::int64_t, std::string> write(const db::DbPool& pool, std::string_view op,
                                               std::string_view sql,
                                               std::optional<std::string> param,
                                               std::string_view failure) {
    return db::with_write_retry(op, [&]() -> std::expected<std::int64_t, std::string> {
        // Taken inside the lambda, so each retry borrows a connection afresh.
        auto conn = connect(pool);
        if (!conn) return std::unexpected(conn.error());
        auto st = db::Statement::prepare(*conn, sql);
        if (!st) return std::unexpected(fmt::format("{}{}", failure, st.error()));
        // A statement without parameters passes nullopt, and nothing is bound.
        if (param) st->bind(1, *param);
        if (auto r = st->run(); !r) return std::unexpected(fmt::format("{}{}", failure, r.error()));
        // The count belongs to the connection's latest change, so it is read here, before the
        // connection is given back.
        return db::changes(*conn);
    });
}

}  // namespace

// Checks each column's stored type before reading it, since SQLite would otherwise convert a
// number or blob to text without complaint. The first mismatch is kept in `failure`, later reads
// do nothing, and the record is given up at the end.
std::expected<NotificationRecord, std::string> map_notification_row(sqlite3_stmt* s) {
    std::optional<std::string> failure;
    auto text = [&](int i) -> std::optional<std::string> {
        if (failure) return std::nullopt;
        const int t = sqlite3_column_type(s, i);
        if (t == SQLITE_NULL) return std::nullopt;
        if (t != SQLITE_TEXT) {
            failure = db::column_type_error(s, i);
            return std::nullopt;
        }
        // The length comes from SQLite and not from a terminating zero, so text with an embedded
        // zero byte is copied whole.
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                           static_cast<size_t>(sqlite3_column_bytes(s, i)));
    };
    // Turns NULL into a failure for the columns that must have a value. The empty string it then
    // returns only fills the field, as the whole record is dropped.
    auto required = [&](int i) -> std::string {
        auto v = text(i);
        if (!v && !failure) failure = db::column_type_error(s, i);
        return v.value_or("");
    };
    NotificationRecord r;
    r.id = required(0);
    r.type = required(1);
    r.data = required(2);
    r.target_id = text(3);
    r.upload_id = text(4);
    r.notifiable_type = text(5);
    r.notifiable_id = text(6);
    r.read_at = text(7);
    r.created_at = required(8);
    if (failure) return std::unexpected(*failure);
    return r;
}

std::expected<std::vector<NotificationRecord>, std::string> list_notifications(
    const db::DbPool& pool, std::uint64_t limit, bool only_unread) {
    auto conn = connect(pool);
    if (!conn) return std::unexpected(conn.error());
    std::string sql(kColumns);
    // The filter must go in before ORDER BY, so the limit counts unread rows only and not the
    // newest rows of both kinds.
    if (only_unread) sql += " WHERE read_at IS NULL";
    sql += " ORDER BY created_at DESC LIMIT ?1";
    auto st = db::Statement::prepare(*conn, sql);
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    st->bind(1, as_limit(limit));
    return collect(*st, "Erro ao coletar resultados: ");
}

std::expected<std::vector<NotificationRecord>, std::string> search_notifications(
    const db::DbPool& pool, std::string_view query, std::uint64_t limit) {
    auto conn = connect(pool);
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(*conn, kSearchSql);
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query FTS5: {}", st.error()));
    // The search expression is parsed when the query runs, not when it is prepared. A malformed
    // one therefore fails in collect, with the text about collecting results.
    st->bind(1, query).bind(2, as_limit(limit));
    return collect(*st, "Erro ao coletar resultados FTS5: ");
}

// An id without a row changes nothing and still succeeds, as the count from write is dropped.
// Marking a notification that is already read moves its read_at to the present time.
std::expected<void, std::string> mark_notification_read(const db::DbPool& pool,
                                                        std::string_view id) {
    auto r = write(pool, "notifications.mark_read",
                   "UPDATE notifications SET read_at = CURRENT_TIMESTAMP WHERE id = ?1",
                   std::string(id), "Erro ao atualizar notificação: ");
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> mark_all_notifications_read(const db::DbPool& pool) {
    // The condition on read_at leaves earlier reading times as they were.
    auto r = write(pool, "notifications.mark_all_read",
                   "UPDATE notifications SET read_at = CURRENT_TIMESTAMP WHERE read_at IS NULL",
                   std::nullopt, "Erro ao atualizar notificações: ");
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<std::int64_t, std::string> count_unread_notifications(const db::DbPool& pool) {
    auto conn = connect(pool);
    if (!conn) return std::unexpected(conn.error());
    auto st =
        db::Statement::prepare(*conn, "SELECT COUNT(*) FROM notifications WHERE read_at IS NULL");
    if (!st) return std::unexpected(fmt::format("Erro ao contar notificações: {}", st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(fmt::format("Erro ao contar notificações: {}", row.error()));
    // COUNT(*) gives one row even for an empty table, so the 0 is just a fallback.
    return *row ? st->column_int(0) : 0;
}

std::expected<void, std::string> clear_all_notifications(const db::DbPool& pool) {
    // Does not use write, which runs a single statement; here each retry repeats both deletes in a
    // new transaction.
    return db::with_write_retry(
        "notifications.clear_all", [&]() -> std::expected<void, std::string> {
            auto conn = connect(pool);
            if (!conn) return std::unexpected(conn.error());
            // Both tables or neither: a half-done clear would leave search rows without
            // notifications.
            auto tx = db::Transaction::begin_immediate(*conn);
            if (!tx)
                return std::unexpected(fmt::format("Erro ao limpar notificações: {}", tx.error()));
            if (auto r = db::exec(*conn, "DELETE FROM notifications_fts"); !r)
                return std::unexpected(fmt::format("Erro ao limpar FTS5: {}", r.error()));
            if (auto r = db::exec(*conn, "DELETE FROM notifications"); !r)
                return std::unexpected(fmt::format("Erro ao limpar notificações: {}", r.error()));
            if (auto r = tx->commit(); !r)
                return std::unexpected(fmt::format("Erro ao limpar notificações: {}", r.error()));
            return {};
        });
}

// The cutoff is computed by SQLite in UTC: 30 days gives the modifier "-30 days". created_at is
// compared as text, which follows time order because both sides use the same year-to-second
// layout. With 0 days, everything created before the current second goes.
std::expected<std::int64_t, std::string> cleanup_old_notifications(const db::DbPool& pool,
                                                                   std::uint64_t days) {
    return write(pool, "notifications.cleanup_old",
                 "DELETE FROM notifications WHERE created_at < datetime('now', ?1)",
                 fmt::format("-{} days", days), "Erro ao limpar notificações antigas: ");
}

}  // namespace orvane::store
