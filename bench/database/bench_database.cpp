// Pool contention, concurrent writers under the write retry, and the bootstrap of a large
// database, each beside a reference measured in the same run. Numbers are printed, not judged.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/schema_integrity.hpp"
#include "database/sqlite.hpp"
#include "database/write_retry.hpp"
#include "shared/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

// Times the database layer under Google Benchmark. Most benchmarks start from a wiped per-user
// database, do their work through the shared pool, and clear that pool before the next one opens
// another file; the two on the large database share one copy built on first use. Phases are timed
// by hand with a steady clock and published as counters, so set-up inside an iteration stays out
// of those figures. This path is the root of all the data, and main must set it, together with
// XDG_DATA_HOME, before a benchmark runs.
fs::path g_root;

// The path removed here has to be the one get_user_db_path resolves to, which is why main points
// XDG_DATA_HOME at g_root / "data". Removing the whole user folder takes the journal files along
// with the database; a folder that is not there yet is no error.
fs::path fresh_db(const std::string& user) {
    std::error_code ec;
    fs::remove_all(g_root / "data" / orvane::kBundleIdentifier / "users" / user, ec);
    return *db::get_user_db_path(user);
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Latency covers checkout, a trivial query and the return of the connection. 32 threads with 500
// rounds over 3 iterations give at most 48,000 samples.
void BM_PoolCheckoutSelect1_32Threads(benchmark::State& state) {
    auto pool = db::init_db_pool(fresh_db("bench_pool"));
    if (!pool) {
        state.SkipWithError(pool.error().c_str());
        return;
    }
    constexpr int kThreads = 32;
    constexpr int kPerThread = 500;
    std::vector<double> all;
    std::atomic<int> timeouts{0};
    for (auto _ : state) {
        // One vector per thread, so samples are stored without a lock that would itself add
        // contention; they are merged after the join.
        std::vector<std::vector<double>> lat(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                lat[t].reserve(kPerThread);
                for (int i = 0; i < kPerThread; ++i) {
                    const auto start = Clock::now();
                    auto c = pool->get();
                    // A failed checkout is counted but leaves no latency sample, so p50 and p99
                    // describe successful checkouts and have to be read beside "timeouts".
                    if (!c) {
                        ++timeouts;
                        continue;
                    }
                    sqlite3_exec(c->get(), "SELECT 1", nullptr, nullptr, nullptr);
                    // Overwriting the result destroys the held connection, which gives it back
                    // before the clock is read. Without this the return would fall outside the
                    // sample.
                    c = std::unexpected(std::string());
                    lat[t].push_back(micros(Clock::now() - start));
                }
            });
        for (auto& th : threads) th.join();
        for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        state.counters["p50_us"] = all[all.size() / 2];
        // With all 48,000 samples the index is 48,000 * 99 / 100 = 47,520, which stays below the
        // size for any non-empty vector.
        state.counters["p99_us"] = all[all.size() * 99 / 100];
    }
    state.counters["timeouts"] = timeouts.load();
    state.counters["checkouts"] = static_cast<double>(all.size());
    db::clear_db_pool();
}

// Target 't1' is fixed in the text, so the database needs that row first; schema_pool and
// large_database both insert it.
constexpr const char* kInsertUpload =
    "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) VALUES (?1, "
    "'t1', ?2, ?3, 1, "
    "'pending')";

// The returned pool handle is a copy; the connection used for the set-up goes back when the
// function ends, before the writers start.
db::DbPool schema_pool(const std::string& user) {
    auto pool = db::init_db_pool(fresh_db(user));
    auto c = pool->get();
    (void)db::create_schema(*c);
    (void)db::exec(*c, "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A')");
    return *pool;
}

// Eight threads insert 1,000 rows each, one autocommitted row at a time, so they compete for
// SQLite's single write lock.
void BM_ConcurrentWritersWithRetry(benchmark::State& state) {
    constexpr int kWriters = 8;
    constexpr int kRows = 1000;
    std::atomic<std::uint64_t> attempts{0}, failures{0};
    double seconds = 0;
    for (auto _ : state) {
        db::DbPool pool = schema_pool("bench_writers");
        // The clock starts after the schema is built, so rows_per_s leaves out set-up that the
        // benchmark's own reported time includes.
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w)
            threads.emplace_back([&, w] {
                for (int i = 0; i < kRows; ++i) {
                    const std::string id = fmt::format("w{}-{}", w, i);
                    auto r = db::with_write_retry(
                        "bench.insert_upload", [&]() -> std::expected<void, std::string> {
                            // Counted inside the retried function, so a repeated try counts again.
                            // The connection and statement are local to the try as well, and are
                            // released before another one begins.
                            ++attempts;
                            auto c = pool.get();
                            if (!c) return std::unexpected(c.error());
                            auto st = db::Statement::prepare(*c, kInsertUpload);
                            if (!st) return std::unexpected(st.error());
                            st->bind(1, id).bind(2, id).bind(3, "/p/" + id);
                            return st->run();
                        });
                    if (!r) ++failures;
                }
            });
        for (auto& t : threads) t.join();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        db::clear_db_pool();
    }
    const double rows = static_cast<double>(state.iterations()) * kWriters * kRows;
    state.counters["rows_per_s"] = rows / seconds;
    // Tries beyond the first per row: two iterations make 16,000 rows, so 16,040 attempts would
    // show as 40 retries. Rows that failed for good are still part of that 16,000, so the rate is
    // one of stored rows when final_failures is 0.
    state.counters["retries"] = static_cast<double>(attempts.load()) - rows;
    state.counters["final_failures"] = static_cast<double>(failures.load());
}

// The ceiling: the same rows on one connection in one transaction.
void BM_Reference_OneTransaction(benchmark::State& state) {
    // Must equal kWriters * kRows of the concurrent benchmark, or the two rates compare different
    // amounts of work.
    constexpr int kTotal = 8 * 1000;
    double seconds = 0;
    for (auto _ : state) {
        db::DbPool pool = schema_pool("bench_reference");
        auto c = pool.get();
        const auto start = Clock::now();
        auto tx = db::Transaction::begin_immediate(*c);
        auto st = db::Statement::prepare(*c, kInsertUpload);
        for (int i = 0; i < kTotal; ++i) {
            const std::string id = fmt::format("r-{}", i);
            // A stepped statement has to be reset before it can take new bindings; reusing it
            // saves a prepare per row.
            st->reset();
            st->bind(1, id).bind(2, id).bind(3, "/p/" + id);
            (void)st->run();
        }
        (void)tx->commit();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        // The statement goes before the connection it was prepared on, and both go before the pool
        // is cleared.
        st = std::unexpected(std::string());
        c = std::unexpected(std::string());
        db::clear_db_pool();
    }
    state.counters["rows_per_s"] = static_cast<double>(state.iterations()) * kTotal / seconds;
}

// A current database with 100,000 uploads (some left "uploading") and 50,000 log rows.
fs::path large_database() {
    // Built once per process and kept in this static; callers ask for it before their timing loop,
    // so the build is not measured.
    static fs::path path;
    if (!path.empty()) return path;
    auto r = db::bootstrap_user_database("bench_boot", std::nullopt, std::nullopt);
    path = *r;
    auto pool = db::get_db_pool();
    auto c = pool->get();
    (void)db::exec(*c, "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A')");
    auto tx = db::Transaction::begin_immediate(*c);
    auto up = db::Statement::prepare(
        *c,
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
        "VALUES (?1, 't1', ?2, ?3, 1000, ?4)");
    // Every 50th row is left "uploading": 100,000 / 50 = 2,000 rows for the recovery step to find.
    for (int i = 0; i < 100000; ++i) {
        const std::string id = fmt::format("u{}", i);
        up->reset();
        up->bind(1, id)
            .bind(2, id + ".jpg")
            .bind(3, "/photos/" + id + ".jpg")
            .bind(4, i % 50 == 0 ? "uploading" : "done");
        (void)up->run();
    }
    auto lg = db::Statement::prepare(
        *c,
        "INSERT INTO logs (id, event_type, level, message) VALUES (?1, 'upload', "
        "'info', 'upload concluído')");
    for (int i = 0; i < 50000; ++i) {
        lg->reset();
        lg->bind(1, fmt::format("l{}", i));
        (void)lg->run();
    }
    (void)tx->commit();
    (void)db::exec(*c, "PRAGMA wal_checkpoint(TRUNCATE)");
    // Statements first, then the connection, then the pool handle, so nothing here still holds the
    // database when the pool is cleared.
    up = std::unexpected(std::string());
    lg = std::unexpected(std::string());
    c = std::unexpected(std::string());
    pool = std::unexpected(std::string());
    db::clear_db_pool();
    return path;
}

// Times three start-up steps separately on the same file: opening the pool, the schema pass over a
// schema that is already current, and the recovery update.
void BM_BootstrapLargeDatabase(benchmark::State& state) {
    const fs::path path = large_database();
    double open_s = 0, schema_s = 0, recovery_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto pool = db::init_db_pool(path);  // quick check + probe
        auto t1 = Clock::now();
        (void)db::ensure_schema_integrity(*pool, "bench_boot");
        auto t2 = Clock::now();
        {
            // The update ends in ROLLBACK, so the same 2,000 rows are "uploading" again in the
            // next iteration. The figure therefore holds the update and its undoing, not a commit.
            auto c = pool->get();
            (void)db::exec(
                *c,
                "BEGIN IMMEDIATE; UPDATE uploads SET status = 'pending', progress = 0, retries = "
                "retries + 1, error = 'Recuperação forçada', retryable_error = 1, "
                "upload_started_at = "
                "NULL WHERE status = 'uploading'; ROLLBACK;");
        }
        auto t3 = Clock::now();
        open_s += std::chrono::duration<double>(t1 - t0).count();
        schema_s += std::chrono::duration<double>(t2 - t1).count();
        recovery_s += std::chrono::duration<double>(t3 - t2).count();
        pool = std::unexpected(std::string());
        db::clear_db_pool();
    }
    const double n = static_cast<double>(state.iterations());
    // Seconds summed over the iterations, divided by their number and turned into milliseconds:
    // 0.6 s over 3 iterations gives 200.
    state.counters["quick_check_and_probe_ms"] = open_s / n * 1000;
    state.counters["schema_pass_ms"] = schema_s / n * 1000;
    state.counters["recovery_ms"] = recovery_s / n * 1000;
}

// The time includes starting a shell and the sqlite3 process. The output is discarded, so a
// failure is noticed by exit status alone.
void BM_Reference_Sqlite3CliQuickCheck(benchmark::State& state) {
    const fs::path path = large_database();
    const std::string cmd =
        fmt::format("sqlite3 '{}' 'PRAGMA quick_check' > /dev/null", path.string());
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 CLI failed");
}

// Real time is used because the work happens on other threads, which the main thread's CPU time
// would miss. The fixed iteration count keeps the library from repeating a costly run until its
// timing settles.
BENCHMARK(BM_PoolCheckoutSelect1_32Threads)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConcurrentWritersWithRetry)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Reference_OneTransaction)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BootstrapLargeDatabase)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reference_Sqlite3CliQuickCheck)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Everything the benchmark writes stays in its own temporary data directory.
    char tmpl[] = "/tmp/orvane-bench-db-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    g_root = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of main.
    fs::remove_all(g_root, ec);
    return 0;
}
