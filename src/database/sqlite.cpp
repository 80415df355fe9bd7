/*
 * Runs SQL on SQLite handles and turns result codes into text errors. Statement::prepare first
 * asks the connection's PreparedCache, found by handle in a global map, for an idle statement of
 * the same text, and the Statement gives it back when it is released. A failed bind is only noted
 * and comes out at the next step, which also ends open reads before a write. exec and Transaction
 * go through sqlite3_exec and bypass the cache. A handle must be registered before its statements
 * can be kept, and dropped before it is closed.
 */
#include "database/sqlite.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "database/statement_cache.hpp"

namespace orvane::db {

namespace detail {

// Holds the statements of one connection that are not in use. take removes an entry and give_back
// adds it again, so a statement is never handed to two users at once. Each Statement shares
// ownership of the cache, so one that comes back after drop still finds closed_ set and is
// finalized.
class PreparedCache {
  public:
    explicit PreparedCache(sqlite3* db) : db_(db) {}
    ~PreparedCache() { drop(); }

    // The database's schema number, or -1. A kept statement is handed out only under the schema
    // it was prepared for, so a changed table fails at prepare, with prepare's text. Inside a
    // transaction the number last read outside one stands: a read there would start the
    // transaction's snapshot early, and a deferred one could then no longer take the write lock
    // (and SQLite prepares a statement again itself when the schema moved).
    int schema_version() {
        std::lock_guard lock(mutex_);
        if (closed_) return -1;
        if (sqlite3_get_autocommit(db_) == 0) return seen_;
        if (!version_ && sqlite3_prepare_v2(db_, "PRAGMA schema_version", -1, &version_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(version_);
            version_ = nullptr;
            // With -1 prepare neither takes a statement from the cache nor lets the new one be
            // kept.
            return -1;
        }
        seen_ = sqlite3_step(version_) == SQLITE_ROW ? sqlite3_column_int(version_, 0) : -1;
        sqlite3_reset(version_);
        return seen_;
    }

    // Looks at one entry per call. A statement kept under version 7 and asked for under version 8
    // is finalized and null returned, so prepare parses the text again.
    sqlite3_stmt* take(std::string_view sql, int version) {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(sql);
        if (it == idle_.end()) return nullptr;
        Kept kept = it->second;
        idle_.erase(it);
        if (kept.version == version) return kept.stmt;
        sqlite3_finalize(kept.stmt);
        return nullptr;
    }

    void give_back(std::string sql, sqlite3_stmt* s, int version) {
        // Done before the statement becomes visible in idle_: the next taker gets it without old
        // values, and no read stays open while it waits.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        {
            std::lock_guard lock(mutex_);
            if (!closed_ && version >= 0 && idle_.size() < kMaxKept) {
                idle_.emplace(std::move(sql), Kept{s, version});
                return;
            }
        }
        sqlite3_finalize(s);
    }

    // Before the connection closes; statements still out are finalized when they come back.
    void drop() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [sql, kept] : idle_) sqlite3_finalize(kept.stmt);
        idle_.clear();
        // The destructor may call drop a second time; idle_ is then empty and finalizing a null
        // statement does nothing.
        sqlite3_finalize(version_);
        version_ = nullptr;
    }

  private:
    // Being transparent, it lets take search with a string_view without building a string first.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct Kept {
        sqlite3_stmt* stmt;
        int version;
    };
    static constexpr std::size_t kMaxKept = 128;
    sqlite3* db_;
    std::mutex mutex_;
    bool closed_ = false;
    sqlite3_stmt* version_ = nullptr;
    // Stays -1 until a first read outside a transaction, so statements prepared inside one before
    // that are not kept.
    int seen_ = -1;
    // A multimap, because two statements of the same text can be in use at once and both come
    // back.
    std::unordered_multimap<std::string, Kept, TextHash, std::equal_to<>> idle_;
};

}  // namespace detail

namespace {

// Guards the map alone; each cache has its own mutex, so prepares on different connections do not
// wait for each other.
std::shared_mutex g_kept_mutex;
std::unordered_map<sqlite3*, std::shared_ptr<detail::PreparedCache>> g_kept;

std::shared_ptr<detail::PreparedCache> kept_for(sqlite3* db) {
    std::shared_lock lock(g_kept_mutex);
    auto it = g_kept.find(db);
    return it == g_kept.end() ? nullptr : it->second;
}

// Reads only: the write itself (a busy non-read-only statement) already holds the write lock.
void end_open_reads_except(sqlite3* db, sqlite3_stmt* except) {
    // Inside an explicit transaction the reads belong to it and are left alone. With no
    // transaction state at all there is nothing to end, and the walk over the statements is saved.
    if (sqlite3_get_autocommit(db) == 0 || sqlite3_txn_state(db, nullptr) == SQLITE_TXN_NONE) return;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
        if (s != except && sqlite3_stmt_busy(s) && sqlite3_stmt_readonly(s)) sqlite3_reset(s);
}

bool starts_with_word(const char* sql, std::string_view word) {
    if (!sql) return false;
    while (*sql == ' ' || *sql == '\n' || *sql == '\t' || *sql == '\r') ++sql;
    for (char c : word) {
        // `word` must be in capitals: clearing bit 0x20 turns 'b' (0x62) into 'B' (0x42) before
        // the comparison.
        if (*sql == '\0' || (*sql & ~0x20) != c) return false;
        ++sql;
    }
    return true;
}

}  // namespace

void end_open_reads(sqlite3* db) {
    end_open_reads_except(db, nullptr);
}

// emplace does not replace, so a handle already present keeps its cache. SQLite may reuse a closed
// handle's address, which is why the old entry has to be dropped before the close.
void keep_prepared_statements(sqlite3* db) {
    std::unique_lock lock(g_kept_mutex);
    g_kept.emplace(db, std::make_shared<detail::PreparedCache>(db));
}

void drop_prepared_statements(sqlite3* db) {
    std::shared_ptr<detail::PreparedCache> cache;
    {
        std::unique_lock lock(g_kept_mutex);
        auto it = g_kept.find(db);
        if (it == g_kept.end()) return;
        // Taken out under the lock but emptied after it, so finalizing many statements does not
        // hold up prepares on other connections.
        cache = std::move(it->second);
        g_kept.erase(it);
    }
    cache->drop();
}

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      kept_by_(std::move(o.kept_by_)),
      sql_(std::move(o.sql_)),
      schema_(o.schema_),
      bind_error_(std::move(o.bind_error_)) {
    writes_ = o.writes_;
    mid_read_ = std::exchange(o.mid_read_, false);
}

// The statement held so far is released first, or it would be lost. The self-check keeps an
// assignment to itself from releasing the very statement it is to keep.
Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        release();
        stmt_ = std::exchange(o.stmt_, nullptr);
        kept_by_ = std::move(o.kept_by_);
        sql_ = std::move(o.sql_);
        schema_ = o.schema_;
        bind_error_ = std::move(o.bind_error_);
        writes_ = o.writes_;
        mid_read_ = std::exchange(o.mid_read_, false);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

// A null stmt_ marks a moved-from or empty Statement, for which nothing is done. The text moves
// into the cache as the key for the next take.
void Statement::release() {
    if (!stmt_) return;
    if (kept_by_)
        kept_by_->give_back(std::move(sql_), stmt_, schema_);
    else
        sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    kept_by_.reset();
    mid_read_ = false;
}

// SQLite reports a plain BEGIN and a SAVEPOINT as read-only, so these are recognised by their
// text.
void Statement::classify() {
    writes_ = !sqlite3_stmt_readonly(stmt_) || starts_with_word(sqlite3_sql(stmt_), "BEGIN") ||
              starts_with_word(sqlite3_sql(stmt_), "SAVEPOINT");
}

std::expected<Statement, std::string> Statement::prepare(sqlite3* db, std::string_view sql) {
    auto cache = kept_for(db);
    // Read before parsing: if the schema changes in between, the statement carries the older
    // number and a take under the new one discards it.
    const int schema = cache ? cache->schema_version() : -1;
    if (cache && schema >= 0) {
        if (sqlite3_stmt* kept = cache->take(sql, schema)) {
            Statement out(kept);
            out.classify();
            out.kept_by_ = std::move(cache);
            out.sql_ = std::string(sql);
            out.schema_ = schema;
            return out;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    // An empty text, or one of comments alone, prepares without error but yields no statement.
    if (!stmt) return std::unexpected(std::string("empty statement"));
    Statement out(stmt);
    out.classify();
    // Only a text that is one whole statement is kept: the next prepare must answer the same.
    const bool whole = tail == sql.data() + sql.size();
    // For "SELECT 1; SELECT 2" tail points behind the first semicolon; the first statement is
    // usable, but is finalized on release.
    if (cache && whole && schema >= 0) {
        out.kept_by_ = std::move(cache);
        out.sql_ = std::string(sql);
        out.schema_ = schema;
    }
    return out;
}

// The pointer stays valid while other texts are added, since an unordered_map does not move its
// elements. Asking for the same text again resets that same statement, which ends a read still
// running on it.
std::expected<Statement*, std::string> StatementCache::get(std::string_view sql) {
    if (auto it = statements_.find(sql); it != statements_.end()) {
        it->second.reset();
        return &it->second;
    }
    auto st = Statement::prepare(db_, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto it = statements_.emplace(std::string(sql), std::move(*st)).first;
    return &it->second;
}

void StatementCache::reset_all() {
    for (auto& [sql, st] : statements_) st.reset();
}

// Keeps the first failure only, so a chain of binds needs no check between its links. With a null
// statement there is no connection to ask, and the text comes from the result code.
void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && bind_error_.empty()) {
        sqlite3* db = stmt_ ? sqlite3_db_handle(stmt_) : nullptr;
        bind_error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    }
}

Statement& Statement::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    note_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // A null data pointer would bind NULL; an empty text stays an empty text.
    note_bind(sqlite3_bind_text64(stmt_, index, value.data() ? value.data() : "", value.size(),
                                  SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    note_bind(sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "", bytes.size(),
                                  SQLITE_TRANSIENT));
    return *this;
}

std::expected<bool, std::string> Statement::step() {
    if (!bind_error_.empty()) return std::unexpected(bind_error_);
    // A statement that gave a row stays busy until it finishes or is reset, so this one was reset
    // from elsewhere. Clearing the flag means that a further step starts the read again from its
    // first row.
    if (mid_read_ && !sqlite3_stmt_busy(stmt_)) {
        mid_read_ = false;
        return std::unexpected(std::string(kReadEndedByWrite));
    }
    if (writes_) end_open_reads_except(sqlite3_db_handle(stmt_), stmt_);
    const int rc = sqlite3_step(stmt_);
    mid_read_ = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Copied before the reset, because later calls on the connection can replace the message.
    std::string err = sqlite3_errmsg(sqlite3_db_handle(stmt_));
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(err));
}

std::expected<void, std::string> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

// Needed before binding new values for another run, as SQLite refuses binds on a statement that
// has been stepped. Parameters not bound again count as NULL. Clearing mid_read_ marks the end as
// intended, so the next step does not report kReadEndedByWrite.
void Statement::reset() {
    mid_read_ = false;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_.clear();
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}
bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::int64_t Statement::column_int(int col) const {
    return sqlite3_column_int64(stmt_, col);
}
double Statement::column_double(int col) const {
    return sqlite3_column_double(stmt_, col);
}

std::string Statement::column_text(int col) const {
    // The text must be fetched before its length, since this call may convert the value to UTF-8.
    // Using the byte count keeps NUL characters inside the text.
    const auto* text = sqlite3_column_text(stmt_, col);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::column_optional_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_text(col);
}

std::optional<std::int64_t> Statement::column_optional_int(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_int(col);
}

std::string Statement::column_name(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return name ? name : "";
}

std::expected<void, std::string> exec(sqlite3* db, std::string_view sql) {
    std::string text(sql);  // sqlite3_exec needs the terminating NUL
    // Done for any text, so even a batch of plain reads ends the reads open outside a transaction.
    end_open_reads(db);
    char* err = nullptr;
    // Stops at the first failing statement; those before it stand unless a transaction encloses
    // them.
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        return std::unexpected(std::move(message));
    }
    return {};
}

// A SELECT leaves the count of the last INSERT, UPDATE or DELETE in place.
std::int64_t changes(sqlite3* db) {
    return sqlite3_changes64(db);
}
std::int64_t last_insert_rowid(sqlite3* db) {
    return sqlite3_last_insert_rowid(db);
}

// A plain BEGIN takes no lock yet; the first write asks for the write lock and can fail as busy
// there.
std::expected<Transaction, std::string> Transaction::begin(sqlite3* db) {
    if (auto r = exec(db, "BEGIN"); !r) return std::unexpected(r.error());
    return Transaction(db);
}

std::expected<Transaction, std::string> Transaction::begin_immediate(sqlite3* db) {
    if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return Transaction(db);
}

Transaction::~Transaction() {
    if (still_open()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::expected<void, std::string> Transaction::commit() {
    if (!db_) return std::unexpected(std::string("cannot commit - no transaction is active"));
    // The result is kept before the ROLLBACK, so the caller gets the text of the COMMIT. Success
    // or not, db_ is then cleared and a second commit is refused.
    auto r = exec(db_, "COMMIT");
    // A commit that did not take effect (busy) leaves the transaction open: roll it back.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    db_ = nullptr;
    return r;
}

// Autocommit being on again means that SQLite has already ended the transaction.
bool Transaction::still_open() const {
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

std::string_view column_type_name(int sqlite_type) {
    switch (sqlite_type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// The index counts from 0, unlike bind parameters: a text in the third column, named size, gives
// "Invalid column type Text at index: 2, name: size".
std::string column_type_error(sqlite3_stmt* stmt, int col, std::string_view type_name) {
    const char* name = sqlite3_column_name(stmt, col);
    return fmt::format("Invalid column type {} at index: {}, name: {}", type_name, col, name ? name : "");
}

}  // namespace orvane::db
