// Prepared statements kept for a run of many similar statements on one connection.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "database/sqlite.hpp"

namespace orvane::db {

// The statements of one connection, each prepared on first use and handed out again, reset and
// with its bindings cleared, for every later use of the same text: a run of many similar writes
// parses its SQL once. Used by one thread at a time, like its connection, and dropped before
// the connection goes back to the pool.
class StatementCache {
  public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    sqlite3* db() const { return db_; }
    // The failure is SQLite's message of the prepare.
    [[nodiscard]] std::expected<Statement*, std::string> get(std::string_view sql);
    // Ends every statement's run (before a COMMIT or ROLLBACK), keeping them prepared.
    void reset_all();

  private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    sqlite3* db_;
    std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> statements_;
};

}  // namespace orvane::db
