/*
 * Puts rows that stand at 'uploading' back to 'pending' by three routes: those without recent
 * progress, all of them, or just the reservations a caller hands back. The first two share one
 * statement text and run_recovery, and count the lost upload as a further attempt. The third works
 * row by row in one transaction and writes the attempt count the caller supplies. Each write goes
 * through with_write_retry, and the result is the number of rows really changed.
 */
#include <fmt/format.h>

#include "database/repositories/uploads/store_support.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"
#include "shared/log.hpp"

namespace orvane::db {

using namespace uploads_detail;

namespace {

// Ends inside its WHERE clause, so a further " AND ..." can be appended to narrow it. ?1 is the
// text stored in the error column.
constexpr std::string_view kBackToPending =
    "UPDATE uploads SET status = 'pending', updated_at = datetime('now'), progress = 0, retries = "
    "retries + 1, "
    "error = ?1, retryable_error = 1, upload_started_at = NULL WHERE status = 'uploading'";

// Large files get longer without a progress report before they count as stalled.
constexpr std::string_view kStalledCondition =
    " AND (upload_started_at IS NULL OR datetime('now', '-' || CASE "
    "WHEN file_size > 100000000 THEN '120' "
    "WHEN file_size > 10000000 THEN '12' "
    "WHEN file_size > 1000000 THEN '7' "
    "ELSE '4' END || ' minutes') > updated_at)";

// `sql` must take the error text as its one parameter, ?1. `failure` is a fmt pattern with one {}
// for the cause; it is read at run time, so the compiler doesn't check it and fmt throws on a
// malformed one.
std::expected<std::uint64_t, std::string> run_recovery(const DbPool& pool, std::string_view sql,
                                                       std::string_view error_text,
                                                       std::string_view failure) {
    auto conn = pool.get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    auto stmt = Statement::prepare(*conn, sql);
    if (!stmt) return std::unexpected(fmt::format(fmt::runtime(failure), stmt.error()));
    stmt->bind(1, error_text);
    if (auto ran = stmt->run(); !ran)
        return std::unexpected(fmt::format(fmt::runtime(failure), ran.error()));
    // Must be read before anything else writes on this connection, since SQLite keeps only the
    // count of the latest write.
    return static_cast<std::uint64_t>(changes(*conn));
}

}  // namespace

std::expected<std::uint64_t, std::string> recover_stalled_uploads() {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    // The condition's outer parentheses keep its OR from escaping the status test. A
    // 50,000,000-byte row fails the first CASE arm and meets the second, so it is taken once
    // updated_at is more than 12 minutes old; a row with no upload_started_at is taken at any age.
    static const std::string sql = std::string(kBackToPending) + std::string(kStalledCondition);
    auto n = with_write_retry("queue.recover_stalled_uploads", kDefaultRetry, [&] {
        return run_recovery(*pool, sql, "Upload travado - recuperando automaticamente",
                            "Erro ao recuperar uploads travados: {}");
    });
    if (n && *n > 0)
        log::info(
            kRecoveryTarget,
            fmt::format("[Recovery] ⚠️ Recuperados {} uploads travados em 'uploading'", *n));
    return n;
}

// Has no age condition, so it also takes rows whose upload is still moving. The pool is looked up
// inside the retried block here, whereas recover_stalled_uploads returns a pool failure before any
// retry starts.
std::expected<std::uint64_t, std::string> force_recover_all_uploading() {
    auto n = with_write_retry("queue.force_recover_all_uploading", kDefaultRetry,
                              [&]() -> std::expected<std::uint64_t, std::string> {
                                  auto pool = get_db_pool();
                                  if (!pool) return std::unexpected(pool.error());
                                  return run_recovery(*pool, kBackToPending, "Recuperação forçada",
                                                      "Erro ao forçar recuperação: {}");
                              });
    if (n && *n > 0)
        log::info(
            kRecoveryTarget,
            fmt::format("[Recovery] 🔥 FORÇADO: {} uploads em 'uploading' voltaram para 'pending'",
                        *n));
    return n;
}

std::expected<std::uint64_t, std::string> release_reservations(const DbPool& pool,
                                                               const std::vector<ClaimedUpload>& uploads) {
    // An empty list must not cost a connection or the write lock.
    if (uploads.empty()) return std::uint64_t{0};
    // The reservation added one attempt and stamped upload_started_at: a row stamped otherwise
    // has been reserved again (or finished) since, and is not this reservation's to give back.
    static constexpr std::string_view kRelease =
        "UPDATE uploads SET status = 'pending', progress = 0, retries = ?2, "
        "upload_started_at = NULL, updated_at = datetime('now') "
        "WHERE id = ?1 AND status = 'uploading' AND upload_started_at IS ?3";
    return with_write_retry("queue.release_reservations", kDefaultRetry,
                            [&]() -> std::expected<std::uint64_t, std::string> {
                                auto conn = pool.get();
                                if (!conn) return std::unexpected(connection_text(conn.error()));
                                // An immediate transaction takes the write lock here, so a busy
                                // database shows up before the first row is touched.
                                auto tx = Transaction::begin_immediate(*conn);
                                if (!tx)
                                    return std::unexpected(
                                        fmt::format("Erro ao devolver uploads à fila: {}", tx.error()));
                                auto st = Statement::prepare(*conn, kRelease);
                                if (!st)
                                    return std::unexpected(
                                        fmt::format("Erro ao devolver uploads à fila: {}", st.error()));
                                // Declared inside the retried block, so a repeated attempt counts
                                // from zero again.
                                std::uint64_t returned = 0;
                                for (const auto& u : uploads) {
                                    st->bind(1, u.id).bind(2, static_cast<std::int64_t>(u.retries));
                                    // The statement compares the stamp with IS, not =, so a NULL
                                    // would match a NULL as well.
                                    st->bind(3, u.upload_started_at);
                                    if (auto ran = st->run(); !ran)
                                        return std::unexpected(fmt::format(
                                            "Erro ao devolver uploads à fila: {}", ran.error()));
                                    // Adds 0 for a row that no longer fits the WHERE clause. That
                                    // isn't an error, so the result can be smaller than the list.
                                    returned += static_cast<std::uint64_t>(changes(*conn));
                                    // SQLite refuses new bindings on a statement that has been
                                    // stepped and not reset, so the next round depends on this.
                                    st->reset();
                                }
                                if (auto c = tx->commit(); !c)
                                    return std::unexpected(
                                        fmt::format("Erro ao devolver uploads à fila: {}", c.error()));
                                return returned;
                            });
}

}  // namespace orvane::db
