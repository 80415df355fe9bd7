/*
 * Keeps running totals per target and status in one table, equal to what a full scan of uploads,
 * monitoring_files and files would give. Triggers on those tables add signed differences as part
 * of the statement that changes a row, and one on targets clears totals that have come to zero.
 * The C++ side makes sure the table and triggers exist: it looks first without starting a
 * transaction, checks that the source columns are there, then rebuilds everything in a transaction
 * or savepoint. Missing columns count as success with nothing built, so callers ask separately
 * whether the totals are ready.
 */
#include "database/monitor_counts.hpp"

#include <fmt/format.h>

#include <array>

#include "database/sqlite.hpp"
#include "shared/log.hpp"

namespace orvane::db {

namespace {

constexpr std::string_view kMonitorCountsTarget = "app::database::monitor_counts";

// Adds the selected (target_id, status, files_c, files_b, monitored_c, monitored_b, linked_c,
// linked_b) rows to the totals.
#define ORVANE_ADD_TO_COUNTS                                                               \
    "INSERT INTO monitor_stats_counts (target_id, status, files_c, files_b, monitored_c, " \
    "monitored_b, linked_c, linked_b) "
// Turns the insert into an addition: excluded is the row that was about to go in, so a total of 5
// meeting a share of -1 becomes 4. With no row yet for the pair, the share itself becomes the row.
#define ORVANE_ON_CONFLICT_ADD                                                                    \
    " ON CONFLICT (target_id, status) DO UPDATE SET files_c = files_c + excluded.files_c, "       \
    "files_b = files_b + excluded.files_b, monitored_c = monitored_c + excluded.monitored_c, "    \
    "monitored_b = monitored_b + excluded.monitored_b, linked_c = linked_c + excluded.linked_c, " \
    "linked_b = linked_b + excluded.linked_b;\n"

// One upload's share (row `r`, new or old, signed by `sign`): 'monitored' when it has a
// monitoring, 'linked' once per monitoring_files row of its (file_id, target_id).
#define ORVANE_UPLOAD_SHARE(r, sign)                                                           \
    ORVANE_ADD_TO_COUNTS "SELECT " #r ".target_id, " #r ".status, 0, 0, " #sign " * m, " #sign \
                         " * m * ifnull(" #r ".file_size, 0), " #sign " * k, " #sign           \
                         " * k * ifnull(" #r ".file_size, 0) FROM (SELECT " #r                 \
                         ".monitoring_id IS NOT NULL AS m, (SELECT count(*) FROM "             \
                         "monitoring_files WHERE file_id = " #r ".file_id AND target_id = " #r \
                         ".target_id) AS k) WHERE m OR k > 0" ORVANE_ON_CONFLICT_ADD

// One monitoring_files row's share in 'files', when its file exists.
#define ORVANE_DISCOVERED_SHARE(r, sign)                                                       \
    ORVANE_ADD_TO_COUNTS "SELECT " #r ".target_id, " #r ".status, " #sign ", " #sign           \
                         " * ifnull(f.file_size, 0), 0, 0, 0, 0 FROM files f WHERE f.id = " #r \
                         ".file_id" ORVANE_ON_CONFLICT_ADD

// The uploads a monitoring_files row links ('linked'), when `cond` holds.
#define ORVANE_LINKED_SHARE(r, sign, cond)                                            \
    ORVANE_ADD_TO_COUNTS                                                              \
        "SELECT " #r ".target_id, u.status, 0, 0, 0, 0, " #sign " * count(*), " #sign \
        " * ifnull(sum(u.file_size), 0) FROM uploads u WHERE " cond "u.file_id = " #r \
        ".file_id AND u.target_id = " #r                                              \
        ".target_id GROUP "                                                           \
        "BY u.status" ORVANE_ON_CONFLICT_ADD

// The monitoring_files rows of one files row (r), priced at that row's size.
#define ORVANE_FILE_ROW_SHARE(r, sign)                                                  \
    ORVANE_ADD_TO_COUNTS "SELECT mf.target_id, mf.status, " #sign " * count(*), " #sign \
                         " * count(*) * ifnull(" #r                                     \
                         ".file_size, 0), 0, 0, 0, 0 FROM "                             \
                         "monitoring_files mf WHERE mf.file_id = " #r                   \
                         ".id GROUP BY "                                                \
                         "mf.target_id, mf.status" ORVANE_ON_CONFLICT_ADD

// The _c columns count rows and the _b columns sum file_size, with a NULL size taken as 0. The
// files_ pair goes by the status in monitoring_files and the size in files; the monitored_ and
// linked_ pairs go by the status and size in uploads. One file can therefore add to two different
// status rows of its target.
constexpr std::string_view kTable =
    "CREATE TABLE IF NOT EXISTS monitor_stats_counts (\n"
    "    target_id TEXT,\n"
    "    status TEXT,\n"
    "    files_c INTEGER,\n"
    "    files_b INTEGER,\n"
    "    monitored_c INTEGER,\n"
    "    monitored_b INTEGER,\n"
    "    linked_c INTEGER,\n"
    "    linked_b INTEGER,\n"
    "    PRIMARY KEY (target_id, status)\n"
    ");\n";

// Goes in front of the other conditions of ORVANE_LINKED_SHARE, hence the closing AND. The linked
// totals are grouped by the upload's status, so a change of only the monitoring_files status
// leaves them alone, and this makes both selects come back empty instead of taking away and adding
// the same amount. IS NOT also compares NULLs, where <> would give NULL.
#define ORVANE_CHANGED_PAIR \
    "(old.file_id IS NOT new.file_id OR old.target_id IS NOT new.target_id) AND "

// An update takes away the old row's share and adds the new one's. Say an upload of size 100 with
// a monitoring and two matching monitoring_files rows goes from status a to b: a gets monitored -1
// and -100, linked -2 and -200, and b gets the same amounts with a plus. A link is counted once
// whichever side arrives first: an upload inserted before its monitoring_files row finds none to
// count, and that row's own insert trigger then adds the link.
constexpr std::string_view kTriggers =
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_uploads_ai AFTER INSERT ON uploads\nBEGIN\n"
    ORVANE_UPLOAD_SHARE(new, 1)
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_uploads_ad AFTER DELETE ON uploads\nBEGIN\n"
    ORVANE_UPLOAD_SHARE(old, -1)
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_uploads_au AFTER UPDATE OF status, file_size, "
    "target_id, monitoring_id, file_id ON uploads\n"
    "WHEN old.status IS NOT new.status OR old.file_size IS NOT new.file_size OR old.target_id IS "
    "NOT new.target_id OR old.file_id IS NOT new.file_id OR (old.monitoring_id IS NULL) <> "
    "(new.monitoring_id IS NULL)\nBEGIN\n"
    ORVANE_UPLOAD_SHARE(old, -1) ORVANE_UPLOAD_SHARE(new, 1)
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_monitoring_files_ai AFTER INSERT ON "
    "monitoring_files\nBEGIN\n"
    ORVANE_DISCOVERED_SHARE(new, 1) ORVANE_LINKED_SHARE(new, 1, "")
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_monitoring_files_ad AFTER DELETE ON "
    "monitoring_files\nBEGIN\n"
    ORVANE_DISCOVERED_SHARE(old, -1) ORVANE_LINKED_SHARE(old, -1, "")
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_monitoring_files_au AFTER UPDATE OF file_id, "
    "target_id, status ON monitoring_files\n"
    "WHEN old.file_id IS NOT new.file_id OR old.target_id IS NOT new.target_id OR old.status IS "
    "NOT new.status\nBEGIN\n"
    ORVANE_DISCOVERED_SHARE(old, -1) ORVANE_DISCOVERED_SHARE(new, 1)
    ORVANE_LINKED_SHARE(old, -1, ORVANE_CHANGED_PAIR)
    ORVANE_LINKED_SHARE(new, 1, ORVANE_CHANGED_PAIR)
    "END;\n"
    // Only finds rows when foreign keys were off: monitoring_files rows waiting for their file.
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_files_ai AFTER INSERT ON files\nBEGIN\n"
    ORVANE_FILE_ROW_SHARE(new, 1)
    "END;\n"
    // Before: by the time a delete's AFTER triggers run, its cascades have already taken the
    // monitoring_files rows, whose own triggers no longer find the file.
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_files_bd BEFORE DELETE ON files\nBEGIN\n"
    ORVANE_FILE_ROW_SHARE(old, -1)
    "END;\n"
    // A new size: one upsert per (target, status) with the difference. A new id (refused while
    // monitoring_files rows point at the file, unless foreign keys are off) is the other trigger,
    // which covers a size changed in the same statement.
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_files_au AFTER UPDATE OF file_size ON files\n"
    "WHEN old.id IS new.id AND old.file_size IS NOT new.file_size\nBEGIN\n"
    ORVANE_ADD_TO_COUNTS "SELECT mf.target_id, mf.status, 0, count(*) * (ifnull(new.file_size, 0) "
    "- ifnull(old.file_size, 0)), 0, 0, 0, 0 FROM monitoring_files mf WHERE mf.file_id = new.id "
    "GROUP BY mf.target_id, mf.status" ORVANE_ON_CONFLICT_ADD
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_files_au_id AFTER UPDATE OF id ON files\n"
    "WHEN old.id IS NOT new.id\nBEGIN\n"
    ORVANE_FILE_ROW_SHARE(old, -1) ORVANE_FILE_ROW_SHARE(new, 1)
    "END;\n"
    // Runs after the delete's cascades, when the target's totals are zero.
    "CREATE TRIGGER IF NOT EXISTS monitor_stats_targets_ad AFTER DELETE ON targets\nBEGIN\n"
    "DELETE FROM monitor_stats_counts WHERE target_id = old.id AND files_c = 0 AND files_b = 0 "
    "AND monitored_c = 0 AND monitored_b = 0 AND linked_c = 0 AND linked_b = 0;\n"
    "END;\n";

#undef ORVANE_CHANGED_PAIR
#undef ORVANE_FILE_ROW_SHARE
#undef ORVANE_LINKED_SHARE
#undef ORVANE_DISCOVERED_SHARE
#undef ORVANE_UPLOAD_SHARE

// The totals of the rows already stored, computed as the full-scan statements join them.
constexpr std::string_view kFill = ORVANE_ADD_TO_COUNTS
    "SELECT mf.target_id, mf.status, count(*), ifnull(sum(f.file_size), 0), 0, 0, 0, 0 "
    "FROM monitoring_files mf INNER JOIN files f ON mf.file_id = f.id WHERE true "
    "GROUP BY mf.target_id, mf.status" ORVANE_ON_CONFLICT_ADD ORVANE_ADD_TO_COUNTS
    "SELECT u.target_id, u.status, 0, 0, count(*), ifnull(sum(u.file_size), 0), 0, 0 "
    "FROM uploads u WHERE u.monitoring_id IS NOT NULL GROUP BY u.target_id, "
    "u.status" ORVANE_ON_CONFLICT_ADD ORVANE_ADD_TO_COUNTS
    "SELECT u.target_id, u.status, 0, 0, 0, 0, count(*), ifnull(sum(u.file_size), 0) "
    "FROM uploads u INNER JOIN monitoring_files mf ON mf.file_id = u.file_id AND mf.target_id = "
    "u.target_id WHERE true GROUP BY u.target_id, u.status" ORVANE_ON_CONFLICT_ADD;

#undef ORVANE_ON_CONFLICT_ADD
#undef ORVANE_ADD_TO_COUNTS

// Must name exactly the triggers created in kTriggers. A name listed here but not created there
// would make every check fail and rebuild each time; one created but not listed would be neither
// checked nor dropped, so IF NOT EXISTS would keep its old body through a rebuild.
constexpr std::array<std::string_view, 11> kTriggerNames = {"monitor_stats_uploads_ai",
                                                            "monitor_stats_uploads_ad",
                                                            "monitor_stats_uploads_au",
                                                            "monitor_stats_monitoring_files_ai",
                                                            "monitor_stats_monitoring_files_ad",
                                                            "monitor_stats_monitoring_files_au",
                                                            "monitor_stats_files_ai",
                                                            "monitor_stats_files_bd",
                                                            "monitor_stats_files_au",
                                                            "monitor_stats_files_au_id",
                                                            "monitor_stats_targets_ad"};

// Compares names only, not definitions: a database that already has all of them keeps its trigger
// bodies and table layout even when the SQL above changes.
std::expected<bool, std::string> all_present(sqlite3* db) {
    std::string names;
    // Spliced into the text because one parameter cannot stand for a whole IN list; the names are
    // constants of this file.
    for (auto n : kTriggerNames) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", n);
    auto st = Statement::prepare(
        db, fmt::format("SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name = ?1) "
                        "OR (type = 'trigger' AND name IN ({}))",
                        names));
    if (!st) return std::unexpected(st.error());
    st->bind(1, kMonitorStatsCounts);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // Eleven triggers and the table make 12. Each can match once at most, so a lower count means
    // that something is missing.
    return *row && st->column_int(0) == static_cast<std::int64_t>(kTriggerNames.size() + 1);
}

// Needs an open transaction or savepoint around it: a failure midway would otherwise leave the old
// objects dropped, and another connection could write between the steps.
std::expected<void, std::string> rebuild(sqlite3* db) {
    std::string sql;
    // The triggers go first and by name, since those on uploads, monitoring_files, files and
    // targets do not disappear with the totals table.
    for (auto n : kTriggerNames) sql += fmt::format("DROP TRIGGER IF EXISTS {};\n", n);
    // The fill adds to whatever rows it finds, so totals left from before would be counted twice.
    sql += "DROP TABLE IF EXISTS monitor_stats_counts;\n";
    sql += kTable;
    sql += kTriggers;
    // Comes after the table it writes to. It only reads the source tables, so the new triggers do
    // not fire for it and nothing is counted double.
    sql += kFill;
    return exec(db, sql);
}

// The columns the triggers and the fill read, by table.
struct NeededColumns {
    std::string_view table;
    std::string_view columns;  // a quoted SQL list
    // Must equal the number of names in columns, as it is compared with the number found; a wrong
    // value would keep the totals from ever being built.
    int count;
};
// A column that a trigger or the fill starts to read belongs here too, with its count raised.
constexpr std::array<NeededColumns, 4> kNeeded = {{
    {"uploads", "'target_id', 'file_id', 'status', 'file_size', 'monitoring_id'", 5},
    {"monitoring_files", "'file_id', 'target_id', 'status'", 3},
    {"files", "'id', 'file_size'", 2},
    {"targets", "'id'", 1},
}};

std::expected<bool, std::string> columns_present(sqlite3* db) {
    for (const auto& n : kNeeded) {
        auto st = Statement::prepare(
            db, fmt::format("SELECT count(*) FROM pragma_table_info(?1) WHERE name IN ({})",
                            n.columns));
        if (!st) return std::unexpected(st.error());
        st->bind(1, n.table);
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row || st->column_int(0) != n.count) return false;
    }
    return true;
}

// Checks again under the write lock, then builds what is missing.
std::expected<void, std::string> rebuild_if_missing(sqlite3* db) {
    // Another connection may have built everything between the caller's first look and the start
    // of this transaction; a second rebuild would scan all the rows again for nothing.
    auto present = all_present(db);
    if (!present) return std::unexpected(present.error());
    if (*present) return {};
    // One missing trigger is enough to start over, because changes made while it was absent never
    // reached the totals.
    return rebuild(db);
}

std::expected<void, std::string> ensure(sqlite3* db) {
    auto present = all_present(db);
    if (!present) return std::unexpected(present.error());
    // The usual case ends here, after one read and without taking the write lock.
    if (*present) return {};
    auto columns = columns_present(db);
    if (!columns) return std::unexpected(columns.error());
    // SQLite accepts a trigger whose body names an absent column and fails later, when it fires,
    // which would break ordinary writes to the source tables. So nothing is created until the
    // columns are there, and a later call tries again.
    if (!*columns) {
        log::debug(kMonitorCountsTarget,
                   "[Database] - colunas ausentes, estatísticas de monitoramento sem totais");
        return {};
    }
    // Nonzero means that no transaction is open. SQLite does not nest BEGIN, so the two cases need
    // different ways to undo. The immediate form takes the write lock at once, so that what the
    // second check sees still holds during the rebuild.
    if (sqlite3_get_autocommit(db) != 0) {
        auto tx = Transaction::begin_immediate(db);
        if (!tx) return std::unexpected(tx.error());
        if (auto r = rebuild_if_missing(db); !r) return r;  // the destructor rolls back
        return tx->commit();
    }
    // Inside the caller's transaction: a savepoint, so that a failure undoes only this step.
    if (auto r = exec(db, "SAVEPOINT monitor_stats_counts"); !r) return r;
    // ROLLBACK TO undoes the work but leaves the savepoint open, so RELEASE has to follow. The
    // caller gets the rebuild's failure, not the outcome of this cleanup, and its own earlier
    // changes stay in place.
    if (auto r = rebuild_if_missing(db); !r) {
        (void)exec(db, "ROLLBACK TO monitor_stats_counts; RELEASE monitor_stats_counts");
        return r;
    }
    // Releasing an inner savepoint commits nothing: the new table and triggers last only if the
    // caller's transaction commits, and if it rolls back, the next call builds them again.
    return exec(db, "RELEASE monitor_stats_counts");
}

}  // namespace

// The span points into a constant array and stays valid for the whole run.
std::span<const std::string_view> monitor_stats_trigger_names() {
    return kTriggerNames;
}

// Worth asking even after ensure_monitor_stats_counts succeeded, since that also succeeds when
// columns are missing and no totals exist.
std::expected<bool, std::string> monitor_stats_counts_ready(sqlite3* db) {
    return all_present(db);
}

std::expected<void, std::string> ensure_monitor_stats_counts(sqlite3* db) {
    if (auto r = ensure(db); !r)
        return std::unexpected(fmt::format("Erro ao criar {}: {}", kMonitorStatsCounts, r.error()));
    return {};
}

}  // namespace orvane::db
