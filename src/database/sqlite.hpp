// Thin RAII wrappers over the SQLite C API: a prepared statement with bound values.
// Failure texts are SQLite's own messages (sqlite3_errmsg), which the classifiers read.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::db {

namespace detail {
class PreparedCache;
}

// A pooled connection keeps the statements it prepared: the next prepare of the same text on
// it is handed the kept one, reset and with its bindings cleared, instead of parsing again.
// The pool calls these when it opens and before it closes a connection.
void keep_prepared_statements(sqlite3* db);
void drop_prepared_statements(sqlite3* db);

class Statement {
  public:
    Statement() = default;
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Prepares one statement; the failure is SQLite's message.
    [[nodiscard]] static std::expected<Statement, std::string> prepare(sqlite3* db,
                                                                       std::string_view sql);

    // Parameters are 1-based, as in SQL ("?1").
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    Statement& bind(int index, std::nullptr_t);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }
    Statement& bind_blob(int index, std::string_view bytes);

    // true: a row is ready; false: done. The failure is SQLite's message.
    // A write (or a BEGIN / SAVEPOINT) outside a transaction first ends every read left open on
    // its connection: a caller that took the row it wanted and moved on must not leave its read
    // snapshot under the next write, which would then fail "database is locked" at once whenever
    // another connection committed since the read began. A read ended that way answers its next
    // step with kReadEndedByWrite instead of starting over.
    [[nodiscard]] std::expected<bool, std::string> step();
    // Runs to completion, ignoring rows.
    [[nodiscard]] std::expected<void, std::string> run();
    void reset();

    int column_count() const;
    bool is_null(int col) const;
    std::int64_t column_int(int col) const;
    double column_double(int col) const;
    std::string column_text(int col) const;  // NULL gives ""
    std::optional<std::string> column_optional_text(int col) const;
    std::optional<std::int64_t> column_optional_int(int col) const;
    std::string column_name(int col) const;

    sqlite3_stmt* handle() const { return stmt_; }

  private:
    explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
    void note_bind(int rc);
    void release();
    void classify();
    sqlite3_stmt* stmt_ = nullptr;
    bool writes_ = false;    // a write or the start of a transaction
    bool mid_read_ = false;  // the last step gave a row
    std::shared_ptr<detail::PreparedCache> kept_by_;  // set: goes back there, not finalized
    std::string sql_;
    int schema_ = -1;  // the schema number it was prepared under
    std::string bind_error_;  // the first failed bind, reported by the next step()
};

// The failure of a read's next step after a write on its connection ended that read.
inline constexpr std::string_view kReadEndedByWrite = "leitura encerrada por uma escrita na mesma conexão";

// Ends the reads left open on a connection outside a transaction (see Statement::step).
void end_open_reads(sqlite3* db);

// "Integer", "Real", "Text", "Blob" or "Null" for a column's storage class.
std::string_view column_type_name(int sqlite_type);
// "Invalid column type {type} at index: {col}, name: {name}": a row whose column holds the wrong
// kind of value.
std::string column_type_error(sqlite3_stmt* stmt, int col, std::string_view type_name);
inline std::string column_type_error(sqlite3_stmt* stmt, int col) {
    return column_type_error(stmt, col, column_type_name(sqlite3_column_type(stmt, col)));
}

// Runs a batch of statements (sqlite3_exec); rows are ignored.
[[nodiscard]] std::expected<void, std::string> exec(sqlite3* db, std::string_view sql);

// The rows changed by the last statement on this connection.
std::int64_t changes(sqlite3* db);
std::int64_t last_insert_rowid(sqlite3* db);

// An open transaction rolled back unless committed. `begin_immediate` takes the write lock at once.
class Transaction {
  public:
    [[nodiscard]] static std::expected<Transaction, std::string> begin(sqlite3* db);
    [[nodiscard]] static std::expected<Transaction, std::string> begin_immediate(sqlite3* db);
    Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    [[nodiscard]] std::expected<void, std::string> commit();
    // SQLite may already have rolled the whole transaction back after a failed statement.
    bool still_open() const;

  private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

}  // namespace orvane::db
