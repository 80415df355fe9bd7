// Small helpers shared by the stores of this folder.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>

#include "database/sqlite.hpp"

namespace orvane::store::detail {

// COMMIT; when the connection is still inside a transaction afterwards, ROLLBACK (its own
// failure ignored). The failure is SQLite's text of the COMMIT.
std::expected<void, std::string> commit_transaction(db::Transaction& tx, sqlite3* conn);

// Rolls back when the connection is still inside a transaction.
void rollback_if_open(sqlite3* conn);

// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();

}  // namespace orvane::store::detail
