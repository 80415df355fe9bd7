#include "database/connection.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/full_disk.hpp"
#include "database/sqlite.hpp"
#include "shared/async/clock.hpp"
#include "shared/async/runtime.hpp"
#include "shared/log.hpp"
#include "shared/os_error.hpp"
#include "shared/paths.hpp"

namespace orvane::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConnectionTarget = "app::database::connection";
constexpr std::string_view kTimedOut = "timed out waiting for connection";
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Everything after the journal mode is the same in both start-up batches.
constexpr std::string_view kBatchTail =
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA cache_size=-64000;"
    "PRAGMA temp_store=MEMORY;"
    "PRAGMA mmap_size=0;"
    "PRAGMA busy_timeout=15000;"
    "PRAGMA foreign_keys=ON;";
constexpr std::string_view kTruncateStatement = "PRAGMA journal_mode=TRUNCATE;";

std::mutex g_options_mutex;
PoolOptions g_options;

std::mutex g_slot_mutex;
std::optional<DbPool> g_slot;
// Every pool built in this process gets the next number.
std::atomic<std::uint64_t> g_generations{0};
std::atomic<bool> g_ready{false};

// SQLite's own wait sleeps 1, 2, 5 … 100 ms between tries, so a writer that lets go a moment
// later still costs each waiter its whole step, and the few blocking threads sit asleep while
// the lock is free. Writes here are short: try again after a short pause instead, within the
// same 15 s as `busy_timeout`. A connection is used by one thread at a time: the start is per
// thread.
constexpr auto kBusyTimeout = std::chrono::milliseconds(15000);

int wait_for_lock(void*, int tries) {
    thread_local std::chrono::steady_clock::time_point started;
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) started = now;
    else if (now - started >= kBusyTimeout) return 0;
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(tries < 100 ? 100us : 1ms);
    return 1;
}

// SQLite checkpoints the log in the thread of the commit that filled it, and with many uploads
// that thread is the one writer all of them wait for. The pool's own hook hands the checkpoint to
// the blocking pool instead, past the same 1000 frames.
constexpr int kCheckpointFrames = 1000;

// Between two tries to let the log start over while its hold lasts.
constexpr auto kHoldPause = std::chrono::milliseconds(1);

bool busy_code(int rc) {
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

void close_pooled(sqlite3* db) {
    drop_prepared_statements(db);
    sqlite3_close_v2(db);
}

std::string db_message(sqlite3* db, int rc) {
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

// Opens a connection in the one mode the program uses (also for the quick check).
std::expected<sqlite3*, std::string> open_raw(const fs::path& path) {
    // SQLite counts every allocation under one process-wide mutex unless told not to; with
    // many threads writing small rows that mutex was a large share of the database time.
    // Only possible before SQLite starts (refused, harmlessly, after).
    static const bool counting_off = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
    (void)counting_off;
    install_full_disk_guard();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
        std::string err = db_message(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    sqlite3_extended_result_codes(db, 1);
    return db;
}

// SQLite would create the file with the umask's mode; it must be private whatever the umask.
// Its journal companions copy the main file's mode.
std::expected<void, std::string> ensure_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return std::unexpected(os_error_text(errno));
    }
    const int rc = ::fchmod(fd, 0600);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(os_error_text(err));
    return {};
}

std::string quick_check(const fs::path& path) {
    auto opened = open_raw(path);
    if (!opened) return fmt::format("Erro ao abrir banco: {}", opened.error());
    sqlite3* db = *opened;
    // A lock of the moment (the last connection of the previous pool folding its log back) is
    // waited for like any pooled connection waits, not taken for a damaged file.
    sqlite3_busy_handler(db, wait_for_lock, nullptr);
    std::string failure;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr) != SQLITE_OK) {
        failure = fmt::format("Erro ao executar quick_check: {}", sqlite3_errmsg(db));
    } else {
        const int rc = sqlite3_step(stmt);
        const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(stmt, 0) : nullptr;
        if (rc != SQLITE_ROW) {
            failure = fmt::format("Erro ao executar quick_check: {}",
                                  rc == SQLITE_DONE ? "no rows returned" : sqlite3_errmsg(db));
        } else if (!text) {
            failure = "Erro ao executar quick_check: resposta sem texto";
        } else {
            std::string answer = reinterpret_cast<const char*>(text);
            if (strcasecmp(answer.c_str(), "ok") != 0)
                failure = fmt::format("database disk image is malformed (quick_check): {}", answer);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return failure;
}

}  // namespace

class PoolState : public std::enable_shared_from_this<PoolState> {
  public:
    PoolState(fs::path path, PoolOptions options, JournalBatch batch)
        : path_(std::move(path)), options_(std::move(options)), batch_kind_(batch),
          generation_(g_generations.fetch_add(1) + 1) {
        if (const char* unbounded = std::getenv("ORVANE_WAL_UNBOUNDED");
            unbounded && std::string_view(unbounded) == "1")
            options_.wal_bound_bytes = 0;
        batch_ =
            batch == JournalBatch::Wal ? options_.wal_statement : std::string(kTruncateStatement);
        batch_ += kBatchTail;
        // Any connection may be the writer that starts the log over: each cuts it back.
        if (options_.wal_bound_bytes > 0)
            batch_ += fmt::format("PRAGMA journal_size_limit={};", options_.wal_bound_bytes);
        last_commit_.store(rt::app_clock().now().time_since_epoch().count());
    }

    ~PoolState() {
        {
            std::lock_guard lock(housekeeping_->mutex);
            housekeeping_->stopped = true;
        }
        housekeeping_->cv.notify_all();
        if (housekeeper_.joinable()) {
            // The pass itself may hold the last handle for a moment: it then ends on its own.
            if (housekeeper_.get_id() == std::this_thread::get_id())
                housekeeper_.detach();
            else
                housekeeper_.join();
        }
        for (auto& c : idle_) close_pooled(c.db);
    }

    // The periodic pass over the idle connections; holds the pool only while it runs.
    void start_housekeeping() {
        std::weak_ptr<PoolState> weak = weak_from_this();
        housekeeper_ = std::thread([weak, stop = housekeeping_, every = options_.housekeeping_interval] {
            std::unique_lock lock(stop->mutex);
            while (!stop->cv.wait_for(lock, every, [&] { return stop->stopped; })) {
                lock.unlock();
                if (auto self = weak.lock()) {
                    self->housekeep();
                } else {
                    return;
                }
                lock.lock();
            }
        });
    }

    const fs::path& path() const { return path_; }
    std::uint64_t generation() const { return generation_; }
    const PoolOptions& options() const { return options_; }
    JournalBatch batch() const { return batch_kind_; }

    PoolStats stats() {
        std::lock_guard lock(mutex_);
        PoolStats s{open_, static_cast<unsigned>(idle_.size()), opened_total_, timeouts_};
        s.log_bytes = log_bytes(log_frames_.load());
        s.holding = holding_;
        s.held_checkouts = held_checkouts_;
        s.log_restarts = log_restarts_;
        s.holds_given_up = holds_given_up_;
        s.log_truncations = log_truncations_;
        return s;
    }

    void housekeep() {
        {
            std::lock_guard lock(mutex_);
            close_expired_locked();
        }
        cv_.notify_all();
        truncate_if_quiet();
    }

    LogRestart checkpoint_if_large(std::int64_t bound_bytes, std::chrono::milliseconds hold) {
        if (bound_bytes <= 0 || log_bytes(log_frames_.load()) < bound_bytes) return LogRestart::Small;
        return restart_log(hold);
    }

    // Readers that began before the log was all copied back keep it from starting over, and new
    // ones keep beginning while uploads run. A RESTART checkpoint copies the log back and waits
    // for the readers left in it; from the moment a lock keeps it waiting, new check-outs wait
    // too (connections already out go on), all of it within `hold`. Once it succeeds every new
    // reader reads the database file alone, and the next writer starts the log over.
    LogRestart restart_log(std::chrono::milliseconds hold) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !restarting_; });  // one at a time
        restarting_ = true;
        Hold h{this, rt::app_clock().now() + hold};
        if (idle_.empty()) {
            // None is opened for it: the hold lets one come back.
            begin_hold_locked(h.until);
            h.begun = true;
            while (idle_.empty()) {
                if (rt::app_clock().now() >= h.until) return end_restart(lock, LogRestart::NoConnection);
                cv_.wait_for(lock, kHoldPause);
            }
        }
        Conn c = idle_.back();
        idle_.pop_back();
        out_.emplace(c.db, c.created);
        lock.unlock();
        LogRestart outcome;
        {
            // It copies back under the write lock: the writers wait, but the log cannot outgrow
            // a copy that a slow disk drags out. The passive checkpoints below the bound (and a
            // try that gave up) leave it little to copy.
            PooledConnection conn(shared_from_this(), c.db);
            outcome = restart_on(conn, h);
        }
        lock.lock();
        return end_restart(lock, outcome);
    }

    // A restart of the log on the blocking pool, at most one waiting or running.
    void schedule_restart() {
        if (restart_waiting_.exchange(true)) return;
        boost::asio::post(rt::blocking_executor(), [self = shared_from_this()] {
            (void)self->restart_log(self->options_.wal_hold);
            self->restart_waiting_.store(false);
        });
    }

    // A passive checkpoint on an idle connection, soon and at most one waiting. None is opened for
    // it: after a reset the file must not be made again.
    void schedule_checkpoint() {
        if (checkpoint_waiting_.exchange(true)) return;
        boost::asio::post(rt::blocking_executor(), [self = shared_from_this()] {
            self->checkpoint_waiting_.store(false);
            std::unique_lock lock(self->mutex_);
            if (self->restarting_) return;  // a restart of the log copies it back
            if (self->idle_.empty()) {
                // Often the committing connection itself, on its way back: the first one back
                // runs it.
                self->checkpoint_owed_ = true;
                return;
            }
            Conn c = self->idle_.back();
            self->idle_.pop_back();
            self->out_.emplace(c.db, c.created);
            lock.unlock();
            PooledConnection conn(self, c.db);
            int log_frames = 0;
            if (sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, nullptr) == SQLITE_OK)
                self->checkpointed_frames_.store(log_frames);
        });
    }

    std::expected<PooledConnection, std::string> checkout(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::string last_error;  // of this wait's own failed attempts
        bool held = false;       // counted among the check-outs a hold keeps waiting
        std::unique_lock lock(mutex_);
        for (;;) {
            close_expired_locked();
            // The hold ends at its bound even while the checkpoint still copies pages back.
            if (holding_ && rt::app_clock().now() < hold_until_) {
                if (!held) ++held_checkouts_;
                held = true;
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    --held_checkouts_;
                    return timed_out_locked(last_error);
                }
                cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kHoldPause, deadline - now));
                continue;
            }
            if (held) --held_checkouts_;
            held = false;
            if (!idle_.empty()) {
                Conn c = idle_.back();
                idle_.pop_back();
                lock.unlock();
                char* err = nullptr;
                if (sqlite3_exec(c.db, "SELECT 1;", nullptr, nullptr, &err) == SQLITE_OK) {
                    lock.lock();
                    out_.emplace(c.db, c.created);
                    return PooledConnection(shared_from_this(), c.db);
                }
                last_error = err ? err : sqlite3_errmsg(c.db);
                sqlite3_free(err);
                close_pooled(c.db);
                lock.lock();
                --open_;
                cv_.notify_one();
                continue;
            }
            if (open_ < options_.max_connections) {
                ++open_;
                lock.unlock();
                auto opened = open_connection();
                lock.lock();
                if (opened) {
                    ++opened_total_;
                    out_.emplace(*opened, rt::app_clock().now());
                    return PooledConnection(shared_from_this(), *opened);
                }
                --open_;
                last_error = std::move(opened.error());
                cv_.notify_one();
                // A failing file is tried again within the wait, without spinning.
                const auto retry_at =
                    std::min(deadline, std::chrono::steady_clock::now() + kRetryPause);
                cv_.wait_until(lock, retry_at);
                if (std::chrono::steady_clock::now() >= deadline)
                    return timed_out_locked(last_error);
                continue;
            }
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
                open_ >= options_.max_connections)
                return timed_out_locked(last_error);
        }
    }

    void give_back(sqlite3* db) {
        // A read left stepping keeps its snapshot, and with it the log from starting over, for as
        // long as the connection waits idle; a transaction left open would reach the next user.
        // Statements are reset, never finalized: kept ones stay prepared for the next use.
        if (sqlite3_get_autocommit(db) == 0 || sqlite3_txn_state(db, nullptr) != SQLITE_TXN_NONE) {
            for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
                if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
            if (sqlite3_get_autocommit(db) == 0)
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        const bool stuck =
            sqlite3_get_autocommit(db) == 0 || sqlite3_txn_state(db, nullptr) != SQLITE_TXN_NONE;
        std::unique_lock lock(mutex_);
        auto it = out_.find(db);
        const auto created = it != out_.end() ? it->second : rt::app_clock().now();
        if (it != out_.end()) out_.erase(it);
        const auto now = rt::app_clock().now();
        if (stuck || now - created >= options_.max_lifetime) {
            --open_;
            lock.unlock();
            close_pooled(db);
            cv_.notify_one();
            return;
        }
        idle_.push_back(Conn{db, created, now});
        const bool owed = std::exchange(checkpoint_owed_, false);
        lock.unlock();
        cv_.notify_one();
        if (owed) schedule_checkpoint();
    }

  private:
    struct Conn {
        sqlite3* db;
        std::chrono::steady_clock::time_point created;
        std::chrono::steady_clock::time_point last_used;
    };
    static constexpr auto kRetryPause = std::chrono::milliseconds(100);

    std::expected<sqlite3*, std::string> open_connection() {
        // Best effort: where the file cannot be made, SQLite's own open reports why.
        (void)ensure_private_file(path_);
        auto opened = open_raw(path_);
        if (!opened) return opened;
        char* err = nullptr;
        if (sqlite3_exec(*opened, batch_.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string text = err ? err : sqlite3_errmsg(*opened);
            sqlite3_free(err);
            sqlite3_close_v2(*opened);
            return std::unexpected(std::move(text));
        }
        sqlite3_busy_handler(*opened, wait_for_lock, nullptr);
        if (batch_kind_ == JournalBatch::Wal) {
            if (page_size_.load() == 0) {
                sqlite3_stmt* st = nullptr;
                if (sqlite3_prepare_v2(*opened, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
                    sqlite3_step(st) == SQLITE_ROW)
                    page_size_.store(sqlite3_column_int(st, 0));
                sqlite3_finalize(st);
            }
            sqlite3_wal_hook(*opened, on_commit, this);
        }
        keep_prepared_statements(*opened);
        return opened;
    }

    // Runs on every check-out and in the periodic pass: idle and over-age connections are closed.
    void close_expired_locked() {
        const auto now = rt::app_clock().now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->last_used >= options_.idle_timeout ||
                now - it->created >= options_.max_lifetime) {
                close_pooled(it->db);
                --open_;
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The log's file length for a log of `frames` frames.
    std::int64_t log_bytes(int frames) const {
        const std::int64_t page = page_size_.load() > 0 ? page_size_.load() : 4096;
        return frames > 0 ? 32 + frames * (page + 24) : 0;
    }

    struct Hold {
        PoolState* pool;
        std::chrono::steady_clock::time_point until;
        bool begun = false;
        void begin() {
            if (!std::exchange(begun, true)) pool->begin_hold(until);
        }
    };

    // The busy handler of the restart: a lock keeps it waiting, so new check-outs wait too, until
    // the hold's end.
    static int wait_in_hold(void* arg, int) {
        auto* h = static_cast<Hold*>(arg);
        if (rt::app_clock().now() >= h->until) return 0;
        h->begin();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return 1;
    }

    LogRestart restart_on(sqlite3* db, Hold& h) {
        sqlite3_busy_handler(db, wait_in_hold, &h);
        int rc = SQLITE_OK;
        for (;;) {
            rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
            // Another checkpoint at work answers busy at once, without the handler.
            if (!busy_code(rc) || rt::app_clock().now() >= h.until) break;
            h.begin();
            std::this_thread::sleep_for(kHoldPause);
        }
        sqlite3_busy_handler(db, wait_for_lock, nullptr);
        if (rc == SQLITE_OK) return LogRestart::Restarted;
        if (busy_code(rc)) return LogRestart::Blocked;
        log::warn(kConnectionTarget, "[Database] - checkpoint do WAL falhou",
                  {{"error", std::string(sqlite3_errmsg(db))}});
        return LogRestart::Failed;
    }

    void begin_hold_locked(std::chrono::steady_clock::time_point until) {
        holding_ = true;
        hold_until_ = until;
    }
    void begin_hold(std::chrono::steady_clock::time_point until) {
        std::lock_guard lock(mutex_);
        begin_hold_locked(until);
    }

    LogRestart end_restart(std::unique_lock<std::mutex>& lock, LogRestart outcome) {
        // Commits ask again only once the log has grown by another step, not at once: holds one
        // after another would stall the writers.
        checkpointed_frames_.store(log_frames_.load());
        restarting_ = false;
        holding_ = false;
        if (outcome == LogRestart::Restarted) ++log_restarts_;
        else ++holds_given_up_;
        lock.unlock();
        cv_.notify_all();
        return outcome;
    }

    // Once no commit came for the quiet time: a TRUNCATE checkpoint that waits for nothing (a
    // reader or writer met means the pool is not quiet after all; the next pass tries again).
    void truncate_if_quiet() {
        if (batch_kind_ != JournalBatch::Wal || options_.wal_bound_bytes <= 0) return;
        const std::uint64_t commits = commits_.load();
        if (commits == truncated_at_commits_.load()) return;  // nothing written since the last cut
        const auto last = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_commit_.load()));
        if (rt::app_clock().now() - last < options_.quiet_after) return;
        std::unique_lock lock(mutex_);
        if (restarting_ || idle_.empty()) return;
        Conn c = idle_.back();
        idle_.pop_back();
        out_.emplace(c.db, c.created);
        lock.unlock();
        PooledConnection conn(shared_from_this(), c.db);
        sqlite3_busy_handler(c.db, nullptr, nullptr);
        const int rc = sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_handler(c.db, wait_for_lock, nullptr);
        if (rc != SQLITE_OK) return;
        truncated_at_commits_.store(commits);
        checkpointed_frames_.store(0);
        log_frames_.store(0);
        std::lock_guard counted(mutex_);
        ++log_truncations_;
    }

    std::unexpected<std::string> timed_out_locked(const std::string& last_error) {
        ++timeouts_;
        if (last_error.empty()) return std::unexpected(std::string(kTimedOut));
        return std::unexpected(fmt::format("{}: {}", kTimedOut, last_error));
    }

    fs::path path_;
    PoolOptions options_;
    JournalBatch batch_kind_;
    std::uint64_t generation_;
    std::string batch_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Conn> idle_;
    std::unordered_map<sqlite3*, std::chrono::steady_clock::time_point> out_;
    unsigned open_ = 0;
    std::uint64_t opened_total_ = 0;
    std::uint64_t timeouts_ = 0;
    std::atomic<bool> checkpoint_waiting_{false};
    bool checkpoint_owed_ = false;  // under mutex_: asked for while no connection was idle
    std::atomic<bool> restart_waiting_{false};
    // Under mutex_: a restart of the log runs; new check-outs wait while it holds them, until
    // `hold_until_` (the app clock's) at most.
    bool restarting_ = false;
    bool holding_ = false;
    std::chrono::steady_clock::time_point hold_until_{};
    unsigned held_checkouts_ = 0;
    std::uint64_t log_restarts_ = 0;
    std::uint64_t holds_given_up_ = 0;
    std::uint64_t log_truncations_ = 0;
    // Kept by the commit hook: the log's length, when it last grew, and how often.
    std::atomic<int> log_frames_{0};
    std::atomic<std::chrono::steady_clock::rep> last_commit_{0};
    std::atomic<std::uint64_t> commits_{0};
    std::atomic<std::uint64_t> truncated_at_commits_{0};
    std::atomic<int> page_size_{0};
    struct Housekeeping {
        std::mutex mutex;
        std::condition_variable cv;
        bool stopped = false;
    };
    std::shared_ptr<Housekeeping> housekeeping_ = std::make_shared<Housekeeping>();
    std::thread housekeeper_;

    // The log's length at the last checkpoint: while readers keep it from starting over, it
    // stays longer than the threshold, and each commit would otherwise ask for another pass.
    std::atomic<int> checkpointed_frames_{0};

    static int on_commit(void* state, sqlite3*, const char*, int frames) {
        auto* pool = static_cast<PoolState*>(state);
        pool->log_frames_.store(frames);
        pool->last_commit_.store(rt::app_clock().now().time_since_epoch().count());
        pool->commits_.fetch_add(1);
        if (!pool->options_.checkpoint_on_commit) return SQLITE_OK;
        int since = pool->checkpointed_frames_.load();
        if (frames < since) since = 0;  // the log started over
        if (frames - since < kCheckpointFrames) return SQLITE_OK;
        const std::int64_t bound = pool->options_.wal_bound_bytes;
        const std::int64_t bytes = pool->log_bytes(frames);
        // On a disk with less room left than the log holds, the log must start over now: grown
        // on, it would take the room its own checkpoint needs for the database file.
        if (bound > 0 && (bytes >= bound || bytes >= pool->room_beside()))
            pool->schedule_restart();
        else
            pool->schedule_checkpoint();
        return SQLITE_OK;
    }

    // Free bytes on the database's file system; the largest value when unknown.
    std::int64_t room_beside() const {
        struct statvfs st {};
        const fs::path dir = path_.parent_path();
        if (::statvfs(dir.empty() ? "." : dir.c_str(), &st) != 0) return INT64_MAX;
        const auto room = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
        return room > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX
                                                                 : static_cast<std::int64_t>(room);
    }
};

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(std::move(o.pool_)), db_(std::exchange(o.db_, nullptr)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
    if (this != &o) {
        if (pool_ && db_) pool_->give_back(db_);
        pool_ = std::move(o.pool_);
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

PooledConnection::~PooledConnection() {
    if (pool_ && db_) pool_->give_back(db_);
}

std::expected<PooledConnection, std::string> DbPool::get() const {
    return state_->checkout(state_->options().connection_timeout);
}

std::expected<PooledConnection, std::string> DbPool::get_timeout(
    std::chrono::milliseconds wait) const {
    return state_->checkout(wait);
}

fs::path DbPool::path() const {
    return state_->path();
}
JournalBatch DbPool::batch() const {
    return state_->batch();
}
PoolStats DbPool::stats() const {
    return state_->stats();
}
LogRestart DbPool::restart_log(std::chrono::milliseconds hold) const {
    return state_->restart_log(hold);
}
LogRestart DbPool::checkpoint_if_large(std::int64_t bound_bytes, std::chrono::milliseconds hold) const {
    return state_->checkpoint_if_large(bound_bytes, hold);
}
void DbPool::housekeep() const {
    state_->housekeep();
}

PoolOptions default_pool_options() {
    std::lock_guard lock(g_options_mutex);
    return g_options;
}

void set_default_pool_options(PoolOptions options) {
    std::lock_guard lock(g_options_mutex);
    g_options = std::move(options);
}

std::expected<fs::path, std::string> get_user_db_path(std::string_view user_id) {
    auto base = get_app_data_dir();
    if (!base) return std::unexpected(base.error());
    // The id names exactly one folder under "users": nothing that climbs out or nests.
    if (user_id.empty() || user_id == "." || user_id == ".." ||
        user_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::unexpected(
            fmt::format("ID de usuário inválido para o caminho do banco: '{}'",
                        std::string(user_id.data(), std::min<size_t>(user_id.size(), 64))));
    const fs::path dir = *base / "users" / std::string(user_id);
    if (auto made = create_private_dirs(dir); !made)
        return std::unexpected(fmt::format("Erro ao criar diretório do usuário: {}", made.error()));
    return dir / "orvane.db";
}

std::expected<void, std::string> check_pool_connection(const DbPool& pool) {
    auto conn = pool.get_timeout(pool.state()->options().probe_timeout);
    if (!conn)
        return std::unexpected(fmt::format("Timeout ao obter conexão do pool: {}", conn.error()));
    char* err = nullptr;
    if (sqlite3_exec(conn->get(), "SELECT 1", nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errmsg(conn->get());
        sqlite3_free(err);
        return std::unexpected(fmt::format("Erro de I/O na conexão: {}", text));
    }
    return {};
}

std::expected<DbPool, std::string> init_db_pool(const fs::path& path) {
    return init_db_pool(path, default_pool_options());
}

std::expected<DbPool, std::string> init_db_pool(const fs::path& path, const PoolOptions& options) {
    set_db_ready(false);

    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (!ec) {
        if (std::string failure = quick_check(path); !failure.empty()) {
            log::error(kConnectionTarget, "[Database] - falha no teste inicial de integridade",
                       {{"error", failure}});
            return std::unexpected(std::move(failure));
        }
    }

    DbPool pool(std::make_shared<PoolState>(path, options, JournalBatch::Wal));
    pool.state()->start_housekeeping();
    if (auto probe = check_pool_connection(pool); !probe) {
        log::warn(kConnectionTarget, "[Database] - WAL+mmap falhou, tentando fallback TRUNCATE",
                  {{"error", probe.error()}});
        pool = DbPool(std::make_shared<PoolState>(path, options, JournalBatch::Truncate));
        pool.state()->start_housekeeping();
        if (auto second = check_pool_connection(pool); !second) {
            log::error(kConnectionTarget,
                       "[Database] - falha ao obter conexão mesmo com fallback TRUNCATE",
                       {{"original_error", probe.error()}, {"fallback_error", second.error()}});
            return std::unexpected(second.error());
        }
        log::info(kConnectionTarget, "[Database] - pool conectado via fallback TRUNCATE");
    }

    std::optional<DbPool> previous;
    {
        std::lock_guard lock(g_slot_mutex);
        previous = std::exchange(g_slot, pool);
    }
    // The old handle is released outside the lock: closing its connections is database work.
    previous.reset();
    return pool;
}

void clear_db_pool() {
    std::optional<DbPool> previous;
    {
        std::lock_guard lock(g_slot_mutex);
        previous = std::exchange(g_slot, std::nullopt);
    }
}

std::uint64_t DbPool::generation() const { return state_->generation(); }

std::uint64_t current_db_generation() {
    std::lock_guard lock(g_slot_mutex);
    return g_slot ? g_slot->generation() : 0;
}

namespace {
thread_local const std::optional<DbPool>* t_pinned = nullptr;
}

PinnedPool::PinnedPool(DbPool pool) : pool_(std::move(pool)), outer_(t_pinned) { t_pinned = &pool_; }
PinnedPool::PinnedPool(const std::optional<DbPool>& pool) : pool_(pool), outer_(t_pinned) {
    if (pool_) t_pinned = &pool_;
}
PinnedPool::~PinnedPool() { t_pinned = outer_; }

namespace {
const DatabaseOwner* running_owner() {
    return dynamic_cast<const DatabaseOwner*>(rt::current_context().get());
}
}  // namespace

std::expected<DbPool, std::string> get_db_pool() {
    if (t_pinned && *t_pinned) return **t_pinned;
    if (const auto* owner = running_owner()) return owner->database();
    std::lock_guard lock(g_slot_mutex);
    if (!g_slot) return std::unexpected(std::string(kNotInitialized));
    return *g_slot;
}

std::optional<DbPool> owning_database() {
    if (t_pinned && *t_pinned) return **t_pinned;
    const auto* owner = running_owner();
    if (!owner || owner->ended()) return std::nullopt;
    return owner->database();
}

bool is_db_ready() {
    return g_ready.load(std::memory_order_acquire);
}
void set_db_ready(bool ready) {
    g_ready.store(ready, std::memory_order_release);
}

std::expected<DbPool, std::string> get_ready_db_pool() {
    std::optional<DbPool> pool;
    {
        std::lock_guard lock(g_slot_mutex);
        pool = g_slot;
    }
    // An opening clears the flag before it installs its pool, and sets it once the schema stands.
    if (!pool || !is_db_ready()) return std::unexpected(std::string(kNotInitialized));
    return std::move(*pool);
}

rt::Task<DbPool> wait_for_db_pool() {
    for (;;) {
        if (get_ready_db_pool()) {
            // Inside a user's work, the database that work belongs to.
            if (auto pool = get_db_pool()) co_return std::move(*pool);
        }
        co_await rt::app_clock().sleep_for(std::chrono::milliseconds(250));
    }
}

}  // namespace orvane::db
