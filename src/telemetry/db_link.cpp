// The telemetry's link to the user's database pool.
#include "database/connection.hpp"
#include "telemetry/dedupe.hpp"
#include "telemetry/system_log_store.hpp"

namespace orvane::telemetry {

std::expected<void, std::string> insert_system_log(const db::DbPool& pool,
                                                   std::vector<LogEntry> entries) {
    // The connection is held in `conn` until the insert returns; a pool that gives none becomes an
    // error for the caller.
    auto conn = pool.get();
    if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
    return insert_system_log_on(conn->get(), std::move(entries));
}

// Null while no database owns the work, which the store below takes as a reason to skip the entry.
std::shared_ptr<db::PoolState> log_destination() {
    auto pool = db::owning_database();
    return pool ? pool->state() : nullptr;
}

SystemLogStore default_system_log_store() {
    return [](LogEntry entry) {
        // Raised by nobody's work, or by work whose user has signed out: the file has it.
        if (!entry.database) return;
        // The pool is rebuilt from the state the entry carries, so the line goes to that database
        // even if another user has signed in since. This must precede the move of the entry.
        const db::DbPool pool(entry.database);
        std::vector<LogEntry> one;
        one.push_back(std::move(entry));
        (void)insert_system_log(pool, std::move(one));
    };
}

std::expected<bool, std::string> dedupe_decision(std::string_view key, std::string_view user,
                                                 std::string_view source,
                                                 std::string_view signature,
                                                 const std::optional<std::string>& message_text) {
    // Asks for the current pool. Each failure here sends should_report_event to its in-memory
    // keys.
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
    return dedupe_decision_on(conn->get(), key, user, source, signature, message_text);
}

}  // namespace orvane::telemetry
