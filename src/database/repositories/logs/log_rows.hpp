// Rows of the business event log (`logs`), written on a connection the caller holds, so an
// entry can join the transaction of the change it describes.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>

#include "shared/records/business_log.hpp"

namespace orvane::db {

// One INSERT of the row; the failure is "Erro ao inserir log: {}" with SQLite's message.
[[nodiscard]] std::expected<void, std::string> insert_log_row(sqlite3* db, const records::LogRow& row);

}  // namespace orvane::db
