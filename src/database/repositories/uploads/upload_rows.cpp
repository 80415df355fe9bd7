/*
 * Turns the current row of a SQLite statement into a queue entry or a list item, reading each
 * column by its position. A row passes from the cursor through a mapper, and the single-step and
 * collect-all functions are thin wrappers around the same two templates. The positions in the
 * mappers must follow the column lists in the header: moving a column there without moving its
 * index here reads the wrong value. The lookup by id runs its own query through the same mapper,
 * and the log context is that entry reshaped. Failures come back as text and no partly read row
 * leaves this code.
 */
#include "database/repositories/uploads/upload_rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

#include "database/connection.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/records/business_log.hpp"
#include "shared/records/writer.hpp"

namespace orvane::db {

namespace {


// Strict reads by position; the first refusal is kept and later reads are skipped.
class StrictRow {
  public:
    explicit StrictRow(const Statement& s) : s_(s) {}
    const std::optional<std::string>& failure() const { return failure_; }

    // After a failure this gives an empty string as a placeholder, so a mapper must look at
    // failure() before it lets the result out.
    std::string text(int col) {
        if (failure_) return {};
        // The type is asked before the value is fetched, because SQLite leaves the column type
        // undefined once a fetch has converted the value. A number is therefore refused rather
        // than turned into text.
        const int t = type(col);
        if (t != SQLITE_TEXT) return fail<std::string>(col, t);
        // The text is fetched before its byte count, the order SQLite expects. The count gives the
        // length, so a zero byte inside the value does not cut it short.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_.handle(), col));
        return std::string(p ? p : "",
                           static_cast<std::size_t>(sqlite3_column_bytes(s_.handle(), col)));
    }
    std::optional<std::string> optional_text(int col) {
        // Only NULL counts as absent. Any other wrong type goes on to text() and fails there: a
        // stored 5 in a text column is an error, not a missing value.
        if (failure_ || type(col) == SQLITE_NULL) return std::nullopt;
        return text(col);
    }
    std::int64_t integer(int col) {
        if (failure_) return 0;
        const int t = type(col);
        if (t != SQLITE_INTEGER) return fail<std::int64_t>(col, t);
        return sqlite3_column_int64(s_.handle(), col);
    }
    std::optional<std::int64_t> optional_integer(int col) {
        if (failure_ || type(col) == SQLITE_NULL) return std::nullopt;
        return integer(col);
    }
    std::int32_t integer32(int col) {
        const std::int64_t v = integer(col);
        if (failure_) return 0;
        // SQLite integers have 64 bits, so a plain cast could silently change the number. A stored
        // 3000000000 is above 2147483647 and fails the row instead.
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max()) {
            failure_ = fmt::format("Integer {} out of range at index {}", v, col);
            return 0;
        }
        return static_cast<std::int32_t>(v);
    }

  private:
    int type(int col) const { return sqlite3_column_type(s_.handle(), col); }
    // Records the message and gives an empty T, so that a reader can refuse and return in one
    // statement. Readers call it only while no failure is set, which is what keeps the first
    // message from being overwritten.
    template <class T>
    T fail(int col, int t) {
        failure_ = db::column_type_error(s_.handle(), col, db::column_type_name(t));
        return T{};
    }
    // Held by reference: the statement must outlive this reader and stay on the same row while it
    // is in use.
    const Statement& s_;
    std::optional<std::string> failure_;
};

// Three outcomes share one return type: an error from the step or the mapper, an empty optional at
// the end of the rows, or the item. The mapper must copy what it needs, since SQLite's column
// pointers do not survive the next step.
template <class T, class Map>
std::expected<std::optional<T>, std::string> next_row(Statement& cursor, Map map) {
    auto row = cursor.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<T>{};
    auto item = map(cursor);
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<T>(std::move(*item));
}

template <class T, class Map>
std::expected<std::vector<T>, std::string> collect(Statement& cursor, Map map) {
    std::vector<T> out;
    for (;;) {
        auto next = next_row<T>(cursor, map);
        if (!next) return std::unexpected(std::move(next.error()));
        // The empty optional is the only successful way out, so a query without rows gives an
        // empty vector and not an error.
        if (!*next) return out;
        out.push_back(std::move(**next));
    }
}

}  // namespace

UploadErrorExplanation explain_upload_error(std::string_view error) {
    const UploadErrorKind kind = classify_upload_error(error);
    // The user's text starts as the raw error, so a kind without a case below still shows
    // something.
    UploadErrorExplanation out{std::string(upload_error_code(kind)), std::string(error)};
    switch (kind) {
        case UploadErrorKind::OperationNotPermitted:
        case UploadErrorKind::PermissionDenied:
            // This message is optional; when there is none, the raw error stays.
            if (auto text = permission_error_user_message(error))
                out.user_message = std::move(*text);
            break;
        case UploadErrorKind::LocalFileMissing:
            out.user_message =
                "Arquivo local não encontrado. Ele pode ter sido movido ou removido antes do "
                "upload.";
            break;
        case UploadErrorKind::TargetNotFound:
            out.user_message =
                "Álbum ou evento não encontrado na Orvane. Sincronize os destinos e tente "
                "novamente.";
            break;
        case UploadErrorKind::AccessDenied:
            out.user_message =
                "Sua inscrição neste álbum não está confirmada. Verifique no painel e libere o "
                "acesso antes de "
                "monitorar.";
            break;
        default:
            break;
    }
    return out;
}

std::expected<records::QueueItem, std::string> map_queue_item_row(const Statement& row) {
    StrictRow r(row);
    records::QueueItem q;
    q.id = r.text(0);
    q.target_id = r.text(1);
    // Name and type can be read as required text although the target may be missing: the column
    // list replaces their NULL with a default.
    q.target_name = r.text(2);
    q.target_type = r.text(3);
    q.file_id = r.optional_integer(4);
    q.folder_id = r.optional_integer(5);
    q.folder_name = r.optional_text(6);
    q.subfolder = r.optional_text(7);
    q.file_name = r.text(8);
    q.file_path = r.text(9);
    q.file_size = r.integer(10);
    q.file_mime = r.optional_text(11);
    q.file_extension = r.optional_text(12);
    q.media_type = r.optional_text(13);
    q.checksum = r.optional_text(14);
    q.status = r.text(15);
    q.progress = r.integer(16);
    q.retries = r.integer(17);
    q.error = r.optional_text(18);
    q.discovered_at = r.optional_text(19);
    q.upload_started_at = r.optional_text(20);
    q.uploaded_at = r.optional_text(21);
    q.monitoring_id = r.optional_integer(22);
    // One check after all the reads is enough, since the reads that follow a failure do nothing.
    // The half-filled entry is dropped here.
    if (r.failure()) return std::unexpected(*r.failure());
    return q;
}

std::expected<UploadListItem, std::string> map_upload_list_row(const Statement& row) {
    StrictRow r(row);
    UploadListItem u;
    // Read ahead of its column order because the explanation below is derived from it. If columns
    // 0 and 10 both had the wrong type, the failure reported would be that of column 10.
    u.error = r.optional_text(10);
    if (r.failure()) return std::unexpected(*r.failure());
    // Without a stored error, both the kind and the user's text stay absent.
    if (u.error) {
        auto explained = explain_upload_error(*u.error);
        u.error_kind = std::move(explained.kind);
        u.error_user_message = std::move(explained.user_message);
    }
    u.id = r.text(0);
    u.file_id = r.integer(1);
    u.target_id = r.text(2);
    // Optional here, unlike in the queue entry: this column list takes the joined name as it is,
    // so a missing target gives NULL.
    u.target_name = r.optional_text(3);
    u.monitoring_id = r.optional_integer(4);
    u.folder_name = r.optional_text(5);
    u.subfolder = r.optional_text(6);
    u.status = r.text(7);
    // Progress and retries are 32-bit in this item and 64-bit in the queue entry, so an oversized
    // value fails the row only here.
    u.progress = r.integer32(8);
    u.retries = r.integer32(9);
    u.discovered_at = r.optional_text(11);
    u.upload_started_at = r.optional_text(12);
    u.uploaded_at = r.optional_text(13);
    u.created_at = r.text(14);
    u.updated_at = r.text(15);
    u.file_name = r.text(16);
    u.file_path = r.text(17);
    u.file_size = r.integer(18);
    u.file_mime = r.optional_text(19);
    u.media_type = r.optional_text(20);
    if (r.failure()) return std::unexpected(*r.failure());
    return u;
}

std::expected<std::optional<records::QueueItem>, std::string> next_queue_item_row(
    Statement& cursor) {
    return next_row<records::QueueItem>(cursor, map_queue_item_row);
}
std::expected<std::optional<UploadListItem>, std::string> next_upload_list_row(Statement& cursor) {
    return next_row<UploadListItem>(cursor, map_upload_list_row);
}
std::expected<std::vector<records::QueueItem>, std::string> collect_queue_items(Statement& cursor) {
    return collect<records::QueueItem>(cursor, map_queue_item_row);
}
std::expected<std::vector<UploadListItem>, std::string> collect_upload_list_rows(
    Statement& cursor) {
    return collect<UploadListItem>(cursor, map_upload_list_row);
}

std::expected<std::optional<records::QueueItem>, std::string> get_queue_item_by_id(
    std::string_view upload_id) {
    auto pool = get_db_pool();
    if (!pool) return std::unexpected(fmt::format("Erro ao obter pool: {}", pool.error()));
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    // The left join keeps an upload whose target row is gone; an inner join would report it as not
    // found. The statement is declared after the connection and is thus destroyed before it.
    auto stmt =
        Statement::prepare(*conn, fmt::format("SELECT {} FROM uploads u LEFT JOIN targets t ON "
                                              "u.target_id = t.id WHERE u.id = ?1 LIMIT 1",
                                              kQueueItemColumns));
    if (!stmt) return std::unexpected(fmt::format("Erro ao preparar query: {}", stmt.error()));
    stmt->bind(1, upload_id);
    auto next = next_queue_item_row(*stmt);
    if (!next) return std::unexpected(fmt::format("Erro ao buscar upload: {}", next.error()));
    return std::move(*next);
}

std::expected<std::optional<records::UploadLogContext>, std::string> get_upload_by_id(
    std::string_view upload_id) {
    auto item = get_queue_item_by_id(upload_id);
    if (!item) return std::unexpected(std::move(item.error()));
    // An unknown id is passed on as an empty success, so callers can tell it from a database
    // failure.
    if (!*item) return std::optional<records::UploadLogContext>{};
    records::QueueItem& q = **item;
    records::UploadLogContext c;
    // The entry is local to this call, so its strings are moved out; a moved field must not be
    // read again further down.
    c.upload_id = std::move(q.id);
    c.file_id = q.file_id;
    c.folder_id = q.folder_id;
    c.monitoring_id = q.monitoring_id;
    c.file_name = std::move(q.file_name);
    c.media_type = q.media_type.value_or("photo");
    c.target_id = std::move(q.target_id);
    c.target_name = std::move(q.target_name);
    c.target_type = std::move(q.target_type);
    c.folder_name = std::move(q.folder_name);
    c.checksum = std::move(q.checksum);
    c.error = std::move(q.error);
    c.file_size = q.file_size;
    c.retries = q.retries;
    return std::optional<records::UploadLogContext>(std::move(c));
}

void warn_upload_not_found(std::string_view upload_id, std::string_view purpose) {
    log::warn("app::modules::logging::service",
              fmt::format("Upload {} não encontrado para {}", upload_id, purpose));
}

// Writes one complete object. The keys are spelled out here, so a field added to the struct
// reaches the output only when it is also added below.
void write_json(records::JsonWriter& w, const UploadListItem& u) {
    w.begin_object();
    w.member("id", u.id);
    w.member("file_id", u.file_id);
    w.member("target_id", u.target_id);
    w.member("target_name", u.target_name);
    w.member("monitoring_id", u.monitoring_id);
    w.member("folder_name", u.folder_name);
    w.member("subfolder", u.subfolder);
    w.member("status", u.status);
    w.member("progress", u.progress);
    w.member("retries", u.retries);
    w.member("error", u.error);
    w.member("error_user_message", u.error_user_message);
    w.member("error_kind", u.error_kind);
    w.member("discovered_at", u.discovered_at);
    w.member("upload_started_at", u.upload_started_at);
    w.member("uploaded_at", u.uploaded_at);
    w.member("created_at", u.created_at);
    w.member("updated_at", u.updated_at);
    w.member("file_name", u.file_name);
    w.member("file_path", u.file_path);
    w.member("file_size", u.file_size);
    w.member("file_mime", u.file_mime);
    w.member("media_type", u.media_type);
    w.end_object();
}

}  // namespace orvane::db
