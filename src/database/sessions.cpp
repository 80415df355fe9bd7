/*
 * Keeps activity sessions as rows of the sessions table, with their times stored as UTC text.
 * get_or_create_active_session reads the newest active row and returns it while it is within its
 * time-out; otherwise it ends that row and goes on to create_session. touch_session moves the
 * last-activity time from which that idle check counts. Each function that reaches the database
 * takes its own pooled connection.
 */
#include "database/sessions.hpp"

#include <fmt/format.h>

#include <chrono>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "shared/async/clock.hpp"
#include "shared/ids.hpp"
#include "shared/json_text.hpp"

namespace orvane::db {

namespace {

// The INSERT in create_session writes 15 as a literal, so a change here must be made there too, or
// the returned session and its stored row would differ.
constexpr std::int64_t kTimeoutMinutes = 15;

std::string now_text() {
    return format_utc_timestamp(rt::app_clock().system_now());
}

}  // namespace

std::string to_json(const ActivitySession& s) {
    std::string out = "{\"id\":";
    append_json_string(out, s.id);
    out += ",\"started_at\":";
    append_json_string(out, s.started_at);
    out += ",\"ended_at\":";
    if (s.ended_at)
        append_json_string(out, *s.ended_at);
    else
        out += "null";
    out += ",\"is_active\":";
    out += s.is_active ? "true" : "false";
    out += ",\"last_activity_at\":";
    append_json_string(out, s.last_activity_at);
    out += fmt::format(",\"inactivity_timeout_minutes\":{}}}", s.inactivity_timeout_minutes);
    return out;
}

std::expected<ActivitySession, std::string> create_session() {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    ActivitySession s{new_uuid_v4(), now_text(), std::nullopt, true, {}, kTimeoutMinutes};
    // Copied rather than read from the clock again, so both texts are identical and a session that
    // is never touched times out from its start.
    s.last_activity_at = s.started_at;
    auto st =
        Statement::prepare(*conn,
                           "INSERT INTO sessions (id, started_at, is_active, last_activity_at, "
                           "inactivity_timeout_minutes) VALUES (?1, ?2, 1, ?3, 15)");
    if (!st) return std::unexpected(fmt::format("Erro ao criar sessão: {}", st.error()));
    st->bind(1, s.id).bind(2, s.started_at).bind(3, s.last_activity_at);
    if (auto r = st->run(); !r)
        return std::unexpected(fmt::format("Erro ao criar sessão: {}", r.error()));
    return s;
}

// An id that matches no row still succeeds, since an UPDATE of zero rows is no failure. The
// condition does not look at is_active, so an ended session is updated as well.
std::expected<void, std::string> touch_session(std::string_view session_id) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    auto st = Statement::prepare(*conn, "UPDATE sessions SET last_activity_at = ?1 WHERE id = ?2");
    if (!st) return std::unexpected(fmt::format("Erro ao atualizar atividade: {}", st.error()));
    st->bind(1, now_text()).bind(2, session_id);
    if (auto r = st->run(); !r)
        return std::unexpected(fmt::format("Erro ao atualizar atividade: {}", r.error()));
    return {};
}

std::expected<ActivitySession, std::string> get_or_create_active_session() {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    auto st = Statement::prepare(*conn,
                                 "SELECT id, started_at, ended_at, is_active, last_activity_at, "
                                 "inactivity_timeout_minutes FROM sessions WHERE is_active = 1 "
                                 "ORDER BY started_at DESC LIMIT 1");
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(fmt::format("Erro ao buscar sessão: {}", row.error()));
    if (!*row) {
        // Assigning an error destroys the Statement held in st, which ends the read on conn before
        // create_session inserts through another connection.
        st = std::unexpected(std::string());
        return create_session();
    }
    ActivitySession s{st->column_text(0),     st->column_text(1), st->column_optional_text(2),
                      st->column_int(3) == 1, st->column_text(4), st->column_int(5)};

    // In seconds: far-future texts overflow nanosecond clocks.
    auto last = parse_utc_timestamp(s.last_activity_at);
    // Without a readable last-activity time the idle time is unknown, and the session is kept as
    // active.
    if (!last) return s;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 rt::app_clock().system_now().time_since_epoch())
                                 .count();
    // With a time-out of 15, 959 idle seconds give 15 and keep the session, while 960 give 16 and
    // end it. A last activity in the future gives zero or less, which also keeps it.
    const std::int64_t minutes = (now - *last) / 60;  // truncates toward zero
    if (minutes <= s.inactivity_timeout_minutes) return s;

    {
        // conn is still held here, so the pool must be able to lend a second connection. The
        // braces return that one before create_session asks for its own, which keeps the number
        // held at once to two.
        auto pool2 = get_db_pool();
        if (!pool2) return std::unexpected(pool2.error());
        auto end_conn = pool2->get();
        if (!end_conn)
            return std::unexpected(fmt::format("Erro ao obter conexão: {}", end_conn.error()));
        auto end = Statement::prepare(
            *end_conn, "UPDATE sessions SET ended_at = ?1, is_active = 0 WHERE id = ?2");
        if (!end) return std::unexpected(fmt::format("Erro ao encerrar sessão: {}", end.error()));
        end->bind(1, now_text()).bind(2, s.id);
        if (auto r = end->run(); !r)
            return std::unexpected(fmt::format("Erro ao encerrar sessão: {}", r.error()));
    }
    return create_session();
}

}  // namespace orvane::db
