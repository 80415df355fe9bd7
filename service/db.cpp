/*
 * Runs SQLite in WAL mode with one shared writer connection, a pool of query-only connections and
 * a background thread for checkpoints. Opening makes the writer and starts the thread; commits on
 * the writer report the log's length through a hook, which wakes the thread once the log is long
 * enough. Stmt borrows a prepared statement from its connection and gives it back when destroyed,
 * so repeated SQL need not be parsed again. Tx runs its BEGIN, COMMIT and ROLLBACK through such
 * statements. Failed prepares and steps throw DbError, while opening returns a message.
 */
#include "db.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace orvane::service {

namespace {

// Frames in the log past which it is copied back, as SQLite's own default.
constexpr int kCheckpointFrames = 1000;

}  // namespace

std::expected<std::unique_ptr<Db>, std::string> Db::open_connection(const std::string& path, Role role) {
    // SQLite counts every allocation under one process-wide mutex unless told not to, and the
    // request threads queued on it. Only possible before SQLite starts (refused, harmlessly, after).
    static const bool counting_off = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
    (void)counting_off;
    sqlite3* db = nullptr;
    // The writer is shared under its mutex; a reader or the checkpointer is used by one thread.
    const int flags = role == Role::Writer ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX
                                           : SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close(db);
        return std::unexpected(fmt::format("cannot open {}: {}", path, msg));
    }
    sqlite3_busy_timeout(db, 5000);
    auto out = std::unique_ptr<Db>(new Db(db));
    out->path_ = path;
    try {
        if (role == Role::Writer)
            out->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
        else if (role == Role::Reader)
            out->exec("PRAGMA query_only=ON; PRAGMA foreign_keys=ON;");
        else
            out->exec("PRAGMA journal_mode=WAL;");  // a checkpoint needs the log open
    } catch (const DbError& e) {
        return std::unexpected(std::string(e.what()));
    }
    return out;
}

std::expected<std::unique_ptr<Db>, std::string> Db::open(const std::string& path) {
    auto db = open_connection(path, Role::Writer);
    if (!db) return db;
    Db* self = db->get();
    // Setting a hook replaces SQLite's automatic checkpoint, so a commit no longer does the
    // copying itself. The hook and the thread may keep self because the Db stays at its heap
    // address when the unique_ptr moves.
    sqlite3_wal_hook(self->db_, &Db::on_wal_commit, self);
    self->checkpointer_ = std::thread([self] { self->run_checkpoints(); });
    return db;
}

// Runs on the committing thread, so it just sets a flag and returns. Several commits before the
// thread wakes merge into one checkpoint.
int Db::on_wal_commit(void* self, sqlite3*, const char*, int frames) {
    if (frames < kCheckpointFrames) return SQLITE_OK;
    auto* db = static_cast<Db*>(self);
    {
        std::lock_guard lock(db->checkpoint_mutex_);
        db->checkpoint_wanted_ = true;
    }
    db->checkpoint_wake_.notify_one();
    return SQLITE_OK;
}

void Db::run_checkpoints() {
    std::unique_ptr<Db> conn;
    for (;;) {
        {
            std::unique_lock lock(checkpoint_mutex_);
            checkpoint_wake_.wait(lock, [this] { return checkpoint_wanted_ || closing_; });
            if (closing_) return;
            // Cleared before the copy, so a commit during it can ask for another round.
            checkpoint_wanted_ = false;
        }
        if (!conn) {
            auto opened = open_connection(path_, Role::Checkpointer);
            if (!opened) {
                std::fprintf(stderr, "[service] checkpoint connection: %s\n", opened.error().c_str());
                continue;
            }
            conn = std::move(*opened);
        }
        // Passive: copies what no reader still needs and never waits for the writer.
        sqlite3_wal_checkpoint_v2(conn->db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
}

Db::Reader Db::reader() {
    {
        std::lock_guard lock(readers_mutex_);
        if (!readers_.empty()) {
            auto conn = std::move(readers_.back());
            readers_.pop_back();
            return Reader(*this, std::move(conn));
        }
    }
    // Opened outside the lock, so a slow open does not hold up threads that take or return
    // connections.
    auto conn = open_connection(path_, Role::Reader);
    if (!conn) throw DbError(conn.error());
    return Reader(*this, std::move(*conn));
}

// The connection goes back to the pool instead of closing, so a Reader must not outlive its Db.
Db::Reader::~Reader() {
    std::lock_guard lock(owner_.readers_mutex_);
    owner_.readers_.push_back(std::move(conn_));
}

Db::~Db() {
    // Readers and the checkpoint connection have no thread. Where there is one, it is joined first
    // because it uses this object's mutex and path; kept statements are finalized before their
    // connection closes.
    if (checkpointer_.joinable()) {
        {
            std::lock_guard lock(checkpoint_mutex_);
            closing_ = true;
        }
        checkpoint_wake_.notify_one();
        checkpointer_.join();
    }
    for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

sqlite3_stmt* Db::take_statement(const char* sql) {
    {
        std::lock_guard lock(kept_mutex_);
        if (auto it = kept_.find(sql); it != kept_.end()) {
            sqlite3_stmt* stmt = it->second;
            // Taken out while in use, so two users of the same SQL do not share one statement; the
            // second prepares its own if no other is kept.
            kept_.erase(it);
            return stmt;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw DbError(fmt::format("prepare failed: {}", sqlite3_errmsg(db_)));
    }
    return stmt;
}

void Db::give_back_statement(const char* sql, sqlite3_stmt* stmt) {
    if (!stmt) return;
    // The reset ends the statement's hold on the database; clearing the bindings stops the next
    // user from inheriting old values.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    std::lock_guard lock(kept_mutex_);
    kept_.emplace(sql, stmt);
}

void Db::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown";
        sqlite3_free(err);
        throw DbError(msg);
    }
}

// The SQL pointer is used again in the destructor, so the text must stay valid as long as the
// Stmt.
Stmt::Stmt(Db& db, const char* sql) : db_(db), sql_(sql), stmt_(db.take_statement(sql)) {}

Stmt::~Stmt() {
    db_.give_back_statement(sql_, stmt_);
}

// Parameters count from 1, while the columns read further down count from 0.
Stmt& Stmt::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before step.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, std::nullopt_t) {
    sqlite3_bind_null(stmt_, i);
    return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::int64_t>& v) {
    return v ? bind(i, *v) : bind(i, std::nullopt);
}
Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
    return v ? bind(i, std::string_view(*v)) : bind(i, std::nullopt);
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DbError(fmt::format("step failed: {}", sqlite3_errmsg(db_.raw())));
}

void Stmt::run() {
    while (step()) {
    }
}

std::int64_t Stmt::i64(int col) {
    return sqlite3_column_int64(stmt_, col);
}
double Stmt::f64(int col) {
    return sqlite3_column_double(stmt_, col);
}
std::string Stmt::text(int col) {
    // The text call comes first so that the byte count is that of the UTF-8 form; using the count
    // keeps embedded zero bytes. NULL gives an empty string here, which opt_text tells apart.
    auto p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
}
bool Stmt::is_null(int col) {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::optional<std::int64_t> Stmt::opt_i64(int col) {
    if (is_null(col)) return std::nullopt;
    return i64(col);
}
std::optional<std::string> Stmt::opt_text(int col) {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

// Kept statements like any other: parsing these three again for every write was a share of
// the service's time.
Tx::Tx(Db& db) : db_(db) {
    // IMMEDIATE takes the write lock at once, so a clash with another writer shows here and not
    // halfway through. If it throws, the destructor does not run and no ROLLBACK is sent.
    Stmt(db_, "BEGIN IMMEDIATE").run();
}
Tx::~Tx() {
    if (!done_) {
        // An exception leaving a destructor would end the program, so a failed ROLLBACK is
        // swallowed.
        try {
            Stmt(db_, "ROLLBACK").run();
        } catch (...) {
        }
    }
}
void Tx::commit() {
    Stmt(db_, "COMMIT").run();
    // Set after COMMIT succeeds, so a failed one still leads to a ROLLBACK.
    done_ = true;
}

}  // namespace orvane::service
