// Discovery throughput (files/s through upsert -> monitoring_files -> upload row, 4 threads)
// against plain inserts of the same rows in one transaction, and again with the monitoring
// statistics' triggers dropped; the monitoring statistics over 100,000 uploads (read from the
// trigger-kept totals) against the full-scan statements they replaced, after checking both give
// the same figures; and what the triggers cost per-row inserts and status changes (with and
// without them). Prints numbers; not a test.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "database/connection.hpp"
#include "database/monitor_counts.hpp"
#include "database/repositories/targets/discovered_files.hpp"
#include "database/repositories/targets/monitor_stats.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// Reports success and drops the message, so checksum work stays out of the discovery figure.
class NullSender final : public store::ChecksumSender {
  public:
    std::expected<void, ChecksumMessage> send(ChecksumMessage) override { return {}; }
};

// Directories made by fresh_db, removed at the end of main. Only the main thread adds to it, so it
// has no lock.
std::vector<std::filesystem::path> made_dirs;

std::filesystem::path fresh_db(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl and returns a pointer into it, so tmpl must live until
    // the path is built. Each call makes a new directory, which lets a file name be used again.
    const char* dir = mkdtemp(tmpl.data());
    if (!dir) std::abort();
    made_dirs.emplace_back(dir);
    return std::filesystem::path(dir) / name;
}

// Replaces the process-wide pool with one on the new file, creates the schema and adds target 't1'
// and monitoring 1, which the rows inserted below refer to. On false the callers give up their
// measurement.
bool open_db(const std::filesystem::path& path) {
    // The pool of the previous benchmark goes first; later get_db_pool() calls must reach this
    // file.
    db::clear_db_pool();
    auto pool = db::init_db_pool(path);
    if (!pool) {
        fmt::print(stderr, "open failed: {}\n", pool.error());
        return false;
    }
    auto conn = pool->get();
    if (!conn || !db::create_schema(conn->get())) return false;
    return db::exec(conn->get(),
                    "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Bench');"
                    "INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, 't1', "
                    "'/m', 'active');")
        .has_value();
}

// The same index gives the same row, so both sides of a comparison write equal data. record(123)
// is /m/d23/IMG_000123.jpg with size 1123; the number in the name keeps full paths distinct.
store::FileRecord record(int i) {
    store::FileRecord f;
    f.directory_path = fmt::format("/m/d{}", i % 50);
    f.file_name = fmt::format("IMG_{:06}.jpg", i);
    f.full_path = f.directory_path + "/" + f.file_name;
    f.media_type = "photo";
    f.file_extension = "jpg";
    f.file_size = 1000 + i;
    return f;
}

// The monitoring statistics' table and triggers taken out, to price them.
void drop_totals() {
    auto p = db::get_db_pool();
    auto conn = p->get();
    std::string drop;
    // The triggers go before the table they maintain: one left behind would make later inserts
    // fail on the missing table. A failure aborts, as the figures would otherwise carry the wrong
    // label.
    for (auto n : db::monitor_stats_trigger_names()) drop += fmt::format("DROP TRIGGER {};", n);
    if (!db::exec(conn->get(), drop + "DROP TABLE monitor_stats_counts;")) std::abort();
}

// Worker threads share one counter and take each file through the three writes. Returns 0 when the
// database cannot be opened, which main checks before dividing.
double discovery_files_per_second(int files, int threads, bool totals = true) {
    if (!open_db(fresh_db("discovery.db"))) return 0;
    // Done before the clock starts, so dropping the triggers is not timed.
    if (!totals) drop_totals();
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            NullSender sender;
            // The atomic increment hands each index to one thread. Every thread also takes one
            // number past the end before it stops, so 5000 files and 4 threads leave the counter
            // at 5004.
            for (int i = next++; i < files; i = next++) {
                const auto f = record(i);
                auto p = db::get_db_pool();
                std::int64_t id = 0;
                {
                    // The connection is held only for the upsert. The two inserts below are not
                    // given one, and the block ends before them so that this thread is not still
                    // holding its own.
                    auto conn = p->get();
                    auto r = store::upsert_file(conn->get(), f);
                    if (!r) {
                        ++failures;
                        // The loop step still runs, so the thread goes on with the next index.
                        continue;
                    }
                    id = *r;
                }
                const std::string sub = fmt::format("d{}", i % 50);
                // The upload is attempted only if the monitoring row went in, so a file adds at
                // most one failure.
                if (!store::insert_monitoring_file_complete(id, "t1", 1, "/m", sub, std::nullopt) ||
                    !store::insert_upload_preparing(id, "t1", 1, f, sub, "/m", sender))
                    ++failures;
            }
        });
    }
    for (auto& t : pool) t.join();
    // Starting and joining the threads is included. Failed files still count in the rate, which is
    // why their number is printed.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures) fmt::print("  ({} failures)\n", failures.load());
    return files / secs;
}

// The reference: one thread, one connection, three statements prepared once and one commit for all
// rows. The statistics' triggers are in place here too.
double reference_files_per_second(int files) {
    if (!open_db(fresh_db("reference.db"))) return 0;
    auto p = db::get_db_pool();
    auto conn = p->get();
    sqlite3* c = conn->get();
    const auto start = Clock::now();
    // Takes the write lock at the start, not at the first insert.
    auto tx = db::Transaction::begin_immediate(c);
    auto fs = db::Statement::prepare(c,
                                     "INSERT INTO files (directory_path, file_name, full_path, "
                                     "file_size) VALUES (?1, ?2, ?3, ?4)");
    auto ms = db::Statement::prepare(c,
                                     "INSERT INTO monitoring_files (file_id, target_id, "
                                     "monitoring_id, root_path) VALUES (?1, 't1', 1, '/m')");
    auto us =
        db::Statement::prepare(c,
                               "INSERT INTO uploads (id, file_id, target_id, file_name, file_path, "
                               "file_size, status) VALUES (?1, ?2, 't1', ?3, ?4, ?5, 'preparing')");
    for (int i = 0; i < files; ++i) {
        const auto f = record(i);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // turn resets before it binds.
        fs->reset();
        fs->bind(1, f.directory_path)
            .bind(2, f.file_name)
            .bind(3, f.full_path)
            .bind(4, f.file_size);
        (void)fs->run();
        // Read right after the files insert; the next insert on this connection would replace the
        // value.
        const auto id = db::last_insert_rowid(c);
        ms->reset();
        ms->bind(1, id);
        (void)ms->run();
        us->reset();
        us->bind(1, fmt::format("u{}", i))
            .bind(2, id)
            .bind(3, f.file_name)
            .bind(4, f.full_path)
            .bind(5, f.file_size);
        (void)us->run();
    }
    (void)tx->commit();
    // Read after the commit, so the cost of writing the transaction out is included.
    return files / std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows as the discovery writes them, one statement each in one transaction: a file, its
// monitoring_files row and its upload, statuses in turn. Gives the seconds taken.
double fill_stats_rows(int uploads) {
    const auto fill = Clock::now();
    {
        auto p = db::get_db_pool();
        auto conn = p->get();
        sqlite3* c = conn->get();
        auto tx = db::Transaction::begin_immediate(c);
        auto fs = db::Statement::prepare(c,
                                         "INSERT INTO files (directory_path, file_name, full_path, "
                                         "file_size) VALUES ('/m', ?1, ?1, ?2)");
        auto ms = db::Statement::prepare(
            c,
            "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status) "
            "VALUES (?1, 't1', 1, '/m', ?2)");
        auto us = db::Statement::prepare(
            c,
            "INSERT INTO uploads (id, file_id, target_id, monitoring_id, file_name, file_path, "
            "file_size, status) VALUES (?1, ?2, 't1', 1, 'n', 'p', ?3, ?4)");
        const char* statuses[] = {"pending",   "uploading", "done",     "failed",
                                  "preparing", "retrying",  "cancelled"};
        for (int i = 0; i < uploads; ++i) {
            fs->reset();
            // ?1 fills both the file name and the full path, so a single binding serves two
            // columns.
            fs->bind(1, fmt::format("f{}", i)).bind(2, i);
            (void)fs->run();
            const auto id = db::last_insert_rowid(c);
            ms->reset();
            // Every tenth row is in_server and the upload status cycles through all seven: row 10
            // is in_server with status "failed", as 10 % 7 is 3. With 100,000 rows the first five
            // statuses get 14,286 uploads each and the last two 14,285.
            ms->bind(1, id).bind(2, i % 10 == 0 ? "in_server" : "valid");
            (void)ms->run();
            us->reset();
            us->bind(1, fmt::format("u{}", i)).bind(2, id).bind(3, i).bind(4, statuses[i % 7]);
            (void)us->run();
        }
        (void)tx->commit();
    }
    return std::chrono::duration<double>(Clock::now() - fill).count();
}

// One status change per upload (pending, uploading, ... → done), one statement each.
double status_changes(int uploads) {
    auto p = db::get_db_pool();
    auto conn = p->get();
    sqlite3* c = conn->get();
    const auto start = Clock::now();
    auto tx = db::Transaction::begin_immediate(c);
    // One row per statement, so row triggers fire between separate updates. Rows already 'done'
    // are updated too: 2857 of 20,000, those with i % 7 equal to 2.
    auto st = db::Statement::prepare(c, "UPDATE uploads SET status = 'done' WHERE id = ?1");
    for (int i = 0; i < uploads; ++i) {
        st->reset();
        st->bind(1, fmt::format("u{}", i));
        (void)st->run();
    }
    (void)tx->commit();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the totals' triggers cost the writes: the same rows and status changes on a file with
// them and on one where they were dropped (best of three each, alternating).
void write_cost(int uploads) {
    // First index: 1 with triggers, 0 without. Second index: 0 for inserts, 1 for status changes.
    // The large start value loses to the first real time.
    double best[2][2] = {{1e9, 1e9}, {1e9, 1e9}};
    for (int round = 0; round < 3; ++round)
        for (int with = 1; with >= 0; --with) {
            // A new file for each run, so neither side writes into a database the other has grown.
            if (!open_db(fresh_db("writes.db"))) return;
            if (!with) drop_totals();
            // Has to run before status_changes, which updates the rows inserted here.
            best[with][0] = std::min(best[with][0], fill_stats_rows(uploads));
            best[with][1] = std::min(best[with][1], status_changes(uploads));
        }
    // Seconds for the whole run become microseconds per row: 0.5 s over 20,000 rows is 25 us.
    fmt::print(
        "writes of {} rows, one statement each: inserts {:.1f} us/row (without the totals' "
        "triggers {:.1f}; ratio {:.2f}); status changes {:.1f} us/row (without {:.1f}; ratio "
        "{:.2f})\n",
        uploads, best[1][0] * 1e6 / uploads, best[0][0] * 1e6 / uploads, best[1][0] / best[0][0],
        best[1][1] * 1e6 / uploads, best[0][1] * 1e6 / uploads, best[1][1] / best[0][1]);
}

void stats_at(int uploads) {
    if (!open_db(fresh_db("stats.db"))) return;
    const double fill = fill_stats_rows(uploads);
    fmt::print("stats fill: {} files, monitoring_files and uploads rows in {:.2f} s\n", uploads,
               fill);
    const int runs = 10;
    // Times all ten calls as one span and divides, so a call shorter than the clock's step still
    // gives a usable mean.
    auto mean_ms = [&](auto&& f) {
        const auto start = Clock::now();
        for (int i = 0; i < runs; ++i) f();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
    };
    // The full-scan statements the totals replaced, on the same file and connection pool.
    auto scan = [](bool all) {
        auto p = db::get_db_pool();
        auto conn = p->get();
        auto r =
            store::query_monitor_stats_row(conn->get(), store::monitor_stats_scan_sql(all),
                                           all ? std::nullopt : std::optional<std::string>("t1"));
        if (!r) std::abort();
        return *r;
    };
    auto all = store::get_all_monitor_stats();
    auto one = store::get_monitor_stats("t1");
    // Checked before any timing, because a speed ratio means nothing if the two sides disagree. A
    // difference aborts the program.
    if (!all || !one || *all != scan(true) || *one != scan(false)) {
        fmt::print(stderr, "statistics differ from the full scan\n");
        std::abort();
    }
    // DoNotOptimize keeps the compiler from discarding a result that nobody reads.
    const double ms = mean_ms([] { benchmark::DoNotOptimize(store::get_all_monitor_stats()); });
    const double per_target =
        mean_ms([] { benchmark::DoNotOptimize(store::get_monitor_stats("t1")); });
    const double ref_all = mean_ms([&] { benchmark::DoNotOptimize(scan(true)); });
    const double ref_one = mean_ms([&] { benchmark::DoNotOptimize(scan(false)); });
    fmt::print(
        "get_all_monitor_stats at {} uploads: {:.3f} ms; reference (full scan): {:.2f} ms; ratio "
        "{:.4f}\n",
        uploads, ms, ref_all, ms / ref_all);
    fmt::print(
        "get_monitor_stats at {} uploads: {:.3f} ms; reference (full scan): {:.2f} ms; ratio "
        "{:.4f}\n",
        uploads, per_target, ref_one, per_target / ref_one);
}

}  // namespace

int main() {
    const int files = 5000;
    const double ours = discovery_files_per_second(files, 4);
    const double ref = reference_files_per_second(files);
    fmt::print(
        "discovery, 4 threads: {:.0f} files/s; reference (plain inserts, one transaction): {:.0f} "
        "files/s; "
        "ratio {:.3f}\n",
        ours, ref, ref > 0 ? ours / ref : 0.0);
    // The same run without the triggers; the ratio printed below is with over without, so under 1
    // is the share of throughput they cost.
    const double bare = discovery_files_per_second(files, 4, false);
    fmt::print(
        "discovery, 4 threads, without the statistics' triggers: {:.0f} files/s; with them / "
        "without {:.3f}\n",
        bare, bare > 0 ? ours / bare : 0.0);
    stats_at(100000);
    write_cost(20000);
    // Closes the pool before the directories holding its database files are removed.
    db::clear_db_pool();
    std::error_code ec;
    // Removal errors go into ec and are ignored, as the figures are already printed.
    for (const auto& d : made_dirs) std::filesystem::remove_all(d, ec);
    return 0;
}
