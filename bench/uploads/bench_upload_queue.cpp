// Upload queue store: reserving 100 of 100,000 pending uploads, and the remote file name cache
// (hit and cold load). Reference in the same run: the bare selection through the sqlite3 C API.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/uploads/store_support.hpp"
#include "database/repositories/uploads/target_midias_cache.hpp"
#include "database/repositories/uploads/upload_queue.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPending = 100000;
// BM_ContainsFileHit picks names modulo this count, so the names it looks up were all seeded.
constexpr int kFolderNames = 10000;

void check(bool ok, const std::string& what) {
    if (!ok) {
        fmt::print(stderr, "bench set-up failed: {}\n", what);
        std::exit(1);
    }
}

void run(sqlite3* db, const std::string& sql) {
    auto r = db::exec(db, sql);
    check(r.has_value(), sql + ": " + (r ? std::string() : r.error()));
}

// Writes the uploads and names in one transaction through two reused statements. Upload i is
// created i seconds after the start time, while updated_at is the same for all, so ordering by
// updated_at and then created_at follows i.
void seed(const db::DbPool& pool) {
    auto conn = pool.get();
    check(conn.has_value(), "connection");
    run(*conn,
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Bench'), ('t2', 'album', "
        "'Cold')");
    run(*conn, "BEGIN");
    auto s = db::Statement::prepare(
        *conn,
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, media_type, "
        "status, updated_at, created_at) VALUES (?1, 't1', ?2, ?3, 1000000, 'photo', "
        "'pending', '2020-01-01 00:00:00', datetime('2020-01-01', ?4))");
    check(s.has_value(), "prepare insert");
    for (int i = 0; i < kPending; ++i) {
        const std::string name = fmt::format("IMG_{:06}.jpg", i);
        s->bind(1, fmt::format("u{:06}", i)).bind(2, name).bind(3, "/photos/" + name);
        s->bind(4, fmt::format("+{} seconds", i));
        check(s->run().has_value(), "insert upload");
        s->reset();
    }
    auto m = db::Statement::prepare(
        *conn,
        "INSERT INTO target_midias (target_id, folder_id, file_name, media_type) "
        "VALUES (?1, ?2, ?3, 'photo')");
    check(m.has_value(), "prepare media");
    for (int i = 0; i < kFolderNames; ++i) {
        // Both targets get the same 10,000 names in folder 7: t1 serves the hit benchmark, t2 the
        // cold load and its bare reference.
        for (const char* target : {"t1", "t2"}) {
            m->bind(1, target).bind(2, std::int64_t{7}).bind(3, fmt::format("IMG_{:06}.jpg", i));
            check(m->run().has_value(), "insert media");
            m->reset();
        }
    }
    run(*conn, "COMMIT; ANALYZE;");
}

void print_plan(sqlite3* db) {
    // The SQL comes from the store's own constant rather than a copy, so a change to that query
    // shows in the printed plan.
    auto s = db::Statement::prepare(
        db, std::string("EXPLAIN QUERY PLAN ") + std::string(db::uploads_detail::kClaimSelectSql));
    check(s.has_value(), "explain");
    s->bind(1, std::int64_t{100});
    fmt::print("query plan of the reservation's selection:\n");
    while (true) {
        auto row = s->step();
        // Stops on an error as well as at the end of the rows.
        if (!row || !*row) break;
        fmt::print("  {}\n", s->column_text(3));
    }
}

struct Percentiles {
    double p50, p95;
};
// Takes the vector by value and sorts that copy, leaving the caller's order alone. Indexes are
// truncated: 200 times give 0.5 * 199 = 99.5, index 99, and 0.95 * 199 = 189.05, index 189. The
// input must not be empty.
Percentiles percentiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
    };
    return {at(0.50), at(0.95)};
}

// Runs all claim rounds first, putting the rows back after each, then all bare rounds, so both see
// the full pending set. A claim also changes rows while the reference only reads, so the ratio
// sets the claim's whole cost against a plain selection.
void claim_vs_bare_select(const db::DbPool& pool, const fs::path& file) {
    constexpr int kRounds = 200;
    auto conn = pool.get();
    check(conn.has_value(), "connection");
    std::vector<double> claim_ms, bare_ms;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = Clock::now();
        auto claimed = db::claim_pending_uploads_batch(100);
        const auto t1 = Clock::now();
        check(claimed && claimed->size() == 100, "claim");
        claim_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // Put the rows back, untimed, so every round sees 100,000 pending rows.
        run(*conn,
            "UPDATE uploads SET status = 'pending', retries = 0, updated_at = '2020-01-01 "
            "00:00:00', "
            "upload_started_at = NULL WHERE status = 'uploading'");
    }

    sqlite3* raw = nullptr;
    check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
          "raw open");
    const std::string bare =
        "SELECT id, target_id, file_path, file_name, file_size FROM uploads WHERE status = "
        "'pending' "
        "ORDER BY updated_at ASC, created_at ASC LIMIT 100";
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = Clock::now();
        sqlite3_stmt* stmt = nullptr;
        // A failed prepare leaves stmt null and rows at 0, which the check below catches.
        sqlite3_prepare_v2(raw, bare.c_str(), -1, &stmt, nullptr);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
        sqlite3_finalize(stmt);
        const auto t1 = Clock::now();
        check(rows == 100, "bare select");
        bare_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    sqlite3_close(raw);

    const auto c = percentiles(claim_ms), b = percentiles(bare_ms);
    fmt::print("claim_pending_uploads_batch(100) of {} pending: p50 {:.3f} ms, p95 {:.3f} ms\n",
               kPending, c.p50, c.p95);
    fmt::print(
        "reference, bare SELECT ... LIMIT 100 (sqlite3 C API): p50 {:.3f} ms, p95 {:.3f} ms\n",
        b.p50, b.p95);
    fmt::print("ratio claim/reference at p50: {:.1f}x\n", c.p50 / std::max(b.p50, 1e-9));
}

void BM_ContainsFileHit(benchmark::State& state) {
    db::TargetMidiasCache cache;
    // This first lookup comes before the timed loop so the names are loaded by then;
    // value_or(false) makes an error end the run just like a missing name.
    check(cache.contains_file("t1", 7, "IMG_000001.jpg").value_or(false), "warm");
    int i = 0;
    std::vector<std::string> names;
    // The names are formatted ahead of the loop to keep that cost out of the timing. k * 7 spreads
    // them through the folder: the last, k = 1023, gives 7161.
    for (int k = 0; k < 1024; ++k)
        names.push_back(fmt::format("IMG_{:06}.jpg", k * 7 % kFolderNames));
    for (auto _ : state) {
        // Masking with 1023 cycles through the 1,024 names, as 1,024 is a power of two: counter
        // 1024 comes back to index 0.
        auto r = cache.contains_file("t1", 7, names[static_cast<std::size_t>(i++ & 1023)]);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ContainsFileHit);

void BM_ColdLoad10kNames(benchmark::State& state) {
    db::TargetMidiasCache cache;
    for (auto _ : state) {
        // Invalidating t2 inside the loop makes every lookup a cold one; the invalidation itself
        // is timed as well.
        cache.invalidate("t2");
        auto r = cache.contains_file("t2", 7, "IMG_000042.jpg");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ColdLoad10kNames)->Unit(benchmark::kMillisecond);

// Reference for the cold load: the same rows read through the C API into a set.
void BM_ReferenceBareNameRead(benchmark::State& state) {
    auto pool = db::get_db_pool();
    sqlite3* raw = nullptr;
    // Opened once outside the loop, so the timing covers preparing, reading and building the set,
    // but not opening the file.
    sqlite3_open_v2(pool->path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    for (auto _ : state) {
        db::RemoteNameSet names;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(
            raw, "SELECT file_name FROM target_midias WHERE target_id = 't2' AND folder_id = 7", -1,
            &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            names.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        benchmark::DoNotOptimize(names);
    }
    sqlite3_close(raw);
}
BENCHMARK(BM_ReferenceBareNameRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/bench_upload_queue_XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "temp dir");
    const fs::path dir = tmpl;
    const fs::path file = dir / "orvane.db";
    {
        auto pool = db::init_db_pool(file);
        check(pool.has_value(), pool ? "" : pool.error());
        {
            auto conn = pool->get();
            check(conn.has_value(), "connection");
            auto schema = db::create_schema(*conn);
            check(schema.has_value(), schema ? "" : schema.error());
        }
        seed(*pool);
        {
            auto conn = pool->get();
            print_plan(*conn);
        }
        // Runs before the benchmark library reads its flags, so a filter given there does not
        // affect this comparison. It leaves all rows pending.
        claim_vs_bare_select(*pool, file);

        benchmark::Initialize(&argc, argv);
        // The benchmarks need the database pool, so they must finish before clear_db_pool below.
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    db::clear_db_pool();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
