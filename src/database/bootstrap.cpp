/*
 * Takes a user's database from file path to ready for use, deleting and recreating it when it is
 * too old or fails to open. A full sign-in goes through bootstrap_user_database, which lowers the
 * ready flag, opens the pool, runs the hooks and raises the flag last; rejoin_user_database is the
 * short way for a pool already open. Inner steps report a finished deletion through the error
 * channel as kDatabaseReset, and the step above must then open a new pool. Both entry points hold
 * g_bootstrap_mutex throughout, while the hooks have a mutex of their own.
 */
#include "database/bootstrap.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "database/preferences.hpp"
#include "database/reset.hpp"
#include "shared/version.hpp"
#include "database/schema_integrity.hpp"
#include "database/sqlite.hpp"
#include "shared/log.hpp"

namespace orvane::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBootstrapTarget = "app::database::management";

std::mutex g_hooks_mutex;
// Guarded by g_hooks_mutex; read it through hooks(), not directly.
BootstrapHooks g_hooks;

// One open at a time: the pool slot and the files of a user are shared by every caller.
std::mutex g_bootstrap_mutex;

// Gives a copy, so the hooks run without g_hooks_mutex held and one of them may call
// set_bootstrap_hooks without blocking itself.
BootstrapHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

// lstat does not follow links, so a dangling symlink still counts as existing. A failed lstat
// counts as absent, whatever the reason.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// `detected` is the highest recorded version as written in the table, or "sem versão" when there
// is none; it is used for logging, not for the decision.
struct CutoffResult {
    bool reset_needed = false;
    std::string detected;
};

// Reads the recorded versions; the failure texts name the step.
std::expected<CutoffResult, std::string> read_cutoff(sqlite3* db) {
    // The table is looked up first because preparing a SELECT on a missing table is an error,
    // while here its absence is an answer: too old, reset.
    auto has_table = Statement::prepare(
        db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migrations'");
    if (!has_table)
        return std::unexpected(
            fmt::format("Erro ao verificar schema_migrations: {}", has_table.error()));
    auto found = has_table->step();
    if (!found)
        return std::unexpected(
            fmt::format("Erro ao verificar schema_migrations: {}", found.error()));
    if (!*found) return CutoffResult{true, "sem versão"};

    auto st = Statement::prepare(db, "SELECT version FROM schema_migrations");
    if (!st)
        return std::unexpected(
            fmt::format("Erro ao preparar consulta de versão do banco: {}", st.error()));
    std::optional<Version> best;
    std::string best_text;
    // `first` only picks the error text: a failure on the first step is a failed query, a later
    // one a failed read.
    for (bool first = true;; first = false) {
        auto row = st->step();
        if (!row)
            return std::unexpected(
                first ? fmt::format("Erro ao consultar versões do banco: {}", row.error())
                      : fmt::format("Erro ao ler versão do banco: {}", row.error()));
        if (!*row) break;
        // The type is asked for before column_text, since SQLite leaves it undefined once a value
        // has been converted. A null or non-text version ends the read as an error instead of
        // being skipped.
        if (sqlite3_column_type(st->handle(), 0) != SQLITE_TEXT)
            return std::unexpected(fmt::format("Erro ao ler versão do banco: {}",
                                               st->is_null(0)
                                                   ? "valor nulo na coluna version"
                                                   : "valor não textual na coluna version"));
        const std::string text = st->column_text(0);
        auto v = parse_version(text);
        // Texts that do not parse are passed over; if none parses, the result is the same as for
        // an empty table. Parsed values are compared because as text "2.10.0" would sort below
        // "2.9.0".
        if (v && (!best || *v > *best)) {
            best = v;
            best_text = text;
        }
    }
    if (!best) return CutoffResult{true, "sem versão"};
    // Only the highest version counts, and the limit itself passes: rows 2.5.1 and 2.5.9 give
    // 2.5.9, which is not older than 2.5.9, so the database is kept. With 2.5.1 alone it is reset.
    const bool older = *best < *parse_version(kCutoffVersion);
    return CutoffResult{older, best_text};
}

// The cut-off step: nothing, "DATABASE_RESET" after deleting the files, or a failure text.
std::expected<void, std::string> cutoff_step(const DbPool& pool, std::string_view user_id,
                                             bool existed) {
    std::string detected = "novo";
    if (existed) {
        std::expected<CutoffResult, std::string> result;
        {
            auto conn = pool.get();
            if (!conn)
                return std::unexpected(fmt::format(
                    "Erro ao obter conexão para checar corte do banco: {}", conn.error()));
            result = read_cutoff(*conn);
        }  // the connection goes back before any reset
        if (!result) return std::unexpected(result.error());
        detected = result->detected;
        if (result->reset_needed) {
            log::warn(kBootstrapTarget, "[Database] Banco anterior ao corteDb, resetando",
                      {{"cutoff_version", kCutoffVersion}, {"detected_version", detected}});
            if (auto r = reset_database(user_id); !r)
                return std::unexpected(
                    fmt::format("Erro ao resetar banco por corteDb: {}", r.error().to_string()));
            // A successful reset is still returned as an error: the caller's pool was opened on
            // the deleted files and must not be used further. The caller tells it from a real
            // failure by comparing the text.
            return std::unexpected(std::string(kDatabaseReset));
        }
    }
    log::debug(kBootstrapTarget, "[Database] Banco dentro do corteDb",
               {{"cutoff_version", kCutoffVersion}, {"detected_version", detected}});
    return {};
}

// Checks lead bytes and continuation bytes, not the code points they form. For C3 A9 the lead
// gives a length of 2 and A9 starts with bits 10, so it passes. An empty string passes too.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
        // Length 0 means a byte that cannot start a character. The bound is tested before the
        // inner loop, which would otherwise read past the end on a sequence cut short.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n;
    }
    return true;
}

}  // namespace

void set_bootstrap_hooks(BootstrapHooks h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
}

// Each of the two reset cases gets one reopening, so the function cannot loop. The pool returned
// is also the one init_db_pool installed for the whole process.
std::expected<DbPool, std::string> open_user_database(std::string_view user_id,
                                                      const fs::path& path, bool existed) {
    auto pool = init_db_pool(path);
    if (!pool) return std::unexpected(pool.error());

    if (auto cut = cutoff_step(*pool, user_id, existed); !cut) {
        if (cut.error() != kDatabaseReset) return std::unexpected(cut.error());
        log::info(kBootstrapTarget, "🔄 [Database] corteDb resetou banco - re-inicializando...");
        // Drops this function's handle on the old pool first. With the assignment below alone, the
        // old pool would stay held until the new one had been opened.
        pool = std::unexpected(std::string());
        pool = init_db_pool(path);
        if (!pool)
            return std::unexpected(
                fmt::format("Falha ao re-inicializar após corteDb: {}", pool.error()));
    }

    // The schema pass may also answer kDatabaseReset, handled like the cut-off above but followed
    // by a second schema pass on the new file.
    if (auto schema = ensure_schema_integrity(*pool, user_id); !schema) {
        if (schema.error() != kDatabaseReset)
            return std::unexpected(fmt::format("Erro ao criar tabelas: {}", schema.error()));
        log::info(kBootstrapTarget,
                  "🔄 [AUTO-RECOVERY] Migration deletou banco - re-inicializando...");
        pool = std::unexpected(std::string());
        pool = init_db_pool(path);
        if (!pool)
            return std::unexpected(
                fmt::format("Falha ao re-inicializar após reset: {}", pool.error()));
        // A second kDatabaseReset is not treated specially here; it becomes an ordinary failure
        // text.
        if (auto again = ensure_schema_integrity(*pool, user_id); !again)
            return std::unexpected(
                fmt::format("Falha ao criar tabelas após reset: {}", again.error()));
        log::info(kBootstrapTarget, "✅ [AUTO-RECOVERY] Banco re-inicializado com sucesso");
    }

    {
        auto conn = pool->get();
        if (!conn)
            return std::unexpected(fmt::format(
                "Erro ao obter conexão para registrar versão do banco: {}", conn.error()));
        // Comes after the schema pass because it needs schema_migrations to exist. This row is
        // what lets the next opening pass the cut-off: 2.6.2 is not below 2.5.9.
        auto st = Statement::prepare(
            *conn, "INSERT OR IGNORE INTO schema_migrations (version) VALUES (?1)");
        if (!st)
            return std::unexpected(
                fmt::format("Erro ao registrar versão do banco: {}", st.error()));
        st->bind(1, kCurrentVersion);
        if (auto r = st->run(); !r)
            return std::unexpected(fmt::format("Erro ao registrar versão do banco: {}", r.error()));
    }
    return pool;
}

namespace {

void note_legacy_database(std::string_view user_id) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return;
    // Looked at and logged only; an unsafe id is not joined into a path at all.
    if (user_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        user_id == "." || user_id == ".." || user_id.empty())
        return;
    const fs::path legacy = fs::path(home) / ".orvane" / "users" / std::string(user_id) / "orvane.db";
    // With an error code, a missing or unreadable path simply gives false instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(legacy, ec))
        log::info(kBootstrapTarget,
                  "[Database] banco legado ignorado; bootstrap usa somente o path atual",
                  {{"legacy", legacy.string()}});
}

void attach_error_report_user(const BootstrapHooks& h, std::string_view user_id,
                              const std::optional<std::string>& name,
                              const std::optional<std::string>& email) {
    if (h.set_error_report_user) h.set_error_report_user(user_id, name, email);
    log::debug(
        kBootstrapTarget,
        fmt::format("[Sentry] - contexto do usuário configurado (id: {}, name: {}, email: {})",
                    user_id, name.value_or("N/A"), email.value_or("N/A")));
}

}  // namespace

std::optional<std::string> rejoin_user_database(std::string_view user_id, const DbPool& open,
                                                const std::optional<std::string>& name,
                                                const std::optional<std::string>& email) {
    // Waits for a running bootstrap to finish, so the ready flag and installed pool read below are
    // not those of a half-done opening.
    std::lock_guard serial(g_bootstrap_mutex);
    if (!is_db_ready()) return std::nullopt;
    auto installed = get_db_pool();
    if (!installed || !(*installed == open)) return std::nullopt;
    auto path = get_user_db_path(user_id);
    if (!path) return std::nullopt;
    std::error_code ec;
    // Compares the files themselves, not the spelling of their paths, to prove that the open pool
    // belongs to this user. An error, such as a missing file, gives false and so leads to a full
    // bootstrap.
    if (!fs::equivalent(*path, open.path(), ec)) return std::nullopt;

    note_legacy_database(user_id);
    // The open pool was checked, migrated and maintained when it opened; the ready flag stays up
    // and the upload engine's reservations stay where they are.
    log::info(kBootstrapTarget, "[Database] banco do usuário já aberto; trabalho em andamento mantido",
              {{"user_id", std::string(user_id)}});
    const BootstrapHooks h = hooks();
    attach_error_report_user(h, user_id, name, email);
    // Uploads may be running here, so the hook that takes back all "uploading" rows is not used.
    if (h.recover_stalled_uploads) (void)h.recover_stalled_uploads();
    return path->string();
}

std::expected<std::string, std::string> bootstrap_user_database(
    std::string_view user_id, const std::optional<std::string>& name,
    const std::optional<std::string>& email) {
    // Held while the hooks run as well. The mutex is not recursive, so a hook must not call
    // bootstrap_user_database or rejoin_user_database.
    std::lock_guard serial(g_bootstrap_mutex);
    // Lowered before anything else, and left down on each failure return below.
    set_db_ready(false);
    note_legacy_database(user_id);

    auto path = get_user_db_path(user_id);
    if (!path) return std::unexpected(path.error());
    const fs::path dir = path->parent_path();
    // Must be worked out before the opening, which creates the file. A leftover log or
    // shared-memory file counts too, so such remains go through the cut-off check instead of
    // passing as a new database.
    const bool existed = exists_no_follow(*path) || exists_no_follow(dir / "orvane.db-wal") ||
                         exists_no_follow(dir / "orvane.db-shm");

    auto pool = open_user_database(user_id, *path, existed);
    if (!pool) {
        // Copied because `pool` is overwritten by the second try, and both later messages still
        // need the first error.
        const std::string e1 = pool.error();
        log::warn(kBootstrapTarget,
                  "[Database] bootstrap falhou; resetando banco local e tentando novamente",
                  {{"error", e1}, {"path", path->string()}});
        // Any error from open_user_database leads here, not just a damaged file: a new error
        // return added there will cost the user the local database.
        if (auto r = reset_database(user_id); !r)
            return std::unexpected(
                fmt::format("Erro ao resetar banco local após falha no bootstrap. Erro original: "
                            "{}. Erro do reset: {}",
                            e1, r.error().to_string()));
        // `existed` is false on purpose: the new file has no recorded version yet, and the cut-off
        // check would find "sem versão" and reset it again.
        pool = open_user_database(user_id, *path, false);
        if (!pool)
            return std::unexpected(
                fmt::format("Falha ao inicializar banco novo após reset. Erro original: {}. Erro "
                            "após reset: {}",
                            e1, pool.error()));
    }

    // The stored pause holds from the first moment: nothing reserves an upload before the ready
    // flag below, and by then the flag is set.
    (void)restore_uploads_paused();

    const BootstrapHooks h = hooks();
    if (h.run_maintenance_cycle) {
        if (auto r = h.run_maintenance_cycle(); !r)
            log::warn(kBootstrapTarget, "[Maintenance] Erro na manutenção de bootstrap",
                      {{"error", r.error()}});
    }
    attach_error_report_user(h, user_id, name, email);
    if (h.force_recover_all_uploading) (void)h.force_recover_all_uploading();

    pool = std::unexpected(std::string());  // the copy is released before the flag goes up
    set_db_ready(true);
    return path->string();
}

// Scaling by 100 before rounding keeps two decimals: 1234567 bytes is about 1.17737, scaled
// 117.737, rounded 118, giving 1.18. Below about 0.005 the result is 0.
double size_in_mb(std::int64_t bytes) {
    const double mb = static_cast<double>(bytes) / 1024.0 / 1024.0;
    return std::round(mb * 100.0) / 100.0;
}

std::expected<DatabaseSize, std::string> get_database_size_mb() {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(conn.error());
    // Asks SQLite for the file this connection has open instead of rebuilding the path from a user
    // id. The text belongs to the connection, so `conn` must outlive its use.
    const char* name = sqlite3_db_filename(*conn, "main");
    // SQLite gives an empty name for a temporary or in-memory database, which has no file to
    // measure.
    if (!name || !*name || !valid_utf8(name))
        return std::unexpected(std::string("DB path não encontrado"));
    std::error_code ec;
    const auto size = fs::file_size(fs::path(name), ec);
    // A size that cannot be read is reported as 0 bytes, not as an error. Only the main file is
    // counted, not its write-ahead log.
    const std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);
    return DatabaseSize{bytes, size_in_mb(bytes)};
}

}  // namespace orvane::db
