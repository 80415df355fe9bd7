/*
 * Decides whether a report may go out, by user, source and signature. The three are hashed into
 * one key, and a database row under that key is inserted, reopened after a day, or counted as
 * suppressed. If the database gives no answer, a set in memory decides for the rest of that call.
 */
#include "telemetry/dedupe.hpp"

#include <mutex>
#include <set>

#include "shared/log.hpp"
#include "telemetry/signature.hpp"

namespace orvane::telemetry {
namespace {

constexpr int kPoolBusyTimeoutMs = 15000;

// Finalizes on every way out of run(); SQLite accepts a null statement, so a failed prepare needs
// no special case.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

int bind(sqlite3_stmt* s, int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
    return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// Prepares, binds (all text; absent → NULL) and runs one statement; the changed-row count.
std::expected<int, std::string> run(sqlite3* db, std::string_view sql,
                                    std::initializer_list<std::optional<std::string_view>> values,
                                    std::string_view failure) {
    Stmt st;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.s, nullptr) !=
        SQLITE_OK)
        return std::unexpected(std::string(failure) + sqlite3_errmsg(db));
    int i = 1;
    for (const auto& v : values) {
        const int rc = v ? bind(st.s, i, *v) : sqlite3_bind_null(st.s, i);
        if (rc != SQLITE_OK) return std::unexpected(std::string(failure) + sqlite3_errmsg(db));
        ++i;
    }
    const int rc = sqlite3_step(st.s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        return std::unexpected(std::string(failure) + sqlite3_errmsg(db));
    // Zero for an insert that was ignored or an update that matched no row; dedupe_decision_on
    // relies on this to tell its cases apart.
    return sqlite3_changes(db);
}

std::mutex g_fallback_mutex;
std::set<std::string>& fallback_keys() {
    static std::set<std::string> keys;
    return keys;
}

}  // namespace

std::expected<bool, std::string> dedupe_decision_on(
    sqlite3* db, std::string_view key, std::string_view user, std::string_view source,
    std::string_view signature, const std::optional<std::string>& message_text) {
    // With no busy wait, a database locked by another writer fails at once and the fallback
    // decides, instead of holding up the report. Restore puts the longer timeout back on every
    // return, as the connection is used by others afterwards.
    sqlite3_busy_timeout(db, 0);
    struct Restore {
        sqlite3* db;
        ~Restore() { sqlite3_busy_timeout(db, kPoolBusyTimeoutMs); }
    } restore{db};
    std::optional<std::string_view> msg;
    if (message_text) msg = *message_text;
    auto inserted =
        run(db,
            "INSERT OR IGNORE INTO sentry_event_dedupe (dedupe_key, user_id, source, signature, "
            "first_message) VALUES (?1, ?2, ?3, ?4, ?5)",
            {key, user, source, signature, msg}, "Erro ao inserir dedupe Sentry: ");
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted == 1) return true;
    // The key is known, so the report passes only if last_seen_at is at least 24 hours old.
    // Reopened on Monday at 10:00, a key is suppressed on Tuesday at 09:00 and passes again from
    // 10:00. Counting leaves last_seen_at alone, so repeated reports do not prolong the wait.
    auto reopened =
        run(db,
            "UPDATE sentry_event_dedupe SET last_seen_at = CURRENT_TIMESTAMP WHERE dedupe_key = ?1 "
            "AND last_seen_at <= datetime('now', ?2)",
            {key, std::string_view("-24 hours")}, "Erro ao reabrir dedupe Sentry: ");
    if (!reopened) return std::unexpected(reopened.error());
    if (*reopened == 1) return true;
    auto counted = run(db,
                       "UPDATE sentry_event_dedupe SET suppressed_count = suppressed_count + 1 "
                       "WHERE dedupe_key = ?1",
                       {key}, "Erro ao atualizar dedupe Sentry: ");
    if (!counted) return std::unexpected(counted.error());
    return false;
}

bool should_report_event(std::string_view user, std::string_view source, std::string_view signature,
                         const std::optional<std::string>& message_text) {
    std::string key_bytes;
    key_bytes.append(user).append("|").append(source).append("|").append(signature);
    // Both the table and the fallback set use this hash, for example of "u1|upload|ab", which has
    // the same length for any input.
    const std::string key = sha256_hex(key_bytes);
    auto decided = dedupe_decision(key, user, source, signature, message_text);
    if (decided) return *decided;
    log::debug("app::telemetry::sentry",
               "[Sentry] dedupe persistente indisponível, usando fallback em memória",
               {{"error", decided.error()}, {"source", std::string(source)}});
    // The lock covers lookup and insertion together, so of two threads with the same key only one
    // gets true. Keys here do not expire: one passes once until the process ends.
    std::lock_guard lock(g_fallback_mutex);
    return fallback_keys().insert(key).second;
}

}  // namespace orvane::telemetry
