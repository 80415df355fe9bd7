/*
 * Brings an existing user database up to the current table layout, then runs the schema batches.
 * Missing columns are added in place first, because CREATE TABLE IF NOT EXISTS leaves an existing
 * table as it is. Two checks then read the stored definitions of uploads and monitoring_files, and
 * a status constraint that is too old ends in deleting the whole database. Each phase takes its
 * own connection from the pool and gives it back before any deletion. After a deletion the caller
 * receives kDatabaseReset as the error and the batches are not run in that call.
 */
#include "database/schema_integrity.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "database/reset.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "shared/log.hpp"

namespace orvane::db {

namespace {

// Log target shared by the messages of every phase, so they can be filtered together.
constexpr std::string_view kTarget = "app::database::schema_integrity";

// Only these names are ever written into a PRAGMA text.
constexpr std::array<std::string_view, 4> kAlterableTables = {"targets", "monitorings",
                                                              "monitoring_files", "uploads"};

// Exact, case-sensitive match. A table that gets a new column through column_exists must be listed
// above, or the lookup fails as soon as that table exists.
bool is_alterable(std::string_view table) {
    for (auto t : kAlterableTables)
        if (t == table) return true;
    return false;
}

void debug(std::string message) {
    log::debug(kTarget, std::move(message));
}

// Puts the caller's prefix before the database error, giving texts such as "Erro ao adicionar
// coluna deleted_at: <db error>". These travel unchanged through phase_columns to the caller of
// ensure_schema_integrity.
std::expected<void, std::string> run(sqlite3* db, std::string_view sql,
                                     std::string_view failure_prefix) {
    if (auto r = exec(db, sql); !r)
        return std::unexpected(fmt::format("{}: {}", failure_prefix, r.error()));
    return {};
}

// One ALTER TABLE step with its log and error texts. The views own nothing, so they must point at
// text that outlives the step, as the string literals used here do.
struct ColumnAddition {
    std::string_view table;
    std::string_view column;
    // Must add exactly the column named above to the table named above. Nothing compares them, and
    // a mismatch would make the presence test look for one column while the statement adds
    // another.
    std::string_view statement;
    std::string_view present_log;
    std::string_view adding_log;
    std::string_view added_log;
    std::string_view failure_prefix;
};

// Adds a column when it is missing; the table is known to exist.
std::expected<void, std::string> add_column(sqlite3* db, const ColumnAddition& a) {
    // SQLite has no IF NOT EXISTS for ADD COLUMN and rejects a duplicate name, so the presence
    // test is what lets this run at every start.
    auto has = column_exists(db, a.table, a.column);
    if (!has) return std::unexpected(has.error());
    if (*has) {
        debug(std::string(a.present_log));
        return {};
    }
    debug(std::string(a.adding_log));
    if (auto r = run(db, a.statement, a.failure_prefix); !r) return r;
    debug(std::string(a.added_log));
    return {};
}

// Marks old failed uploads as not retryable when their error text points to a lasting cause. "HTTP
// 404 Not Found" matches '%http 404%' and goes to 0, while "HTTP 500" matches nothing and keeps 1.
// The NOT LIKE terms win over the list: "HTTP 400 RequestTimeout" matches '%http 400%' but stays
// at 1. Rows with a null error are left alone.
constexpr std::string_view kRetryableBackfill =
    "UPDATE uploads SET retryable_error = 0 "
    "WHERE status = 'failed' AND error IS NOT NULL "
    "AND (lower(error) LIKE '%operation not permitted%' OR lower(error) LIKE '%permission denied%' "
    "OR lower(error) LIKE '%os error 1%' OR lower(error) LIKE '%os error 13%' "
    "OR lower(error) LIKE '%arquivo não encontrado%' OR lower(error) LIKE '%arquivo nao "
    "encontrado%' "
    "OR lower(error) LIKE '%no such file or directory%' OR lower(error) LIKE '%targetnotfound%' "
    "OR lower(error) LIKE '%http 400%' OR lower(error) LIKE '%http 401%' OR lower(error) LIKE "
    "'%http 403%' "
    "OR lower(error) LIKE '%http 404%' OR lower(error) LIKE '%http 422%') "
    "AND lower(error) NOT LIKE '%requesttimeout%' AND lower(error) NOT LIKE '%request timeout%' "
    "AND lower(error) NOT LIKE '%error uploading image%'";

// Adds the missing columns table by table and stops at the first failure. No transaction is opened
// here, so columns added before a failure stay, and the next run finds them and moves on. On a new
// database no table exists yet, so every block is skipped and create_schema does the work.
std::expected<void, std::string> phase_columns(sqlite3* db) {
    // Pass 0 handles collection_id and pass 1 handles deleted_at. The table test is repeated in
    // each pass, so a missing targets table is logged twice before control moves on to
    // monitorings.
    for (int pass = 0; pass < 2; ++pass) {
        if (!table_exists(db, "targets")) {
            debug("[Database] - tabela targets não existe, pulando adição de colunas");
            continue;
        }
        const ColumnAddition a =
            pass == 0
                ? ColumnAddition{"targets",
                                 "collection_id",
                                 "ALTER TABLE targets ADD COLUMN collection_id TEXT",
                                 "[Database] - coluna collection_id já existe na tabela targets",
                                 "[Database] - adicionando coluna collection_id na tabela targets",
                                 "✅ Coluna collection_id adicionada com sucesso",
                                 "Erro ao adicionar coluna collection_id"}
                : ColumnAddition{"targets",
                                 "deleted_at",
                                 "ALTER TABLE targets ADD COLUMN deleted_at DATETIME DEFAULT NULL",
                                 "[Database] - coluna deleted_at já existe na tabela targets",
                                 "[Database] - adicionando coluna deleted_at na tabela targets",
                                 "✅ Coluna deleted_at adicionada com sucesso",
                                 "Erro ao adicionar coluna deleted_at"};
        if (auto r = add_column(db, a); !r) return r;
    }

    if (table_exists(db, "monitorings")) {
        // access_bookmark_stale is NOT NULL, and SQLite accepts such a column in ADD COLUMN only
        // with a non-null default. DEFAULT 0 also gives the existing rows a value that the CHECK
        // allows.
        const ColumnAddition additions[] = {
            {"monitorings", "deleted_at",
             "ALTER TABLE monitorings ADD COLUMN deleted_at DATETIME DEFAULT NULL",
             "[Database] - coluna deleted_at já existe na tabela monitorings",
             "[Database] - adicionando coluna deleted_at na tabela monitorings",
             "✅ Coluna deleted_at adicionada em monitorings com sucesso",
             "Erro ao adicionar coluna deleted_at em monitorings"},
            {"monitorings", "access_bookmark_base64",
             "ALTER TABLE monitorings ADD COLUMN access_bookmark_base64 TEXT",
             "[Database] - coluna access_bookmark_base64 já existe na tabela monitorings",
             "[Database] - adicionando coluna access_bookmark_base64 em monitorings",
             "✅ Coluna access_bookmark_base64 adicionada em monitorings",
             "Erro ao adicionar coluna access_bookmark_base64 em monitorings"},
            {"monitorings", "access_bookmark_stale",
             "ALTER TABLE monitorings ADD COLUMN access_bookmark_stale INTEGER NOT NULL DEFAULT 0 "
             "CHECK "
             "(access_bookmark_stale IN (0, 1))",
             "[Database] - coluna access_bookmark_stale já existe na tabela monitorings",
             "[Database] - adicionando coluna access_bookmark_stale em monitorings",
             "✅ Coluna access_bookmark_stale adicionada em monitorings",
             "Erro ao adicionar coluna access_bookmark_stale em monitorings"},
        };
        for (const auto& a : additions)
            if (auto r = add_column(db, a); !r) return r;
    }

    if (table_exists(db, "monitoring_files")) {
        auto has = column_exists(db, "monitoring_files", "status");
        if (!has) return std::unexpected(has.error());
        if (*has) {
            debug("[Database] - coluna status já existe na tabela monitoring_files");
        } else {
            debug("[Database] - adicionando coluna status na tabela monitoring_files");
            // Existing rows all read as 'valid' afterwards. The ALTER has to come before the two
            // indexes, since both name the new column.
            if (auto r = run(
                    db,
                    "ALTER TABLE monitoring_files ADD COLUMN status TEXT NOT NULL DEFAULT 'valid'",
                    "Erro ao adicionar coluna status em monitoring_files");
                !r)
                return r;
            if (auto r = run(db,
                             "CREATE INDEX IF NOT EXISTS idx_monitoring_files_status ON "
                             "monitoring_files (status)",
                             "Erro ao criar índice idx_monitoring_files_status");
                !r)
                return r;
            if (auto r = run(db,
                             "CREATE INDEX IF NOT EXISTS idx_monitoring_files_target_status ON "
                             "monitoring_files "
                             "(target_id, status)",
                             "Erro ao criar índice idx_monitoring_files_target_status");
                !r)
                return r;
            debug("✅ Coluna status adicionada em monitoring_files com sucesso");
        }
    }

    if (table_exists(db, "uploads")) {
        auto has = column_exists(db, "uploads", "retryable_error");
        if (!has) return std::unexpected(has.error());
        if (*has) {
            debug("[Database] - coluna retryable_error já existe na tabela uploads");
        } else {
            debug("[Database] - adicionando coluna retryable_error na tabela uploads");
            // DEFAULT 1 first makes every existing row retryable, and the backfill that follows
            // lowers only the matching failed ones. The order is fixed, because the UPDATE needs
            // the column to exist.
            if (auto r = run(db,
                             "ALTER TABLE uploads ADD COLUMN retryable_error INTEGER NOT NULL "
                             "DEFAULT 1 CHECK "
                             "(retryable_error IN (0, 1))",
                             "Erro ao adicionar coluna retryable_error em uploads");
                !r)
                return r;
            // Runs only in the branch that has just added the column. On later starts the column
            // is present, so values written since then are not overwritten by a guess from the
            // error text.
            if (auto r =
                    run(db, kRetryableBackfill, "Erro ao preencher retryable_error em uploads");
                !r)
                return r;
            debug("✅ Coluna retryable_error adicionada em uploads com sucesso");
        }
        // Kept with the upload so that no pass, retry or restart stores or registers it twice.
        const ColumnAddition additions[] = {
            {"uploads", "storage_name", "ALTER TABLE uploads ADD COLUMN storage_name TEXT",
             "[Database] - coluna storage_name já existe na tabela uploads",
             "[Database] - adicionando coluna storage_name na tabela uploads",
             "✅ Coluna storage_name adicionada em uploads com sucesso",
             "Erro ao adicionar coluna storage_name em uploads"},
            {"uploads", "registration_sent",
             "ALTER TABLE uploads ADD COLUMN registration_sent INTEGER NOT NULL DEFAULT 0 CHECK "
             "(registration_sent IN (0, 1))",
             "[Database] - coluna registration_sent já existe na tabela uploads",
             "[Database] - adicionando coluna registration_sent na tabela uploads",
             "✅ Coluna registration_sent adicionada em uploads com sucesso",
             "Erro ao adicionar coluna registration_sent em uploads"},
        };
        for (const auto& a : additions)
            if (auto r = add_column(db, a); !r) return r;
        // Both indexes are requested on every run, not only after an ALTER, and IF NOT EXISTS
        // makes the repeat harmless. They must stay below the retryable_error step because they
        // use that column. As partial indexes they hold failed rows only, so SQLite can use them
        // only for queries whose WHERE implies status = 'failed'.
        if (auto r = run(db,
                         "CREATE INDEX IF NOT EXISTS idx_uploads_failed_retryable ON uploads "
                         "(retryable_error, "
                         "retries) WHERE status = 'failed'",
                         "Erro ao criar índice idx_uploads_failed_retryable");
            !r)
            return r;
        if (auto r = run(db,
                         "CREATE INDEX IF NOT EXISTS idx_uploads_target_failed_retryable ON "
                         "uploads (target_id, "
                         "retryable_error, retries) WHERE status = 'failed'",
                         "Erro ao criar índice idx_uploads_target_failed_retryable");
            !r)
            return r;
    }
    return {};
}

// Three outcomes in one word for the log: "true", "false", or "erro: " followed by the message
// when the check itself failed.
std::string outcome_text(const std::expected<bool, std::string>& r) {
    return r ? (*r ? "true" : "false") : fmt::format("erro: {}", r.error());
}

// Ends a migration by deleting the database; the connection must already be back in the pool.
std::string reset_for_migration(std::string_view user_id) {
    // Success and failure both come back as plain text. Only the exact value kDatabaseReset means
    // the files are gone; ensure_schema_integrity compares against it and treats any other text as
    // a failed migration.
    auto r = reset_database(user_id);
    if (r) {
        debug("[Migration] ✅ Banco deletado com sucesso");
        return std::string(kDatabaseReset);
    }
    const std::string shown = r.error().to_string();
    log::error(kTarget, fmt::format("[Migration] ❌ Erro ao deletar banco: {}", shown));
    return fmt::format("Erro ao deletar banco: {}", shown);
}

// nullopt: nothing to do; otherwise the phase's result text.
std::optional<std::string> migrate_uploads_status_constraint(const DbPool& pool,
                                                             std::string_view user_id) {
    debug("[Migration] 🔄 INICIANDO migrate_uploads_status_constraint");
    auto conn = pool.get();
    // A connection failure is returned as text, not as nullopt, so it stops the whole check. The
    // caller ends up with "Erro na migration: Erro ao obter conexão: ...".
    if (!conn) {
        log::error(kTarget, fmt::format("[Migration] ❌ Erro ao obter conexão: {}", conn.error()));
        return fmt::format("Erro ao obter conexão: {}", conn.error());
    }
    debug("[Migration] ✅ Conexão obtida com sucesso");
    const bool exists = table_exists(*conn, "uploads");
    debug(fmt::format("[Migration] - tabela uploads existe: {}", exists));
    // Without the table there is no old constraint to replace; create_schema will create uploads
    // with the current one.
    if (!exists) {
        debug("[Migration] ✅ tabela uploads não existe, pulando migration");
        return std::nullopt;
    }
    // SQLite cannot alter a CHECK constraint in place, so the test looks for the quoted status in
    // the stored CREATE text, and a definition without it leads to the reset below.
    auto has = table_definition_contains(*conn, "uploads", "preparing");
    debug(fmt::format("[Migration] - verificação de constraint: {}", outcome_text(has)));
    if (has && *has) {
        debug("[Migration] ✅ constraint de uploads já permite 'preparing', pulando migration");
        return std::nullopt;
    }
    // Reached both when 'preparing' is absent and when the definition could not be read. The test
    // here only picks the log line; both cases go on to the reset.
    if (has)
        log::info(kTarget,
                  "[Migration] constraint de uploads NÃO permite 'preparing', RESETANDO banco...");
    else
        log::error(kTarget,
                   fmt::format("[Migration] ❌ erro ao verificar constraint: {}, RESETANDO banco",
                               has.error()));
    log::warn(
        kTarget,
        "[Migration] 🔥 Constraint incompatível - DELETANDO BANCO INTEIRO (dados temporários OK)");
    conn = std::unexpected(std::string());  // back to the pool before the files go
    return reset_for_migration(user_id);
}

// Same flow as the uploads check, but two statuses must be present, and a definition that cannot
// be read keeps the database instead of resetting it.
std::optional<std::string> migrate_monitoring_files_status_constraint(const DbPool& pool,
                                                                      std::string_view user_id) {
    debug("[Migration] 🔄 INICIANDO migrate_monitoring_files_status_constraint");
    auto conn = pool.get();
    if (!conn) {
        log::error(kTarget, fmt::format("[Migration] ❌ Erro ao obter conexão: {}", conn.error()));
        return fmt::format("Erro ao obter conexão: {}", conn.error());
    }
    if (!table_exists(*conn, "monitoring_files")) {
        debug("[Migration] ✅ tabela monitoring_files não existe, pulando migration");
        return std::nullopt;
    }
    auto has_error = table_definition_contains(*conn, "monitoring_files", "error");
    auto has_deleted = table_definition_contains(*conn, "monitoring_files", "deleted");
    debug(
        fmt::format("[Migration] - verificação de constraint error: {}", outcome_text(has_error)));
    debug(fmt::format("[Migration] - verificação de constraint deleted: {}",
                      outcome_text(has_deleted)));

    if (!has_error && !has_deleted) {
        log::info(kTarget,
                  fmt::format(
                      "⚠️ [Migration] Erro ao verificar constraints (error: {}, deleted: {}), "
                      "assumindo que está OK",
                      has_error.error(), has_deleted.error()));
        return std::nullopt;
    }
    // Both failing was handled above, so exactly one check failed here and the conditional picks
    // its message. Past this block both results hold a value, which the dereferences below depend
    // on.
    if (!has_error || !has_deleted) {
        log::info(kTarget, fmt::format("⚠️ [Migration] Erro parcial ao verificar constraint: {}, "
                                       "assumindo que está OK",
                                       !has_error ? has_error.error() : has_deleted.error()));
        return std::nullopt;
    }
    if (*has_error && *has_deleted) {
        debug("[Migration] ✅ constraint já permite 'error' e 'deleted', pulando migration");
        return std::nullopt;
    }
    // At least one status is missing by now. Neither present gives the first message, only one
    // present gives the second, and both lead to the same reset.
    if (!*has_error && !*has_deleted)
        log::info(kTarget,
                  "[Migration] constraint NÃO permite 'error' e 'deleted', RESETANDO banco...");
    else
        log::info(kTarget,
                  "⚠️ [Migration] constraint parcialmente incompatível, RESETANDO banco...");
    log::info(kTarget,
              "⚠️ [Migration] Constraint incompatível - DELETANDO BANCO INTEIRO (dados "
              "temporários OK)");
    // Assigning an error destroys the held connection, which has to happen before
    // reset_for_migration deletes the database.
    conn = std::unexpected(std::string());
    return reset_for_migration(user_id);
}

}  // namespace

// A failed prepare or step also reads as false, so callers then take the same path as for a
// missing table. The name is bound as a parameter, so unlike column_exists this works for any
// table name.
bool table_exists(sqlite3* db, std::string_view table) {
    auto st = Statement::prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    if (!st) return false;
    st->bind(1, table);
    return st->step().value_or(false);
}

std::expected<bool, std::string> column_exists(sqlite3* db, std::string_view table,
                                               std::string_view column) {
    // A missing table answers false before the list is consulted, so an unlisted name is an error
    // only when that table exists.
    if (!table_exists(db, table)) return false;
    if (!is_alterable(table))
        return std::unexpected(
            fmt::format("Erro ao preparar query: tabela fora da lista: {}", table));
    auto st = Statement::prepare(db, fmt::format("PRAGMA table_info({})", table));
    if (!st) return std::unexpected(fmt::format("Erro ao preparar query: {}", st.error()));
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("Erro ao verificar colunas: {}", row.error()));
        // The rows ran out without a match, so the column is absent. Each row of table_info
        // describes one column, with its name at index 1.
        if (!*row) return false;
        if (st->column_text(1) == column) return true;
    }
}

// Searches the CREATE text that SQLite keeps in sqlite_master. It is a plain text search, not a
// parse of the constraint, so the quoted value counts wherever it appears in the definition.
std::expected<bool, std::string> table_definition_contains(sqlite3* db, std::string_view table,
                                                           std::string_view value) {
    auto st =
        Statement::prepare(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1");
    if (!st)
        return std::unexpected(fmt::format("Erro ao buscar definição da tabela: {}", st.error()));
    st->bind(1, table);
    auto row = st->step();
    if (!row)
        return std::unexpected(fmt::format("Erro ao buscar definição da tabela: {}", row.error()));
    if (!*row) return false;
    // The quotes are part of the search: "deleted" looks for 'deleted' with its quotes, so a
    // column called deleted_at does not count as a match.
    return st->column_text(0).find(fmt::format("'{}'", value)) != std::string::npos;
}

// Entry point for the whole sequence. An error equal to kDatabaseReset means the old database was
// deleted and has to be initialised again; any other error is a real failure.
std::expected<void, std::string> ensure_schema_integrity(const DbPool& pool,
                                                         std::string_view user_id) {
    {
        // The inner scope hands this connection back before the migrations start, since they may
        // delete the database and must not find it still held here.
        auto conn = pool.get();
        if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
        if (auto r = phase_columns(*conn); !r) return r;
    }

    std::optional<std::string> result = migrate_uploads_status_constraint(pool, user_id);
    // Runs only when the uploads check had nothing to do. After a reset or a failure there the
    // first result stands, so one call never resets twice.
    if (!result) result = migrate_monitoring_files_status_constraint(pool, user_id);
    if (result) {
        if (*result == kDatabaseReset) {
            log::info(kTarget, "[Database] Banco foi resetado, re-inicializando...");
            return std::unexpected(std::string(kDatabaseReset));
        }
        return std::unexpected(fmt::format("Erro na migration: {}", *result));
    }

    // Reached only when both checks returned nullopt, so the tables that exist have been checked
    // and the batches can add whatever is missing.
    auto conn = pool.get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    return create_schema(*conn);
}

}  // namespace orvane::db
