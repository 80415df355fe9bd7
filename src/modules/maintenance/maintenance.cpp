/*
 * Runs one clean-up cycle over the database: it deletes old log rows, trims further when the file
 * is large, and finally compacts it. The size is measured once at the start, and that figure
 * decides the later steps even after rows have been deleted. Deleting steps return a count or an
 * error text, which `report` turns into a log line, so one failed step does not stop the next. The
 * compaction comes last because it gives back the space the deletes have freed.
 */
#include "modules/maintenance/maintenance.hpp"

#include <fmt/format.h>

#include <optional>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "modules/logging/log_queries.hpp"
#include "shared/log.hpp"

namespace orvane::maintenance {
namespace {

constexpr std::string_view kTarget = "app::modules::maintenance";

using Count = std::expected<std::uint64_t, std::string>;

// One deleting statement on a connection of its own; `failure` prefixes the database's text.
// Run once: a step that fails is reported and waits for the next cycle.
Count delete_rows(const db::DbPool& pool, std::string_view sql, std::optional<std::int64_t> int_param,
                  std::optional<std::string> text_param, std::string_view failure) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    auto st = db::Statement::prepare(*conn, sql);
    if (!st) return std::unexpected(fmt::format("{}{}", failure, st.error()));
    // Both parameters bind to position 1, so a caller passes at most one of them, and the
    // statement has at most one placeholder.
    if (int_param) st->bind(1, *int_param);
    if (text_param) st->bind(1, *text_param);
    if (auto r = st->run(); !r) return std::unexpected(fmt::format("{}{}", failure, r.error()));
    // The count belongs to the connection that ran the delete, so it is read while `conn` is still
    // held.
    return static_cast<std::uint64_t>(db::changes(*conn));
}

// Info with the count when rows went, nothing when none did, the warning on failure.
void report(const Count& result, std::string_view done, std::string_view failed) {
    if (!result) {
        log::warn(kTarget, std::string(failed), {{"error", result.error()}});
        return;
    }
    // A result of zero rows is left out of the log, so a quiet cycle shows only its start, size
    // and end lines at info level.
    if (*result > 0) log::info(kTarget, std::string(done), {{"deleted", *result}});
}

// The log clean-ups count in signed numbers and `report` takes unsigned ones; an error text passes
// through unchanged.
Count widen(const std::expected<std::int64_t, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint64_t>(*r);
}

// The checkpoint first copies the write-ahead log into the database file and truncates it, then
// VACUUM rebuilds the file without its free pages. VACUUM cannot run inside a transaction, so both
// are plain statements on one connection. A failed checkpoint returns before VACUUM is tried.
std::expected<void, std::string> checkpoint_and_vacuum() {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn)
        return std::unexpected(fmt::format("Erro ao obter conexão para VACUUM: {}", conn.error()));
    if (auto r = db::exec(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"); !r)
        return std::unexpected(fmt::format("Erro no WAL checkpoint: {}", r.error()));
    if (auto r = db::exec(*conn, "VACUUM"); !r)
        return std::unexpected(fmt::format("Erro ao executar VACUUM: {}", r.error()));
    return {};
}

}  // namespace

void run_maintenance_cycle() {
    run_maintenance_cycle([] { return db::get_database_size_mb(); });
}

// The probe is a parameter so that a caller can supply the size that steers the cycle; the
// overload above passes the real measurement.
void run_maintenance_cycle(const SizeProbe& measure) {
    log::info(kTarget, "[Maintenance] Iniciando ciclo de manutenção do banco");
    // Held for the whole run; the steps that need it are skipped without one.
    const auto pool = db::get_db_pool();

    // If the measurement fails, the size stays 0 and the thresholds below are compared with that
    // 0. The age clean-ups do not depend on it and still run.
    double size_mb = 0;
    if (auto size = measure()) {
        size_mb = size->mb;
    } else {
        log::warn(kTarget, "[Maintenance] Não foi possível medir tamanho do banco",
                  {{"error", size.error()}});
    }
    log::info(kTarget, "[Maintenance] Tamanho atual do banco", {{"size_mb", size_mb}});

    // This clean-up takes no pool argument, so it is called even when `pool` holds none; an error
    // it returns is logged as a warning.
    report(widen(logging::cleanup_old_logs_by_days(kRetentionDays)), "[Maintenance] logs antigos removidos",
           "[Maintenance] Erro ao limpar logs antigos");

    if (pool) {
        report(widen(logging::cleanup_old_system_logs_by_age(*pool, kRetentionDays)),
               "[Maintenance] system_logs antigos removidos",
               "[Maintenance] Erro ao limpar system_logs antigos");
        // The age limit is bound as a `datetime` modifier, a text of the form "-N days" with N
        // from `kRetentionDays`. Rows last seen before that moment go.
        report(
            delete_rows(*pool, "DELETE FROM sentry_event_dedupe WHERE last_seen_at < datetime('now', ?)",
                        std::nullopt, fmt::format("-{} days", kRetentionDays),
                        "Erro ao podar sentry_event_dedupe: "),
            "[Maintenance] dedupe Sentry antigo removido",
            "[Maintenance] Erro ao podar dedupe Sentry");
    }

    // Steps that take a pool handle of their own fail with the pool's text when there is none.
    auto with_own_pool = [](const auto& step) -> Count {
        auto own = db::get_db_pool();
        if (!own) return std::unexpected(own.error());
        return step(*own);
    };

    if (size_mb >= kLargeDatabaseMb) {
        log::info(kTarget, "[Maintenance] Banco grande — limitando volume de linhas",
                  {{"size_mb", size_mb}});
        // The subquery picks the newest `kRowCap` rows and the delete removes the others, so a
        // table with fewer rows than the cap loses none.
        report(with_own_pool([](const db::DbPool& p) {
                   return delete_rows(p, "DELETE FROM logs WHERE id NOT IN (SELECT id FROM logs ORDER "
                                      "BY created_at DESC "
                                      "LIMIT ?)",
                                      kRowCap, std::nullopt, "Erro ao limitar logs: ");
               }),
               "[Maintenance] logs limitados por volume", "[Maintenance] Erro ao limitar logs");
        if (pool)
            report(
                delete_rows(
                    *pool, "DELETE FROM system_logs WHERE id NOT IN (SELECT id FROM system_logs ORDER BY "
                    "timestamp DESC LIMIT ?)",
                    kRowCap, std::nullopt, "Erro ao limitar system_logs: "),
                "[Maintenance] system_logs limitados", "[Maintenance] Erro ao limitar system_logs");
    }

    // Tested on its own after the caps, so it works on the rows they left. In `logs` only the
    // level 'error' survives, which means warnings go too; in `system_logs`, where levels are
    // numbers, 3 and above stay.
    if (size_mb >= kVeryLargeDatabaseMb) {
        log::warn(kTarget, "[Maintenance] Banco muito grande — removendo logs não-críticos",
                  {{"size_mb", size_mb}});
        report(with_own_pool([](const db::DbPool& p) {
                   return delete_rows(p, "DELETE FROM logs WHERE level != 'error'", std::nullopt,
                                      std::nullopt, "Erro ao apagar logs não-críticos: ");
               }),
               "[Maintenance] logs não-críticos removidos",
               "[Maintenance] Erro ao remover logs não-críticos");
        if (pool)
            report(delete_rows(*pool, "DELETE FROM system_logs WHERE level < 3", std::nullopt,
                               std::nullopt, "Erro ao apagar system_logs não-críticos: "),
                   "[Maintenance] system_logs não-críticos removidos",
                   "[Maintenance] Erro ao remover system_logs não-críticos");
    }

    // DELETE only marks pages as free inside the file, so shrinking it takes a VACUUM. That
    // rewrites the whole database, hence the size threshold. The checkpoint and VACUUM run inside
    // the last condition, reached only with a pool and a large enough file.
    if (!pool) {
        log::debug(kTarget, "[Maintenance] Pool indisponível; VACUUM pulado");
    } else if (size_mb < kLargeDatabaseMb) {
        log::debug(kTarget, "[Maintenance] VACUUM pulado",
                   {{"size_mb", size_mb},
                    {"active_uploads", std::int64_t{0}},
                    {"mode", "Startup"},
                    {"threshold_mb", kLargeDatabaseMb}});
    } else if (auto r = checkpoint_and_vacuum(); !r) {
        log::warn(kTarget, "[Maintenance] Erro ao executar VACUUM", {{"error", r.error()}});
    } else {
        log::info(kTarget, "[Maintenance] VACUUM concluído");
    }

    log::info(kTarget, "[Maintenance] Ciclo concluído");
}

}  // namespace orvane::maintenance
