#include "actors/monitoring/checksum_store.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"

namespace orvane::monitoring {
namespace {

std::expected<db::PooledConnection, std::string> connection() {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    return std::move(*conn);
}

std::expected<void, std::string> run_bound(sqlite3* conn, std::string_view sql, auto&&... values) {
    auto st = db::Statement::prepare(conn, sql);
    if (!st) return std::unexpected(st.error());
    int i = 0;
    (st->bind(++i, values), ...);
    return st->run();
}

}  // namespace

ChecksumStore database_checksum_store() {
    ChecksumStore store;
    store.save_dedupe = [](const std::string& checksum, std::uint64_t size) -> std::expected<void, std::string> {
        return db::with_write_retry("checksum.save_dedupe", [&]() -> std::expected<void, std::string> {
            auto conn = connection();
            if (!conn) return std::unexpected(conn.error());
            return run_bound(*conn, kUpsertDedupeSql, checksum, static_cast<std::int64_t>(size));
        });
    };
    store.save_checksum = [](const ChecksumMessage& request, const std::string& checksum) {
        return db::with_write_retry("checksum.save_checksum", [&]() -> std::expected<void, std::string> {
            auto conn = connection();
            if (!conn) return std::unexpected(conn.error());
            auto tx = db::Transaction::begin(*conn);
            if (!tx) return std::unexpected(tx.error());
            if (auto r = run_bound(*conn, kUpdateFileChecksumSql, checksum, request.file_id); !r) return r;
            if (request.upload_id) {
                if (auto r = run_bound(*conn, kUpdateUploadChecksumSql, checksum, *request.upload_id); !r) return r;
            } else if (auto r = run_bound(*conn, kUpdateMonitoredUploadsChecksumSql, checksum, request.file_id,
                                          request.target_id);
                       !r) {
                return r;
            }
            return tx->commit();
        });
    };
    return store;
}

rt::Task<void> run_checksum_actor(rt::Mailbox<actors::ChecksumMessage>::Receiver receiver, ChecksumStore store) {
    co_await db::wait_for_db_pool();
    while (auto m = co_await receiver.receive()) {
        ChecksumMessage request{std::move(m->target_id), std::move(m->file_path), std::move(m->root_path),
                                std::move(m->upload_id), m->file_id};
        co_await handle_checksum_request(std::move(request), store);
    }
}

}  // namespace orvane::monitoring
