#include "database/sqlite.hpp"

#include <fmt/format.h>

#include "database/statement_cache.hpp"

namespace orvane::db {

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), bind_error_(std::move(o.bind_error_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(o.stmt_, nullptr);
        bind_error_ = std::move(o.bind_error_);
    }
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

std::expected<Statement, std::string> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    if (!stmt) return std::unexpected(std::string("empty statement"));
    return Statement(stmt);
}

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
    for (auto& [sql, st] : statements_) sqlite3_reset(st.handle());
}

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
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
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

void Statement::reset() {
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
    char* err = nullptr;
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        return std::unexpected(std::move(message));
    }
    return {};
}

std::int64_t changes(sqlite3* db) {
    return sqlite3_changes64(db);
}
std::int64_t last_insert_rowid(sqlite3* db) {
    return sqlite3_last_insert_rowid(db);
}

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
    auto r = exec(db_, "COMMIT");
    // A commit that did not take effect (busy) leaves the transaction open: roll it back.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    db_ = nullptr;
    return r;
}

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

std::string column_type_error(sqlite3_stmt* stmt, int col, std::string_view type_name) {
    const char* name = sqlite3_column_name(stmt, col);
    return fmt::format("Invalid column type {} at index: {}, name: {}", type_name, col, name ? name : "");
}

}  // namespace orvane::db
