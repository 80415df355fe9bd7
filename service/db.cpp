#include "db.hpp"

#include <fmt/format.h>

namespace orvane::service {

std::expected<std::unique_ptr<Db>, std::string> Db::open_connection(const std::string& path,
                                                                   bool read_only) {
    sqlite3* db = nullptr;
    // A reader is used by one thread at a time; the writer is shared under its mutex.
    const int flags = read_only ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX
                                : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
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
        out->exec(read_only ? "PRAGMA query_only=ON; PRAGMA foreign_keys=ON;"
                            : "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
    } catch (const DbError& e) {
        return std::unexpected(std::string(e.what()));
    }
    return out;
}

std::expected<std::unique_ptr<Db>, std::string> Db::open(const std::string& path) {
    return open_connection(path, false);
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
    auto conn = open_connection(path_, true);
    if (!conn) throw DbError(conn.error());
    return Reader(*this, std::move(*conn));
}

Db::Reader::~Reader() {
    std::lock_guard lock(owner_.readers_mutex_);
    owner_.readers_.push_back(std::move(conn_));
}

Db::~Db() {
    for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

sqlite3_stmt* Db::take_statement(const char* sql) {
    {
        std::lock_guard lock(kept_mutex_);
        if (auto it = kept_.find(sql); it != kept_.end()) {
            sqlite3_stmt* stmt = it->second;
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

Stmt::Stmt(Db& db, const char* sql) : db_(db), sql_(sql), stmt_(db.take_statement(sql)) {}

Stmt::~Stmt() {
    db_.give_back_statement(sql_, stmt_);
}

Stmt& Stmt::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, std::string_view v) {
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

Tx::Tx(Db& db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
}
Tx::~Tx() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}
void Tx::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

}  // namespace orvane::service
