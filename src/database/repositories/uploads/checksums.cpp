/*
 * Records a computed checksum through two separate calls: one refreshes the duplicate index, the
 * other updates the file row and, where the request points to them, its uploads. Both run under
 * the write retry and take a new connection on each attempt, with run_bound doing the prepare,
 * bind and run. An UPDATE that matches no row is not an error.
 */
#include "database/repositories/uploads/checksums.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"

namespace orvane::db {
namespace {

// On a known checksum only last_seen_at changes. If it was first stored with size 100 and comes
// again with 200, the row keeps 100.
constexpr std::string_view kUpsertDedupeSql =
    "INSERT INTO files_dedupe (checksum, size, last_seen_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(checksum) DO UPDATE SET last_seen_at = CURRENT_TIMESTAMP";
constexpr std::string_view kUpdateFileChecksumSql = "UPDATE files SET checksum = ?1 WHERE id = ?2";
constexpr std::string_view kUpdateUploadChecksumSql =
    "UPDATE uploads SET checksum = ?1 WHERE id = ?2";
// Matches by file and target, so one call can change several uploads rows.
constexpr std::string_view kUpdateMonitoredUploadsChecksumSql =
    "UPDATE uploads SET checksum = ?1 WHERE file_id = ?2 AND target_id = ?3";

// The pool's own text when there is none; `checkout_failure` prefixes a failed check-out.
std::expected<PooledConnection, std::string> connection(std::string_view checkout_failure) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("{}{}", checkout_failure, conn.error()));
    return std::move(*conn);
}

// `failure` prefixes the database's text.
std::expected<void, std::string> run_bound(sqlite3* conn, std::string_view failure, std::string_view sql,
                                           auto&&... values) {
    auto st = Statement::prepare(conn, sql);
    if (!st) return std::unexpected(fmt::format("{}{}", failure, st.error()));
    // Raised before each use, since SQLite numbers parameters from 1. The comma fold runs left to
    // right, so checksum, file id and target id become ?1, ?2 and ?3: the order of the arguments
    // must match the SQL.
    int i = 0;
    (st->bind(++i, values), ...);
    if (auto r = st->run(); !r) return std::unexpected(fmt::format("{}{}", failure, r.error()));
    return {};
}

}  // namespace

std::expected<void, std::string> save_checksum_dedupe(const std::string& checksum, std::uint64_t size) {
    return with_write_retry("checksum.save_dedupe", [&]() -> std::expected<void, std::string> {
        auto conn = connection("Erro ao obter conexão: ");
        if (!conn) return std::unexpected(conn.error());
        return run_bound(*conn, "Erro ao inserir/atualizar files_dedupe: ", kUpsertDedupeSql, checksum,
                         static_cast<std::int64_t>(size));
    });
}

std::expected<void, std::string> save_file_checksum(const ChecksumMessage& request, const std::string& checksum) {
    return with_write_retry("checksum.save_checksum", [&]() -> std::expected<void, std::string> {
        auto conn = connection("Erro conexao: ");
        if (!conn) return std::unexpected(conn.error());
        // Begun inside the retried function, so a new attempt repeats both updates from the start.
        auto tx = Transaction::begin(*conn);
        if (!tx) return std::unexpected(tx.error());
        if (auto r = run_bound(*conn, "Erro update checksum em files: ", kUpdateFileChecksumSql, checksum,
                               request.file_id);
            !r)
            return r;
        // The upload named by the request; else, for a discovered file, the uploads of that file
        // and target; else none.
        if (request.upload_id) {
            // An upload id wins even when root_path is set as well.
            if (auto r = run_bound(*conn, "Erro update checksum em uploads: ", kUpdateUploadChecksumSql, checksum,
                                   *request.upload_id);
                !r)
                return r;
        } else if (request.root_path) {
            // Only the presence of root_path matters here; its value is not used.
            if (auto r = run_bound(*conn, "Erro update checksum em uploads monitorados: ",
                                   kUpdateMonitoredUploadsChecksumSql, checksum, request.file_id, request.target_id);
                !r)
                return r;
        }
        // Comes last, so the file row and the uploads rows become visible together.
        return tx->commit();
    });
}

}  // namespace orvane::db
