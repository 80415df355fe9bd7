// Discovery measured beside its reference in the same run:
//  - a full scan through the per-file pipeline into SQLite (files/s), against `find <root>
//    -type f` plus one transaction inserting the same files, monitoring_files and uploads rows;
//  - the delay from close() of a file written into a watched folder to its "pending" row
//    (p50/p99; the readiness rule of five equal sizes 500 ms apart puts the floor near 2 s).
// Sizes: ORVANE_BENCH_FILES (100000), ORVANE_BENCH_FOLDERS (5000), ORVANE_BENCH_LATENCY_FILES
// (100). After the run it prints the scan's time, the reference's and their ratio (goal <= 2x).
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
#include <thread>

#include "actors/monitoring/discovery/discovery_actor.hpp"
#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "shared/ids.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

// Wall seconds of the last scan and of the last reference run, for the closing ratio line.
double g_scan_seconds = 0;
double g_reference_seconds = 0;
std::size_t g_scan_files = 0;

double seconds_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::size_t env_size(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

fs::path bench_dir() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / fmt::format("orvane-bench-discovery-{}", ::getpid());
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

const fs::path& tree() {
    static const fs::path root = [] {
        const std::size_t files = env_size("ORVANE_BENCH_FILES", 100000);
        const std::size_t folders =
            std::max<std::size_t>(1, env_size("ORVANE_BENCH_FOLDERS", 5000));
        fs::path r = bench_dir() / "tree";
        for (std::size_t i = 0; i < files; ++i) {
            fs::path dir = r / fmt::format("d{:05}", i % folders);
            if (i < folders) fs::create_directories(dir);
            std::ofstream(dir / fmt::format("f{:07}.jpg", i)) << "x";
        }
        return r;
    }();
    return root;
}

// A fresh user database with one target and its monitoring.
void fresh_database(const fs::path& root) {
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
    st->bind(1, root.string());
    (void)st->run();
    db::set_db_ready(true);
    // What the last run (or the row before) wrote is still being written back: each run starts
    // on a quiet disk.
    ::sync();
}

std::int64_t count_rows(const char* sql) {
    auto pool = db::get_db_pool();
    auto conn = pool->get();
    auto st = db::Statement::prepare(conn->get(), sql);
    return st && st->step().value_or(false) ? st->column_int(0) : -1;
}

struct Actor {
    rt::Runtime runtime{2, 4};
    std::pair<monitoring::ChecksumSender, rt::Mailbox<ChecksumMessage>::Receiver> checksum =
        rt::Mailbox<ChecksumMessage>::make();
    monitoring::DiscoveryMailbox::Sender tx;
    std::shared_ptr<monitoring::DiscoveryActor> actor;
    std::promise<void> ended;
    Actor() {
        auto [t, r] = monitoring::DiscoveryMailbox::make();
        tx = t;
        actor =
            std::make_shared<monitoring::DiscoveryActor>(nullptr, std::move(r), checksum.first, t);
        boost::asio::co_spawn(
            runtime.executor(), [a = actor]() { return a->run(); },
            [this](std::exception_ptr) { ended.set_value(); });
    }
    ~Actor() {
        actor->close();
        ended.get_future().wait();
        runtime.stop();
    }
    actors::ScanResult scan(const fs::path& root) {
        auto [reply_tx, reply_rx] = rt::OneShot<actors::ScanResult>::make();
        tx.send(actors::StartScan{"t1", root.string(), std::move(reply_tx), true});
        return rt::block_on(runtime.executor(), reply_rx.wait()).value_or(actors::ScanResult{});
    }
    void barrier() {
        auto [reply_tx, reply_rx] = rt::OneShot<actors::MonitoredRoots>::make();
        tx.send(actors::GetActiveMonitors{std::move(reply_tx)});
        (void)rt::block_on(runtime.executor(), reply_rx.wait());
    }
};

void BM_FullScanPipeline(benchmark::State& state) {
    const fs::path& root = tree();
    std::uint32_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_database(root);
        Actor actor;
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        auto r = actor.scan(root);
        g_scan_seconds = seconds_since(started);
        if (!r.success) state.SkipWithError(r.error.value_or("scan failed").c_str());
        found = r.files_found;
        g_scan_files = found;
    }
    state.counters["files"] = found;
    state.counters["uploads"] = static_cast<double>(count_rows("SELECT COUNT(*) FROM uploads"));
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(found), benchmark::Counter::kIsIterationInvariantRate);
}

// `find` for the listing, then every row the pipeline writes, in one transaction. The upload ids
// are random version 4 UUIDs like the program's own, which land all over the id index.
void BM_ReferenceFindBulkInsert(benchmark::State& state) {
    const fs::path& root = tree();
    std::size_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_database(root);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::string> paths;
        const std::string cmd = fmt::format("find '{}' -type f", root.string());
        FILE* p = ::popen(cmd.c_str(), "r");
        char line[4096];
        while (p && std::fgets(line, sizeof line, p)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            paths.push_back(std::move(s));
        }
        if (p) ::pclose(p);
        auto pool = db::get_db_pool();
        auto conn = pool->get();
        (void)db::exec(conn->get(), "BEGIN IMMEDIATE");
        auto files = db::Statement::prepare(
            conn->get(),
            "INSERT INTO files (full_path, directory_path, file_name, file_size, file_mime, "
            "file_extension, media_type, discovered_at, updated_at) VALUES (?1, ?2, ?3, 1, "
            "'image/jpeg', 'jpg', 'photo', datetime('now'), datetime('now'))");
        auto mon = db::Statement::prepare(
            conn->get(),
            "INSERT OR IGNORE INTO monitoring_files (file_id, target_id, monitoring_id, root_path, "
            "subfolder, status, created_at) VALUES (?1, 't1', 1, ?2, ?3, 'valid', "
            "datetime('now'))");
        auto up = db::Statement::prepare(
            conn->get(),
            "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
            "file_mime, file_extension, media_type, monitoring_id, subfolder, status) VALUES "
            "(?1, 't1', ?2, ?3, ?4, 1, 'image/jpeg', 'jpg', 'photo', 1, ?5, 'preparing')");
        for (const auto& full : paths) {
            const fs::path fp(full);
            const std::string dir = fp.parent_path().string();
            const std::string name = fp.filename().string();
            const std::string sub = fp.parent_path().filename().string();
            files->reset();
            files->bind(1, full).bind(2, dir).bind(3, name);
            (void)files->run();
            const std::int64_t id = sqlite3_last_insert_rowid(conn->get());
            mon->reset();
            mon->bind(1, id).bind(2, root.string()).bind(3, sub);
            (void)mon->run();
            up->reset();
            up->bind(1, new_uuid_v4())
                .bind(2, id)
                .bind(3, name)
                .bind(4, full)
                .bind(5, sub);
            (void)up->run();
        }
        (void)db::exec(conn->get(), "COMMIT");
        g_reference_seconds = seconds_since(started);
        found = paths.size();
    }
    state.counters["files"] = static_cast<double>(found);
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(found), benchmark::Counter::kIsIterationInvariantRate);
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
        actor.barrier();
        std::vector<std::chrono::steady_clock::time_point> closed(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::ofstream(root / fmt::format("w{:04}.jpg", i)) << "conteudo";
            closed[i] = std::chrono::steady_clock::now();
        }
        std::vector<bool> seen(n, false);
        std::size_t left = n;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (left > 0 && std::chrono::steady_clock::now() < give_up) {
            auto pool = db::get_db_pool();
            auto conn = pool->get();
            auto st = db::Statement::prepare(
                conn->get(), "SELECT file_name FROM uploads WHERE status = 'pending'");
            while (st && st->step().value_or(false)) {
                const std::string name = st->column_text(0);
                const std::size_t i = std::strtoull(name.c_str() + 1, nullptr, 10);
                if (i < n && !seen[i]) {
                    seen[i] = true;
                    --left;
                    ms.push_back(std::chrono::duration<double, std::milli>(
                                     std::chrono::steady_clock::now() - closed[i])
                                     .count());
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (left) state.SkipWithError("some files never got their upload row");
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double q) {
        return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))];
    };
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["floor_ms"] = 2000;  // four 500 ms pauses between five equal sizes
}

BENCHMARK(BM_FullScanPipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceFindBulkInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatchCloseToPendingRow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_scan_seconds > 0 && g_reference_seconds > 0) {
        std::printf(
            "discovery scan of %zu files: ours %.2f s / reference (find + one transaction) %.2f s "
            "/ ratio %.2fx (goal <= 2x)\n",
            g_scan_files, g_scan_seconds, g_reference_seconds,
            g_scan_seconds / g_reference_seconds);
    }
    db::clear_db_pool();
    // The last pooled connection may still be closing on another thread, removing its log
    // files under our feet: try again until the folder is gone.
    std::error_code ec;
    for (int i = 0; i < 50 && (fs::remove_all(bench_dir(), ec), fs::exists(bench_dir())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
