/*
 * Turns system-log entries into database rows, one insert per entry. The writer loop takes entries
 * off the channel one at a time and hands them to the store callback. The insert function prepares
 * one statement and runs it once per entry, each row under a fresh random UUID.
 */
#include "telemetry/system_log_store.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <random>

namespace orvane::telemetry {
namespace {

// The 14 placeholders follow the column order, and insert_system_log_on binds them by number, so a
// column added or moved here needs its index changed there too.
constexpr std::string_view kInsertSql =
    "INSERT INTO system_logs (id, timestamp, level, message, correlation_id, user_id, error_name, "
    "error_message, error_stack, context_service, context_function, context_file, context_line, "
    "metadata) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Finalizes the statement on every return path. After a failed prepare the pointer is still null,
// which sqlite3_finalize accepts.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

// SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
int bind_text(sqlite3_stmt* s, int i, std::string_view v) {
    return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

int bind_opt(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    return v ? bind_text(s, i, *v) : sqlite3_bind_null(s, i);
}

std::optional<std::string> metadata_text(const std::optional<nlohmann::json>& meta) {
    if (!meta) return std::nullopt;
    try {
        // Invalid UTF-8 (a file name from the disk) is replaced rather than losing the object.
        return meta->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        // A dump that throws costs only the metadata: the entry is still inserted.
        return std::string();
    }
}

}  // namespace

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // Used when OpenSSL gives no random bytes. Each thread seeds its own generator once, so no
        // lock is needed.
        thread_local std::mt19937_64 gen{std::random_device{}()};
        for (auto& x : b) x = static_cast<unsigned char>(gen());
    }
    // Puts version 4 in the high four bits and keeps the low ones: 0xAB becomes 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // Sets the top two bits to the variant 10: 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        fmt::format_to(std::back_inserter(out), "{:02x}", b[i]);
    }
    return out;
}

std::expected<void, std::string> insert_system_log_on(sqlite3* db, std::vector<LogEntry> entries) {
    Stmt st;
    if (sqlite3_prepare_v2(db, kInsertSql.data(), static_cast<int>(kInsertSql.size()), &st.s,
                           nullptr) != SQLITE_OK)
        return std::unexpected("Erro ao preparar statement: " + std::string(sqlite3_errmsg(db)));
    for (auto& e : entries) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        sqlite3_reset(st.s);
        sqlite3_clear_bindings(st.s);
        const std::string id = new_uuid_v4();
        const auto meta = metadata_text(e.metadata);
        int rc = SQLITE_OK;
        // Keeps the first bind failure, so later successful binds cannot hide it and the step is
        // skipped.
        auto b = [&](int r) {
            if (rc == SQLITE_OK) rc = r;
        };
        b(bind_text(st.s, 1, id));
        b(bind_text(st.s, 2, e.timestamp));
        b(sqlite3_bind_int(st.s, 3, e.level));
        b(bind_text(st.s, 4, e.message));
        b(bind_opt(st.s, 5, e.correlation_id));
        b(bind_opt(st.s, 6, e.user_id));
        if (e.error) {
            b(bind_text(st.s, 7, e.error->name));
            b(bind_text(st.s, 8, e.error->message));
            b(bind_opt(st.s, 9, e.error->stack));
        } else {
            for (int i = 7; i <= 9; ++i) b(sqlite3_bind_null(st.s, i));
        }
        if (e.context) {
            b(bind_text(st.s, 10, e.context->service));
            b(bind_text(st.s, 11, e.context->function));
            b(bind_text(st.s, 12, e.context->file));
            b(sqlite3_bind_int(st.s, 13, e.context->line));
        } else {
            for (int i = 10; i <= 13; ++i) b(sqlite3_bind_null(st.s, i));
        }
        b(bind_opt(st.s, 14, meta));
        if (rc == SQLITE_OK) rc = sqlite3_step(st.s);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            return std::unexpected("Erro ao inserir log: " + std::string(sqlite3_errmsg(db)));
    }
    return {};
}

void run_db_log_writer(SystemLogChannel& channel, const SystemLogStore& store) {
    // Must come before the first receive, so that what this thread logs while storing does not go
    // back into the channel it drains.
    mark_db_writer_thread();
    while (auto entry = channel.receive()) {
        if (store) store(std::move(*entry));
    }
}

}  // namespace orvane::telemetry
