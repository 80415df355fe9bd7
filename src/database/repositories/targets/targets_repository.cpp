/*
 * Creates, reads, renames and soft-deletes rows of the targets table. Both creating functions go
 * through write_target, which retries while the database is locked and differs between them just
 * in the SQL it runs. The three getters share lookup, where a missing row is an empty result and
 * not an error. Functions that open their own connection log failures with the target id and
 * return a prefixed message, while soft_delete_target works on the caller's connection and leaves
 * reporting to the caller.
 */
#include "database/repositories/targets/targets_repository.hpp"

#include <fmt/format.h>

#include <chrono>

#include "database/connection.hpp"
#include "database/repositories/targets/columns.hpp"
#include "database/sqlite.hpp"
#include "shared/async/clock.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::store {
namespace {

constexpr std::string_view kTargetsRepositoryTarget = "app::database::repositories::targets";
// Five attempts have four waits between them, 50 + 100 + 200 + 400 = 750 ms in total, besides any
// time SQLite itself waits.
constexpr int kMaxAttempts = 5;

// The name rule lives in SQL so that it compares against the row as stored at conflict time.
constexpr std::string_view kUpsertSql =
    "INSERT INTO targets (id, type, name, slug, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET "
    "name = CASE "
    "WHEN excluded.name IN ('Sem título', 'Álbum Novo', 'Evento Novo') "
    "AND targets.name NOT IN ('Sem título', 'Álbum Novo', 'Evento Novo') THEN targets.name "
    "ELSE excluded.name END, "
    "slug = COALESCE(excluded.slug, targets.slug), "
    "updated_at = datetime('now')";

// Logs here so that a failed checkout is recorded with its target id whichever function asked for
// it.
std::expected<db::PooledConnection, std::string> checkout(const db::DbPool& pool,
                                                          const std::string& target_id) {
    auto conn = pool.get();
    if (!conn) {
        log::error(kTargetsRepositoryTarget, "[Database] - deu erro ao pegar conexão do banco",
                   {{"target_id", target_id}, {"error", conn.error()}});
        return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    }
    return conn;
}

// A row that exists keeps every column: callers that know no real name pass a placeholder.
constexpr std::string_view kInsertIfAbsentSql =
    "INSERT INTO targets (id, type, name, slug, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now')) "
    "ON CONFLICT(id) DO NOTHING";

// Runs either insert statement once; both take id, type, name and slug as ?1 to ?4. The error is
// returned without a prefix because write_target searches its text to decide on a retry.
std::expected<void, std::string> upsert_once(sqlite3* conn, std::string_view sql,
                                             const std::string& id, const std::string& type,
                                             const std::string& name,
                                             const std::optional<std::string>& slug) {
    auto st = db::Statement::prepare(conn, sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id).bind(2, type).bind(3, name).bind(4, slug);
    return st->run();
}

// A single-row look-up that reads its value with `read`; shared by the three getters.
template <class T, class Read>
std::expected<std::optional<T>, std::string> lookup(const std::string& id, std::string_view sql,
                                                    std::string_view event,
                                                    std::string_view error_prefix, Read read) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = checkout(*pool, id);
    if (!conn) return std::unexpected(conn.error());
    // Prepare, step and column errors all leave through here, so each is logged once and carries
    // the getter's prefix.
    auto fail = [&](const std::string& e) -> std::expected<std::optional<T>, std::string> {
        log::error(kTargetsRepositoryTarget, std::string(event), {{"target_id", id}, {"error", e}});
        return std::unexpected(fmt::format("{}{}", error_prefix, e));
    };
    auto st = db::Statement::prepare(conn->get(), sql);
    if (!st) return fail(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return fail(row.error());
    // A target that does not exist is a success with an empty optional, and nothing is logged.
    if (!*row) return std::optional<T>{};
    std::expected<std::optional<T>, std::string> value = read(*st);
    if (!value) return fail(value.error());
    return value;
}

}  // namespace

// An exact, case-sensitive comparison. The same three names are written out twice in kUpsertSql,
// so a change here has to be made there too, or the upsert and this test will disagree on what a
// placeholder is.
bool is_default_target_name(std::string_view name) {
    return name == "Sem título" || name == "Álbum Novo" || name == "Evento Novo";
}

// Tries the statement up to kMaxAttempts times, doubling the wait after each locked attempt. Any
// other database error ends the loop at once. It blocks the calling thread while it waits.
static std::expected<void, std::string> write_target(std::string_view sql, const std::string& id,
                                              const std::string& type, const std::string& name,
                                              const std::optional<std::string>& slug) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());

    std::string last_error;
    for (int n = 1; n <= kMaxAttempts; ++n) {
        auto conn = checkout(*pool, id);
        // A failed checkout is returned immediately; the retries are for a locked database, not
        // for a pool that gives no connection.
        if (!conn) return std::unexpected(conn.error());
        auto r = upsert_once(conn->get(), sql, id, type, name, slug);
        if (r) {
            if (n > 1)
                log::info(
                    kTargetsRepositoryTarget,
                    fmt::format(
                        "[targets] ⚠️ ensure_target_exists bem-sucedido após {} tentativa(s)",
                        n));
            return {};
        }
        last_error = r.error();
        // The decision rests on the wording of the error, and the search is case-sensitive, so a
        // change to how database errors are phrased can switch retries off.
        const bool locked = last_error.find("database is locked") != std::string::npos ||
                            last_error.find("busy") != std::string::npos;
        if (!locked) break;
        log::debug(kTargetsRepositoryTarget, "Database locked, retrying",
                   {{"target_id", id},
                    {"attempt", n},
                    {"max_retries", kMaxAttempts},
                    {"error", last_error}});
        // Leaves before the wait, since no attempt would follow it.
        if (n == kMaxAttempts) break;
        // Gives 50, 100, 200 and 400 ms for attempts 1 to 4.
        const std::int64_t wait_ms = std::int64_t{50} << (n - 1);
        log::info(
            kTargetsRepositoryTarget,
            fmt::format(
                "[targets] ⚠️ Database locked ao criar target {} - Retry {}/{} em {}ms...", id,
                n, kMaxAttempts, wait_ms));
        rt::app_clock().sleep_blocking(std::chrono::milliseconds(wait_ms));
    }
    // Affects just the log level: contention is a warning and anything else an error. The caller
    // receives the same message either way.
    if (is_db_busy_error(last_error)) {
        log::warn(kTargetsRepositoryTarget,
                  "[Database] - falha transitória ao criar/atualizar target",
                  {{"target_id", id}, {"error", last_error}});
    } else {
        log::error(kTargetsRepositoryTarget, "[Database] - deu erro ao criar/atualizar target",
                   {{"target_id", id}, {"error", last_error}});
    }
    return std::unexpected(fmt::format("Erro ao criar/atualizar target: {}", last_error));
}

// Creates the target or refreshes its name and slug; type and created_at of an existing row stay.
// A stored "Praia" survives an incoming "Evento Novo", but a stored "Álbum Novo" is replaced by
// "Sem título", since both are placeholders. A missing slug keeps the stored one, and updated_at
// moves on every call.
std::expected<void, std::string> ensure_target_exists(const std::string& id,
                                                      const std::string& type,
                                                      const std::string& name,
                                                      const std::optional<std::string>& slug) {
    return write_target(kUpsertSql, id, type, name, slug);
}

// For callers that need the row to exist but have no real name. On an existing row even updated_at
// is unchanged.
std::expected<void, std::string> ensure_target_row(const std::string& id, const std::string& type,
                                                   const std::string& placeholder_name) {
    return write_target(kInsertIfAbsentSql, id, type, placeholder_name, std::nullopt);
}

// The query has no condition on deleted_at, so a soft-deleted target is still returned.
std::expected<std::optional<TargetInfo>, std::string> get_target_info(const std::string& id) {
    return lookup<TargetInfo>(
        id, "SELECT id, type, name, slug FROM targets WHERE id = ?1",
        "[Database] - deu erro ao buscar info do target", "Erro ao buscar info do target: ",
        [](const db::Statement& s) -> std::expected<std::optional<TargetInfo>, std::string> {
            TargetInfo info;
            // The four reads follow the SELECT order. The first three must hold a value, while
            // slug may be NULL and is then left unset.
            auto a = col::text(s, 0);
            if (!a) return std::unexpected(a.error());
            auto b = col::text(s, 1);
            if (!b) return std::unexpected(b.error());
            auto c = col::text(s, 2);
            if (!c) return std::unexpected(c.error());
            auto d = col::optional_text(s, 3);
            if (!d) return std::unexpected(d.error());
            info.id = std::move(*a);
            info.type = std::move(*b);
            info.name = std::move(*c);
            info.slug = std::move(*d);
            return std::optional<TargetInfo>(std::move(info));
        });
}

// Returns the stored name as it is, placeholders included; is_default_target_name tells them
// apart.
std::expected<std::optional<std::string>, std::string> get_target_name(const std::string& id) {
    return lookup<std::string>(
        id, "SELECT name FROM targets WHERE id = ?1",
        "[Database] - deu erro ao buscar nome do target", "Erro ao buscar nome do target: ",
        [](const db::Statement& s) -> std::expected<std::optional<std::string>, std::string> {
            auto v = col::text(s, 0);
            if (!v) return std::unexpected(v.error());
            return std::optional<std::string>(std::move(*v));
        });
}

// An empty result has two meanings: the target does not exist, or it has no collection yet.
std::expected<std::optional<std::string>, std::string> get_target_collection_id(
    const std::string& id) {
    return lookup<std::string>(id, "SELECT collection_id FROM targets WHERE id = ?1",
                               "[Database] - deu erro ao buscar collection_id do target",
                               "Erro ao buscar collection_id do target: ",
                               [](const db::Statement& s) { return col::optional_text(s, 0); });
}

// Makes one attempt, without the retry loop of write_target, so a locked database is reported to
// the caller. An UPDATE that matches no row is not an error in SQL, so an unknown target id also
// returns success.
std::expected<void, std::string> set_target_collection_id(const std::string& target_id,
                                                          const std::string& collection_id) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = checkout(*pool, target_id);
    if (!conn) return std::unexpected(conn.error());
    auto st = db::Statement::prepare(
        conn->get(),
        "UPDATE targets SET collection_id = ?1, updated_at = datetime('now') WHERE id = ?2");
    // Binding happens only if the prepare succeeded; otherwise its error is put into r, so both
    // failures share the log and message below.
    std::expected<void, std::string> r =
        st ? st->bind(1, collection_id).bind(2, target_id).run()
           : std::expected<void, std::string>(std::unexpect, st.error());
    if (!r) {
        log::error(kTargetsRepositoryTarget,
                   "[Database] - deu erro ao definir collection_id do target",
                   {{"target_id", target_id}, {"error", r.error()}});
        return std::unexpected(
            fmt::format("Erro ao definir collection_id do target: {}", r.error()));
    }
    log::debug(kTargetsRepositoryTarget, "collection_id definido com sucesso",
               {{"target_id", target_id}, {"collection_id", collection_id}});
    return {};
}

// Marks the row instead of removing it. Using the caller's connection lets the update belong to a
// transaction the caller has open. A second call moves deleted_at to the later time, and neither
// insert statement in this code clears it.
std::expected<void, std::string> soft_delete_target(sqlite3* conn, const std::string& target_id) {
    auto st = db::Statement::prepare(conn,
                                     "UPDATE targets SET deleted_at = datetime('now'), updated_at "
                                     "= datetime('now') WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    return st->bind(1, target_id).run();
}

}  // namespace orvane::store
