/*
 * Records the files found under a monitored root in SQLite as up to three rows: the file itself,
 * its status for a target and its upload. An accepted file takes upsert_file, then
 * insert_monitoring_file_complete, then insert_upload_preparing; the later rows carry the file id
 * the first one returns, and a failed upload insert turns the monitoring row to "error", so that
 * row has to exist by then. A refused file takes insert_refused_file and
 * record_refused_monitoring_file instead. Several operations come in two forms: one finds its own
 * connection, the other works on the caller's StatementCache and so can join the caller's open
 * transaction. Errors travel as text in std::expected, while a failed checksum hand-off is only
 * logged, because the upload row is already in place. The remaining functions classify names,
 * build the listing query and map result rows.
 */
#include "database/repositories/targets/discovered_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "database/connection.hpp"
#include "database/helpers.hpp"
#include "database/preferences.hpp"
#include "database/repositories/targets/columns.hpp"
#include "database/repositories/targets/store_common.hpp"
#include "database/repositories/targets/target_folders.hpp"
#include "shared/classifiers.hpp"
#include "shared/log.hpp"
#include "shared/paths.hpp"

namespace orvane::store {
namespace {

// The log target of every event written here. The "target" field inside some events is separate
// data and does not replace it.
constexpr std::string_view kDiscoveredFilesTarget = "app::database::repositories::files";

// Used as an existence test that also yields the id: LIMIT 1 stops at the first match, and without
// an ORDER BY no particular row is promised if several match.
constexpr std::string_view kExistingUploadSql =
    "SELECT id FROM uploads WHERE file_id = ?1 AND target_id = ?2 LIMIT 1";

// Folds only A to Z, independent of the locale. Bytes of multi-byte UTF-8 characters pass
// unchanged, so "Thumbs.DB" becomes "thumbs.db" while an accented capital stays as it is.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The id of the file's upload for the target, if any.
std::expected<std::optional<std::string>, std::string> existing_upload(
    db::StatementCache& c, std::int64_t file_id, const std::string& target_id) {
    auto st = c.get(kExistingUploadSql);
    if (!st) return std::unexpected(st.error());
    (*st)->bind(1, file_id).bind(2, target_id);
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    // No row is a normal answer, an empty optional inside a successful result. Callers must test
    // the outer value for a failure first and the inner one for a match second.
    if (!*row) return std::optional<std::string>{};
    auto id = col::text(**st, 0);
    if (!id) return std::unexpected(id.error());
    return std::optional<std::string>(std::move(*id));
}

// Shared by both duplicate checks of create_upload_row, which differ only in the message, so that
// their events carry the same fields.
void log_existing(std::string_view message, std::int64_t file_id, const std::string& target_id,
                  const std::string& upload_id, const std::string& file_path) {
    log::debug(kDiscoveredFilesTarget, std::string(message),
               {{"file_id", file_id},
                {"target_id", target_id},
                {"existing_upload_id", upload_id},
                {"file_path", file_path}});
}

// Where the upload goes and the state it starts in. Three combinations occur: "pending" without an
// id for the root, "pending" with an id for a known remote folder, and "preparing" without an id
// when the folder is not in the cache.
struct FolderChoice {
    std::string status;
    std::optional<std::int64_t> folder_id;
};

// Looks the subfolder up in the cached folder ids of the target. It only reads: a folder that is
// not found is not created here but shows as "preparing" in the new upload row.
std::expected<FolderChoice, std::string> choose_folder(db::StatementCache& c,
                                                       const std::string& target_id,
                                                       const std::string& subfolder,
                                                       const std::string& media_type) {
    // A file directly at the root needs no remote folder, so the look-up is skipped and a missing
    // folder id is not mistaken for an unknown folder.
    if (subfolder.empty()) return FolderChoice{"pending", std::nullopt};
    // The look-up compares plain text, so the separators are brought to one form first. Only this
    // key is normalized; the upload row later stores the subfolder as it was passed.
    const std::string local_path = normalize_path_separators(subfolder);
    auto st = c.get(cached_folder_id_sql(media_type));
    if (!st) return std::unexpected(fmt::format("Erro ao buscar pasta no cache: {}", st.error()));
    (*st)->bind(1, target_id).bind(2, local_path);
    auto row = (*st)->step();
    if (!row) return std::unexpected(fmt::format("Erro ao buscar pasta no cache: {}", row.error()));
    if (*row) {
        auto id = col::optional_integer(**st, 0);
        if (!id)
            return std::unexpected(fmt::format("Erro ao buscar pasta no cache: {}", id.error()));
        // A cached row whose folder id is NULL does not count as found. It falls through to the
        // log line and "preparing", just like a missing row.
        if (*id) return FolderChoice{"pending", *id};
    }
    log::debug(kDiscoveredFilesTarget,
               "[FolderBatch] Pasta não encontrada no cache para local_path",
               {{"target", "monitoring.folder"},
                {"target_id", target_id},
                {"local_path", local_path},
                {"media_type", media_type}});
    return FolderChoice{"preparing", std::nullopt};
}

// The upload row's own transaction: BEGIN IMMEDIATE on a connection of its own. Inside the
// caller's open transaction nothing is opened: the scope's one write is a single INSERT, which
// SQLite undoes alone when it fails (a failure that ends the whole transaction is the caller's
// to see), and a savepoint per row would copy every page the row touches once more.
class RowScope {
  public:
    // Gives one of three scopes. Not nested: an own transaction with BEGIN IMMEDIATE. Nested while
    // a transaction is open: a shared scope that opens nothing. Nested on a connection without a
    // transaction: a savepoint, which then starts a transaction itself and whose RELEASE commits
    // it.
    static std::expected<RowScope, std::string> open(db::StatementCache& c, bool nested) {
        // SQLite answers 0 here while a transaction is open on the connection, so the test sees
        // the connection's real state and not merely what the caller claims with `nested`.
        if (nested && sqlite3_get_autocommit(c.db()) == 0) return RowScope(c, true, false);
        // IMMEDIATE takes the write lock before the first look for an existing upload. With a
        // deferred BEGIN two connections could both find none and then both try to insert one.
        auto r = run(c, nested ? "SAVEPOINT upload_row" : "BEGIN IMMEDIATE");
        if (!r) return std::unexpected(r.error());
        return RowScope(c, nested, true);
    }
    // Takes the open flag away from the source. Otherwise the destructor of the moved-from scope
    // would roll back the transaction that the new scope has just taken over.
    RowScope(RowScope&& o) noexcept
        : c_(o.c_), nested_(o.nested_), shared_(o.shared_), open_(std::exchange(o.open_, false)) {}
    RowScope& operator=(RowScope&&) = delete;
    // Makes each early return of create_upload_row undo the scope. After a commit or an explicit
    // abandon the flag is already down and this does nothing.
    ~RowScope() { abandon(); }

    // Inside the caller's open transaction (nothing of its own opened).
    bool shared() const { return shared_; }

    // COMMIT (a commit that did not take effect is rolled back) or RELEASE.
    std::expected<void, std::string> commit() {
        // A shared scope has nothing of its own to end, so it reports success here. The caller's
        // COMMIT still decides whether its row stays.
        if (!open_) return {};
        // Cleared before the statement runs: the failure branch below cleans up by itself, and the
        // destructor must not try a second time.
        open_ = false;
        // existing_upload and choose_folder can return while their SELECT still stands on a row,
        // so the cached statements are reset before the transaction is ended.
        c_.reset_all();
        auto r = run(c_, nested_ ? "RELEASE upload_row" : "COMMIT");
        if (!r) {
            // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack. The
            // RELEASE after it removes the savepoint, so a later one of the same name does not
            // nest inside it.
            if (nested_) {
                (void)run(c_, "ROLLBACK TO upload_row");
                (void)run(c_, "RELEASE upload_row");
            } else {
                detail::rollback_if_open(c_.db());
            }
        }
        // The answer is the error of the COMMIT or RELEASE itself; how the clean-up went is not
        // reported.
        return r;
    }
    void abandon() {
        // Lowers the flag and tests its old value in one step, so a second call has no effect.
        // create_upload_row relies on this when it abandons explicitly and the destructor runs
        // afterwards.
        if (!std::exchange(open_, false)) return;
        c_.reset_all();
        if (nested_) {
            // Fails harmlessly when SQLite already rolled the whole transaction back.
            (void)run(c_, "ROLLBACK TO upload_row");
            (void)run(c_, "RELEASE upload_row");
        } else {
            detail::rollback_if_open(c_.db());
        }
    }

  private:
    // Reached only through open(). A nested scope that opened nothing is the shared one; with a
    // savepoint (nested, open) or an own transaction (not nested, open), shared_ is false.
    RowScope(db::StatementCache& c, bool nested, bool open)
        : c_(c), nested_(nested), shared_(nested && !open), open_(open) {}
    // Transaction commands go through the same statement cache as the other SQL. Prepare and run
    // failures come back as one error text.
    static std::expected<void, std::string> run(db::StatementCache& c, std::string_view sql) {
        auto st = c.get(sql);
        if (!st) return std::unexpected(st.error());
        return (*st)->run();
    }
    // Borrowed: the cache and its connection must outlive the scope, because the destructor may
    // still run statements through it.
    db::StatementCache& c_;
    bool nested_;
    bool shared_;
    // True while this scope owes a COMMIT, RELEASE or rollback. It stays false for a shared scope.
    bool open_;
};

// The transactional part: the upload id in place (new or existing), or an error text.
std::expected<std::string, std::string> create_upload_row(db::StatementCache& c,
                                                          std::int64_t file_id,
                                                          const std::string& target_id,
                                                          std::optional<std::int64_t> monitoring_id,
                                                          const FileRecord& file,
                                                          const std::string& subfolder,
                                                          bool nested, bool& insert_failed) {
    // Any return below without a commit lets the destructor undo the scope. insert_failed is
    // raised only for the INSERT itself, so a failed begin, look-up or commit leaves the caller's
    // monitoring row unmarked.
    auto tx = RowScope::open(c, nested);
    if (!tx) return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error()));

    // Ends the scope although nothing was written in it, because an own transaction would
    // otherwise keep the write lock. A failure to end it is returned in place of the id.
    auto finish_existing = [&](std::string_view message,
                               const std::string& id) -> std::expected<std::string, std::string> {
        log_existing(message, file_id, target_id, id, file.full_path);
        auto done = tx->commit();
        if (!done) return std::unexpected(db::err_finish_transaction(done.error()));
        return id;
    };

    auto first = existing_upload(c, file_id, target_id);
    if (!first) return std::unexpected(db::err_check_existing_upload(first.error()));
    if (*first)
        return finish_existing("[FileDiscovery] Upload já existe, ignorando (deduplicação)",
                               **first);

    // The fallback is used for the folder look-up as well as for the stored column, so the upload
    // row gets "other" where the file record has no media type.
    const std::string media_type = file.media_type.value_or("other");
    // Chosen before the insert because both the folder id and the starting status are columns of
    // the new row. A failed look-up ends the call here and does not count as an insert failure.
    auto folder = choose_folder(c, target_id, subfolder, media_type);
    if (!folder) return std::unexpected(folder.error());

    // Looked again under the write lock; inside the caller's open transaction the lock was
    // held for the first look too, so the answer cannot have changed.
    if (!tx->shared()) {
        auto second = existing_upload(c, file_id, target_id);
        if (!second) return std::unexpected(db::err_check_existing_upload(second.error()));
        if (*second)
            return finish_existing(
                "[FileDiscovery] Upload já existe, ignorando (deduplicação pós-lock)", **second);
    }

    // Made here and not by the database, so the same id can be logged, bound and returned without
    // reading the row back.
    const std::string upload_id = detail::new_uuid_v4();
    // For "Trips/2024/" the name is "2024" while the subfolder column keeps "Trips/2024/". An
    // empty subfolder gives NULL in both columns, and a last part such as ".." gives NULL for the
    // name alone.
    const std::optional<std::string> folder_name =
        subfolder.empty() ? std::nullopt : folder_name_of(subfolder);
    const std::optional<std::string> stored_subfolder =
        subfolder.empty() ? std::nullopt : std::optional<std::string>(subfolder);
    log::debug(kDiscoveredFilesTarget, "[FileDiscovery] Criando upload de monitoramento",
               {{"file_id", file_id},
                {"target_id", target_id},
                {"folder_name_param", subfolder},
                {"folder_name_only", folder_name.value_or("")},
                {"subfolder_path", stored_subfolder.value_or("")},
                {"folder_id", folder->folder_id.value_or(0)},
                {"status", folder->status},
                {"upload_id", upload_id},
                {"file_path", file.full_path}});

    // The first 15 columns are bound by number, so a change to the column list has to be carried
    // into the bind calls below. Progress and retries start at 0, and the three times come from
    // SQLite's clock in UTC.
    auto st = c.get(
        "INSERT INTO uploads (id, file_id, target_id, monitoring_id, file_name, file_path, "
        "file_size, file_mime, "
        "file_extension, media_type, checksum, folder_id, folder_name, subfolder, status, "
        "progress, retries, "
        "discovered_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, "
        "?14, ?15, 0, 0, datetime('now'), datetime('now'), datetime('now'))");
    // Collects a prepare failure and a run failure in one result, so both take the same path: the
    // flag is raised and the monitoring row goes to "error".
    std::expected<void, std::string> inserted;
    if (!st) {
        inserted = std::unexpected(st.error());
    } else {
        db::Statement& ins = **st;
        // An absent monitoring_id is bound as an optional; no 0 is put in its place, unlike the
        // folder id in the log event above.
        ins.bind(1, upload_id).bind(2, file_id).bind(3, target_id).bind(4, monitoring_id);
        ins.bind(5, file.file_name)
            .bind(6, file.full_path)
            .bind(7, file.file_size)
            .bind(8, file.file_mime);
        ins.bind(9, file.file_extension)
            .bind(10, media_type)
            .bind(11, file.checksum)
            .bind(12, folder->folder_id);
        ins.bind(13, folder_name).bind(14, stored_subfolder).bind(15, folder->status);
        inserted = ins.run();
    }
    if (!inserted) {
        insert_failed = true;
        // Ended before the return so that an own transaction gives up the write lock. The caller
        // may mark the monitoring row over another connection, which could not write while this
        // one held the lock.
        tx->abandon();
        return std::unexpected(fmt::format("SQL error: {}", inserted.error()));
    }
    auto done = tx->commit();
    if (!done) return std::unexpected(db::err_finish_transaction(done.error()));
    return upload_id;
}

// After a failed upload insert: the file's monitoring row goes to "error" (`mark` does it).
template <class Mark>
void mark_upload_failure(std::int64_t file_id, const std::string& target_id,
                         const std::string& error, const std::string& file_path, Mark&& mark) {
    // The outcome only selects the log line. The caller returns the insert error either way, so a
    // failed marking never hides the first fault.
    auto marked = mark();
    if (marked) {
        log::info(kDiscoveredFilesTarget,
                  "[FileDiscovery] - arquivo marcado como error devido a falha no "
                  "insert_upload_preparing",
                  {{"file_id", file_id},
                   {"target_id", target_id},
                   {"error", error},
                   {"file_path", file_path}});
    } else {
        log::warn(kDiscoveredFilesTarget,
                  "[FileDiscovery] - erro ao marcar arquivo como error após falha no "
                  "insert_upload_preparing",
                  {{"file_id", file_id}, {"target_id", target_id}, {"error", error}});
    }
}

// After the row: the checksum request when the preference says so; true when it was posted.
bool hand_to_checksum(const std::expected<std::optional<std::string>, std::string>& pref,
                      std::int64_t file_id, const std::string& target_id,
                      const FileRecord& file, const std::string& root_path,
                      const std::string& upload_id, ChecksumSender& checksum_sender) {
    // An unreadable preference counts as switched off and is not returned as an error, since the
    // upload row has been written by this point.
    if (!pref) {
        log::warn(kDiscoveredFilesTarget,
                  "[Discovery] Erro ao ler preferência de checksum local; usando default false",
                  {{"target", "monitoring.discovery"}, {"error", pref.error()}});
        return false;
    }
    // Only the exact text "true" switches the request on. A missing preference, "TRUE" or "1" all
    // end here with false.
    if (!*pref || **pref != "true") return false;
    auto sent = checksum_sender.send(
        ChecksumMessage{target_id, file.full_path, root_path, upload_id, file_id});
    // A failed hand-off answers false as well, so the caller cannot tell it from a preference that
    // is off; the warning is the only trace of it.
    if (!sent) {
        log_checksum_hand_off_failed(target_id, file_id, file.full_path);
        return false;
    }
    return true;
}

// `started` comes from the caller so that time spent on getting a connection can count towards the
// slow-write warning.
std::expected<void, std::string> insert_monitoring_file_at(
    db::StatementCache& statements, std::int64_t file_id, const std::string& target_id,
    std::optional<std::int64_t> monitoring_id, const std::string& root_path,
    const std::optional<std::string>& subfolder, const std::optional<std::string>& status,
    std::chrono::steady_clock::time_point started) {
    const std::string status_text = status.value_or("valid");
    // A row that already exists is kept with its old status, and the run still succeeds with zero
    // changed rows; record_refused_monitoring_file reads that count. OR IGNORE does not cover
    // foreign keys, so a missing parent row is reported as an error below.
    auto st = statements.get(
        "INSERT OR IGNORE INTO monitoring_files (file_id, target_id, monitoring_id, "
        "root_path, subfolder, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "datetime('now'))");
    std::expected<void, std::string> r;
    if (!st) {
        r = std::unexpected(st.error());
    } else {
        (*st)->bind(1, file_id)
            .bind(2, target_id)
            .bind(3, monitoring_id)
            .bind(4, root_path)
            .bind(5, subfolder);
        (*st)->bind(6, status_text);
        r = (*st)->run();
    }
    if (!r) {
        const std::string& e = r.error();
        // Built once for the three log branches. The 0 and "" for absent values exist only in the
        // event; the row itself was bound with the optionals.
        std::vector<log::Field> fields{{"file_id", file_id},
                                       {"target_id", target_id},
                                       {"monitoring_id", monitoring_id.value_or(0)},
                                       {"subfolder", subfolder.value_or("")},
                                       {"status", status_text},
                                       {"error", e}};
        // The error text is lower-cased because SQLite spells this message with capitals. The
        // branches differ only in severity and wording: in each case the caller gets the error.
        if (lower_ascii(e).find("foreign key constraint") != std::string::npos) {
            log::warn(kDiscoveredFilesTarget,
                      "[Database] - monitoring_file ignorado: registro pai sumiu (provavelmente "
                      "monitoramento parado "
                      "durante discovery)",
                      std::move(fields));
        } else if (is_db_busy_error(e)) {
            log::warn(kDiscoveredFilesTarget,
                      "[Database] - falha transitória ao inserir monitoring_file",
                      std::move(fields));
        } else {
            log::error(kDiscoveredFilesTarget, "[Database] - deu erro ao inserir monitoring_file",
                       std::move(fields));
        }
        return std::unexpected(fmt::format("Erro ao inserir monitoring_file: {}", e));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // The time is cut to whole milliseconds, so 50.9 ms counts as 50 and stays silent; 51 ms is
    // the first value that warns.
    if (elapsed.count() > 50) {
        log::warn(kDiscoveredFilesTarget,
                  "[Database] insert_monitoring_file_complete demorou mais de 50ms",
                  {{"file_id", file_id},
                   {"target_id", target_id},
                   {"monitoring_id", monitoring_id.value_or(0)},
                   {"status", status_text},
                   {"rows_affected", db::changes(statements.db())},
                   {"duration_ms", static_cast<std::uint64_t>(elapsed.count())}});
    }
    return {};
}

}  // namespace

// For a single call: the cache lives only as long as this function, so nothing prepared is reused.
// A loop over files gains from the overload that takes a cache.
std::expected<std::int64_t, std::string> upsert_file(sqlite3* conn, const FileRecord& file) {
    db::StatementCache statements(conn);
    return upsert_file(statements, file);
}

// Answers the id of the file with this folder and name, whether it was new or known. For a known
// file the stored details are overwritten, absent values included, while discovered_at keeps its
// first time.
std::expected<std::int64_t, std::string> upsert_file(db::StatementCache& statements,
                                                     const FileRecord& file) {
    auto fail = [](const std::string& e) {
        return std::unexpected(fmt::format("Erro ao inserir/atualizar arquivo: {}", e));
    };
    // One binder serves both statements because ?1 to ?8 mean the same in each. Renumbering a
    // parameter in one of them would silently store values in the wrong columns of the other.
    auto bind_all = [&](db::Statement* st) {
        st->bind(1, file.directory_path)
            .bind(2, file.file_name)
            .bind(3, file.full_path)
            .bind(4, file.file_size);
        st->bind(5, file.file_mime)
            .bind(6, file.file_extension)
            .bind(7, file.media_type)
            .bind(8, file.checksum);
    };
    // A new file (the common case of a scan) is one plain INSERT whose id is the row id; only a
    // known one takes the update, with RETURNING, for which SQLite builds a temporary table.
    auto insert = statements.get(
        "INSERT INTO files (directory_path, file_name, full_path, file_size, file_mime, "
        "file_extension, media_type, checksum, discovered_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, datetime('now'), datetime('now')) "
        "ON CONFLICT(directory_path, file_name) DO NOTHING");
    if (!insert) return fail(insert.error());
    bind_all(*insert);
    if (auto ran = (*insert)->run(); !ran) return fail(ran.error());
    // The count has to be tested before the row id is read. After DO NOTHING it is 0, and
    // last_insert_rowid would still hold the id of some earlier insert on this connection.
    if (db::changes(statements.db()) == 1) return sqlite3_last_insert_rowid(statements.db());

    auto update = statements.get(
        "UPDATE files SET full_path = ?3, file_size = ?4, file_mime = ?5, file_extension = ?6, "
        "media_type = ?7, checksum = ?8, updated_at = datetime('now') "
        "WHERE directory_path = ?1 AND file_name = ?2 RETURNING id");
    if (!update) return fail(update.error());
    db::Statement* st = *update;
    bind_all(st);
    auto row = st->step();
    if (!row) return fail(row.error());
    // Possible when no transaction spans the two statements and the row that caused the conflict
    // is deleted between them.
    if (!*row) return fail("Query returned no rows");
    // Copied out now, because the step that finishes the statement leaves this row.
    auto id = col::integer(*st, 0);
    if (!id) return fail(id.error());
    // Finish the statement so that the write is complete before the caller goes on.
    if (auto rest = st->step(); !rest) return fail(rest.error());
    return *id;
}

namespace {

// A connection for the monitoring-row writes, with their check-out log lines.
std::expected<db::PooledConnection, std::string> monitoring_row_connection() {
    auto pool = db::get_db_pool();
    // A missing pool is returned without a log line; only a failed check-out from the pool is
    // logged here.
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (conn) return conn;
    // Contention is logged as a warning and anything else as an error. Both return the same kind
    // of text, so the difference shows only in the log.
    if (is_db_busy_error(conn.error())) {
        log::warn(kDiscoveredFilesTarget,
                  "[Database] - conexão indisponível temporariamente "
                  "(insert_monitoring_file_complete)",
                  {{"error", conn.error()}});
    } else {
        log::error(
            kDiscoveredFilesTarget,
            "[Database] - deu erro ao pegar conexão do banco (insert_monitoring_file_complete)",
            {{"error", conn.error()}});
    }
    return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
}

}  // namespace

std::expected<void, std::string> insert_monitoring_file_complete(
    std::int64_t file_id, const std::string& target_id, std::optional<std::int64_t> monitoring_id,
    const std::string& root_path, const std::optional<std::string>& subfolder,
    const std::optional<std::string>& status) {
    // Taken before the check-out, so waiting for a connection can set off the 50 ms warning too.
    const auto started = std::chrono::steady_clock::now();
    auto conn = monitoring_row_connection();
    if (!conn) return std::unexpected(conn.error());
    // Declared after the connection and therefore destroyed before it: the statements are gone
    // when the connection is given back.
    db::StatementCache statements(conn->get());
    return insert_monitoring_file_at(statements, file_id, target_id, monitoring_id, root_path,
                                     subfolder, status, started);
}

// True when the refusal is news: the monitoring row is new, or the recorded size differs from
// `size`. It depends on the files row still holding the earlier size, which insert_refused_file
// leaves untouched and upsert_file would overwrite.
std::expected<bool, std::string> record_refused_monitoring_file(
    std::int64_t file_id, const std::string& target_id, std::optional<std::int64_t> monitoring_id,
    const std::string& root_path, const std::optional<std::string>& subfolder,
    const std::string& status, std::int64_t size) {
    const auto started = std::chrono::steady_clock::now();
    auto conn = monitoring_row_connection();
    if (!conn) return std::unexpected(conn.error());
    db::StatementCache statements(conn->get());
    auto ins = insert_monitoring_file_at(statements, file_id, target_id, monitoring_id, root_path,
                                         subfolder, status, started);
    if (!ins) return std::unexpected(ins.error());
    // One changed row means the INSERT took effect, so this target had no monitoring row for the
    // file and the size need not be compared.
    if (db::changes(statements.db()) == 1) return true;
    // Known already: new only when another file took its name (its size is not the one
    // recorded). One statement claims it, so two passes over the same file cannot both.
    auto st = statements.get(
        "UPDATE files SET file_size = ?2, updated_at = datetime('now') "
        "WHERE id = ?1 AND file_size IS NOT ?2");
    if (!st) return std::unexpected(st.error());
    (*st)->bind(1, file_id).bind(2, size);
    if (auto r = (*st)->run(); !r) return std::unexpected(r.error());
    // With 100 recorded and 200 passed, the first call changes one row and answers true; a repeat
    // finds 200 and answers false. IS NOT also treats a recorded NULL as different, where <> would
    // match nothing.
    return db::changes(statements.db()) == 1;
}

// The clock starts here, so the slow-write warning covers the statement alone and not the time the
// caller spent on its connection.
std::expected<void, std::string> insert_monitoring_file_complete(
    db::StatementCache& statements, std::int64_t file_id, const std::string& target_id,
    std::optional<std::int64_t> monitoring_id, const std::string& root_path,
    const std::optional<std::string>& subfolder, const std::optional<std::string>& status) {
    return insert_monitoring_file_at(statements, file_id, target_id, monitoring_id, root_path,
                                     subfolder, status, std::chrono::steady_clock::now());
}

// Works in three steps: the upload row in an own transaction, the preference, then the hand-off.
// True means a checksum request was posted, not that a row was created. An upload that already
// existed yields its id and goes through the hand-off as well.
std::expected<bool, std::string> insert_upload_preparing(
    std::int64_t file_id, const std::string& target_id, std::optional<std::int64_t> monitoring_id,
    const FileRecord& file, const std::string& subfolder, const std::string& root_path,
    ChecksumSender& checksum_sender) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    std::string upload_id;
    {
        // The block gives the connection back before the preference is read and the request is
        // sent; only the upload id leaves it.
        auto conn = pool->get();
        if (!conn) return std::unexpected(fmt::format("Erro: {}", conn.error()));
        db::StatementCache statements(conn->get());
        bool insert_failed = false;
        auto r = create_upload_row(statements, file_id, target_id, monitoring_id, file, subfolder,
                                   false, insert_failed);
        if (!r) {
            // The scope has already ended its transaction when create_upload_row returns. Should
            // one still be open, it is closed here, because the marking below writes over a second
            // connection and would run into this one's lock.
            detail::rollback_if_open(conn->get());
            if (insert_failed) {
                // The write lock is free again before the status goes to "error" on another
                // connection.
                mark_upload_failure(file_id, target_id, r.error(), file.full_path, [&] {
                    return update_monitoring_file_status(file_id, target_id);
                });
            }
            return std::unexpected(r.error());
        }
        upload_id = std::move(*r);
    }
    const auto pref = db::get_preference_value(kChecksumPreferenceKey);
    return hand_to_checksum(pref, file_id, target_id, file, root_path, upload_id, checksum_sender);
}

std::expected<bool, std::string> insert_upload_preparing(
    db::StatementCache& statements, std::int64_t file_id, const std::string& target_id,
    std::optional<std::int64_t> monitoring_id, const FileRecord& file,
    const std::string& subfolder, const std::string& root_path, ChecksumSender& checksum_sender) {
    bool insert_failed = false;
    // Passing true lets the row join the caller's transaction when one is open, so it is kept or
    // undone together with the caller's other writes.
    auto r = create_upload_row(statements, file_id, target_id, monitoring_id, file, subfolder,
                               true, insert_failed);
    if (!r) {
        if (insert_failed) {
            // Marks over the same connection, so inside an open transaction the "error" status
            // also depends on the caller's COMMIT. A second connection would be blocked by the
            // lock this one holds.
            mark_upload_failure(file_id, target_id, r.error(), file.full_path, [&] {
                return update_monitoring_file_status(statements, file_id, target_id);
            });
        }
        return std::unexpected(r.error());
    }
    // Read through the caller's connection, which spares a second check-out for each file.
    const auto pref = db::get_preference_value(statements, kChecksumPreferenceKey);
    return hand_to_checksum(pref, file_id, target_id, file, root_path, *r, checksum_sender);
}

// The error field is a fixed text and not taken from the sender's result, so it says nothing about
// the particular failure.
void log_checksum_hand_off_failed(const std::string& target_id, std::int64_t file_id,
                                  const std::string& file_path) {
    log::warn(kDiscoveredFilesTarget,
              "[Discovery] Upload criado, mas envio para ChecksumActor falhou",
              {{"target", "monitoring.discovery"},
               {"target_id", target_id},
               {"file_id", file_id},
               {"file_path", file_path},
               {"error", "sending on a closed channel"}});
}

std::expected<void, std::string> update_monitoring_file_status(std::int64_t file_id,
                                                               const std::string& target_id) {
    auto pool = db::get_db_pool();
    if (!pool) return std::unexpected(pool.error());
    auto conn = pool->get();
    if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    db::StatementCache statements(conn->get());
    return update_monitoring_file_status(statements, file_id, target_id);
}

// Sets the status to "error" and to nothing else. If no row matches the file and target, zero rows
// change and the call still reports success.
std::expected<void, std::string> update_monitoring_file_status(db::StatementCache& statements,
                                                               std::int64_t file_id,
                                                               const std::string& target_id) {
    auto st = statements.get(
        "UPDATE monitoring_files SET status = ?1 WHERE file_id = ?2 AND target_id = ?3");
    if (!st)
        return std::unexpected(fmt::format("Erro ao atualizar monitoring_file: {}", st.error()));
    (*st)->bind(1, "error").bind(2, file_id).bind(3, target_id);
    if (auto r = (*st)->run(); !r)
        return std::unexpected(fmt::format("Erro ao atualizar monitoring_file: {}", r.error()));
    return {};
}

bool is_system_file_name(std::string_view name) {
    // An empty name is answered first and counts as an ordinary file.
    if (name.empty()) return false;
    const std::string n = lower_ascii(name);
    // Compared with the whole lower-cased name and not with its extension, so new entries must be
    // written in lower case.
    static constexpr std::string_view kNames[] = {
        "thumbs.db", ".ds_store",   "desktop.ini", ".localized", ".gitignore", ".gitkeep",
        ".lrcat",    ".lrcat-data", ".lrcat-lock", ".lrdata",    ".lrprev",    ".lrmprev"};
    if (std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames)) return true;
    // Covers hidden names, "~$" lock files such as "~$report.docx", and backup copies such as
    // "notes.txt~".
    if (n.starts_with(".") || n.starts_with("~$") || n.ends_with("~")) return true;
    const auto dot = n.rfind('.');
    // Only the last extension counts: "draft.TMP" is lower-cased and matches, "a.tmp.jpg" ends in
    // "jpg" and does not, and a plain "tmp" has no dot and does not either.
    return dot != std::string::npos && dot > 0 && n.substr(dot + 1) == "tmp";
}

// Gives the last part of the path, with both slash kinds as separators. "Trips\\2024//" loses its
// trailing slashes and yields "2024"; a path of slashes alone shrinks to nothing and yields no
// name.
std::optional<std::string> folder_name_of(std::string_view subfolder) {
    while (!subfolder.empty() && (subfolder.back() == '/' || subfolder.back() == '\\'))
        subfolder.remove_suffix(1);
    const auto sep = subfolder.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? subfolder : subfolder.substr(sep + 1);
    // Parts that do not name a folder, and bytes that are not UTF-8, give no name rather than an
    // error, so the upload is still created with a NULL folder name.
    if (last.empty() || last == "." || last == ".." || !col::is_valid_utf8(last))
        return std::nullopt;
    return std::string(last);
}

void SqlQuery::bind_to(db::Statement& st) const {
    // SQLite numbers parameters from 1, hence i + 1. The order of params therefore has to follow
    // the ?1, ?2 numbering of the SQL text; the visit picks the bind overload for the type each
    // value holds.
    for (size_t i = 0; i < params.size(); ++i) {
        std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, params[i]);
    }
}

// Only builds text and parameters and touches no database. The values stay out of the text, so the
// statement takes one of four forms, by target and by the upload filter.
SqlQuery list_monitoring_files(const std::optional<std::string>& target_id, std::uint64_t limit,
                               bool only_without_upload) {
    // SQLite integers are signed. Converted directly, the largest unsigned limit would become -1,
    // which SQLite reads as no limit at all; clamped, it becomes the largest signed value.
    const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(
        limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // The order of the columns is a contract with map_monitoring_file_row, which reads them by
    // position 0 to 11. The inner join drops rows without a file, while the left join keeps rows
    // whose target is gone, with a NULL name.
    std::string sql =
        "SELECT mf.file_id, f.full_path, f.file_name, mf.target_id, t.name as target_name, "
        "mf.status, "
        "f.file_extension, f.file_size, mf.created_at, mf.root_path, mf.subfolder, f.media_type "
        "FROM monitoring_files mf INNER JOIN files f ON f.id = mf.file_id LEFT JOIN targets t ON "
        "t.id = mf.target_id";
    // Together with the "u.id IS NULL" condition this keeps just the rows without an upload. It is
    // joined only on request, since a file with two uploads for the target would otherwise be
    // listed twice.
    if (only_without_upload)
        sql += " LEFT JOIN uploads u ON u.file_id = mf.file_id AND u.target_id = mf.target_id";
    SqlQuery q;
    if (target_id) {
        sql += " WHERE mf.target_id = ?1";
        if (only_without_upload) sql += " AND u.id IS NULL";
        sql += " ORDER BY mf.created_at DESC LIMIT ?2";
        // The target is ?1 and the limit ?2 here; without a target the limit moves up to ?1. Text
        // and list have to change together.
        q.params = {*target_id, clamped};
    } else {
        if (only_without_upload) sql += " WHERE u.id IS NULL";
        sql += " ORDER BY mf.created_at DESC LIMIT ?1";
        q.params = {clamped};
    }
    q.sql = std::move(sql);
    return q;
}

std::expected<MonitoringFileRow, std::string> map_monitoring_file_row(const db::Statement& s) {
    MonitoringFileRow r;
// Evaluates the read once and either stores its value or leaves the function with its error, so
// the first unreadable column ends the mapping. The do/while makes each use a single statement.
#define ORVANE_READ(dst, expr)                                  \
    do {                                                        \
        auto v_ = (expr);                                       \
        if (!v_) return std::unexpected(std::move(v_.error())); \
        dst = std::move(*v_);                                   \
    } while (0)
    ORVANE_READ(r.file_id, col::integer(s, 0));
    ORVANE_READ(r.file_path, col::text(s, 1));
    ORVANE_READ(r.file_name, col::text(s, 2));
    ORVANE_READ(r.target_id, col::text(s, 3));
    ORVANE_READ(r.target_name, col::optional_text(s, 4));
    ORVANE_READ(r.status, col::text(s, 5));
    ORVANE_READ(r.file_extension, col::optional_text(s, 6));
    ORVANE_READ(r.file_size, col::integer(s, 7));
    ORVANE_READ(r.created_at, col::text(s, 8));
    ORVANE_READ(r.root_path, col::text(s, 9));
    ORVANE_READ(r.subfolder, col::optional_text(s, 10));
    ORVANE_READ(r.media_type, col::optional_text(s, 11));
#undef ORVANE_READ
    return r;
}

// Adds the step's name to an error text and passes a success through unchanged, false included:
// false is an answer here and not a failure.
std::expected<bool, std::string> map_db_check_server_error(std::expected<bool, std::string> r) {
    if (!r) return std::unexpected(fmt::format("Erro db check server: {}", r.error()));
    return r;
}

// The counterpart for the monitoring insert, with its own prefix so that the two failures can be
// told apart by their text.
std::expected<void, std::string> map_insert_monitoring_error(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(fmt::format("Erro insert monitoring: {}", r.error()));
    return r;
}

// Hands out one location per call and keeps its place in `rows`, so the caller repeats the call
// until it gets nothing. After that `done` makes further calls return at once without stepping.
std::optional<DuplicateLocation> map_duplicate_location_row(DuplicateLocationRows& rows) {
    db::Statement& st = rows.statement();
    while (!rows.done) {
        auto row = st.step();
        // A step error ends the list just as the last row does, so the caller sees a shorter list
        // and no error. The reset ends the read that the statement would otherwise keep open.
        if (!row || !*row) {
            st.reset();
            rows.done = true;
            return std::nullopt;
        }
        auto target_id = col::text(st, 0);
        auto target_name = col::optional_text(st, 1);
        auto target_type = col::optional_text(st, 2);
        auto file_path = col::optional_text(st, 3);
        auto uploaded_at = col::optional_text(st, 4);
        // A row with an unreadable column is skipped and the loop steps on, so one bad row does
        // not hide those after it.
        if (!target_id || !target_name || !target_type || !file_path || !uploaded_at) continue;
        // A NULL name becomes "" and a NULL type "album", while the path and the upload time stay
        // optional. "local_folder" is the same for each row and does not come from the query.
        return DuplicateLocation{std::move(*target_id),          target_name->value_or(""),
                                 target_type->value_or("album"), "local_folder",
                                 std::move(*file_path),          std::move(*uploaded_at)};
    }
    return std::nullopt;
}

std::expected<std::int64_t, std::string> insert_refused_file(sqlite3* conn, const std::string& path,
                                                             const std::string& directory,
                                                             const std::string& name,
                                                             std::int64_t size) {
    db::StatementCache statements(conn);
    return insert_refused_file(statements, path, directory, name, size);
}

// Makes sure a files row exists and answers its id. A known row is left as it is, old size
// included, which is what allows record_refused_monitoring_file to notice a replaced file.
std::expected<std::int64_t, std::string> insert_refused_file(db::StatementCache& statements,
                                                             const std::string& path,
                                                             const std::string& directory,
                                                             const std::string& name,
                                                             std::int64_t size) {
    if (auto ins = statements.get(
            "INSERT INTO files (full_path, directory_path, file_name, file_size, discovered_at) "
            "VALUES (?1, ?2, ?3, ?4, datetime('now')) "
            "ON CONFLICT(directory_path, file_name) DO NOTHING")) {
        (*ins)->bind(1, path).bind(2, directory).bind(3, name).bind(4, size);
        (void)(*ins)->run();  // a failure shows as the missing row below
    }
    // Needed for both cases: after a conflict the INSERT gives no usable row id, so the id is
    // looked up by the same folder and name. If the insert failed and no older row exists, this
    // finds nothing and that becomes the error.
    auto sel = statements.get("SELECT id FROM files WHERE directory_path = ?1 AND file_name = ?2");
    if (!sel) return std::unexpected(sel.error());
    (*sel)->bind(1, directory).bind(2, name);
    auto row = (*sel)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    return (*sel)->column_int(0);
}

std::expected<std::optional<std::string>, std::string> monitoring_file_status(
    sqlite3* conn, std::int64_t file_id, const std::string& target_id) {
    db::StatementCache statements(conn);
    return monitoring_file_status(statements, file_id, target_id);
}

// An empty optional means that the target has no monitoring row for this file yet, which differs
// from a failed query. Callers have to check both levels.
std::expected<std::optional<std::string>, std::string> monitoring_file_status(
    db::StatementCache& statements, std::int64_t file_id, const std::string& target_id) {
    auto st = statements.get(
        "SELECT status FROM monitoring_files WHERE file_id = ?1 AND target_id = ?2");
    if (!st) return std::unexpected(st.error());
    (*st)->bind(1, file_id).bind(2, target_id);
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    // Copied into a string of its own, so the answer stays valid when the cached statement is used
    // again.
    return std::optional<std::string>((*st)->column_text(0));
}

}  // namespace orvane::store
