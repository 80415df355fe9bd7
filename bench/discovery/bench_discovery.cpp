// Discovery measured beside its reference in the same run:
//  - a full scan through the discovery actor into SQLite, against `find <root> -type f` plus
//    the sqlite3 shell writing the same rows (target_folders, files, monitoring_files, uploads)
//    into the same schema with INSERT ... SELECT in one transaction. Paired runs: ours and the
//    reference one after the other (the order alternating), each on a fresh database; the
//    figure is the median of the per-pair ratios, printed with the cores the process may use;
//  - the delay from close() of a file written into a watched folder to its "pending" row
//    (p50/p99; the readiness rule of five equal sizes 500 ms apart puts the floor near 2 s).
// Sizes: ORVANE_BENCH_SIZES (files per tree, comma-separated; default 10000,100000,300000; one
// folder per 20 files), ORVANE_BENCH_PAIRS (5), ORVANE_BENCH_LATENCY_FILES (100).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sched.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>
#include <vector>

#include "actors/monitoring/discovery/discovery_actor.hpp"
#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "shared/ids.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

// Measures the discovery actor in two ways. The paired scan builds a file tree, then runs the
// actor and a find-plus-sqlite3 script in turn, each on a recreated bench.db, and accepts a pair
// when both leave the same row summary. The watch benchmark starts the actor on an empty folder,
// writes files and polls the uploads table for their rows. Both go through the process-wide
// database pool, so fresh_database has to run before an Actor is built, and that Actor has to end
// before the database is replaced.
double seconds_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// An empty variable counts as unset. Text that does not start with a number gives 0, not the
// fallback, and 0 pairs switches the paired scan off.
std::size_t env_size(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Created on the first call and the same for the rest of the process. The process id in the name
// keeps two runs at the same time apart.
fs::path bench_dir() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / fmt::format("orvane-bench-discovery-{}", ::getpid());
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The tree of `files` files, one folder per 20, made once per size.
fs::path tree(std::size_t files) {
    // Integer division with a floor of one: 10,000 files give 500 folders, and 15 files share a
    // single one.
    const std::size_t folders = std::max<std::size_t>(1, files / 20);
    fs::path r = bench_dir() / fmt::format("tree-{}", files);
    // Both sides of all pairs at this size read the same tree; the folder's existence is taken as
    // proof that it is complete.
    if (fs::exists(r)) return r;
    for (std::size_t i = 0; i < files; ++i) {
        // Files go round the folders in turn, so file 537 of 10,000 lands in d000037. The first
        // round, where i < folders, creates each folder just before its first file.
        fs::path dir = r / fmt::format("d{:06}", i % folders);
        if (i < folders) fs::create_directories(dir);
        std::ofstream(dir / fmt::format("f{:07}.jpg", i)) << "x";
    }
    return r;
}

// A fresh user database with one target and its monitoring.
void fresh_database(const fs::path& root) {
    // The pool has to let go of the old file before it is deleted. The -wal and -shm files go too,
    // since a leftover log belongs to the database that was removed.
    db::clear_db_pool();
    const fs::path file = bench_dir() / "bench.db";
    fs::remove(file);
    fs::remove(bench_dir() / "bench.db-wal");
    fs::remove(bench_dir() / "bench.db-shm");
    auto pool = db::init_db_pool(file);
    if (!pool) throw std::runtime_error(pool.error());
    auto conn = pool->get();
    if (!conn || !db::create_schema(conn->get())) throw std::runtime_error("schema");
    (void)db::exec(conn->get(), "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A')");
    auto st = db::Statement::prepare(
        conn->get(),
        "INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', ?1, 'active')");
    // The monitored root is the folder about to be scanned or watched; the reference script joins
    // on this monitoring row to fill monitoring_id.
    st->bind(1, root.string());
    (void)st->run();
    db::set_db_ready(true);
    // What the last run (or the row before) wrote is still being written back: each run starts
    // on a quiet disk.
    ::sync();
}

// Gives -1 when the query cannot be prepared or returns no row, a value that can never equal an
// expected count.
std::int64_t count_rows(const char* sql) {
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    auto st = db::Statement::prepare(conn->get(), sql);
    return st && st->step().value_or(false) ? st->column_int(0) : -1;
}

// Runs a real DiscoveryActor on its own runtime, from construction to destruction, and lets the
// benchmark thread talk to it through blocking calls. The runtime is the first member, so it is
// destroyed last.
struct Actor {
    rt::Runtime runtime{2, 4};
    // Nothing here reads the receiving end; it is kept so that the mailbox the actor sends
    // checksum requests to has its receiver for as long as the actor runs.
    std::pair<monitoring::ChecksumSender, rt::Mailbox<ChecksumMessage>::Receiver> checksum =
        rt::Mailbox<ChecksumMessage>::make();
    monitoring::DiscoveryMailbox::Sender tx;
    std::shared_ptr<monitoring::DiscoveryActor> actor;
    std::promise<void> ended;
    Actor() {
        auto [t, r] = monitoring::DiscoveryMailbox::make();
        // The sender is copied: one stays here for the benchmark's messages, another goes to the
        // actor for its own mailbox.
        tx = t;
        actor =
            std::make_shared<monitoring::DiscoveryActor>(nullptr, std::move(r), checksum.first, t);
        // The coroutine holds a shared_ptr to the actor, so the actor outlives run(). The
        // completion handler fulfils the promise whether run() returned or threw, which the
        // destructor depends on.
        boost::asio::co_spawn(
            runtime.executor(), [a = actor]() { return a->run(); },
            [this](std::exception_ptr) { ended.set_value(); });
    }
    // The order matters. Closing asks run() to finish, the wait needs the runtime still working so
    // that it can, and only then is the runtime stopped. Stopped earlier, the completion handler
    // might never run and the wait would hang; not waiting at all would leave that handler with a
    // dangling this.
    ~Actor() {
        actor->close();
        ended.get_future().wait();
        runtime.stop();
    }
    actors::ScanResult scan(const fs::path& root) {
        auto [reply_tx, reply_rx] = rt::OneShot<actors::ScanResult>::make();
        tx.send(actors::StartScan{"t1", root.string(), std::move(reply_tx), true});
        // Blocks the calling thread until the actor answers. If the reply channel ends without a
        // value, a default ScanResult comes back, which run_ours then checks like any other.
        return rt::block_on(runtime.executor(), reply_rx.wait()).value_or(actors::ScanResult{});
    }
    // Sends a harmless query and waits for its answer. As messages are taken in order, the answer
    // means those sent before it have been dealt with.
    void barrier() {
        auto [reply_tx, reply_rx] = rt::OneShot<actors::MonitoredRoots>::make();
        tx.send(actors::GetActiveMonitors{std::move(reply_tx)});
        (void)rt::block_on(runtime.executor(), reply_rx.wait());
    }
};

// Counts the processors the scheduler allows this process, not those in the machine: pinned to 2
// of 16 it gives 2. A failed call gives 0.
int cores_used() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

// Quotes for the shell: inside single quotes an apostrophe has to close the string, stand escaped
// and open it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What a run left, to hold the two sides to the same rows.
std::string fingerprint() {
    // The summary holds counts, not ids or times, since those differ between two correct runs. For
    // 10,000 files it starts with 10000 files and counts 500 folders. The last number counts
    // uploads whose linked file row agrees on path, media type and extension, so a wrong link
    // shows even when the totals match.
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    auto st = db::Statement::prepare(
        conn->get(),
        "SELECT (SELECT count(*) FROM files) || ' files, ' || (SELECT count(*) FROM "
        "monitoring_files WHERE status = 'valid') || ' valid, ' || (SELECT count(*) FROM "
        "target_folders) || ' folders, ' || (SELECT group_concat(n, ' ') FROM (SELECT status || "
        "'=' || count(*) AS n FROM uploads GROUP BY status ORDER BY status)) || ', ' || (SELECT "
        "count(*) FROM uploads u JOIN files f ON f.id = u.file_id AND f.full_path = u.file_path "
        "AND f.media_type = u.media_type AND u.file_extension = f.file_extension) || ' joined'");
    return st && st->step().value_or(false) ? st->column_text(0) : std::string("?");
}
// Each side leaves its latest summary here, and paired_scan compares them after both have run.
std::string g_ours_rows, g_reference_rows;

// One full scan through the discovery actor; its wall seconds.
double run_ours(const fs::path& root, std::size_t expected) {
    fresh_database(root);
    Actor actor;
    // The clock starts once the database and the actor are ready, so the figure covers the scan
    // request up to its reply.
    const auto started = std::chrono::steady_clock::now();
    auto r = actor.scan(root);
    const double s = seconds_since(started);
    const auto uploads = count_rows("SELECT COUNT(*) FROM uploads");
    // A scan that missed files would look fast, so the reported count and the stored rows must
    // both equal the size of the tree before the time is accepted.
    if (!r.success || r.files_found != expected || uploads != static_cast<std::int64_t>(expected))
        throw std::runtime_error(fmt::format("scan failed: {} files, {} uploads, {}",
                                             r.files_found, uploads, r.error.value_or("")));
    g_ours_rows = fingerprint();
    return s;
}

// `find` for the listing, then the sqlite3 shell writing every row the scan writes, set-based,
// in one transaction, with the pragmas of the program's own connections.
double run_reference(const fs::path& root, std::size_t expected) {
    // Builds the same schema, target and monitoring row as for the actor's run, so the script has
    // just the scan's own rows to write.
    fresh_database(root);
    db::clear_db_pool();  // the shell alone on the file, as the scan is
    const fs::path list = bench_dir() / "found.tsv";
    const fs::path script = bench_dir() / "reference.sql";
    // The script cuts the root off a folder path with substr, which counts from 1, hence size + 2
    // to pass the slash as well: with root /a/b, size 4, /a/b/d000001 is cut from position 6 and
    // leaves d000001. Files directly in the root get NULL.
    const std::string r = root.string();
    {
        // The stream lives in its own block so that it is closed, and the script fully written,
        // before the shell reads it.
        std::ofstream sql(script);
        // The extension comes from trimming: for f0000001.jpg, rtrim strips trailing characters
        // found in the name without its dots, which leaves "f0000001."; removing that from the
        // name leaves jpg. The last path part of a subfolder is taken the same way with slashes.
        // Folders and files are inserted before uploads, because the upload rows join to both.
        // With .bail on, the first SQL error ends the shell with a failing status.
        sql << ".bail on\n"
               "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-64000; PRAGMA temp_store=MEMORY;\n"
               "PRAGMA busy_timeout=15000; PRAGMA foreign_keys=ON;\n"
               "CREATE TEMP TABLE found (size INTEGER, dir TEXT, name TEXT, path TEXT);\n"
               ".mode tabs\n"
            << ".import --schema temp " << list.string() << " found\n"
            << "BEGIN IMMEDIATE;\n"
               "CREATE TEMP TABLE rows AS SELECT rowid AS seq, size, dir, name, path, "
               "CASE WHEN dir = "
            << quoted(r) << " THEN NULL ELSE substr(dir, " << r.size() + 2
            << ") END AS sub, "
               "lower(replace(name, rtrim(name, replace(name, '.', '')), '')) AS ext FROM found;\n"
               "INSERT OR IGNORE INTO target_folders (target_id, local_path, nome, synced_at) "
               "SELECT DISTINCT 't1', sub, replace(sub, rtrim(sub, replace(sub, '/', '')), ''), "
               "datetime('now') FROM temp.rows WHERE sub IS NOT NULL;\n"
               "INSERT INTO files (directory_path, file_name, full_path, file_size, file_mime, "
               "file_extension, media_type, discovered_at, updated_at) "
               "SELECT dir, name, path, size, CASE WHEN ext IN ('jpg', 'jpeg') THEN 'image/jpeg' "
               "ELSE 'video/mp4' END, ext, CASE WHEN ext IN ('jpg', 'jpeg') THEN 'photo' ELSE "
               "'video' END, datetime('now'), datetime('now') FROM temp.rows WHERE true "
               "ORDER BY seq ON CONFLICT(directory_path, file_name) DO UPDATE SET "
               "file_size = excluded.file_size, updated_at = datetime('now');\n"
               "INSERT OR IGNORE INTO monitoring_files (file_id, target_id, monitoring_id, "
               "root_path, subfolder, status, created_at) SELECT f.id, 't1', m.id, "
            << quoted(r)
            << ", r.sub, 'valid', datetime('now') FROM temp.rows r JOIN files f ON "
               "f.directory_path = r.dir AND f.file_name = r.name JOIN monitorings m ON "
               "m.target_id = 't1' AND m.deleted_at IS NULL ORDER BY r.seq;\n"
               "INSERT INTO uploads (id, file_id, target_id, monitoring_id, file_name, file_path, "
               "file_size, file_mime, file_extension, media_type, folder_id, folder_name, "
               "subfolder, status, progress, retries, discovered_at, created_at, updated_at) "
               "SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || "
               "substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab', 1 + abs(random()) "
               "% 4, 1) || substr(lower(hex(randomblob(2))), 2) || '-' || "
               "lower(hex(randomblob(6))), f.id, 't1', m.id, r.name, r.path, r.size, "
               "f.file_mime, r.ext, f.media_type, tf.remote_id_foto, "
               "replace(r.sub, rtrim(r.sub, replace(r.sub, '/', '')), ''), r.sub, "
               "CASE WHEN r.sub IS NULL OR tf.remote_id_foto IS NOT NULL THEN 'pending' ELSE "
               "'preparing' END, 0, 0, datetime('now'), datetime('now'), datetime('now') "
               "FROM temp.rows r JOIN files f ON f.directory_path = r.dir AND f.file_name = "
               "r.name JOIN monitorings m ON m.target_id = 't1' AND m.deleted_at IS NULL "
               "LEFT JOIN target_folders tf ON tf.target_id = 't1' AND tf.local_path = r.sub "
               "WHERE NOT EXISTS (SELECT 1 FROM uploads u WHERE u.file_id = f.id AND "
               "u.target_id = 't1') ORDER BY r.seq;\n"
               "COMMIT;\n";
    }
    // The four fields find prints follow the column order of the found table: size, folder, name,
    // path. The && keeps sqlite3 from importing a listing that find did not finish.
    const std::string cmd = fmt::format(
        "find {} -type f -printf '%s\\t%h\\t%f\\t%p\\n' > {} && sqlite3 {} < {} > /dev/null", quoted(r),
        quoted(list.string()), quoted((bench_dir() / "bench.db").string()),
        quoted(script.string()));
    // Writing the script is not timed, but the listing, the start of both programs and the commit
    // are.
    const auto started = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double s = seconds_since(started);
    if (rc != 0) throw std::runtime_error(fmt::format("reference failed ({}): {}", rc, cmd));
    // The pool was cleared for the shell, so it has to be opened again before count_rows and
    // fingerprint can query the result.
    auto pool = db::init_db_pool(bench_dir() / "bench.db");
    if (!pool) throw std::runtime_error(pool.error());
    const auto uploads = count_rows("SELECT COUNT(*) FROM uploads");
    if (uploads != static_cast<std::int64_t>(expected))
        throw std::runtime_error(fmt::format("reference wrote {} uploads", uploads));
    g_reference_rows = fingerprint();
    return s;
}

// Takes a copy because it sorts. An even count averages the middle two: 1.2, 1.3, 1.4 and 1.6 give
// 1.35. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Paired runs at one size; prints each pair and the summary line the compass reads.
void paired_scan(std::size_t files, std::size_t pairs) {
    const fs::path root = tree(files);
    std::vector<double> ours, reference, ratios;
    for (std::size_t i = 0; i < pairs; ++i) {
        double o = 0, r = 0;
        // Swapping the order on odd pairs keeps a warm file cache or a slow drift of the machine
        // from always favouring the same side.
        if (i % 2 == 0) {
            o = run_ours(root, files);
            r = run_reference(root, files);
        } else {
            r = run_reference(root, files);
            o = run_ours(root, files);
        }
        // Checked before the pair is recorded, so no ratio is reported between runs that did
        // different work.
        if (g_ours_rows != g_reference_rows)
            throw std::runtime_error(
                fmt::format("different rows: ours {}, reference {}", g_ours_rows, g_reference_rows));
        ours.push_back(o);
        reference.push_back(r);
        // The ratio is taken within the pair, where both runs met similar conditions, and may
        // differ from the ratio of the medians: ours 2, 3, 6 against 1, 3, 4 gives ratios 2, 1 and
        // 1.5, median 1.5, while the medians 3 and 3 would give 1.
        ratios.push_back(o / r);
        std::printf("discovery pair %zu at %zu files: ours %.3f s, reference %.3f s, ratio %.2f\n",
                    i + 1, files, o, r, o / r);
        std::fflush(stdout);
    }
    std::printf("discovery rows at %zu files (both sides): %s\n", files, g_ours_rows.c_str());
    // Needs at least one ratio, since both iterators are dereferenced below; main does not call
    // this function with 0 pairs.
    auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(
        "discovery scan of %zu files: ours %.3f s / reference (find + sqlite3 INSERT ... SELECT, "
        "one transaction) %.3f s / median of %zu per-pair ratios %.2fx (%.2f-%.2f) / cores used "
        "%d of %u (goal <= 1.5x)\n",
        files, median(ours), median(reference), pairs, median(ratios), *lo, *hi, cores_used(),
        std::thread::hardware_concurrency());
    std::printf("discovery_%zu ours_s=%.3f reference_s=%.3f ratio=%.3f pairs=%zu cores=%d\n", files,
                median(ours), median(reference), median(ratios), pairs, cores_used());
    std::fflush(stdout);
}

// close() of each written file to its "pending" row, with the real readiness timing.
void BM_WatchCloseToPendingRow(benchmark::State& state) {
    const std::size_t n = env_size("ORVANE_BENCH_LATENCY_FILES", 100);
    std::vector<double> ms;
    for (auto _ : state) {
        const fs::path root = bench_dir() / "watched";
        fs::remove_all(root);
        fs::create_directories(root);
        fresh_database(root);
        Actor actor;
        actor.tx.send(actors::StartWatching{"t1", root.string(), true});
        // The files must not be written before the actor has handled the watch request, or the
        // measured delay would include setting up the watch.
        actor.barrier();
        std::vector<std::chrono::steady_clock::time_point> closed(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The temporary stream is destroyed at the end of this statement, which closes the
            // file, so the next line reads the clock right after close().
            std::ofstream(root / fmt::format("w{:04}.jpg", i)) << "conteudo";
            closed[i] = std::chrono::steady_clock::now();
        }
        std::vector<bool> seen(n, false);
        std::size_t left = n;
        // A limit on the wait, so that a lost file ends as a reported error and not as an endless
        // loop.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (left > 0 && std::chrono::steady_clock::now() < give_up) {
            auto pool = db::get_db_pool();
            auto conn = pool->get();
            auto st = db::Statement::prepare(
                conn->get(), "SELECT file_name FROM uploads WHERE status = 'pending'");
            while (st && st->step().value_or(false)) {
                const std::string name = st->column_text(0);
                // The index is read back from the name: for w0042.jpg, skipping the w and stopping
                // at the dot gives 42, the slot of its close time.
                const std::size_t i = std::strtoull(name.c_str() + 1, nullptr, 10);
                // Each poll returns all pending rows again, so seen makes a file count once, at
                // the first poll that shows it.
                if (i < n && !seen[i]) {
                    seen[i] = true;
                    --left;
                    ms.push_back(std::chrono::duration<double, std::milli>(
                                     std::chrono::steady_clock::now() - closed[i])
                                     .count());
                }
            }
            // The polling step adds up to about 5 ms, plus the query's own time, to a measured
            // delay; against a floor of 2 s that is small.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (left) state.SkipWithError("some files never got their upload row");
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double q) {
        // Rounds the position down: with 100 samples, 0.99 * 99 = 98.01 picks index 98, the 99th
        // smallest. The empty case is handled first because size() - 1 would wrap around.
        return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))];
    };
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["floor_ms"] = 2000;  // four 500 ms pauses between five equal sizes
}

// One iteration is enough, as it yields one sample per watched file.
BENCHMARK(BM_WatchCloseToPendingRow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Items that do not parse to a positive number are dropped, so "10000,,abc" gives a single size,
// and a list with none leaves the paired scans out.
std::vector<std::size_t> sizes() {
    const char* v = std::getenv("ORVANE_BENCH_SIZES");
    std::string text = v && *v ? v : "10000,100000,300000";
    std::vector<std::size_t> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (const auto n = std::strtoull(item.c_str(), nullptr, 10); n > 0) out.push_back(n);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::size_t pairs = env_size("ORVANE_BENCH_PAIRS", 5);
    int rc = 0;
    // A failed pair ends the remaining sizes and makes the exit status 1, but the watch benchmark
    // below still runs.
    try {
        for (std::size_t files : sizes()) {
            if (pairs > 0) paired_scan(files, pairs);
            std::error_code ec;
            // Each tree is deleted as soon as its size is done, so the large trees do not fill the
            // disk together.
            fs::remove_all(bench_dir() / fmt::format("tree-{}", files), ec);
        }
    } catch (const std::exception& e) {
        std::printf("discovery scan failed: %s\n", e.what());
        rc = 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    db::clear_db_pool();
    // The last pooled connection may still be closing on another thread, removing its log
    // files under our feet: try again until the folder is gone.
    std::error_code ec;
    // The comma expression removes first and then tests whether the folder is still there. 50
    // tries 20 ms apart bound the wait to about one second.
    for (int i = 0; i < 50 && (fs::remove_all(bench_dir(), ec), fs::exists(bench_dir())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return rc;
}
