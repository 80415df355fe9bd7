/*
 * Reads the upload sessions and activity sessions with their figures, and keeps the activity side
 * up to date. A read goes from a pooled connection to a prepared statement, then through a Row
 * that checks each column's storage class while a mapping function fills the result. A refused
 * value doesn't interrupt the mapping; it is looked up afterwards and then fails the whole call.
 * The writes run inside with_write_retry, and the two that add figures share one helper and
 * accumulate per pair of session and target.
 */
#include "database/repositories/uploads/session_reads.hpp"
#include "database/repositories/uploads/store_support.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>

#include "database/sqlite.hpp"
#include "database/write_retry.hpp"
#include "shared/async/clock.hpp"
#include "shared/ids.hpp"

namespace orvane::db {

using uploads_detail::connection_text;

namespace {

// Reads by position and refuses a value of another storage class than the member takes (a
// number member takes integers too); the first refusal is kept.
class Row {
  public:
    // Borrows the raw handle, so a Row must not outlive its Statement. It describes the row the
    // statement stands on now and is made anew for each one.
    explicit Row(const Statement& s) : s_(s.handle()) {}
    const std::optional<std::string>& failure() const { return failure_; }

    std::string text(int c) {
        if (!expect(c, SQLITE_TEXT)) return {};
        // The text is fetched before its length so that sqlite3_column_bytes counts the UTF-8
        // form. Passing the length explicitly keeps any NUL characters inside the value.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
        return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, c)));
    }
    // Only NULL gives an empty optional. Any other class than text still goes through text() and
    // is recorded as a failure.
    std::optional<std::string> optional_text(int c) {
        if (is_null(c)) return std::nullopt;
        return text(c);
    }
    std::int64_t integer(int c) {
        if (!expect(c, SQLITE_INTEGER)) return 0;
        return sqlite3_column_int64(s_, c);
    }
    std::optional<std::int64_t> optional_integer(int c) {
        if (is_null(c)) return std::nullopt;
        return integer(c);
    }
    // An integer other than 1 reads as false, but NULL or text is a failure and not a false.
    bool flag_is_one(int c) { return integer(c) == 1; }
    // Integers are let through because MIN or MAX over whole numbers yields an integer in SQLite;
    // sqlite3_column_double converts it.
    std::optional<double> optional_number(int c) {
        if (is_null(c) || failure_) return std::nullopt;
        const int t = sqlite3_column_type(s_, c);
        if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) {
            failure_ = column_type_error(s_, c);
            return std::nullopt;
        }
        return sqlite3_column_double(s_, c);
    }

  private:
    bool is_null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    // Once a failure is kept, every later check returns false at once. The remaining reads then
    // give empty or zero values, and the first error isn't overwritten by a later one.
    bool expect(int c, int type) {
        if (failure_) return false;
        if (sqlite3_column_type(s_, c) == type) return true;
        failure_ = column_type_error(s_, c);
        return false;
    }
    sqlite3_stmt* s_;
    std::optional<std::string> failure_;
};

// Every row of `stmt` through `map`; step and read failures both give "Erro ao ler linha".
template <class T, class Map>
std::expected<std::vector<T>, std::string> read_rows(Statement& stmt, Map map) {
    std::vector<T> out;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(fmt::format("Erro ao ler linha: {}", row.error()));
        // A result without rows is a success with an empty vector.
        if (!*row) return out;
        // `map` always runs to its end, even after a refused column, so the item may hold
        // placeholder values. The failure check must therefore come before the item is kept.
        Row r(stmt);
        T item = map(r);
        if (r.failure()) return std::unexpected(fmt::format("Erro ao ler linha: {}", *r.failure()));
        out.push_back(std::move(item));
    }
}

// The statement must have the limit as its only parameter, ?1. In SQLite a LIMIT of 0 gives no
// rows, and a negative one removes the bound.
template <class T, class Map>
std::expected<std::vector<T>, std::string> limited_list(const DbPool& pool, std::string_view sql,
                                                        std::int64_t limit, Map map) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(connection_text(conn.error()));
    auto stmt = Statement::prepare(*conn, sql);
    if (!stmt) return std::unexpected(fmt::format("Erro ao preparar query: {}", stmt.error()));
    stmt->bind(1, limit);
    return read_rows<T>(*stmt, map);
}

// The thirteen columns of a session record, from column 0.
records::UploadSessionRecord read_session(Row& r) {
    // Columns are read by position, so this order has to match both kSessionColumns and the longer
    // SELECT in list_upload_sessions. A column added or moved in one place must be changed in all
    // three.
    records::UploadSessionRecord s;
    s.id = r.text(0);
    s.started_at = r.text(1);
    s.ended_at = r.optional_text(2);
    s.duration_ms = r.optional_integer(3);
    s.total_files_uploaded = r.integer(4);
    s.total_files_failed = r.integer(5);
    s.total_bytes_uploaded = r.integer(6);
    s.avg_speed_bytes_per_sec = r.optional_number(7);
    s.min_speed_bytes_per_sec = r.optional_number(8);
    s.max_speed_bytes_per_sec = r.optional_number(9);
    s.avg_workers = r.optional_number(10);
    s.min_workers = r.optional_integer(11);
    s.max_workers = r.optional_integer(12);
    return s;
}

// The trailing space matters: callers put their WHERE clause directly behind it.
constexpr std::string_view kSessionColumns =
    "SELECT id, started_at, ended_at, duration_ms, total_files_uploaded, total_files_failed, "
    "total_bytes_uploaded, avg_speed_bytes_per_sec, min_speed_bytes_per_sec, "
    "max_speed_bytes_per_sec, avg_workers, min_workers, max_workers FROM upload_sessions ";

// One optional session row; every failure but "no row" is "Erro ao buscar sessão".
std::expected<std::optional<records::UploadSessionRecord>, std::string> one_session(
    Statement& stmt) {
    // Steps once, so parameters must be bound beforehand and the statement itself must pick the
    // wanted row if several match.
    auto row = stmt.step();
    if (!row) return std::unexpected(fmt::format("Erro ao buscar sessão: {}", row.error()));
    // A missing row is a success holding an empty optional, which keeps "not found" apart from a
    // failed read.
    if (!*row) return std::optional<records::UploadSessionRecord>{};
    Row r(stmt);
    auto s = read_session(r);
    if (r.failure()) return std::unexpected(fmt::format("Erro ao buscar sessão: {}", *r.failure()));
    return std::optional<records::UploadSessionRecord>(std::move(s));
}

// Bytes per second from a total and its milliseconds: 5,000,000 bytes in 2,000 ms give 2,500,000.
// No time, or a negative one, gives no speed, which also avoids dividing by zero. The conversion
// to double comes before the multiplication, so a large byte total can't overflow the integer.
std::optional<double> speed_of(std::int64_t bytes, std::int64_t ms) {
    if (ms <= 0) return std::nullopt;
    return static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms);
}

}  // namespace

std::expected<std::vector<UploadSessionSummary>, std::string> list_upload_sessions(
    const DbPool& pool, std::int64_t limit) {
    // The first thirteen columns follow the order read_session expects, which leaves target_count
    // at position 13. COALESCE makes the duration of a session without one 0 here, while the other
    // session reads hand it on as empty.
    return limited_list<UploadSessionSummary>(
        pool,
        "SELECT us.id, us.started_at, us.ended_at, COALESCE(us.duration_ms, 0) as duration_ms, "
        "us.total_files_uploaded, us.total_files_failed, us.total_bytes_uploaded, "
        "us.avg_speed_bytes_per_sec, us.min_speed_bytes_per_sec, us.max_speed_bytes_per_sec, "
        "us.avg_workers, us.min_workers, us.max_workers, "
        "(SELECT COUNT(DISTINCT target_id) FROM upload_metrics WHERE session_id = us.id) as target_count "
        "FROM upload_sessions us ORDER BY us.started_at DESC LIMIT ?1",
        limit, [](Row& r) {
            UploadSessionSummary s;
            s.session = read_session(r);
            // Derived from the missing end time; no stored flag is read.
            s.is_active = !s.session.ended_at.has_value();
            s.target_count = r.integer(13);
            return s;
        });
}

std::expected<std::optional<records::UploadSessionRecord>, std::string> active_upload_session(
    const DbPool& pool) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(connection_text(conn.error()));
    // Should several sessions be open, the one started last wins.
    auto stmt = Statement::prepare(
        *conn,
        fmt::format("{}WHERE ended_at IS NULL ORDER BY started_at DESC LIMIT 1", kSessionColumns));
    if (!stmt) return std::unexpected(fmt::format("Erro ao buscar sessão: {}", stmt.error()));
    return one_session(*stmt);
}

// Has three outcomes: an error, a success with an empty optional when the id is unknown, and the
// session with its targets. A session without target rows is still returned, with an empty list.
std::expected<std::optional<UploadSessionDetails>, std::string> upload_session_details(
    const DbPool& pool, std::string_view session_id) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(connection_text(conn.error()));
    auto stmt = Statement::prepare(*conn, fmt::format("{}WHERE id = ?1", kSessionColumns));
    if (!stmt) return std::unexpected(fmt::format("Erro ao buscar sessão: {}", stmt.error()));
    stmt->bind(1, session_id);
    auto session = one_session(*stmt);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!*session) return std::optional<UploadSessionDetails>{};

    // `stmt` still stands on its row, which in SQLite keeps the read transaction open. The targets
    // therefore come from the same state of the database as the session above.
    auto targets = Statement::prepare(
        *conn,
        "SELECT id, session_id, target_id, target_name, "
        "files_uploaded, files_failed, bytes_uploaded, "
        "avg_speed_bytes_per_sec, min_speed_bytes_per_sec, max_speed_bytes_per_sec "
        "FROM upload_session_targets WHERE session_id = ?1 ORDER BY bytes_uploaded DESC");
    if (!targets)
        return std::unexpected(fmt::format("Erro ao preparar query: {}", targets.error()));
    targets->bind(1, session_id);
    auto rows = read_rows<UploadSessionTarget>(*targets, [](Row& r) {
        UploadSessionTarget t;
        t.id = r.integer(0);
        t.session_id = r.text(1);
        t.target_id = r.text(2);
        t.target_name = r.optional_text(3);
        t.files_uploaded = r.integer(4);
        t.files_failed = r.integer(5);
        t.bytes_uploaded = r.integer(6);
        t.avg_speed_bytes_per_sec = r.optional_number(7);
        t.min_speed_bytes_per_sec = r.optional_number(8);
        t.max_speed_bytes_per_sec = r.optional_number(9);
        return t;
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    // The two stars open first the expected and then the optional; both were checked above.
    return std::optional<UploadSessionDetails>(
        UploadSessionDetails{std::move(**session), std::move(*rows)});
}

std::expected<std::vector<UploadTargetSummary>, std::string> upload_target_metrics(
    const DbPool& pool, std::int64_t limit) {
    // The LEFT JOIN keeps figures whose target has no row in targets, and the name then falls back
    // to the id. Every metrics row counts towards the byte total whatever its status, while the
    // two file counts take only 'success' and 'failed'.
    return limited_list<UploadTargetSummary>(
        pool,
        "SELECT um.target_id, COALESCE(t.name, um.target_id) as target_name, "
        "SUM(CASE WHEN um.status = 'success' THEN 1 ELSE 0 END) as total_uploaded, "
        "SUM(CASE WHEN um.status = 'failed' THEN 1 ELSE 0 END) as total_failed, "
        "SUM(um.bytes_uploaded) as total_bytes, AVG(um.speed_bytes_per_sec) as avg_speed, "
        "MIN(um.speed_bytes_per_sec) as min_speed, MAX(um.speed_bytes_per_sec) as max_speed, "
        "COUNT(DISTINCT um.session_id) as session_count FROM upload_metrics um "
        "LEFT JOIN targets t ON um.target_id = t.id GROUP BY um.target_id "
        "ORDER BY total_bytes DESC LIMIT ?1",
        limit, [](Row& r) {
            UploadTargetSummary s;
            s.target_id = r.text(0);
            s.target_name = r.text(1);
            s.total_files_uploaded = r.integer(2);
            s.total_files_failed = r.integer(3);
            s.total_bytes_uploaded = r.integer(4);
            // The mean of the single speeds, not total bytes over total time: uploads at 100 and
            // 300 give 200 whatever their sizes. AVG, MIN and MAX skip NULL speeds, and a target
            // with no speed at all gets an empty value.
            s.avg_speed_bytes_per_sec = r.optional_number(5);
            s.min_speed_bytes_per_sec = r.optional_number(6);
            s.max_speed_bytes_per_sec = r.optional_number(7);
            s.session_count = r.integer(8);
            return s;
        });
}

// ---- activity sessions ----

std::expected<std::int64_t, std::string> end_inactive_sessions(const DbPool& pool) {
    // Taken once, outside the retried block, so repeated attempts judge and stamp the sessions by
    // the same moment.
    const std::string now = format_utc_timestamp(rt::app_clock().system_now());
    return with_write_retry(
        "sessions.check_inactive_sessions", kDefaultRetry,
        [&]() -> std::expected<std::int64_t, std::string> {
            auto conn = pool.get();
            if (!conn) return std::unexpected(connection_text(conn.error()));
            auto fail = [](const std::string& cause) {
                return std::unexpected(fmt::format("Erro ao encerrar sessões: {}", cause));
            };
            // julianday differences are in days, and * 24 * 60 makes minutes of them. With a
            // timeout of 30, a session last active 31 minutes ago is ended and one from 29 minutes
            // ago stays. A NULL last_activity_at makes the comparison NULL, so that row is left
            // alone.
            auto stmt = Statement::prepare(
                *conn,
                "UPDATE sessions SET ended_at = ?1, is_active = 0 WHERE is_active = 1 AND "
                "(julianday(?1) - julianday(last_activity_at)) * 24 * 60 > "
                "inactivity_timeout_minutes");
            if (!stmt) return fail(stmt.error());
            stmt->bind(1, now);
            if (auto ran = stmt->run(); !ran) return fail(ran.error());
            return changes(*conn);
        });
}

namespace {

// Each attempt prepares a fresh statement and calls `bind` again, so `bind` must be repeatable and
// set every parameter. It is called only before this function returns, which lets callers capture
// their arguments by reference. `failure` is a fmt pattern with one {} for the cause.
std::expected<void, std::string> upsert(const DbPool& pool, std::string_view op,
                                        std::string_view sql, std::string_view failure,
                                        const std::function<void(Statement&)>& bind) {
    return with_write_retry(op, kDefaultRetry, [&]() -> std::expected<void, std::string> {
        auto conn = pool.get();
        if (!conn) return std::unexpected(connection_text(conn.error()));
        auto stmt = Statement::prepare(*conn, sql);
        if (!stmt) return std::unexpected(fmt::format(fmt::runtime(failure), stmt.error()));
        bind(*stmt);
        if (auto ran = stmt->run(); !ran)
            return std::unexpected(fmt::format(fmt::runtime(failure), ran.error()));
        return {};
    });
}

}  // namespace

// Takes increments, not totals. The first call for a pair of session and target inserts the row
// and later ones add to it: 5 discovered and 2 ignored, then 3 and 1, leave 8 and 3. SQLite
// accepts this ON CONFLICT target only if a unique constraint covers the two columns.
std::expected<void, std::string> add_discovered_metrics(const DbPool& pool,
                                                        std::string_view session_id,
                                                        std::string_view target_id,
                                                        std::int64_t discovered,
                                                        std::int64_t ignored) {
    return upsert(pool, "sessions.record_discovered_files",
                  "INSERT INTO session_metrics (session_id, target_id, files_discovered, "
                  "files_ignored) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(session_id, target_id) DO "
                  "UPDATE SET files_discovered = files_discovered + ?3, files_ignored = "
                  "files_ignored + ?4, updated_at = CURRENT_TIMESTAMP",
                  "Erro ao registrar descobertas: {}", [&](Statement& s) {
                      s.bind(1, session_id).bind(2, target_id).bind(3, discovered).bind(4, ignored);
                  });
}

// Adds one finished upload to its pair of session and target. In the UPDATE, column names on the
// right stand for the values before the change, so the speed has to add ?5 and ?6 itself. With
// 1,000,000 bytes in 1,000 ms stored, another 500,000 bytes in 500 ms give 1,500,000 * 1000.0 /
// 1,500 = 1,000,000 bytes per second. The 1000.0 also forces a real division where integers would
// truncate.
std::expected<void, std::string> add_upload_metrics(const DbPool& pool, std::string_view session_id,
                                                    std::string_view target_id, bool is_photo,
                                                    std::int64_t bytes, std::int64_t duration_ms) {
    return upsert(pool, "sessions.record_upload_metrics",
                  "INSERT INTO session_metrics (session_id, target_id, photos_uploaded, "
                  "videos_uploaded, bytes_transferred, total_upload_time_ms) VALUES (?1, ?2, ?3, "
                  "?4, ?5, ?6) ON CONFLICT(session_id, target_id) DO UPDATE SET photos_uploaded = "
                  "photos_uploaded + ?3, videos_uploaded = videos_uploaded + ?4, "
                  "bytes_transferred = bytes_transferred + ?5, total_upload_time_ms = "
                  "total_upload_time_ms + ?6, avg_speed_bytes_per_sec = CASE WHEN "
                  "total_upload_time_ms + ?6 > 0 THEN (bytes_transferred + ?5) * 1000.0 / "
                  "(total_upload_time_ms + ?6) ELSE NULL END, updated_at = CURRENT_TIMESTAMP",
                  "Erro ao registrar métricas: {}", [&](Statement& s) {
                      // Exactly one of the two counters gets 1, so whatever isn't a photo counts
                      // as a video.
                      s.bind(1, session_id)
                          .bind(2, target_id)
                          .bind(3, std::int64_t{is_photo ? 1 : 0})
                          .bind(4, std::int64_t{is_photo ? 0 : 1})
                          .bind(5, bytes)
                          .bind(6, duration_ms);
                  });
}

std::expected<std::vector<TargetSessionMetrics>, std::string> activity_target_metrics(
    const DbPool& pool, std::int64_t limit) {
    // Figures are summed over all sessions of a target. As in upload_target_metrics, a target
    // without a row in targets stays in the list under its id.
    return limited_list<TargetSessionMetrics>(
        pool,
        "SELECT sm.target_id, COALESCE(t.name, sm.target_id) as target_name, "
        "SUM(sm.photos_uploaded) as total_photos, SUM(sm.videos_uploaded) as total_videos, "
        "SUM(sm.files_discovered) as total_discovered, SUM(sm.files_ignored) as total_ignored, "
        "SUM(sm.files_failed) as total_failed, SUM(sm.bytes_transferred) as total_bytes, "
        "SUM(sm.total_upload_time_ms) as total_time_ms, COUNT(DISTINCT sm.session_id) as "
        "session_count FROM session_metrics sm LEFT JOIN targets t ON sm.target_id = t.id "
        "GROUP BY sm.target_id ORDER BY total_bytes DESC LIMIT ?1",
        limit, [](Row& r) {
            TargetSessionMetrics m;
            m.target_id = r.text(0);
            m.target_name = r.text(1);
            m.total_photos = r.integer(2);
            m.total_videos = r.integer(3);
            m.total_discovered = r.integer(4);
            m.total_ignored = r.integer(5);
            m.total_failed = r.integer(6);
            m.total_bytes = r.integer(7);
            m.total_time_ms = r.integer(8);
            m.session_count = r.integer(9);
            // Worked out from the summed bytes and time, so long uploads weigh more than short
            // ones. The avg_speed_bytes_per_sec column kept by add_upload_metrics isn't used.
            m.avg_speed = speed_of(m.total_bytes, m.total_time_ms);
            return m;
        });
}

std::expected<std::vector<ActivitySessionSummary>, std::string> recent_sessions(
    const DbPool& pool, std::int64_t limit) {
    // The LEFT JOIN keeps sessions that have no metrics yet. Their sums would be NULL, which
    // integer() refuses, and one such session would fail the whole list; COALESCE makes them 0.
    // COUNT(DISTINCT) skips the NULL target of such a row and gives 0 by itself.
    return limited_list<ActivitySessionSummary>(
        pool,
        "SELECT s.id, s.started_at, s.ended_at, s.is_active, "
        "COALESCE(SUM(sm.photos_uploaded), 0) as total_photos, "
        "COALESCE(SUM(sm.videos_uploaded), 0) as total_videos, "
        "COALESCE(SUM(sm.files_discovered), 0) as total_discovered, "
        "COALESCE(SUM(sm.files_ignored), 0) as total_ignored, "
        "COALESCE(SUM(sm.files_failed), 0) as total_failed, "
        "COALESCE(SUM(sm.bytes_transferred), 0) as total_bytes, "
        "COALESCE(SUM(sm.total_upload_time_ms), 0) as total_time_ms, "
        "COUNT(DISTINCT sm.target_id) as target_count FROM sessions s "
        "LEFT JOIN session_metrics sm ON s.id = sm.session_id GROUP BY s.id "
        "ORDER BY s.started_at DESC LIMIT ?1",
        limit, [](Row& r) {
            ActivitySessionSummary s;
            s.id = r.text(0);
            s.started_at = r.text(1);
            s.ended_at = r.optional_text(2);
            s.is_active = r.flag_is_one(3);
            s.total_photos = r.integer(4);
            s.total_videos = r.integer(5);
            s.total_discovered = r.integer(6);
            s.total_ignored = r.integer(7);
            s.total_failed = r.integer(8);
            s.total_bytes = r.integer(9);
            s.total_time_ms = r.integer(10);
            s.target_count = r.integer(11);
            // An open session, or one with a time that can't be parsed, keeps the duration it was
            // created with and isn't an error. The difference is scaled by 1000, so times 90
            // seconds apart give 90,000 ms.
            if (s.ended_at) {
                auto start = parse_utc_timestamp(s.started_at);
                auto end = parse_utc_timestamp(*s.ended_at);
                if (start && end) s.duration_ms = (*end - *start) * 1000;
            }
            s.avg_speed = speed_of(s.total_bytes, s.total_time_ms);
            return s;
        });
}

// Goes by the is_active flag, unlike active_upload_session, which looks for a missing end time. If
// several are flagged, the one started last is returned; if none is, the result is a success with
// an empty optional.
std::expected<std::optional<ActivitySession>, std::string> active_activity_session(
    const DbPool& pool) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(connection_text(conn.error()));
    auto stmt = Statement::prepare(
        *conn,
        "SELECT id, started_at, ended_at, is_active, last_activity_at, "
        "inactivity_timeout_minutes FROM sessions WHERE is_active = 1 ORDER BY started_at DESC "
        "LIMIT 1");
    if (!stmt) return std::unexpected(fmt::format("Erro ao preparar query: {}", stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("Erro ao buscar sessão: {}", row.error()));
    if (!*row) return std::optional<ActivitySession>{};
    Row r(*stmt);
    ActivitySession s;
    s.id = r.text(0);
    s.started_at = r.text(1);
    s.ended_at = r.optional_text(2);
    s.is_active = r.flag_is_one(3);
    s.last_activity_at = r.text(4);
    s.inactivity_timeout_minutes = r.integer(5);
    // Checked once after all six reads, since a refused column leaves a placeholder in `s` that
    // must not reach the caller.
    if (r.failure()) return std::unexpected(fmt::format("Erro ao buscar sessão: {}", *r.failure()));
    return std::optional<ActivitySession>(std::move(s));
}

}  // namespace orvane::db
