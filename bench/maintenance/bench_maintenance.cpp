// The maintenance cycle at 200,000 business-log and 200,000 system-log rows (half of them past
// the retention): the run below the size threshold (age deletes only), then the run above it
// (caps, checkpoint, VACUUM) with its VACUUM timed from the cycle's own events, against
// `sqlite3 FILE VACUUM` on a copy brought to the same rows, per 100 MB of file.
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "modules/maintenance/maintenance.hpp"
#include "shared/log.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the maintenance cycle twice on a seeded database, passing it a made-up size reading each
// time, and compares the VACUUM of the second run with the sqlite3 command on a copy. The VACUUM
// happens inside the cycle, so Timeline listens to the log and notes when the messages around it
// arrive. The order in main matters: the copy is taken after the age deletes and before the second
// run, and the subscriber is attached for that second run alone.
constexpr int kRows = 200000;

void check(bool ok, const std::string& what) {
    if (!ok) {
        fmt::print(stderr, "bench failed: {}\n", what);
        std::exit(1);
    }
}

void run(sqlite3* db, const std::string& sql) {
    auto r = db::exec(db, sql);
    check(r.has_value(), sql + ": " + (r ? std::string() : r.error()));
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Keeps when each of the cycle's messages was logged.
class Timeline final : public log::Subscriber {
  public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    // Matches the exact message texts, so rewording them in the cycle would leave the time points
    // unset. Both cap messages write capped_, and the later one wins.
    void on_event(const log::Event& e) override {
        std::lock_guard lock(mutex_);
        if (e.message == "[Maintenance] system_logs limitados" ||
            e.message == "[Maintenance] logs limitados por volume")
            capped_ = Clock::now();
        if (e.message == "[Maintenance] VACUUM concluído") vacuumed_ = Clock::now();
        if (e.message == "[Maintenance] Erro ao executar VACUUM") failed_ = true;
    }
    // Meaningful only after a cap message and the VACUUM message have both arrived. The span
    // starts at the last cap message, so it also includes whatever the cycle does before VACUUM,
    // such as the checkpoint.
    double vacuum_ms() const {
        std::lock_guard lock(mutex_);
        return std::chrono::duration<double, std::milli>(vacuumed_ - capped_).count();
    }
    bool failed() const { return failed_; }

  private:
    mutable std::mutex mutex_;
    Clock::time_point capped_{}, vacuumed_{};
    bool failed_ = false;
};

void seed(sqlite3* db) {
    // The padding sets the file size: 400,000 rows of 600 bytes are about 229 MB before the other
    // columns.
    const std::string padding = std::string(600, 'x');
    run(db, "BEGIN");
    // Even rows are 40 days old and odd rows 1 day. The extra i seconds spread the timestamps and
    // add at most about 2.3 days, so the recent half stays under 4 days old.
    run(db, fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
                "INSERT INTO logs (id, event_type, level, message, details, created_at) "
                "SELECT printf('l%07d', i), 'upload', CASE WHEN i % 5 = 0 THEN 'error' ELSE 'info' "
                "END, "
                "'Upload ' || i, '{1}', datetime('now', CASE WHEN i % 2 = 0 THEN '-40 days' ELSE "
                "'-1 days' "
                "END, '-' || i || ' seconds') FROM n",
                kRows, padding));
    // Uses the same split by age, but timestamps here are ISO text with T and Z, and the level is
    // a number from 0 to 3. Row 6 is an old row with level 2.
    run(db, fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
                "INSERT INTO system_logs (id, timestamp, level, message, metadata) "
                "SELECT printf('s%07d', i), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', CASE WHEN i % 2 "
                "= 0 THEN "
                "'-40 days' ELSE '-1 days' END, '-' || i || ' seconds'), i % 4, 'evento ' || i, "
                "'{1}' FROM n",
                kRows, padding));
    run(db, "COMMIT");
}

double file_mb(const fs::path& p) {
    return static_cast<double>(fs::file_size(p)) / 1024.0 / 1024.0;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/bench_maintenance_XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "temp dir");
    const fs::path dir = tmpl;
    const fs::path file = dir / "orvane.db";
    const fs::path copy = dir / "copy.db";

    auto timeline = std::make_shared<Timeline>();
    {
        auto pool = db::init_db_pool(file);
        check(pool.has_value(), pool ? "" : pool.error());
        auto conn = pool->get();
        check(conn.has_value(), "connection");
        check(db::create_schema(*conn).has_value(), "schema");
        const auto t0 = Clock::now();
        seed(*conn);
        fmt::print("seeded {} logs and {} system logs in {:.1f} s\n", kRows, kRows,
                   ms_since(t0) / 1000);
    }

    // Below the threshold: the age deletes alone.
    {
        const auto t0 = Clock::now();
        // The lambda stands in for measuring the file and reports 10 MB, so the cycle stays below
        // its threshold whatever the real size is.
        maintenance::run_maintenance_cycle([]() -> std::expected<db::DatabaseSize, std::string> {
            return db::DatabaseSize{0, 10.0};
        });
        fmt::print("cycle below 500 MB (age deletes of {} + {} rows): {:.1f} ms\n", kRows / 2,
                   kRows / 2, ms_since(t0));
    }

    // The reference copy, brought to what the large-file run leaves before its VACUUM.
    {
        auto pool = db::get_db_pool();
        auto conn = pool->get();
        // Moves the write-ahead log into the main file. The copy below takes only that file and
        // would otherwise miss changes still waiting in the log.
        run(*conn, "PRAGMA wal_checkpoint(TRUNCATE)");
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        sqlite3* c = nullptr;
        check(sqlite3_open(copy.c_str(), &c) == SQLITE_OK, "copy open");
        // Takes the copy out of WAL mode, so its changes land in the one file whose size is read
        // later.
        run(c, "PRAGMA journal_mode=DELETE");
        // Keeps the newest 10,000 rows of each table, so the reference VACUUM has as many rows to
        // rewrite as the cycle's own.
        run(c,
            "DELETE FROM logs WHERE id NOT IN (SELECT id FROM logs ORDER BY created_at DESC LIMIT "
            "10000);"
            "DELETE FROM system_logs WHERE id NOT IN (SELECT id FROM system_logs ORDER BY "
            "timestamp DESC LIMIT "
            "10000);");
        sqlite3_close(c);
    }

    // Read before the cycle, because VACUUM shrinks the file and the rate is worked out on the
    // size it started from.
    const double ours_mb = file_mb(file);
    log::set_subscriber(timeline);
    const auto t0 = Clock::now();
    maintenance::run_maintenance_cycle([]() -> std::expected<db::DatabaseSize, std::string> {
        // A reading of exactly 500 MB is enough to take the large-file path.
        return db::DatabaseSize{0, 500.0};
    });
    const double cycle_ms = ms_since(t0);
    log::set_subscriber(nullptr);
    check(!timeline->failed(), "VACUUM failed");
    const double ours_vacuum = timeline->vacuum_ms();

    const double ref_mb = file_mb(copy);
    const auto r0 = Clock::now();
    const std::string cmd = fmt::format("sqlite3 '{}' VACUUM", copy.string());
    // The reference time includes starting a shell and the sqlite3 program, which has to be on the
    // PATH.
    check(std::system(cmd.c_str()) == 0, cmd);
    const double ref_vacuum = ms_since(r0);

    fmt::print(
        "cycle at 500 MB (caps, checkpoint, VACUUM): {:.1f} ms; file {:.1f} MB -> {:.1f} MB\n",
        cycle_ms, ours_mb, file_mb(file));
    // Dividing by file size makes the two runs comparable: 500 ms on 250 MB reads as 200 ms per
    // 100 MB.
    fmt::print(
        "VACUUM per 100 MB: ours {:.1f} ms | sqlite3 FILE VACUUM on a copy ({:.1f} MB): {:.1f} ms "
        "| ratio "
        "{:.2f}x\n",
        ours_vacuum / ours_mb * 100.0, ref_mb, ref_vacuum / ref_mb * 100.0,
        (ours_vacuum / ours_mb) / std::max(ref_vacuum / ref_mb, 1e-9));

    db::clear_db_pool();
    std::error_code ec;
    // With an error_code, a failed removal does not throw and the bench still ends normally.
    fs::remove_all(dir, ec);
    fmt::print("done\n");
}
