// The signed-in user's database: its location, the one program-wide connection pool in front
// of it, and the readiness flag. Every store reaches the database through get_db_pool().
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shared/async/runtime.hpp"

namespace orvane::db {

inline constexpr std::string_view kNotInitialized = "Database não inicializado. Faça login primeiro.";
inline constexpr unsigned kMaxConnections = 24;

class PoolState;  // the pool itself; shared by every handle and checked-out connection

// A checked-out connection; goes back to the pool when dropped. Used by one thread at a time.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    ~PooledConnection();
    sqlite3* get() const { return db_; }
    operator sqlite3*() const { return db_; }

private:
    friend class PoolState;
    PooledConnection(std::shared_ptr<PoolState> pool, sqlite3* db) : pool_(std::move(pool)), db_(db) {}
    std::shared_ptr<PoolState> pool_;
    sqlite3* db_ = nullptr;
};

// A shared, copyable handle; the last copy released closes the pool and its connections.
class DbPool {
public:
    explicit DbPool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}

    // Blocking check-out (waits up to the pool's time-out, 15 s by default); call it on the
    // blocking pool. Failure texts begin "timed out waiting for connection" on time-out.
    [[nodiscard]] std::expected<PooledConnection, std::string> get() const;
    [[nodiscard]] std::expected<PooledConnection, std::string> get_timeout(std::chrono::milliseconds wait) const;

    std::filesystem::path path() const;
    const std::shared_ptr<PoolState>& state() const { return state_; }

private:
    std::shared_ptr<PoolState> state_;
};

// The pool in the program-wide slot, or kNotInitialized.
[[nodiscard]] std::expected<DbPool, std::string> get_db_pool();

// Readiness: set only at the end of a successful bootstrap.
bool is_db_ready();
void set_db_ready(bool ready);

// Waits (without holding a run-time thread) until the flag is set and a pool is in the slot,
// checking every 250 ms.
rt::Task<DbPool> wait_for_db_pool();

}  // namespace orvane::db
