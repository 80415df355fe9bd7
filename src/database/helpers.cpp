/*
 * Gives the stores one way to report a failed statement, end a transaction and read file rows;
 * failures go back to the caller as text, plain or inside std::expected.
 */
#include "database/helpers.hpp"

#include <fmt/format.h>

#include "shared/classifiers.hpp"
#include "shared/log.hpp"

namespace orvane::db {

namespace {
constexpr std::string_view kHelpersTarget = "app::database::helpers";
}

std::string log_sql_error(std::string_view context, std::string_view db_error,
                          const std::optional<std::string>& metadata_json) {
    std::string text = fmt::format("{}: {}", context, db_error);
    // The test reads the joined text, so words in the context count as well as the database's own.
    // Absent metadata is logged as "null" here, while the error branch leaves the field out.
    if (is_db_busy_error(text)) {
        log::warn(
            kHelpersTarget, "[Database] - erro SQL transitório (retry cuida)",
            {{"error", text}, {"context", context}, {"metadata", metadata_json.value_or("null")}});
    } else if (metadata_json) {
        log::error(kHelpersTarget, "[Database] - erro SQL",
                   {{"error", text}, {"context", context}, {"meta", *metadata_json}});
    } else {
        log::error(kHelpersTarget, "[Database] - erro SQL",
                   {{"error", text}, {"context", context}});
    }
    return text;
}

std::expected<void, std::string> commit_transaction(sqlite3* db) {
    auto r = exec(db, "COMMIT");
    // SQLite can refuse a COMMIT, for instance when busy, and keep the transaction open; a later
    // BEGIN on this connection would then fail. The commit's result is already in r, so the
    // rollback cannot change it.
    if (sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
    return r;
}

std::expected<std::vector<FileRow>, std::string> collect_query_rows(Statement& query) {
    std::vector<FileRow> rows;
    for (;;) {
        auto more = query.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return rows;
        // A column that cannot be read as its type is a failure, not a silent default.
        if (query.is_null(0) || query.is_null(1) || query.is_null(2) ||
            sqlite3_column_type(query.handle(), 1) != SQLITE_INTEGER)
            return std::unexpected(std::string("Invalid column type at row ") +
                                   std::to_string(rows.size()));
        // Read only after the checks above, since SQLite converts on reading: the text 'abc' taken
        // as an integer gives 0. The row number in the failure is zero-based, so a bad third row
        // is reported as row 2.
        rows.push_back(FileRow{query.column_text(0), query.column_int(1), query.column_text(2)});
    }
}

std::string err_increment_video_count(std::int64_t remote_folder_id, std::string_view db_error,
                                      const std::optional<std::string>& metadata_json) {
    return log_sql_error(
        fmt::format("incrementar quantidade_videos para folder remoto {}", remote_folder_id),
        db_error, metadata_json);
}

std::string err_finish_transaction(std::string_view db_error) {
    return fmt::format("Erro ao finalizar transação: {}", db_error);
}

std::string err_check_existing_upload(std::string_view db_error) {
    return fmt::format("Erro ao verificar upload existente: {}", db_error);
}

}  // namespace orvane::db
