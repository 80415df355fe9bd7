// Monitoring command read paths at size: the subfolder walk on 20,000 folders against
// `find -type d` on the same tree (time and peak memory, each in a child process); the folder
// overlap check with 200 active monitorings against the bare statement; and the statistics,
// paged listing and duplicate look-up over 1,000,000 monitored files and 1,000,000 uploads
// (p50/p95 against the 100 ms and 50 ms marks that the commands log; the statistics also against
// the full-scan statements they replaced). Prints numbers; not a test.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/targets/monitor_stats.hpp"
#include "database/repositories/targets/monitoring_file_queries.hpp"
#include "database/repositories/targets/monitoring_queries.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "interface/monitoring/overlap.hpp"
#include "interface/monitoring/subfolders.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// mkdtemp replaces the six X characters in place, so it needs a writable buffer. The caller owns
// the new directory and removes it.
fs::path temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

// wall_ms covers fork to exit as seen by the parent. peak_kb is the kernel's ru_maxrss, which
// Linux gives in KiB.
struct ChildRun {
    double wall_ms = 0;
    long peak_kb = 0;
};

// Runs `work` in a child process: its wall time and its own peak resident size.
ChildRun in_child(const std::function<void()>& work) {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        work();
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise be printed twice.
        _exit(0);
    }
    int status = 0;
    struct rusage usage{};
    // Unlike getrusage with RUSAGE_CHILDREN, wait4 gives the usage of this one child, so the peak
    // of an earlier child can't leak into a later figure.
    wait4(pid, &status, 0, &usage);
    return {ms(Clock::now() - start), usage.ru_maxrss};
}

void bench_subfolders() {
    const fs::path root = temp_dir() / "tree";
    // 20 top folders × 50 × 20 = 20,000 leaves, plus 1,020 inner folders.
    for (int a = 0; a < 20; ++a)
        for (int b = 0; b < 50; ++b)
            for (int c = 0; c < 20; ++c)
                fs::create_directories(root / fmt::format("a{}", a) / fmt::format("b{}", b) /
                                       fmt::format("c{}", c));
    std::size_t found = 0;
    auto ours = in_child([&] {
        auto r = ipc::monitoring::discover_subfolders_task(root.string(), std::nullopt);
        if (!r) _exit(1);
    });
    {
        // The child can't hand its result back through memory, so the walk runs once more here,
        // untimed, to get the number of folders for the printout.
        auto r = ipc::monitoring::discover_subfolders_task(root.string(), std::nullopt);
        found = r ? r->size() : 0;
    }
    // -mindepth 1 leaves out the root itself, so find lists the 21,020 folders made above (20 +
    // 1,000 + 20,000).
    const std::string cmd = fmt::format("find '{}' -mindepth 1 -type d > /dev/null", root.string());
    auto ref = in_child([&] { execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr); });
    fmt::print("discover_subfolders: {} folders, {:.1f} ms, peak {} KiB | find -type d: {:.1f} ms, "
               "peak {} KiB | time ratio {:.2f}\n",
               found, ours.wall_ms, ours.peak_kb, ref.wall_ms, ref.peak_kb, ours.wall_ms / ref.wall_ms);
    // root is the tree folder inside the mkdtemp directory, so its parent is what has to go.
    fs::remove_all(root.parent_path());
}

// Drops the pool of the previous benchmark before opening one on the new file, as the helpers
// below reach the database through the shared pool. Gives false if the pool, the connection or the
// schema fails.
bool open_db(const fs::path& path) {
    db::clear_db_pool();
    auto pool = db::init_db_pool(path);
    if (!pool) return false;
    auto conn = pool->get();
    return conn && db::create_schema(conn->get()).has_value();
}

// Takes a whole script, BEGIN and COMMIT included. An error prints the SQL and aborts, because
// timings on a half-filled database would mean nothing.
void exec_or_die(const std::string& sql) {
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    if (auto r = db::exec(conn->get(), sql); !r) {
        fmt::print(stderr, "{}\n{}\n", r.error(), sql);
        std::abort();
    }
}

struct Percentiles {
    double p50 = 0, p95 = 0;
};
// Times f with nothing else inside the interval and picks by index from the sorted times. 50 runs
// give index 25 for p50 and 47 for p95; 20 runs give 10 and 19, so with 20 runs or fewer p95 is
// the slowest run. runs must be at least 1.
Percentiles sample(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto s = Clock::now();
        f();
        t.push_back(ms(Clock::now() - s));
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 95 / 100)]};
}

// mark is the limit in milliseconds. A p95/mark below 1 means that the slow runs stayed within it.
void report(const char* what, Percentiles p, double mark) {
    fmt::print("{}: p50 {:.1f} ms, p95 {:.1f} ms (mark {} ms, p95/mark {:.2f})\n", what, p.p50, p.p95,
               mark, p.p95 / mark);
}

void bench_overlap(const fs::path& dir) {
    if (!open_db(dir / "overlap.db")) std::abort();
    const fs::path folders = dir / "folders";
    std::string sql = "BEGIN;";
    // Each monitoring gets a real folder on disk, so a check that resolves paths finds something
    // there. One transaction holds all 400 inserts, which saves a commit per row.
    for (int i = 0; i < 200; ++i) {
        fs::create_directories(folders / fmt::format("m{}", i));
        sql += fmt::format(
            "INSERT INTO targets (id, type, name) VALUES ('t{0}', 'album', 'Alvo {0}');"
            "INSERT INTO monitorings (target_id, root_path, status) VALUES ('t{0}', '{1}', 'active');",
            i, (folders / fmt::format("m{}", i)).string());
    }
    exec_or_die(sql + "COMMIT;");
    // novo lies beside m0 to m199, neither inside nor above one of them. The right answer is
    // therefore NoOverlap, and anything else aborts the run.
    const std::string requested = (folders / "novo").string();
    fs::create_directories(requested);
    auto ours = sample(50, [&] {
        auto r = ipc::monitoring::check_folder_overlap("x", "x", requested, true, Clock::now());
        if (!std::holds_alternative<ipc::monitoring::NoOverlap>(r)) std::abort();
    });
    // The callback ignores its row, so this side measures the statement and the reading of rows
    // without comparing folders.
    auto bare = sample(50, [&] {
        auto r = store::for_each_active_monitoring([](const store::ActiveMonitoringRow&) { return false; });
        if (!r) std::abort();
    });
    fmt::print("overlap check, 200 active monitorings: p50 {:.2f} ms, p95 {:.2f} ms | bare statement "
               "p50 {:.2f} ms | ratio {:.1f}\n",
               ours.p50, ours.p95, bare.p50, ours.p50 / bare.p50);
}

void bench_read_models(const fs::path& dir) {
    if (!open_db(dir / "big.db")) std::abort();
    const auto fill = Clock::now();
    // The recursive query counts 0 to 9. Target t3 gets monitoring 4 with root /m3, and the big
    // fill below has to keep to the same pairing.
    exec_or_die(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
        "INSERT INTO targets (id, type, name) SELECT 't' || i, 'album', 'Alvo ' || i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
        "INSERT INTO monitorings (id, target_id, root_path, status) SELECT i + 1, 't' || i, "
        "'/m' || i, 'active' FROM n;"
        "COMMIT;");
    // The files come first because the other two inserts select from them. File 1234 lands in
    // /m4/d234, belongs to t4 and monitoring 5, is valid (1234 % 7 = 2) and its upload is
    // preparing (1234 % 5 = 4). Checksums repeat every 100,000 rows, so ten files share each one.
    // ANALYZE then gives the query planner figures on the filled tables.
    exec_or_die(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
        "INSERT INTO files (id, directory_path, file_name, full_path, file_size, media_type, checksum) "
        "SELECT i, '/m' || (i % 10) || '/d' || (i % 500), 'IMG_' || i || '.jpg', '/m' || (i % 10) || "
        "'/d' || (i % 500) || '/IMG_' || i || '.jpg', 1000 + i, 'photo', 'c' || (i % 100000) FROM n;"
        "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status, created_at) "
        "SELECT id, 't' || (id % 10), (id % 10) + 1, '/m' || (id % 10), CASE WHEN id % 7 = 0 THEN "
        "'duplicated' ELSE 'valid' END, datetime('2026-01-01', '+' || id || ' seconds') FROM files;"
        "INSERT INTO uploads (id, target_id, file_id, monitoring_id, file_name, file_path, file_size, "
        "status, created_at) SELECT 'u' || id, 't' || (id % 10), id, (id % 10) + 1, file_name, "
        "full_path, file_size, CASE id % 5 WHEN 0 THEN 'pending' WHEN 1 THEN 'done' WHEN 2 THEN "
        "'failed' WHEN 3 THEN 'uploading' ELSE 'preparing' END, datetime('2026-01-01', '+' || id || "
        "' seconds') FROM files;"
        "COMMIT;"
        "ANALYZE;");
    fmt::print("filled 1,000,000 monitored files and 1,000,000 uploads in {:.1f} s\n",
               ms(Clock::now() - fill) / 1000);

    auto all = sample(10, [] {
        if (!store::get_all_monitor_stats()) std::abort();
    });
    report("get_all_monitor_stats", all, 100);
    // Ids ending in 3 belong to t3, which makes 100,000 of the 1,000,000 files.
    auto one = sample(20, [] {
        if (!store::get_monitor_stats("t3")) std::abort();
    });
    report("get_monitor_stats (100,000 files)", one, 100);
    // The full-scan statements the trigger-kept totals replaced, same file, same figures.
    auto scan = [](bool every) {
        auto pool = db::get_db_pool();
        auto conn = pool->get();
        // An empty target goes with the statement over all targets; otherwise t3 is passed, the
        // target measured above.
        auto r = store::query_monitor_stats_row(
            conn->get(), store::monitor_stats_scan_sql(every),
            every ? std::nullopt : std::optional<std::string>("t3"));
        if (!r) std::abort();
        return *r;
    };
    // The two ways must agree on all figures before their times are compared. A faster answer with
    // other totals would make the ratio worthless.
    if (scan(true) != *store::get_all_monitor_stats() ||
        scan(false) != *store::get_monitor_stats("t3"))
        std::abort();
    // Three runs are enough for a slow scan: p50 is then the middle one.
    auto all_ref = sample(3, [&] { (void)scan(true); });
    auto one_ref = sample(3, [&] { (void)scan(false); });
    fmt::print("monitor stats, reference (full scan): all p50 {:.1f} ms (ours/reference {:.4f}); "
               "one target p50 {:.1f} ms (ours/reference {:.4f})\n",
               all_ref.p50, all.p50 / all_ref.p50, one_ref.p50, one.p50 / one_ref.p50);
    // Page 500 at 50 rows a page starts after 24,950 rows, so the pair shows what a deep page
    // costs next to the first one.
    for (std::uint64_t page : {1ull, 500ull}) {
        records::MonitoringFilesQueryParams p;
        p.target_id = "t3";
        p.mode = "discovered";
        p.page = page;
        p.per_page = 50;
        // The lambda holds p by reference, but sample finishes before p.mode changes below, so
        // each report measures the mode in its own label.
        report(fmt::format("query_monitoring_files_paginated page {}", page).c_str(), sample(20, [&] {
                   if (!store::query_monitoring_files_page(p)) std::abort();
               }),
               50);
        p.mode = "ignored";
        report(fmt::format("query_monitoring_files_paginated page {} (ignored)", page).c_str(),
               sample(20, [&] {
                   if (!store::query_monitoring_files_page(p)) std::abort();
               }),
               50);
        // Every upload of t3 is "uploading" (id % 10 == 3 gives id % 5 == 3): 100,000 rows.
        p.mode = "uploading";
        report(fmt::format("query_monitoring_files_paginated page {} (uploads)", page).c_str(),
               sample(20, [&] {
                   // Checks the content too: even page 500 must be full, since 24,950 + 50 is well
                   // below the 100,000 rows.
                   auto r = store::query_monitoring_files_page(p);
                   if (!r || r->total != 100000 || r->items.size() != 50) std::abort();
               }),
               50);
    }
    // Added after the other measurements, so they ran without these rows. Row 4242 becomes
    // IMG_4242.JPG of t2 in folder 2.
    exec_or_die(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000) "
        "INSERT INTO target_midias (target_id, file_name, folder_id, media_type, synced_at) SELECT "
        "'t' || (i % 10), 'IMG_' || i || '.JPG', i % 40, 'photo', '2026-01-01 00:00:00' FROM n;"
        "COMMIT;");
    // The name is asked for with a small .jpg while the media rows hold .JPG. The checksum c4242
    // is shared by ten files: 4242, 104242 and so on up to 904242.
    report("get_duplicate_locations (500,000 media rows)", sample(10, [] {
               if (!store::get_duplicate_locations("IMG_4242.jpg", std::string("c4242"))) std::abort();
           }),
           100);
}

}  // namespace

// The fork-based part runs first, while this process has no database open, because SQLite
// connections must not be carried across a fork. At the end the pool is cleared before its files
// are deleted.
int main() {
    bench_subfolders();
    const fs::path dir = temp_dir();
    bench_overlap(dir);
    bench_read_models(dir);
    db::clear_db_pool();
    fs::remove_all(dir);
    return 0;
}
