// Small helpers shared by the stores of this folder.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "database/sqlite.hpp"

namespace orvane::store::detail {

// COMMIT; when the connection is still inside a transaction afterwards, ROLLBACK (its own
// failure ignored). The failure is SQLite's text of the COMMIT.
std::expected<void, std::string> commit_transaction(db::Transaction& tx, sqlite3* conn);

// Rolls back when the connection is still inside a transaction.
void rollback_if_open(sqlite3* conn);

// A connection from the user's pool. Fails with the pool's text, or "Erro ao obter conexão: "
// and the cause when the pool has none to give.
std::expected<db::PooledConnection, std::string> checkout();

// The failure "<prefix><cause>".
std::unexpected<std::string> fail(std::string_view prefix, const std::string& cause);

// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();

}  // namespace orvane::store::detail
