/*
 * Checks SQLite's storage class before it converts a column, so a value of an unexpected type
 * leaves a message in the reader instead of passing as real data. The readers return a placeholder
 * on refusal and go on, so a caller reads the columns it needs and then looks at problem before
 * using them. The other helpers word connection errors and close a transaction left open.
 */
#include "database/repositories/uploads/store_support.hpp"

#include <fmt/format.h>

namespace orvane::db::uploads_detail {

std::string connection_text(const std::string& cause) {
    return fmt::format("Erro ao obter conexão: {}", cause);
}

void rollback_if_open(sqlite3* db) {
    // Autocommit is 0 only while a transaction is open, so a COMMIT that did end it causes no
    // second error here. The rollback's own result is dropped.
    if (db && sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
}

namespace {
const char* storage_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}
}  // namespace

std::string ColumnReader::bytes(int col, std::string_view name) {
    const int type = sqlite3_column_type(stmt.handle(), col);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
        // Reading as a blob avoids a text conversion, and the explicit size keeps embedded zero
        // bytes. SQLite gives a null pointer for a zero-length blob, which becomes an empty
        // string.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt.handle(), col));
        const int size = sqlite3_column_bytes(stmt.handle(), col);
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    }
    // Only the first refusal is kept. TEXT in file_size, for example, gives "coluna file_size com
    // valor TEXT onde se esperava inteiro" from integer(), and later refusals leave that text
    // alone.
    if (problem.empty())
        problem =
            fmt::format("coluna {} com valor {} onde se esperava texto", name, storage_name(type));
    return {};
}

std::optional<std::string> ColumnReader::optional_bytes(int col, std::string_view name) {
    // NULL is a valid answer here and leaves problem untouched; other wrong types are still
    // refused by bytes().
    if (sqlite3_column_type(stmt.handle(), col) == SQLITE_NULL) return std::nullopt;
    return bytes(col, name);
}

std::int64_t ColumnReader::integer(int col, std::string_view name) {
    const int type = sqlite3_column_type(stmt.handle(), col);
    if (type == SQLITE_INTEGER) return sqlite3_column_int64(stmt.handle(), col);
    if (problem.empty())
        problem = fmt::format("coluna {} com valor {} onde se esperava inteiro", name,
                              storage_name(type));
    return 0;
}

std::optional<std::int64_t> ColumnReader::optional_integer(int col, std::string_view name) {
    if (sqlite3_column_type(stmt.handle(), col) == SQLITE_NULL) return std::nullopt;
    return integer(col, name);
}

}  // namespace orvane::db::uploads_detail
