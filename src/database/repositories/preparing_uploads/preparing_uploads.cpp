/*
 * Moves uploads out of the 'preparing' status, in groups that share a target, a subfolder and a
 * media type. A caller picks a target with choose_preparing_target, gets its groups and their ids
 * from read_folder_groups, and then reports each batch of ids as ready through
 * update_uploads_by_ids or as failed through record_folder_group_failure. Every write repeats the
 * condition status = 'preparing', so an upload that has moved on in the meantime is left alone.
 * The two batch writes accept at most kPreparingChunkSize ids and run under the write retry.
 */
#include "database/repositories/preparing_uploads/preparing_uploads.hpp"

#include <fmt/format.h>

#include <limits>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"
#include "shared/classifiers.hpp"

namespace orvane::store {
namespace {

std::expected<db::PooledConnection, std::string> checkout() {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    return conn;
}

// `first` is the position of the first id, after the parameters that come earlier in the SQL text.
// Plain `?` marks are numbered from left to right, so the ids must stay last in each statement.
void bind_ids(db::Statement& st, int first, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) st.bind(first + static_cast<int>(i), ids[i]);
}

// Uses the same COALESCE as the grouping query, so the group named '' finds both NULL and empty
// subfolders.
std::expected<std::vector<std::string>, std::string> read_group_ids(sqlite3* c,
                                                                    const FolderGroup& g) {
    auto st = db::Statement::prepare(
        c,
        "SELECT id FROM uploads WHERE status = 'preparing' AND target_id = ?1 AND "
        "COALESCE(subfolder, '') = ?2 AND media_type = ?3");
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    st->bind(1, g.target_id).bind(2, g.folder_name).bind(3, g.media_type);
    std::vector<std::string> ids;
    for (;;) {
        auto row = st->step();
        if (!row) {
            // The wording tells a query that failed at once from one that broke off after giving
            // some ids.
            return std::unexpected(ids.empty()
                                       ? fmt::format("Erro ao executar query: {}", row.error())
                                       : fmt::format("Erro ao coletar IDs: {}", row.error()));
        }
        if (!*row) break;
        ids.push_back(st->column_text(0));
    }
    return ids;
}

// Counts one failed attempt for every id still preparing, in one transaction. Rows that reach
// kFolderGroupMaxAttempts become 'failed'; the others stay preparing with one more retry. The
// result holds how many rows failed and the highest attempt number in the batch.
std::expected<GroupFailure, std::string> record_attempt(const std::vector<std::string>& ids,
                                                        const std::string& error_text) {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    sqlite3* c = conn->get();
    auto tx = db::Transaction::begin(c);
    if (!tx) return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error()));
    const std::string in = id_placeholders(ids.size());
    // Stored only with the rows that fail for good. It does not shorten the count: a non-retryable
    // error still goes through the same number of attempts.
    const int retryable = is_non_retryable_error(error_text) ? 0 : 1;

    // Read before the updates, so +1 gives the number of the attempt being recorded: rows with
    // retries 0 and 2 give 3. COALESCE turns the NULL of an empty match into 0.
    auto q = db::Statement::prepare(
        c, fmt::format("SELECT COALESCE(MAX(retries + 1), 0) FROM uploads WHERE status = "
                       "'preparing' AND id IN ({})",
                       in));
    if (!q)
        return std::unexpected(
            fmt::format("Erro ao buscar tentativas do grupo preparing: {}", q.error()));
    bind_ids(*q, 1, ids);
    auto row = q->step();
    if (!row)
        return std::unexpected(
            fmt::format("Erro ao buscar tentativas do grupo preparing: {}", row.error()));
    const std::int64_t raw = *row ? q->column_int(0) : 0;
    // Checked before the cast, which would otherwise wrap a too large counter into a wrong attempt
    // number.
    if (raw > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(fmt::format(
            "Erro ao buscar tentativas do grupo preparing: valor fora do intervalo de i32: {}",
            raw));
    const auto attempt = static_cast<std::int32_t>(raw);
    // Only the first row was stepped, so the SELECT is still open; the reset ends it before the
    // updates or the commit.
    q->reset();
    // Zero means that none of the ids is preparing any more: there is nothing to record, and the
    // answer is zero failed rows at attempt 0.
    if (attempt == 0) {
        auto done = tx->commit();
        if (!done)
            return std::unexpected(fmt::format("Erro ao commit transação: {}", done.error()));
        return GroupFailure{};
    }

    // Must run before the retry update. With a limit of 3, a row at retries 1 should go to 2 and
    // stay preparing; were the order turned round, it would reach 2 first, then satisfy 2 + 1 >= 3
    // here and fail, with one failure counted twice.
    auto fail = db::Statement::prepare(
        c, fmt::format("UPDATE uploads SET status = 'failed', retries = retries + 1, error = ?, "
                       "retryable_error = ?, updated_at = CURRENT_TIMESTAMP WHERE status = "
                       "'preparing' AND retries + 1 >= ? AND id IN ({})",
                       in));
    if (!fail)
        return std::unexpected(
            fmt::format("Erro ao falhar uploads preparing em lote: {}", fail.error()));
    fail->bind(1, error_text).bind(2, retryable).bind(3, kFolderGroupMaxAttempts);
    bind_ids(*fail, 4, ids);
    if (auto r = fail->run(); !r)
        return std::unexpected(
            fmt::format("Erro ao falhar uploads preparing em lote: {}", r.error()));
    // Read at once, because the next update overwrites the connection's change count.
    const auto failed = static_cast<std::uint64_t>(db::changes(c));

    // The rows failed above no longer have the status 'preparing', so this touches only those
    // below the limit.
    auto retry = db::Statement::prepare(
        c, fmt::format("UPDATE uploads SET retries = retries + 1, error = ?, updated_at = "
                       "CURRENT_TIMESTAMP WHERE status = 'preparing' AND retries + 1 < ? AND id "
                       "IN ({})",
                       in));
    if (!retry)
        return std::unexpected(
            fmt::format("Erro ao registrar retry de uploads preparing em lote: {}", retry.error()));
    retry->bind(1, error_text).bind(2, kFolderGroupMaxAttempts);
    bind_ids(*retry, 3, ids);
    if (auto r = retry->run(); !r)
        return std::unexpected(
            fmt::format("Erro ao registrar retry de uploads preparing em lote: {}", r.error()));

    if (auto done = tx->commit(); !done)
        return std::unexpected(fmt::format("Erro ao commit transação: {}", done.error()));
    return GroupFailure{failed, attempt};
}

}  // namespace

// Gives "?,?,?" for 3 and an empty string for 0. Only marks enter the SQL text; the ids themselves
// are bound.
std::string id_placeholders(std::size_t n) {
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
    return s;
}

// Picks the target whose oldest preparing photo or video has waited longest since its last update.
// A recorded failure refreshes updated_at, so a target whose rows have all just been retried goes
// behind those still waiting. The final order by target_id makes ties come out the same each time.
std::expected<std::optional<std::string>, std::string> choose_preparing_target() {
    auto conn = checkout();
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT target_id FROM uploads WHERE status = 'preparing' AND media_type IN ('photo', "
        "'video') GROUP BY target_id ORDER BY MIN(updated_at) ASC, MIN(created_at) ASC, "
        "target_id ASC LIMIT 1");
    if (!st)
        return std::unexpected(fmt::format("Erro ao buscar target com preparing: {}", st.error()));
    auto row = st->step();
    if (!row)
        return std::unexpected(fmt::format("Erro ao buscar target com preparing: {}", row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(st->column_text(0));
}

std::expected<std::vector<FolderGroup>, std::string> read_folder_groups(
    const std::string& target_id) {
    // This block ends the grouping query and its connection before the loop below borrows one for
    // each group, so the function never holds two at a time.
    std::vector<FolderGroup> groups;
    {
        auto conn = checkout();
        if (!conn) return std::unexpected(conn.error());
        // Depth is the number of slashes: 'a/b/c' has length 5, or 3 without them, so 2. Sorting
        // by it puts a parent folder before its subfolders. The left join keeps groups whose
        // target has no row, with 'album' as the type.
        auto st = db::Statement::prepare(
            conn->get(),
            "SELECT COALESCE(u.subfolder, '') as folder_name, u.media_type, COALESCE(t.type, "
            "'album') as target_type, COUNT(*) as file_count, LENGTH(COALESCE(u.subfolder, '')) "
            "- LENGTH(REPLACE(COALESCE(u.subfolder, ''), '/', '')) as depth FROM uploads u LEFT "
            "JOIN targets t ON u.target_id = t.id WHERE u.status = 'preparing' AND u.target_id = "
            "?1 GROUP BY COALESCE(u.subfolder, ''), u.media_type ORDER BY depth ASC, "
            "COALESCE(u.subfolder, '') ASC");
        if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
        st->bind(1, target_id);
        bool first = true;
        for (;;) {
            auto row = st->step();
            if (!row) {
                return std::unexpected(
                    first ? fmt::format("Erro ao executar query: {}", row.error())
                          : fmt::format("Erro ao coletar resultados: {}", row.error()));
            }
            // Cleared after any successful step, so a later error is worded as a failure while
            // collecting.
            first = false;
            if (!*row) break;
            const std::int64_t depth = st->column_int(4);
            if (depth > std::numeric_limits<std::int32_t>::max() || depth < 0)
                return std::unexpected(fmt::format(
                    "Erro ao coletar resultados: Depth muito grande para i32: {}", depth));
            FolderGroup g;
            g.target_id = target_id;
            g.folder_name = st->column_text(0);
            g.media_type = st->column_text(1);
            g.target_type = st->column_text(2);
            g.file_count = st->column_int(3);
            g.depth = static_cast<std::int32_t>(depth);
            groups.push_back(std::move(g));
        }
    }
    // The ids are read after the grouping query and outside any shared transaction, so uploads may
    // have joined or left a group since. upload_ids can then differ in size from file_count, and
    // can even be empty.
    for (auto& g : groups) {
        auto conn = checkout();
        if (!conn) return std::unexpected(conn.error());
        auto ids = read_group_ids(conn->get(), g);
        if (!ids) return std::unexpected(ids.error());
        g.upload_ids = std::move(*ids);
    }
    return groups;
}

// Moves the given uploads to 'pending' with their folder id and returns how many rows changed.
// That can be fewer than the ids passed, since a repeated id matches its row once and rows no
// longer preparing are skipped.
std::expected<std::int64_t, std::string> update_uploads_by_ids(
    const std::vector<std::string>& upload_ids, std::optional<std::int64_t> folder_id) {
    if (upload_ids.empty()) return 0;
    // Each id takes one bound parameter, and SQLite caps those per statement. Exactly
    // kPreparingChunkSize ids are accepted; a longer list is refused whole, so the caller has to
    // split it.
    if (upload_ids.size() > kPreparingChunkSize)
        return std::unexpected(fmt::format(
            "Erro ao atualizar uploads preparing em lote: mais de {} ids", kPreparingChunkSize));
    auto write = [&]() -> std::expected<std::int64_t, std::string> {
        auto conn = checkout();
        if (!conn) return std::unexpected(conn.error());
        auto st = db::Statement::prepare(
            conn->get(),
            fmt::format("UPDATE uploads SET status = 'pending', folder_id = ?, updated_at = "
                        "CURRENT_TIMESTAMP WHERE status = 'preparing' AND id IN ({})",
                        id_placeholders(upload_ids.size())));
        if (!st)
            return std::unexpected(
                fmt::format("Erro ao atualizar uploads preparing em lote: {}", st.error()));
        st->bind(1, folder_id);
        bind_ids(*st, 2, upload_ids);
        if (auto r = st->run(); !r)
            return std::unexpected(
                fmt::format("Erro ao atualizar uploads preparing em lote: {}", r.error()));
        return db::changes(conn->get());
    };
    return db::with_write_retry("preparing_uploads.update_uploads_by_ids", write);
}

std::expected<GroupFailure, std::string> record_folder_group_failure(
    const std::vector<std::string>& upload_ids, const std::string& error_text) {
    if (upload_ids.empty()) return GroupFailure{};
    if (upload_ids.size() > kPreparingChunkSize)
        return std::unexpected(
            fmt::format("Erro ao registrar retry de uploads preparing em lote: mais de {} ids",
                        kPreparingChunkSize));
    // A retry runs all of record_attempt again on a new connection and transaction, so the attempt
    // number is read anew and not reused.
    auto write = [&] { return record_attempt(upload_ids, error_text); };
    return db::with_write_retry("preparing_uploads.record_folder_group_failure", write);
}

}  // namespace orvane::store
