// The signed-in user's database: its location, the one program-wide connection pool in front
// of it, and the readiness flag. Every store reaches the database through get_db_pool().
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/async/context.hpp"
#include "shared/async/runtime.hpp"

namespace orvane::db {

inline constexpr std::string_view kNotInitialized =
    "Database não inicializado. Faça login primeiro.";
inline constexpr unsigned kMaxConnections = 24;

class PoolState;  // the pool itself; shared by every handle and checked-out connection

// The pool's fixed settings; tests shorten the waits (the limits and the batch stay as given).
struct PoolOptions {
    unsigned max_connections = kMaxConnections;
    std::chrono::milliseconds connection_timeout{15000};
    std::chrono::milliseconds probe_timeout{5000};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{1800};
    // How often idle and over-age connections are closed without waiting for a check-out.
    std::chrono::milliseconds housekeeping_interval{30000};
    // First statement of the normal start-up batch; a test seam for a file that refuses WAL.
    std::string wal_statement = "PRAGMA journal_mode=WAL;";
    // The write-ahead log's bound. Past it a checkpoint lets the log start over (see
    // `DbPool::restart_log`), a log that starts over is cut back to it (journal_size_limit), and
    // a quiet pool truncates it. 0: none of these, the log left as SQLite keeps it (it grows for
    // as long as readers overlap); ORVANE_WAL_UNBOUNDED=1 in the environment sets 0, so that a
    // benchmark compares both in one build.
    std::int64_t wal_bound_bytes = std::int64_t{64} << 20;
    // How long new check-outs wait at most while readers keep the log from starting over.
    std::chrono::milliseconds wal_hold{100};
    // Without a commit for this long, the periodic pass truncates the log.
    std::chrono::milliseconds quiet_after{10000};
    // Commits ask for the checkpoints themselves, on the blocking pool; tests that drive them
    // directly turn this off.
    bool checkpoint_on_commit = true;
};

// Options used by init_db_pool(path); tests may replace them (for the rest of the process).
PoolOptions default_pool_options();
void set_default_pool_options(PoolOptions options);

enum class JournalBatch { Wal, Truncate };

// Counts for tests and benchmarks.
struct PoolStats {
    unsigned open = 0;  // connections alive (idle + checked out)
    unsigned idle = 0;
    std::uint64_t opened_total = 0;
    std::uint64_t timeouts = 0;
    // The write-ahead log: its length at the last commit, and what the checkpoints did with it.
    std::int64_t log_bytes = 0;
    bool holding = false;          // new check-outs wait on a restart of the log kept waiting
    unsigned held_checkouts = 0;   // check-outs waiting on that hold now
    std::uint64_t log_restarts = 0;
    std::uint64_t holds_given_up = 0;  // restarts that ended otherwise
    std::uint64_t log_truncations = 0;
};

// What a checkpoint that lets the log start over did.
enum class LogRestart {
    Small,         // the log is under the bound: nothing to do
    Restarted,     // all of it copied back and no reader left in it: the next write starts it over
    Blocked,       // a reader (or writer) kept it for the whole hold; writers went on after it
    NoConnection,  // no connection came back idle within the hold
    Failed,        // the checkpoint failed otherwise (logged)
};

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
    PooledConnection(std::shared_ptr<PoolState> pool, sqlite3* db)
        : pool_(std::move(pool)), db_(db) {}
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
    [[nodiscard]] std::expected<PooledConnection, std::string> get_timeout(
        std::chrono::milliseconds wait) const;

    std::filesystem::path path() const;
    // Unique to this pool in the process: a replaced database never shares its number.
    std::uint64_t generation() const;
    JournalBatch batch() const;
    PoolStats stats() const;

    // The log's checkpoints, run by the pool itself (commits, the periodic pass) and callable
    // directly. Blocking. `restart_log` copies the log back and waits, at most `hold`, until no
    // reader is left in it; once a lock keeps it waiting, new check-outs wait too, until `hold`
    // ends (none is opened for it: one must come back idle). `checkpoint_if_large` does so only
    // once the log has reached `bound_bytes`.
    LogRestart restart_log(std::chrono::milliseconds hold) const;
    LogRestart checkpoint_if_large(std::int64_t bound_bytes, std::chrono::milliseconds hold) const;
    // The periodic pass: closes idle and over-age connections and, when no commit came for the
    // quiet time, truncates the log (on an idle connection, without waiting for any lock).
    void housekeep() const;

    const std::shared_ptr<PoolState>& state() const { return state_; }
    bool operator==(const DbPool& other) const { return state_ == other.state_; }

  private:
    std::shared_ptr<PoolState> state_;
};

// "<data dir>/users/<user id>/orvane.db"; creates the user's folder (0700), not the file. The id
// must be usable as exactly one path component.
[[nodiscard]] std::expected<std::filesystem::path, std::string> get_user_db_path(
    std::string_view user_id);

// Checks an existing file (quick check), builds the pool with its start-up batch (falling back
// to the truncate journal when WAL cannot be set), probes it and installs it in the slot.
// Clears the ready flag first. Blocking.
[[nodiscard]] std::expected<DbPool, std::string> init_db_pool(const std::filesystem::path& path);
[[nodiscard]] std::expected<DbPool, std::string> init_db_pool(const std::filesystem::path& path,
                                                              const PoolOptions& options);

// The probe: one connection within the probe time-out and "SELECT 1".
[[nodiscard]] std::expected<void, std::string> check_pool_connection(const DbPool& pool);

// Empties the slot (releasing its handle); the pool closes once the last copy is gone.
void clear_db_pool();

// Work done for the user of one database (a user's work, see http/user_work.hpp): while one of
// its steps runs (rt::current_context()), the stores reach that database and no other.
class DatabaseOwner : public rt::Context {
  public:
    explicit DatabaseOwner(DbPool database) : database_(std::move(database)) {}
    const DbPool& database() const { return database_; }

  private:
    DbPool database_;
};

// The pool in the program-wide slot, or kNotInitialized; inside a `PinnedPool` scope on this
// thread, the pinned one; in a step of a user's work, that user's database (also once that work
// has ended: what it finishes goes to its own database).
[[nodiscard]] std::expected<DbPool, std::string> get_db_pool();

// Where the rows raised by the running step belong: the pinned database, else its owner's while
// that work lasts; nothing for a step of nobody's work or of ended work (its lines and notices
// go to the log file only, never into whichever database is open).
[[nodiscard]] std::optional<DbPool> owning_database();

// While it lives, `get_db_pool()` on the creating thread answers `pool`: the writes of one piece
// of work (an upload) go to the database it began in, even once another user's is open. Scopes
// nest; a blocking-pool task sets one around the store calls it makes.
class PinnedPool {
  public:
    explicit PinnedPool(DbPool pool);
    explicit PinnedPool(const std::optional<DbPool>& pool);  // nothing pinned when absent
    PinnedPool(const PinnedPool&) = delete;
    PinnedPool& operator=(const PinnedPool&) = delete;
    ~PinnedPool();

  private:
    std::optional<DbPool> pool_;
    const std::optional<DbPool>* outer_;
};
// The generation of the pool in the slot; 0 when the slot is empty.
std::uint64_t current_db_generation();

// Readiness: set only at the end of a successful bootstrap.
bool is_db_ready();
void set_db_ready(bool ready);

// The pool in the slot once its database is ready (its schema stands), else kNotInitialized. The
// slot is read before the flag, so a pool that an opening has installed but not yet finished is
// never answered for the ready flag of the database before it.
[[nodiscard]] std::expected<DbPool, std::string> get_ready_db_pool();

// Waits (without holding a run-time thread) until the flag is set and a pool is in the slot,
// checking every 250 ms.
rt::Task<DbPool> wait_for_db_pool();

}  // namespace orvane::db
