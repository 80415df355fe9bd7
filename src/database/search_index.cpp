/*
 * Empties each full-text table and copies its source table into it again, over one pooled
 * connection. A constant list pairs a table name with its SQL batch, and the one public function
 * walks that list in order. Tables already committed stay refilled when a later one fails.
 */
#include "database/search_index.hpp"

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/sqlite.hpp"

namespace orvane::db {
namespace {

struct Batch {
    std::string_view table;
    std::string_view sql;
};

// Each copy takes over a key of its source row as rowid, which for files is the id column, so a
// match leads back to that row.
constexpr Batch kBatches[] = {
    {"logs_fts",
     "DELETE FROM logs_fts; INSERT INTO logs_fts(rowid, message, details, event_type) "
     "SELECT rowid, message, details, event_type FROM logs;"},
    {"uploads_fts",
     "DELETE FROM uploads_fts; INSERT INTO uploads_fts(rowid, file_name, file_path, error, "
     "folder_name) SELECT rowid, file_name, file_path, error, folder_name FROM uploads;"},
    {"files_fts",
     "DELETE FROM files_fts; INSERT INTO files_fts(rowid, file_name, full_path, directory_path) "
     "SELECT id, file_name, full_path, directory_path FROM files;"},
};

}  // namespace

std::expected<void, std::string> rebuild_search_indexes() {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    for (const auto& b : kBatches) {
        auto fail = [&](const std::string& e) {
            return std::unexpected(fmt::format("Erro ao reconstruir {}: {}", b.table, e));
        };
        // The write lock comes before the DELETE, so no other connection can change the source
        // between emptying and copying. Leaving through fail destroys tx uncommitted, which undoes
        // the DELETE.
        auto tx = Transaction::begin_immediate(conn->get());
        if (!tx) return fail(tx.error());
        if (auto r = exec(conn->get(), b.sql); !r) return fail(r.error());
        if (auto r = tx->commit(); !r) return fail(r.error());
    }
    return {};
}

}  // namespace orvane::db
