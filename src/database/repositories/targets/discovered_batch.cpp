/*
 * Records a batch of discovered files for one target in a single write transaction, using a
 * temporary table as the workspace. The entries are loaded there, numbered by their index, and a
 * fixed sequence of set-wide statements fills in what the database knows, then writes the file,
 * status and upload rows from it. After the commit the table's findings, already read back by
 * index, become one outcome per entry, with its log events and possible checksum hand-off. A
 * failure before that point rolls back the whole batch. The statement order matters, because later
 * steps rely on columns filled by earlier ones.
 */
#include "database/repositories/targets/discovered_batch.hpp"

#include <fmt/format.h>

#include <sqlite3.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "database/helpers.hpp"
#include "database/preferences.hpp"
#include "database/repositories/targets/discovered_files.hpp"
#include "database/repositories/targets/store_common.hpp"
#include "database/write_retry.hpp"
#include "shared/async/clock.hpp"
#include "shared/log_hold.hpp"
#include "shared/paths.hpp"

namespace orvane::store {
namespace {

constexpr std::string_view kFilesTarget = "app::database::repositories::files";
constexpr std::string_view kFileDiscoveryTarget = "app::database::repositories::file_discovery";
constexpr std::string_view kFoldersTarget = "app::database::repositories::target_folders";
// Applied to a file's share of a statement and compared strictly, so a share of exactly 50 ms
// gives no warning.
constexpr auto kSlowStep = std::chrono::milliseconds(50);

// Counts calls, including those with an empty batch and those that fail. It orders no other
// memory, so relaxed access is enough.
std::atomic<std::uint64_t> g_batch_writes{0};

// The batch's rows, what the caller knows of each file, and what the statements below find.
constexpr std::string_view kCreateBatchTable =
    "CREATE TEMP TABLE IF NOT EXISTS discovery_batch ("
    "seq INTEGER PRIMARY KEY, full_path TEXT NOT NULL, directory_path TEXT NOT NULL, "
    "file_name TEXT NOT NULL, file_size INTEGER NOT NULL, file_mime TEXT, file_extension TEXT, "
    "media_type TEXT, checksum TEXT, refusal TEXT, subfolder TEXT, local_path TEXT, "
    "check_media TEXT, upload_media TEXT, upload_subfolder TEXT, folder_name TEXT, "
    "new_upload_id TEXT, "
    "file_id INTEGER, prior_status TEXT, check_folder INTEGER, upload_folder INTEGER, "
    "in_server INTEGER NOT NULL DEFAULT 0, queued INTEGER NOT NULL DEFAULT 0, "
    "existing_upload TEXT, prior_size INTEGER)";
// Must match the column list in values_sql and the bind offsets in fill; the columns after these
// are filled by later statements.
constexpr int kBatchColumns = 17;  // seq and the caller's sixteen
// A full insert binds 50 × 17 = 850 parameters, below SQLite's older default limit of 999. Raising
// either number raises that product.
constexpr std::size_t kRowsPerInsert = 50;

constexpr std::string_view kClearBatch = "DELETE FROM temp.discovery_batch";

constexpr std::string_view kMonitoringId =
    "SELECT id FROM monitorings WHERE target_id = ?1 AND deleted_at IS NULL";

// New files in batch order, so their ids follow it; a known accepted file takes its new facts,
// a known refused one (no media type: an accepted file always has one) is left as it is.
constexpr std::string_view kUpsertFiles =
    "INSERT INTO files (directory_path, file_name, full_path, file_size, file_mime, "
    "file_extension, media_type, checksum, discovered_at, updated_at) "
    "SELECT directory_path, file_name, full_path, file_size, file_mime, file_extension, "
    "media_type, checksum, datetime('now'), datetime('now') FROM temp.discovery_batch "
    "WHERE true ORDER BY seq "
    "ON CONFLICT(directory_path, file_name) DO UPDATE SET full_path = excluded.full_path, "
    "file_size = excluded.file_size, file_mime = excluded.file_mime, "
    "file_extension = excluded.file_extension, media_type = excluded.media_type, "
    "checksum = excluded.checksum, updated_at = datetime('now') "
    "WHERE excluded.media_type IS NOT NULL";

// Each file's id, its status for the target as it stood before the batch (a refused file's
// only tells whether its row is new), the size recorded for it (a known refused file's is the
// one it was first recorded with), and the cached remote folder of its subfolder for the
// in-server test and for the upload.
constexpr std::string_view kFindExisting =
    "UPDATE temp.discovery_batch SET "
    "file_id = (SELECT f.id FROM files f WHERE f.directory_path = discovery_batch.directory_path "
    "AND f.file_name = discovery_batch.file_name), "
    "prior_status = (SELECT mf.status FROM files f "
    "JOIN monitoring_files mf ON mf.file_id = f.id AND mf.target_id = ?1 "
    "WHERE f.directory_path = discovery_batch.directory_path "
    "AND f.file_name = discovery_batch.file_name), "
    "prior_size = (SELECT f.file_size FROM files f "
    "WHERE f.directory_path = discovery_batch.directory_path "
    "AND f.file_name = discovery_batch.file_name), "
    "check_folder = CASE WHEN refusal IS NULL AND subfolder IS NOT NULL THEN (SELECT CASE WHEN "
    "discovery_batch.check_media = 'photo' THEN tf.remote_id_foto ELSE tf.remote_id_video END "
    "FROM target_folders tf WHERE tf.target_id = ?1 AND tf.local_path = "
    "discovery_batch.local_path) "
    "END, "
    "upload_folder = CASE WHEN refusal IS NULL AND upload_subfolder IS NOT NULL THEN (SELECT CASE "
    "WHEN discovery_batch.upload_media = 'photo' THEN tf.remote_id_foto ELSE tf.remote_id_video "
    "END FROM target_folders tf WHERE tf.target_id = ?1 "
    "AND tf.local_path = discovery_batch.local_path) END";

// New accepted files whose remote folder is known (the root, or a cached one): the in-server test.
constexpr std::string_view kInServerCandidates =
    "SELECT seq, subfolder IS NULL, check_folder FROM temp.discovery_batch "
    "WHERE refusal IS NULL AND prior_status IS NULL "
    "AND (subfolder IS NULL OR check_folder IS NOT NULL) ORDER BY seq";
constexpr std::string_view kMarkInServer =
    "UPDATE temp.discovery_batch SET in_server = 1 WHERE seq = ?1";

// The refusal text itself becomes the status of a refused file. An accepted file gets "in_server"
// or "valid", and only when it had no status for this target, so an existing status is never
// overwritten; OR IGNORE leaves a known refused file's row alone.
constexpr std::string_view kInsertMonitoringFiles =
    "INSERT OR IGNORE INTO monitoring_files (file_id, target_id, monitoring_id, root_path, "
    "subfolder, status, created_at) "
    "SELECT file_id, ?1, ?2, ?3, subfolder, COALESCE(refusal, CASE WHEN in_server = 1 THEN "
    "'in_server' ELSE 'valid' END), datetime('now') FROM temp.discovery_batch "
    "WHERE refusal IS NOT NULL OR prior_status IS NULL ORDER BY seq";

// A known refused file whose size is not the recorded one was replaced by another file of that
// name: that one is new, and its size becomes the recorded one.
constexpr std::string_view kReplacedRefusedFiles =
    "UPDATE files SET file_size = b.file_size, updated_at = datetime('now') "
    "FROM temp.discovery_batch b WHERE files.id = b.file_id AND b.refusal IS NOT NULL "
    "AND b.prior_status IS NOT NULL AND b.prior_size IS NOT b.file_size";

// Files to queue ("valid" now or before), with the upload each already has for the target.
constexpr std::string_view kFindUploads =
    "UPDATE temp.discovery_batch SET queued = 1, existing_upload = (SELECT u.id FROM uploads u "
    "WHERE u.file_id = discovery_batch.file_id AND u.target_id = ?1 LIMIT 1) "
    "WHERE refusal IS NULL AND ((prior_status IS NULL AND in_server = 0) "
    "OR prior_status = 'valid')";

// At the root, or with the cached remote folder: "pending" (with its id); else "preparing".
constexpr std::string_view kInsertUploads =
    "INSERT INTO uploads (id, file_id, target_id, monitoring_id, file_name, file_path, "
    "file_size, file_mime, file_extension, media_type, checksum, folder_id, folder_name, "
    "subfolder, status, progress, retries, discovered_at, created_at, updated_at) "
    "SELECT new_upload_id, file_id, ?1, ?2, file_name, full_path, file_size, file_mime, "
    "file_extension, upload_media, checksum, "
    "CASE WHEN upload_subfolder IS NULL THEN NULL ELSE upload_folder END, folder_name, "
    "upload_subfolder, "
    "CASE WHEN upload_subfolder IS NULL OR upload_folder IS NOT NULL THEN 'pending' "
    "ELSE 'preparing' END, 0, 0, datetime('now'), datetime('now'), datetime('now') "
    "FROM temp.discovery_batch WHERE queued = 1 AND existing_upload IS NULL ORDER BY seq";

// Read after all writes, yet prior_status, prior_size and existing_upload still hold the state
// found before the matching insert or update, because they were copied into the batch table.
constexpr std::string_view kOutcomes =
    "SELECT seq, file_id, prior_status, check_folder, upload_folder, in_server, queued, "
    "existing_upload, prior_size FROM temp.discovery_batch ORDER BY seq";

// Builds one parameter group per row. The text depends only on the row count, so 120 entries need
// two texts: one for the two chunks of 50 and one for the last 20.
std::string values_sql(std::size_t rows) {
    std::string sql =
        "INSERT INTO temp.discovery_batch (seq, full_path, directory_path, file_name, file_size, "
        "file_mime, file_extension, media_type, checksum, refusal, subfolder, local_path, "
        "check_media, upload_media, upload_subfolder, folder_name, new_upload_id) VALUES ";
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r == 0 ? "(" : ",(";
        for (int c = 0; c < kBatchColumns; ++c) sql += c == 0 ? "?" : ",?";
        sql += ")";
    }
    return sql;
}

// What the statements found for one file.
struct Found {
    // Optional only because the column can be NULL; read_outcomes refuses the batch if it is
    // missing, so later code reads it unchecked.
    std::optional<std::int64_t> file_id;
    std::optional<std::string> prior_status;
    // Looked up by the media type used for the in-server test, while upload_folder uses the
    // upload's media type. Photos and videos have separate remote folders, so the two can differ.
    std::optional<std::int64_t> check_folder;
    std::optional<std::int64_t> upload_folder;
    bool in_server = false;
    bool queued = false;
    std::optional<std::string> existing_upload;
    std::optional<std::int64_t> prior_size;
};

// The caller's facts of one file as the statements use them.
struct Prepared {
    std::optional<std::string> local_path;       // the subfolder in canonical form
    std::optional<std::string> upload_subfolder;  // empty subfolder: the root
    std::optional<std::string> folder_name;
    // "other" when the file has no media type; the folder look-up takes the video folder for
    // whatever is not "photo".
    std::string upload_media;
    // Stays empty for a refused file, which never gets an upload.
    std::string new_upload_id;
};

// Holds references to the caller's statements, ids and entries, so these must outlive it. Call
// prepare_rows first, then fill, then the steps in the order used by record_discovered_files. The
// seq column is the index into entries, prepared_ and tested_events_, which is how rows find their
// way back to their files.
class Batch {
  public:
    Batch(db::StatementCache& statements, const std::string& target_id,
          const std::string& root_path, const std::vector<DiscoveredEntry>& entries)
        : st_(statements), target_id_(target_id), root_(root_path), entries_(entries) {}

    // With both overloads present a bare string literal would be ambiguous, so callers wrap
    // literals in a string_view.
    std::expected<void, std::string> run(const std::string& sql) { return run(std::string_view(sql)); }
    std::expected<void, std::string> run(std::string_view sql) {
        auto st = st_.get(sql);
        if (!st) return std::unexpected(st.error());
        return (*st)->run();
    }

    // Touches no database and so runs before the transaction, keeping this work out of the time
    // the write lock is held.
    void prepare_rows() {
        prepared_.resize(entries_.size());
        tested_events_.resize(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const auto& e = entries_[i];
            auto& p = prepared_[i];
            // An empty subfolder still gets a local_path but no upload_subfolder, so its upload
            // goes to the root with no folder name.
            if (e.subfolder) p.local_path = normalize_path_separators(*e.subfolder);
            if (e.subfolder && !e.subfolder->empty()) {
                p.upload_subfolder = *e.subfolder;
                p.folder_name = folder_name_of(*e.subfolder);
            }
            p.upload_media = e.file.media_type.value_or("other");
            // Made for every accepted file, since it is not yet known which ones need an upload;
            // it is used only if no upload exists.
            if (!e.refusal) p.new_upload_id = detail::new_uuid_v4();
        }
    }

    std::expected<void, std::string> fill() {
        if (auto r = run(kCreateBatchTable); !r) return r;
        // The temporary table lives as long as the connection, so rows from an earlier batch could
        // still be there and their seq values would clash with the new ones.
        if (auto r = run(kClearBatch); !r) return r;
        for (std::size_t at = 0; at < entries_.size(); at += kRowsPerInsert) {
            const std::size_t n = std::min(kRowsPerInsert, entries_.size() - at);
            auto st = st_.get(values_sql(n));
            if (!st) return std::unexpected(st.error());
            db::Statement& s = **st;
            for (std::size_t r = 0; r < n; ++r) {
                const std::size_t i = at + r;
                const auto& e = entries_[i];
                const auto& p = prepared_[i];
                // Parameters count from 1, and each row takes the next 17: row 0 binds 1 to 17,
                // row 2 starts at offset 34 and binds 35 to 51.
                const int b = static_cast<int>(r) * kBatchColumns;
                s.bind(b + 1, static_cast<std::int64_t>(i))
                    .bind(b + 2, e.file.full_path)
                    .bind(b + 3, e.file.directory_path)
                    .bind(b + 4, e.file.file_name)
                    .bind(b + 5, e.file.file_size);
                s.bind(b + 6, e.file.file_mime)
                    .bind(b + 7, e.file.file_extension)
                    .bind(b + 8, e.file.media_type)
                    .bind(b + 9, e.file.checksum)
                    .bind(b + 10, e.refusal);
                s.bind(b + 11, e.subfolder)
                    .bind(b + 12, p.local_path)
                    .bind(b + 13, e.check_media_type)
                    .bind(b + 14, p.upload_media)
                    .bind(b + 15, p.upload_subfolder);
                s.bind(b + 16, p.folder_name);
                if (e.refusal) {
                    // Bound explicitly so that the column is NULL; a refused file is never marked
                    // queued and its id is never read.
                    s.bind(b + 17, nullptr);
                } else {
                    s.bind(b + 17, p.new_upload_id);
                }
            }
            if (auto r = s.run(); !r) return r;
        }
        return {};
    }

    // A target without a live monitoring and a look-up that fails both give none, and the batch
    // goes on without a monitoring id. At most one row is read, so the statement is reset by hand.
    std::optional<std::int64_t> monitoring_id() {
        auto st = st_.get(kMonitoringId);
        if (!st) return std::nullopt;
        (*st)->bind(1, target_id_);
        std::optional<std::int64_t> id;
        if (auto row = (*st)->step(); row && *row && !(*st)->is_null(0))
            id = (*st)->column_int(0);
        (*st)->reset();
        return id;
    }

    // The "WHERE true" in this statement is needed: without it SQLite would take the ON of ON
    // CONFLICT for a join condition of the SELECT.
    std::expected<void, std::string> upsert_files() { return run(kUpsertFiles); }

    // Must come after upsert_files, so that new files already have an id, and before
    // insert_monitoring_files, since otherwise each new file would seem to have had a status
    // already.
    std::expected<void, std::string> find_existing() {
        auto st = st_.get(kFindExisting);
        if (!st) return std::unexpected(st.error());
        (*st)->bind(1, target_id_);
        return (*st)->run();
    }

    // Every row of `s` through `on_row`; the statement is reset however the read ends.
    template <class OnRow>
    static std::expected<void, std::string> each_row(db::Statement& s, OnRow&& on_row) {
        for (;;) {
            auto row = s.step();
            if (!row || !*row) {
                s.reset();
                if (!row) return std::unexpected(row.error());
                return {};
            }
            on_row(s);
        }
    }

    // Asks the caller's test about each candidate and marks the hits, which later get the status
    // "in_server" and no upload. New files in a subfolder without a cached remote folder are not
    // candidates and count as not on the server.
    std::expected<void, std::string> test_in_server(const InServerTest& in_server) {
        // The candidates are all read before the first test, so no read of the batch table is open
        // while its rows are being marked or the caller's test runs.
        std::vector<std::pair<std::size_t, std::optional<std::int64_t>>> candidates;
        {
            auto st = st_.get(kInServerCandidates);
            if (!st) return std::unexpected(st.error());
            auto read = each_row(**st, [&](const db::Statement& s) {
                const bool at_root = s.column_int(1) != 0;
                // At the root the test gets no folder id; elsewhere the candidate query guarantees
                // that check_folder is not NULL.
                candidates.emplace_back(static_cast<std::size_t>(s.column_int(0)),
                                        at_root ? std::nullopt
                                                : std::optional<std::int64_t>(s.column_int(2)));
            });
            if (!read) return read;
        }
        for (const auto& [seq, folder] : candidates) {
            // What the test logs belongs to its file, before the file's own events.
            log::EventHold hold;
            // Runs inside the open write transaction, so a slow test keeps other writers waiting.
            auto known = in_server(folder, entries_[seq].file.file_name);
            tested_events_[seq] = hold.take();
            // One failed test ends the whole batch, and the caller's rollback undoes the files
            // already written.
            if (!known) return std::unexpected(fmt::format("Erro db check server: {}", known.error()));
            if (!*known) continue;
            auto st = st_.get(kMarkInServer);
            if (!st) return std::unexpected(st.error());
            (*st)->bind(1, static_cast<std::int64_t>(seq));
            if (auto r = (*st)->run(); !r) return r;
        }
        return {};
    }

    // Needs the in_server marks from test_in_server, because they decide the status written here.
    std::expected<void, std::string> insert_monitoring_files(std::optional<std::int64_t> mid) {
        auto st = st_.get(kInsertMonitoringFiles);
        if (!st) return std::unexpected(st.error());
        (*st)->bind(1, target_id_).bind(2, mid).bind(3, root_);
        return (*st)->run();
    }

    // Uses the size saved by find_existing. If 100 was recorded and the file now has 250,
    // files.file_size becomes 250 while prior_size stays 100, which later lets the outcome report
    // the file as newly recorded.
    std::expected<void, std::string> record_replaced_refused_files() {
        return run(kReplacedRefusedFiles);
    }

    // Works in two steps: the first marks the files to queue and notes any upload they already
    // have, the second inserts only where none was found. Since existing_upload is filled before
    // the insert, a new upload is not mistaken for an old one.
    std::expected<void, std::string> insert_uploads(std::optional<std::int64_t> mid) {
        auto find = st_.get(kFindUploads);
        if (!find) return std::unexpected(find.error());
        (*find)->bind(1, target_id_);
        if (auto r = (*find)->run(); !r) return r;
        auto st = st_.get(kInsertUploads);
        if (!st) return std::unexpected(st.error());
        (*st)->bind(1, target_id_).bind(2, mid);
        return (*st)->run();
    }

    // Turns the batch table back into a vector in entry order. The checks at the end guarantee one
    // row and one file id per entry, on which the code after the commit depends.
    std::expected<std::vector<Found>, std::string> read_outcomes() {
        std::vector<Found> found(entries_.size());
        auto st = st_.get(kOutcomes);
        if (!st) return std::unexpected(st.error());
        std::size_t rows = 0;
        auto read = each_row(**st, [&](const db::Statement& s) {
            const auto seq = static_cast<std::size_t>(s.column_int(0));
            // A seq outside the batch is not counted either, so the row check below works only
            // with rows that were placed.
            if (seq >= found.size()) return;
            Found& f = found[seq];
            f.file_id = s.column_optional_int(1);
            f.prior_status = s.column_optional_text(2);
            f.check_folder = s.column_optional_int(3);
            f.upload_folder = s.column_optional_int(4);
            f.in_server = s.column_int(5) != 0;
            f.queued = s.column_int(6) != 0;
            f.existing_upload = s.column_optional_text(7);
            f.prior_size = s.column_optional_int(8);
            ++rows;
        });
        if (!read) return std::unexpected(read.error());
        if (rows != entries_.size()) return std::unexpected(std::string("batch rows missing"));
        for (const auto& f : found)
            if (!f.file_id) return std::unexpected(std::string("Query returned no rows"));
        return found;
    }

    const Prepared& prepared(std::size_t i) const { return prepared_[i]; }
    // Moves the events out, so a second call for the same file gives an empty list.
    std::vector<log::Event> take_tested_events(std::size_t i) {
        return std::exchange(tested_events_[i], {});
    }

  private:
    db::StatementCache& st_;
    const std::string& target_id_;
    const std::string& root_;
    const std::vector<DiscoveredEntry>& entries_;
    std::vector<Prepared> prepared_;
    std::vector<std::vector<log::Event>> tested_events_;
};

// The events the file-by-file path logs for one file, in its order, built only when wanted:
// the remote-folder look-up before the in-server test, then the upload's.
void log_folder_lookup(const DiscoveredEntry& e, const Found& f, const std::string& target_id) {
    // Refused files and files with an earlier status had no in-server test, so there was no
    // look-up to log.
    if (e.refusal || f.prior_status) return;
    if (e.subfolder && !f.check_folder && !e.subfolder->empty() &&
        log::enabled(log::Level::Debug, kFoldersTarget)) {
        log::debug(kFoldersTarget, "[FolderBatch] Pasta não encontrada no cache para local_path",
                   {{"target", "monitoring.folder"},
                    {"target_id", target_id},
                    {"local_path", *e.subfolder},
                    {"media_type", e.check_media_type}});
    }
}

void log_upload(const DiscoveredEntry& e, const Prepared& p, const Found& f,
                const std::string& target_id) {
    if (e.refusal) return;
    // A file with another earlier status, such as "in_server", is not queued; a new file found on
    // the server is stopped by the queued flag below.
    if (f.prior_status && *f.prior_status != "valid") return;
    if (!f.queued || !log::enabled(log::Level::Debug, kFilesTarget)) return;
    if (f.existing_upload) {
        log::debug(kFilesTarget, "[FileDiscovery] Upload já existe, ignorando (deduplicação)",
                   {{"file_id", *f.file_id},
                    {"target_id", target_id},
                    {"existing_upload_id", *f.existing_upload},
                    {"file_path", e.file.full_path}});
        return;
    }
    // Repeats in code the status choice of kInsertUploads, so the two must change together. A root
    // upload is "pending" without a folder, a subfolder with a cached remote folder is "pending"
    // with its id, and one without is "preparing".
    std::optional<std::int64_t> folder_id;
    std::string status = "pending";
    if (p.upload_subfolder) {
        folder_id = f.upload_folder;
        if (!folder_id) {
            status = "preparing";
            log::debug(kFilesTarget, "[FolderBatch] Pasta não encontrada no cache para local_path",
                       {{"target", "monitoring.folder"},
                        {"target_id", target_id},
                        {"local_path", p.local_path.value_or("")},
                        {"media_type", p.upload_media}});
        }
    }
    const std::string sub = e.subfolder.value_or("");
    log::debug(kFilesTarget, "[FileDiscovery] Criando upload de monitoramento",
               {{"file_id", *f.file_id},
                {"target_id", target_id},
                {"folder_name_param", sub},
                {"folder_name_only", p.folder_name.value_or("")},
                {"subfolder_path", p.upload_subfolder.value_or("")},
                {"folder_id", folder_id.value_or(0)},
                {"status", status},
                {"upload_id", p.new_upload_id},
                {"file_path", e.file.full_path}});
}

// Whether the file has a monitoring_files step in the file-by-file path: a refused file always,
// an accepted one only when it had no status yet.
bool writes_monitoring_row(const DiscoveredEntry& e, const Found& f) {
    // Must agree with the WHERE of kInsertMonitoringFiles, since the count of these files divides
    // that statement's time. A known refused file counts although its insert is ignored.
    return e.refusal || !f.prior_status;
}

// A step of the batch covers many files with one statement; a file's time in it is its share,
// the statement's time over the files it covers. The 50 ms bound is a file's, as on the
// file-by-file path: a whole statement over thousands of files takes longer and is still fast.
std::chrono::milliseconds share_of(rt::Clock::Duration spent, std::size_t files) {
    // Guards the division when no file took part in the step, for example when all entries are
    // accepted and already known.
    if (files == 0) return {};
    // Two seconds over 1000 files give 2 ms each and no warning; three seconds over 40 files give
    // 75 ms and a warning. Fractions are cut off, so 50.9 ms counts as 50.
    return std::chrono::duration_cast<std::chrono::milliseconds>(spent / files);
}

void warn_slow_file_row(const DiscoveredEntry& e, const Found& f, std::chrono::milliseconds ms) {
    if (ms <= kSlowStep) return;
    log::warn(kFileDiscoveryTarget,
              e.refusal ? "[Database] insert_file demorou mais de 50ms"
                        : "[Database] insert_discovered_file demorou mais de 50ms",
              {{"file_id", *f.file_id},
               {"file_name", e.file.file_name},
               {"path", e.file.full_path},
               {"duration_ms", static_cast<std::int64_t>(ms.count())}});
}

void warn_slow_monitoring_row(const DiscoveredEntry& e, const Found& f, const std::string& target_id,
                              std::optional<std::int64_t> monitoring_id,
                              std::chrono::milliseconds ms) {
    if (ms <= kSlowStep || !writes_monitoring_row(e, f)) return;
    // Rebuilds the status the SQL wrote, with the same precedence: refusal first, then the
    // in-server mark, then "valid".
    std::string status = e.refusal ? *e.refusal : f.in_server ? "in_server" : "valid";
    // A refused file whose row was already there was ignored by the INSERT OR IGNORE.
    const std::int64_t rows_affected = e.refusal && f.prior_status ? 0 : 1;
    log::warn(kFilesTarget, "[Database] insert_monitoring_file_complete demorou mais de 50ms",
              {{"file_id", *f.file_id},
               {"target_id", target_id},
               {"monitoring_id", monitoring_id.value_or(0)},
               {"status", std::move(status)},
               {"rows_affected", rows_affected},
               {"duration_ms", static_cast<std::uint64_t>(ms.count())}});
}

}  // namespace

std::uint64_t discovered_batch_writes() {
    return g_batch_writes.load(std::memory_order_relaxed);
}

std::expected<std::vector<DiscoveredOutcome>, DiscoveredBatchFault> record_discovered_files(
    db::StatementCache& statements, const std::string& target_id, const std::string& root_path,
    const std::vector<DiscoveredEntry>& entries, const InServerTest& in_server,
    ChecksumSender& checksum_sender) {
    g_batch_writes.fetch_add(1, std::memory_order_relaxed);
    // An empty batch opens no transaction, though it has already been counted.
    if (entries.empty()) return std::vector<DiscoveredOutcome>{};
    // The same connection runs the statements and answers whether a transaction is still open.
    sqlite3* conn = statements.db();
    Batch batch(statements, target_id, root_path, entries);
    batch.prepare_rows();

    // IMMEDIATE takes the write lock at the start, so a busy database shows up here, where nothing
    // has been done yet. Only this step goes through the retry helper; the work after it is tried
    // once.
    auto begun = db::with_write_retry("discovery.process_discovered_files", [&] {
        return batch.run(std::string_view("BEGIN IMMEDIATE"));
    });
    if (!begun) {
        // Statements are reset before the rollback so that none is left half-read across it.
        statements.reset_all();
        detail::rollback_if_open(conn);
        return std::unexpected(DiscoveredBatchFault{
            fmt::format("Erro ao iniciar transação: {}", begun.error()), false});
    }

    // Starts as a success without a value, which means the checksum is off.
    std::expected<std::optional<std::string>, std::string> preference;
    std::optional<std::int64_t> monitoring_id;
    rt::Clock::Duration files_spent{}, monitoring_spent{};
    // Nothing of an attempt that is undone shows; what the work logs besides its files' own
    // events comes first once it stands.
    log::EventHold attempt_hold;
    // The lambda gives every step the same way out: an early return leaves the transaction open,
    // and the code after it rolls back.
    auto written = [&]() -> std::expected<std::vector<Found>, std::string> {
        if (auto r = batch.fill(); !r) return std::unexpected(r.error());
        monitoring_id = batch.monitoring_id();
        auto& clock = rt::app_clock();
        // Only the files upsert and the monitoring_files insert are timed; the in-server tests
        // between them count towards neither.
        auto started = clock.now();
        if (auto r = batch.upsert_files(); !r) return std::unexpected(r.error());
        files_spent = clock.now() - started;
        if (auto r = batch.find_existing(); !r) return std::unexpected(r.error());
        if (auto r = batch.test_in_server(in_server); !r) return std::unexpected(r.error());
        started = clock.now();
        if (auto r = batch.insert_monitoring_files(monitoring_id); !r)
            return std::unexpected(r.error());
        monitoring_spent = clock.now() - started;
        if (auto r = batch.record_replaced_refused_files(); !r) return std::unexpected(r.error());
        if (auto r = batch.insert_uploads(monitoring_id); !r) return std::unexpected(r.error());
        auto found = batch.read_outcomes();
        if (!found) return found;
        // A failed read is kept rather than returned, so it does not undo the batch; it is logged
        // later for each queued file.
        preference = db::get_preference_value(statements, kChecksumPreferenceKey);
        // A statement still in mid-step could make the COMMIT fail, so all are reset before the
        // last two commands.
        statements.reset_all();
        if (auto r = batch.run(kClearBatch); !r) return std::unexpected(r.error());
        if (auto r = batch.run(std::string_view("COMMIT")); !r)
            return std::unexpected(db::err_finish_transaction(r.error()));
        return found;
    }();
    statements.reset_all();
    // Autocommit is 0 while a transaction is open. Even if each step reported success, an open
    // transaction means the rows are not yet durable, so the batch counts as failed and is rolled
    // back.
    if (!written || sqlite3_get_autocommit(conn) == 0) {
        detail::rollback_if_open(conn);
        return std::unexpected(
            DiscoveredBatchFault{written ? std::string("transaction left open") : written.error()});
    }

    // The rows stand: the answers, the log events and the checksum hand-offs.
    std::vector<log::Event> stray = attempt_hold.take();
    std::size_t monitoring_rows = 0;
    for (std::size_t i = 0; i < entries.size(); ++i)
        monitoring_rows += writes_monitoring_row(entries[i], (*written)[i]) ? 1 : 0;
    const auto files_share = share_of(files_spent, entries.size());
    const auto monitoring_share = share_of(monitoring_spent, monitoring_rows);
    // Only the exact text "true" turns the hand-off on; an error, a missing preference or another
    // text leaves it off.
    const bool checksum_on = preference && *preference && **preference == "true";
    std::vector<DiscoveredOutcome> outcomes(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const Found& f = (*written)[i];
        const Prepared& p = batch.prepared(i);
        DiscoveredOutcome& o = outcomes[i];
        // Cannot be empty here, because read_outcomes fails the batch when a file has no id.
        o.file_id = *f.file_id;
        log::EventHold hold;
        // Delivered while the first file's hold is active, so these events lead that file's list.
        if (i == 0)
            for (auto& event : stray) log::deliver(std::move(event));
        // The calls from here to log_upload set the order of a file's events, so moving one
        // changes the order the caller sees.
        warn_slow_file_row(e, f, files_share);
        for (auto& event : batch.take_tested_events(i)) log::deliver(std::move(event));
        log_folder_lookup(e, f, target_id);
        warn_slow_monitoring_row(e, f, target_id, monitoring_id, monitoring_share);
        log_upload(e, p, f, target_id);
        if (e.refusal) {
            o.kind = DiscoveredOutcome::Kind::Refused;
            // True for a new row, and for a known one whose size changed: recorded at 700 bytes, a
            // file seen again with 700 gives false and with 900 gives true.
            o.first_recorded = !f.prior_status || f.prior_size != e.file.file_size;
        } else if (f.prior_status && *f.prior_status != "valid") {
            // Such a file keeps its status and gets no upload from this batch; only its files row
            // took the new facts.
            o.kind = DiscoveredOutcome::Kind::Ignored;
        } else if (f.in_server) {
            o.kind = DiscoveredOutcome::Kind::InServer;
        } else {
            // Reached by new files not found on the server and by known "valid" ones, the same set
            // that kFindUploads marks as queued.
            o.kind = DiscoveredOutcome::Kind::Queued;
            o.upload_created = !f.existing_upload;
            if (!preference) {
                log::warn(kFilesTarget,
                          "[Discovery] Erro ao ler preferência de checksum local; usando default "
                          "false",
                          {{"target", "monitoring.discovery"}, {"error", preference.error()}});
            } else if (checksum_on) {
                // The upload already there wins; otherwise this is the id just inserted, so the
                // message names a row that exists.
                const std::string upload_id = f.existing_upload.value_or(p.new_upload_id);
                // Sent only after the commit, so the receiver can find the rows. A failed send is
                // logged and leaves sent_to_checksum unset, but the file stays queued and the
                // outcome is still returned.
                auto sent = checksum_sender.send(
                    ChecksumMessage{target_id, e.file.full_path, root_path, upload_id, *f.file_id});
                if (sent) {
                    o.sent_to_checksum = true;
                } else {
                    log_checksum_hand_off_failed(target_id, *f.file_id, e.file.full_path);
                }
            }
        }
        // Taken last, so that warnings about the preference or the hand-off are part of the file's
        // events too.
        o.events = hold.take();
    }
    return outcomes;
}

}  // namespace orvane::store
