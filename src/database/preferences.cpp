/*
 * Reads and writes the text settings in the `preferences` table, and carries the stored pause
 * setting over to the in-memory flag. Each function without a StatementCache parameter borrows a
 * pooled connection for its own duration; the short form of get_preference_value then hands over
 * to the form that runs the query. A missing key is a successful empty answer, kept apart from a
 * database error until preference_is_true folds both into false.
 */
#include "database/preferences.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/statement_cache.hpp"
#include "shared/app_flags.hpp"

namespace orvane::db {

std::expected<std::optional<std::string>, std::string> get_preference_value(std::string_view key) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    // Declared after `conn`, so the cached statements are destroyed before the connection they
    // were prepared on is let go.
    StatementCache statements(*conn);
    return get_preference_value(statements, key);
}

std::expected<std::optional<std::string>, std::string> get_preference_value(
    StatementCache& statements, std::string_view key) {
    auto fail = [&](const std::string& e) {
        return std::unexpected(fmt::format("Erro ao buscar preferência '{}': {}", key, e));
    };
    auto found = statements.get("SELECT value FROM preferences WHERE key = ?1");
    if (!found) return fail(found.error());
    Statement* st = *found;
    st->bind(1, key);
    auto row = st->step();
    if (!row) return fail(row.error());
    // No row means the key was never stored or has been cleared, which is a normal answer and not
    // an error.
    if (!*row) return std::optional<std::string>();
    // A row with a NULL value is reported as a failure, so callers never mistake it for an absent
    // key or an empty string.
    if (st->is_null(0)) return fail("valor nulo");
    return std::optional<std::string>(st->column_text(0));
}

std::expected<void, std::string> set_preference_value(std::string_view key,
                                                      std::string_view value) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    // OR REPLACE removes a conflicting row and inserts a new one, so a column left out of this
    // list would fall back to its default on each save.
    auto st = Statement::prepare(*conn,
                                 "INSERT OR REPLACE INTO preferences (key, value, updated_at) "
                                 "VALUES (?1, ?2, datetime('now'))");
    if (!st)
        return std::unexpected(fmt::format("Erro ao salvar preferência '{}': {}", key, st.error()));
    st->bind(1, key).bind(2, value);
    if (auto r = st->run(); !r)
        return std::unexpected(fmt::format("Erro ao salvar preferência '{}': {}", key, r.error()));
    return {};
}

// Touches the table only: the uploads-paused flag in memory keeps its state until
// restore_uploads_paused runs again.
std::expected<void, std::string> clear_all_preferences() {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    auto st = Statement::prepare(*conn, "DELETE FROM preferences");
    if (!st) return std::unexpected(fmt::format("Erro ao limpar preferências: {}", st.error()));
    if (auto r = st->run(); !r)
        return std::unexpected(fmt::format("Erro ao limpar preferências: {}", r.error()));
    return {};
}

bool preference_is_true(const std::expected<std::optional<std::string>, std::string>& read) {
    // The tests run from the outside in, so neither dereference happens on an error or an empty
    // optional. "TRUE" and "1" both give false.
    return read && *read && **read == "true";
}

bool restore_uploads_paused() {
    const bool paused = preference_is_true(get_preference_value(kPrefUploadsPaused));
    // The flag is stored whatever the read gave, so a failed read also clears a pause that was set
    // before.
    uploads_paused_flag().store(paused);
    return paused;
}

}  // namespace orvane::db
