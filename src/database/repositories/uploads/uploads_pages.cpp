/*
 * Turns upload query parameters into SQL over uploads joined to files and targets, and runs it for
 * listing, counting, bulk status changes and cleanup selection. Where a filter is used,
 * build_uploads_filter gives the WHERE text and bind_filter_values then fills its placeholders, so
 * further parameters take the index that call returns. Reads borrow one pooled connection. Writes
 * run inside with_write_retry, borrow a connection within each attempt and return the number of
 * rows changed. Nothing is kept between calls.
 */
#include "database/repositories/uploads/uploads_pages.hpp"
#include "database/repositories/uploads/store_support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "database/repositories/uploads/uploads_filter.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"

namespace orvane::db {

using uploads_detail::connection_text;

namespace {

// The inner join drops uploads whose file_id is NULL or matches no file, while the left join keeps
// uploads without a target row. Sharing this text between the count and the page keeps the total
// in line with the rows listed. The outer spaces let it be pasted between other pieces.
constexpr std::string_view kJoins =
    " FROM uploads u INNER JOIN files f ON u.file_id = f.id LEFT JOIN targets t ON u.target_id = "
    "t.id ";

// The result is pasted into the SQL, so the request's text is compared here and never returned. An
// empty optional equals no string, so an absent order falls through to created_at, as an unknown
// one does.
std::string_view page_order_column(const std::optional<std::string>& order_by) {
    if (order_by == "file_name") return "f.file_name";
    if (order_by == "file_size") return "f.file_size";
    if (order_by == "progress") return "u.progress";
    return "u.created_at";
}

// For n = 3 this gives "?,?,?". For n = 0 it gives an empty string, and SQLite accepts the
// resulting "IN ()" as matching nothing.
std::string id_placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out;
}

// SQLite binds signed 64-bit integers. A plain cast of a larger value would turn negative, and
// SQLite reads a negative LIMIT as no limit at all.
std::int64_t clamp_i64(std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

// The rank the page sorts statuses by first: preparing, then the rest, then done.
int status_rank(std::string_view status) {
    // These ranks must agree with the CASE in uploads_page_order. If they drift apart, that
    // function may drop a rank that still orders something.
    if (status == "preparing") return 0;
    if (status == "done") return 2;
    return 1;
}

}  // namespace

// With order_by "file_size", order_dir "ASC" and the statuses pending and failed, both have rank 1
// and the result is "ORDER BY f.file_size ASC". With done and failed the ranks are 2 and 1, so the
// CASE comes first and the file size orders rows inside each rank.
std::string uploads_page_order(const records::UploadsQueryParams& p) {
    // Just the exact text "ASC" sorts upwards; "asc" or anything else sorts downwards.
    const std::string_view dir = p.order_dir == "ASC" ? "ASC" : "DESC";
    // When the filter leaves a single rank, the rank orders nothing; leaving it out lets the
    // (target, status, created_at) index give the rows in order without sorting them all.
    const auto statuses = filter_statuses(p);
    // The empty test is needed because all_of is true for an empty range, which would drop the
    // rank from a listing without a status filter.
    const bool one_rank =
        !statuses.empty() && std::all_of(statuses.begin(), statuses.end(), [&](const auto& s) {
            return status_rank(s) == status_rank(statuses.front());
        });
    if (one_rank) return fmt::format("ORDER BY {} {}", page_order_column(p.order_by), dir);
    // Keep this CASE in step with idx_uploads_page_order and idx_uploads_target_page_order in the
    // schema. SQLite uses an index on an expression when the query has the same expression.
    return fmt::format(
        "ORDER BY CASE WHEN u.status = 'preparing' THEN 0 WHEN u.status = 'done' THEN 2 ELSE 1 "
        "END ASC, {} {}",
        page_order_column(p.order_by), dir);
}

// Counts first, then reads one page through the same connection. Page numbers start at 1.
std::expected<UploadsPage, std::string> query_uploads_page(const DbPool& pool,
                                                           const records::UploadsQueryParams& p) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(connection_text(conn.error()));

    UploadsPage page;
    {
        // The inner scope ends the count statement's life before the page statement is prepared.
        const UploadsFilter filter = build_uploads_filter(p);
        auto count_failed = [](const std::string& cause) {
            return std::unexpected(fmt::format("Erro ao contar uploads: {}", cause));
        };
        auto stmt = Statement::prepare(
            *conn, fmt::format("SELECT COUNT(*){}{}", kJoins, filter.where_clause));
        if (!stmt) return count_failed(stmt.error());
        bind_filter_values(*stmt, filter);
        auto row = stmt->step();
        if (!row) return count_failed(row.error());
        // COUNT(*) gives a row even when nothing matches, so a missing row is reported as a
        // failure and not as zero.
        if (!*row) return count_failed("Query returned no rows");
        page.total = stmt->column_int(0);
    }

    // The result echoes the requested numbers, so a request for page 0 is answered with page 0
    // although it reads the first page.
    page.page = p.page.value_or(1);
    page.per_page = p.per_page.value_or(50);
    // Raising 0 to 1 keeps first_page - 1 from wrapping round to a huge unsigned number. The test
    // below divides instead of multiplying, so the check cannot overflow itself.
    const std::uint64_t first_page = page.page == 0 ? 1 : page.page;
    // An offset past the 64-bit range can only be an empty page.
    const bool beyond =
        page.per_page != 0 &&
        (first_page - 1) >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / page.per_page;
    // Page 3 with 50 per page gives offset 100. The product is computed when the division has
    // shown that it fits.
    const std::int64_t offset =
        beyond ? 0 : static_cast<std::int64_t>((first_page - 1) * page.per_page);

    // A page beyond the range skips the query but still carries the total and the page count.
    if (!beyond) {
        const UploadsFilter filter = build_uploads_filter(p);
        // map_upload_list_row reads the rows of this column list, so change the two together. The
        // placeholders for LIMIT and OFFSET come after those of the filter.
        auto stmt = Statement::prepare(
            *conn, fmt::format("SELECT {}{}{} {} LIMIT ? OFFSET ?", kUploadListColumns, kJoins,
                               filter.where_clause, uploads_page_order(p)));
        if (!stmt) return std::unexpected(fmt::format("Erro ao preparar query: {}", stmt.error()));
        // With three filter values the returned index is 4, so LIMIT takes 4 and OFFSET takes 5.
        int next = bind_filter_values(*stmt, filter);
        stmt->bind(next, clamp_i64(page.per_page)).bind(next + 1, offset);
        // SQLite starts running the query at the first step, so an error there is reported as
        // execution and a later one as collection.
        for (bool first = true;; first = false) {
            auto row = stmt->step();
            if (!row)
                return std::unexpected(
                    first ? fmt::format("Erro ao executar query: {}", row.error())
                          : fmt::format("Erro ao coletar resultados: {}", row.error()));
            if (!*row) break;
            // One row that cannot be mapped fails the whole page, and the items already read are
            // discarded.
            auto item = map_upload_list_row(*stmt);
            if (!item)
                return std::unexpected(fmt::format("Erro ao coletar resultados: {}", item.error()));
            page.items.push_back(std::move(*item));
        }
    }

    // Zero per page leaves total_pages at 0 and avoids dividing by zero. A total of 101 with 50
    // per page gives 2 plus 1 for the remainder, so 3.
    if (page.per_page != 0) {
        const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(page.total, 0));
        page.total_pages = total / page.per_page + (total % page.per_page != 0 ? 1 : 0);
    }
    return page;
}

// The status part of the filter is removed and the rest stays, so the counters don't change when
// the user switches between statuses.
std::expected<std::array<std::int64_t, 10>, std::string> uploads_stats(
    const DbPool& pool, const records::UploadsQueryParams& params) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(connection_text(conn.error()));
    records::UploadsQueryParams every_status = params;
    every_status.status.reset();
    const UploadsFilter filter = build_uploads_filter(every_status);
    auto fail = [](const std::string& cause) {
        return std::unexpected(fmt::format("Erro ao calcular estatísticas: {}", cause));
    };
    // The column order is the order of the returned array. SUM over no rows is NULL, so COALESCE
    // is what lets an empty selection pass the integer check below. One done file of 10 bytes and
    // one failed file of 5 give total 2, done 1 and failed 1 at indexes 0, 3 and 4, then 15, 10
    // and 5 at indexes 5, 8 and 9.
    auto stmt = Statement::prepare(
        *conn,
        fmt::format(
            "SELECT COALESCE(COUNT(*), 0) as total, "
            "COALESCE(SUM(CASE WHEN u.status IN ('pending', 'preparing') THEN 1 ELSE 0 END), 0) "
            "as pending, "
            "COALESCE(SUM(CASE WHEN u.status IN ('uploading', 'retrying') THEN 1 ELSE 0 END), 0) "
            "as uploading, "
            "COALESCE(SUM(CASE WHEN u.status = 'done' THEN 1 ELSE 0 END), 0) as done, "
            "COALESCE(SUM(CASE WHEN u.status IN ('failed', 'cancelled') THEN 1 ELSE 0 END), 0) "
            "as failed, "
            "COALESCE(SUM(f.file_size), 0) as total_size, "
            "COALESCE(SUM(CASE WHEN u.status IN ('pending', 'preparing') THEN f.file_size ELSE 0 "
            "END), 0) as pending_size, "
            "COALESCE(SUM(CASE WHEN u.status IN ('uploading', 'retrying') THEN f.file_size ELSE 0 "
            "END), 0) as uploading_size, "
            "COALESCE(SUM(CASE WHEN u.status = 'done' THEN f.file_size ELSE 0 END), 0) as "
            "done_size, "
            "COALESCE(SUM(CASE WHEN u.status IN ('failed', 'cancelled') THEN f.file_size ELSE 0 "
            "END), 0) as failed_size{}{}",
            kJoins, filter.where_clause));
    if (!stmt) return fail(stmt.error());
    bind_filter_values(*stmt, filter);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("Query returned no rows");
    std::array<std::int64_t, 10> out{};
    for (int i = 0; i < 10; ++i) {
        // Reading a column as an integer would silently convert other types. SUM turns to a float
        // when a stored size is not an integer, and this reports it instead.
        if (sqlite3_column_type(stmt->handle(), i) != SQLITE_INTEGER)
            return fail(column_type_error(stmt->handle(), i));
        out[static_cast<std::size_t>(i)] = stmt->column_int(i);
    }
    return out;
}

// Reads uploads without the joins, so uploads with no file row count here although the page leaves
// them out.
std::expected<ActiveCounts, std::string> other_active_uploads_stats(const DbPool& pool,
                                                                    std::string_view target_id) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(connection_text(conn.error()));
    auto fail = [](const std::string& cause) {
        return std::unexpected(
            fmt::format("Erro ao contar uploads ativos de outros targets: {}", cause));
    };
    // The WHERE list is the union of the two CASE lists. A status added to one CASE must be added
    // there too, or its rows are dropped before they are summed.
    auto stmt = Statement::prepare(
        *conn,
        "SELECT COALESCE(SUM(CASE WHEN status IN ('preparing', 'pending') THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN status IN ('uploading', 'retrying') THEN 1 ELSE 0 END), 0) "
        "FROM uploads WHERE target_id <> ?1 "
        "AND status IN ('preparing', 'pending', 'uploading', 'retrying')");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, target_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail("Query returned no rows");
    return ActiveCounts{stmt->column_int(0), stmt->column_int(1)};
}

// The caller's status is replaced, so no other status can be reset this way. The filter is built
// once, and its values are bound again on each attempt because the statement is new.
std::expected<std::int64_t, std::string> retry_failed_uploads_by_filter(
    const DbPool& pool, const records::UploadsQueryParams& params) {
    records::UploadsQueryParams failed = params;
    failed.status = "failed";
    const UploadsFilter filter = build_uploads_filter(failed);
    return with_write_retry(
        "uploads.retry_failed_uploads", kDefaultRetry,
        [&]() -> std::expected<std::int64_t, std::string> {
            auto conn = pool.get();
            if (!conn) return std::unexpected(connection_text(conn.error()));
            auto fail = [](const std::string& cause) {
                return std::unexpected(fmt::format("Erro ao retentar uploads falhados: {}", cause));
            };
            // The filter refers to the joined aliases, which an UPDATE of uploads alone doesn't
            // have, so a subquery picks the ids. Choosing and changing happen in one statement.
            // The retries and progress columns keep their values.
            auto stmt = Statement::prepare(
                *conn, fmt::format("UPDATE uploads SET status = 'pending', error = NULL, "
                                   "retryable_error = 1, updated_at = datetime('now') WHERE id IN "
                                   "(SELECT u.id{}{})",
                                   kJoins, filter.where_clause));
            if (!stmt) return fail(stmt.error());
            bind_filter_values(*stmt, filter);
            if (auto ran = stmt->run(); !ran) return fail(ran.error());
            // SQLite keeps this count per connection, so it must be read from the connection that
            // ran the update, before another write on it.
            return changes(*conn);
        });
}

namespace {

// sql_tail adds a status condition to the id list. An id whose upload has moved to another status
// is skipped without an error, so the result can be smaller than ids.size().
std::expected<std::int64_t, std::string> update_by_ids(const DbPool& pool, std::string_view op,
                                                       std::string_view sql_head,
                                                       std::string_view sql_tail,
                                                       std::string_view failure,
                                                       const std::vector<std::string>& ids) {
    // Two ids give "WHERE id IN (?,?)" followed by the tail. More ids than SQLite's parameter
    // limit make the prepare fail, which comes back through the failure text.
    const std::string sql =
        fmt::format("{} WHERE id IN ({}) {}", sql_head, id_placeholders(ids.size()), sql_tail);
    return with_write_retry(op, kDefaultRetry, [&]() -> std::expected<std::int64_t, std::string> {
        auto conn = pool.get();
        if (!conn) return std::unexpected(connection_text(conn.error()));
        auto stmt = Statement::prepare(*conn, sql);
        // The pattern arrives as an argument, so it can't be checked at compile time. It must hold
        // one "{}" for the cause.
        if (!stmt) return std::unexpected(fmt::format(fmt::runtime(failure), stmt.error()));
        // SQLite numbers parameters from 1, the vector from 0.
        for (std::size_t i = 0; i < ids.size(); ++i) stmt->bind(static_cast<int>(i + 1), ids[i]);
        if (auto ran = stmt->run(); !ran)
            return std::unexpected(fmt::format(fmt::runtime(failure), ran.error()));
        return changes(*conn);
    });
}

}  // namespace

// An id given twice is updated and counted once, because IN tests membership.
std::expected<std::int64_t, std::string> retry_uploads_by_ids(const DbPool& pool,
                                                              const std::vector<std::string>& ids) {
    return update_by_ids(pool, "uploads.retry_uploads_batch",
                         "UPDATE uploads SET status = 'pending', error = NULL, retryable_error = "
                         "1, updated_at = datetime('now')",
                         "AND status = 'failed'", "Erro ao retentar uploads: {}", ids);
}

// Uploads that are preparing or uploading are left alone, and an existing error text is kept.
std::expected<std::int64_t, std::string> cancel_uploads_by_ids(
    const DbPool& pool, const std::vector<std::string>& ids) {
    return update_by_ids(pool, "uploads.cancel_uploads_batch",
                         "UPDATE uploads SET status = 'cancelled', updated_at = datetime('now')",
                         "AND status IN ('pending', 'retrying')", "Erro ao cancelar uploads: {}",
                         ids);
}

// Selects without deleting, so a caller that loops must remove or change the returned uploads, or
// the next call gives the same batch.
std::expected<std::vector<std::string>, std::string> select_failed_cleanup_batch(
    const DbPool& pool, const records::UploadsQueryParams& params, std::int64_t limit) {
    records::UploadsQueryParams failed = params;
    failed.status = "failed,cancelled";
    auto conn = pool.get();
    if (!conn) return std::unexpected(connection_text(conn.error()));
    const UploadsFilter filter = build_uploads_filter(failed);
    // datetime('now') has a resolution of one second, so a bulk change leaves many rows with equal
    // updated_at; created_at then orders them.
    auto stmt = Statement::prepare(
        *conn, fmt::format("SELECT u.id{}{} ORDER BY u.updated_at ASC, u.created_at ASC LIMIT ?",
                           kJoins, filter.where_clause));
    if (!stmt)
        return std::unexpected(fmt::format("Erro ao preparar lote de limpeza: {}", stmt.error()));
    int next = bind_filter_values(*stmt, filter);
    stmt->bind(next, limit);
    std::vector<std::string> ids;
    for (bool first = true;; first = false) {
        auto row = stmt->step();
        if (!row)
            return std::unexpected(
                first ? fmt::format("Erro ao buscar lote de limpeza: {}", row.error())
                      : fmt::format("Erro ao coletar lote de limpeza: {}", row.error()));
        if (!*row) break;
        // A TEXT PRIMARY KEY in SQLite may hold NULL, so the type is checked before the text is
        // read.
        if (sqlite3_column_type(stmt->handle(), 0) != SQLITE_TEXT)
            return std::unexpected(fmt::format("Erro ao coletar lote de limpeza: {}",
                                               column_type_error(stmt->handle(), 0)));
        ids.push_back(stmt->column_text(0));
    }
    return ids;
}

}  // namespace orvane::db
