// Stores system-log entries as `system_logs` rows, and the body of the database log writer.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "telemetry/system_log.hpp"

namespace orvane::db {
class DbPool;
}

namespace orvane::telemetry {

// One statement, prepared anew; one row per entry in list order, each committed on its own.
// Stops at the first failing entry ("Erro ao inserir log: " + cause); earlier rows stay.
[[nodiscard]] std::expected<void, std::string> insert_system_log_on(sqlite3* db,
                                                                    std::vector<LogEntry> entries);

// The same on a connection taken from the user's pool ("Erro ao obter conexão: " + cause).
[[nodiscard]] std::expected<void, std::string> insert_system_log(const db::DbPool& pool,
                                                                 std::vector<LogEntry> entries);

// What the writer does with one entry: by default, insert it into the open user database,
// dropping it silently when none is open or the insert fails.
using SystemLogStore = std::function<void(LogEntry)>;
SystemLogStore default_system_log_store();

// The writer thread's body: stores entries one by one until the channel is closed. It never
// reports its own failures through the event pipeline.
void run_db_log_writer(SystemLogChannel& channel, const SystemLogStore& store);

// A new random version-4 UUID, lower-case hyphenated.
std::string new_uuid_v4();

}  // namespace orvane::telemetry
