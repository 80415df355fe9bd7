// Upload queue store, second half: a 100-file manual chunk, a filtered uploads page over
// 1,000,000 uploads (with its query plan) and the deletion of 250 failed uploads. Each is shown
// beside the same SQL run bare through the sqlite3 C API in the same run; the page also beside
// the sqlite3 shell running it. ORVANE_BENCH_ROWS changes the number of uploads (at least 30,000).
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/uploads/manual_enqueue.hpp"
#include "database/repositories/uploads/upload_rows.hpp"
#include "database/repositories/uploads/uploads_cleanup.hpp"
#include "database/repositories/uploads/uploads_filter.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An unset or empty variable gives 1,000,000; text that is not a number becomes 0 in atoi and is
// raised to 30,000. That floor covers the later checks: the page needs 1,050 failed rows of t1 and
// one row in ten qualifies, so 3,000, and 20 rounds of delete_failed_uploads_batch take 5,000
// failed ids, the last being 4999 * 5 = 24995.
const int kRows = [] {
    const char* v = std::getenv("ORVANE_BENCH_ROWS");
    return v && *v ? std::max(30000, std::atoi(v)) : 1000000;
}();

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

struct Stats {
    double p50, p95;
};
// Only body is timed; between runs after the clock has stopped, and its empty default is skipped.
// Percentiles are picked by truncated index from the sorted times, without interpolation: 20
// rounds give 0.5 * 19 = 9.5, index 9, and 0.95 * 19 = 18.05, index 18. rounds must be at least 1,
// since an empty vector has nothing to index.
Stats measure(int rounds, const std::function<void()>& body,
              const std::function<void()>& between = {}) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        body();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (between) between();
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
    };
    return {at(0.5), at(0.95)};
}

void report(const char* what, Stats ours, Stats bare) {
    // The ratio compares medians; the 1e-9 floor keeps a median of zero from being the divisor.
    fmt::print(
        "{}: p50 {:.3f} ms, p95 {:.3f} ms | bare SQL: p50 {:.3f} ms, p95 {:.3f} ms | ratio "
        "{:.1f}x\n",
        what, ours.p50, ours.p95, bare.p50, bare.p95, ours.p50 / std::max(bare.p50, 1e-9));
}

// Derives the status, target and file of each upload from its row number i, so later steps can
// work out which ids are failed. Upload i points to file i + 1, and the page's inner join drops
// any upload without its file.
void seed(sqlite3* db) {
    run(db,
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Um'), ('t2', 'evento', "
        "'Dois')");
    run(db,
        "INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, 't1', '/fotos', "
        "'active')");
    run(db, "BEGIN");
    // The recursive query yields i from 0 to kRows - 1. For i = 12 it writes id 13, folder
    // /fotos/d12, name IMG_0000012.jpg, size 1012 and type photo.
    run(db,
        fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
            "INSERT INTO files (id, directory_path, file_name, full_path, file_size, media_type) "
            "SELECT i + 1, '/fotos/d' || (i % 100), printf('IMG_%07d.jpg', i), "
            "'/fotos/d' || (i % 100) || printf('/IMG_%07d.jpg', i), 1000 + i % 5000000, "
            "CASE WHEN i % 10 = 0 THEN 'video' ELSE 'photo' END FROM n",
            kRows));
    // For i = 10 this gives id u0000010, target t1, file 11, status failed with an error text, and
    // monitoring 1. Failed rows of t1 are those where i divides by 10. A thousand rows share each
    // created_at value, so the page's order has many ties.
    run(db, fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
                "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
                "media_type, "
                "status, monitoring_id, error, created_at, updated_at) "
                "SELECT printf('u%07d', i), CASE WHEN i % 2 = 0 THEN 't1' ELSE 't2' END, i + 1, "
                "printf('IMG_%07d.jpg', i), '/fotos/x', 1000, 'photo', "
                "CASE i % 5 WHEN 0 THEN 'failed' WHEN 1 THEN 'done' WHEN 2 THEN 'pending' "
                "WHEN 3 THEN 'cancelled' ELSE 'uploading' END, "
                "CASE WHEN i % 3 = 0 THEN NULL ELSE 1 END, "
                "CASE WHEN i % 5 = 0 THEN 'error sending request: timed out' END, "
                "datetime('2025-01-01', '+' || (i / 1000) || ' minutes'), "
                "datetime('2025-01-01', '+' || (i / 1000) || ' minutes') FROM n",
                kRows));
    // ANALYZE stores the statistics the query planner uses to choose indexes, so it has to run
    // after the rows are in.
    run(db, "COMMIT; ANALYZE;");
}

void print_plan(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    // EXPLAIN QUERY PLAN describes the plan without running the query, so the filter's parameters
    // can stay unbound. Column 3 of each row is the readable text.
    check(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr) ==
              SQLITE_OK,
          "plan");
    fmt::print("query plan of the uploads page:\n");
    while (sqlite3_step(stmt) == SQLITE_ROW)
        fmt::print("  {}\n", reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
}

// The page SQL run `rounds` times by the sqlite3 shell on the same file, timed by the shell's own
// timer. Its wall clock counts whole milliseconds; below one, its CPU time stands in.
Stats shell_page(const fs::path& file, const std::string& sql, int rounds) {
    const fs::path script = file.parent_path() / "page.sql";
    {
        // The inner block closes the stream, which writes out its buffer before the shell reads
        // the script.
        std::ofstream out(script);
        // Parameters 1 and 2 take the same values as in the other page runs: status first, then
        // target. Query rows are discarded.
        out << ".timer on\n.output /dev/null\n.parameter set ?1 'failed'\n.parameter set ?2 't1'\n";
        for (int i = 0; i < rounds; ++i) out << sql << ";\n";
    }
    const std::string cmd = fmt::format("sqlite3 -bail '{}' < '{}' 2>&1", file.string(), script.string());
    FILE* p = ::popen(cmd.c_str(), "r");
    check(p != nullptr, "sqlite3 shell");
    std::vector<double> ms;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        double real = 0, user = 0, sys = 0;
        // Lines without all three numbers are skipped. A real time of 0.003 counts as 3 ms; real
        // 0.000 with user 0.0004 and sys 0.0001 counts as 0.5 ms.
        if (std::sscanf(line, "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3)
            ms.push_back(1000.0 * (real >= 0.001 ? real : user + sys));
    }
    // pclose returns the shell's exit status, so a failed shell ends the run here, and so does a
    // missing timer line.
    check(::pclose(p) == 0 && static_cast<int>(ms.size()) == rounds, "sqlite3 shell page runs");
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
    };
    return {at(0.5), at(0.95)};
}

// Counts the rows without reading their columns; preparation is part of each call. A failed
// prepare leaves stmt null, so step never returns SQLITE_ROW, the count stays 0 and the caller's
// row check ends the run.
int bare_steps(sqlite3* db, const std::string& sql,
               const std::function<void(sqlite3_stmt*)>& bind) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (bind) bind(stmt);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    return rows;
}

}  // namespace

int main() {
    // mkdtemp replaces the six X characters in place, so this must be a writable array, and the
    // path is read from it only afterwards.
    char tmpl[] = "/tmp/bench_upload_listing_XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "temp dir");
    const fs::path dir = tmpl;
    const fs::path file = dir / "orvane.db";
    {
        // The enclosing block ends the lifetime of conn and the pool handle before clear_db_pool
        // runs and the folder is removed.
        auto pool = db::init_db_pool(file);
        check(pool.has_value(), pool ? "" : pool.error());
        auto conn = pool->get();
        check(conn.has_value(), "connection");
        {
            auto schema = db::create_schema(*conn);
            check(schema.has_value(), schema ? "" : schema.error());
        }
        const auto t0 = Clock::now();
        seed(*conn);
        fmt::print("seeded {} uploads and files in {:.1f} s\n", kRows,
                   std::chrono::duration<double>(Clock::now() - t0).count());

        sqlite3* raw = nullptr;
        check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
              "raw open");

        // A filtered page: failed uploads of one target, newest first.
        records::UploadsQueryParams params;
        params.status = "failed";
        params.target_id = "t1";
        const auto filter = db::build_uploads_filter(params);
        const std::string page_sql = fmt::format(
            "SELECT {} FROM uploads u INNER JOIN files f ON u.file_id = f.id LEFT JOIN targets t "
            "ON u.target_id = t.id "
            "{} ORDER BY u.created_at DESC LIMIT 50 OFFSET 1000",
            db::kUploadListColumns, filter.where_clause);
        print_plan(*conn, page_sql);
        // Preparing, binding and collecting the rows are all timed. A round with any number of
        // rows other than 50 ends the run, so an empty page cannot pass as a fast one.
        const auto ours = measure(20, [&] {
            auto s = db::Statement::prepare(*conn, page_sql);
            check(s.has_value(), "page prepare");
            db::bind_filter_values(*s, filter);
            auto rows = db::collect_upload_list_rows(*s);
            check(rows && rows->size() == 50, "page rows");
        });
        const auto bare = measure(20, [&] {
            const int rows = bare_steps(raw, page_sql, [](sqlite3_stmt* st) {
                sqlite3_bind_text(st, 1, "failed", -1, SQLITE_STATIC);
                sqlite3_bind_text(st, 2, "t1", -1, SQLITE_STATIC);
            });
            check(rows == 50, "bare page");
        });
        report(fmt::format("uploads page of 50 (failed, one target) at {} uploads", kRows).c_str(),
               ours, bare);
        const auto shell = shell_page(file, page_sql, 20);
        fmt::print("uploads page in the sqlite3 shell: p50 {:.3f} ms, p95 {:.3f} ms\n", shell.p50,
                   shell.p95);

        // A 100-file manual chunk, each round into a fresh folder.
        int round = 0;
        // The 100 descriptors are built inside the timed body, so their cost is part of the
        // result; the bare version formats its strings inside the timing too.
        const auto chunk = measure(30, [&] {
            std::vector<db::ManualUploadFile> files;
            for (int i = 0; i < 100; ++i) {
                db::ManualUploadFile f;
                f.path = fmt::format("/novos/r{}/IMG_{:03}.jpg", round, i);
                // These values are matched by position, so they must follow the member order of
                // the type they fill.
                f.file = {f.path,
                          fmt::format("/novos/r{}", round),
                          fmt::format("IMG_{:03}.jpg", i),
                          "image/jpeg",
                          "jpg",
                          "photo",
                          std::nullopt,
                          123456};
                files.push_back(std::move(f));
            }
            // The paths above already hold the old number; raising it here gives the next round
            // new paths.
            ++round;
            auto r = db::persist_chunk(*pool, files, "t2", std::nullopt, std::nullopt);
            check(r && r->success_count == 100, "chunk");
        });
        int bare_round = 0;
        const auto bare_chunk = measure(30, [&] {
            // One transaction covers the 200 inserts, so a round pays for one commit rather than
            // 200.
            sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
            for (int i = 0; i < 100; ++i) {
                const std::string dirp = fmt::format("/bare/r{}", bare_round);
                const std::string name = fmt::format("IMG_{:03}.jpg", i);
                sqlite3_stmt* st = nullptr;
                // The first step performs the insert and yields the new id through RETURNING,
                // which must be read before finalize ends the statement. /bare/r0 and IMG_000.jpg
                // give the full path /bare/r0/IMG_000.jpg.
                sqlite3_prepare_v2(
                    raw,
                    "INSERT INTO files (directory_path, file_name, full_path, file_size) "
                    "VALUES (?1, ?2, ?1 || '/' || ?2, 1) RETURNING id",
                    -1, &st, nullptr);
                sqlite3_bind_text(st, 1, dirp.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(st);
                const auto fid = sqlite3_column_int64(st, 0);
                sqlite3_finalize(st);
                sqlite3_prepare_v2(
                    raw,
                    "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
                    "status) VALUES (?1, 't2', ?2, ?3, ?3, 1, 'pending')",
                    -1, &st, nullptr);
                const std::string id = fmt::format("bare-{}-{}", bare_round, i);
                sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(st, 2, fid);
                sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(st);
                sqlite3_finalize(st);
            }
            sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
            ++bare_round;
        });
        report("persist_chunk of 100 new files", chunk, bare_chunk);

        // Deleting 250 failed uploads (ids of failed rows, taken in order).
        int next_failed = 0;
        // The counter is shared by both deletion measurements, so the second goes on where the
        // first stopped and no id is handed out twice. Counter values 0, 1 and 2 give u0000000,
        // u0000005 and u0000010.
        auto failed_ids = [&] {
            std::vector<std::string> ids;
            for (int i = 0; i < 250; ++i) ids.push_back(fmt::format("u{:07}", (next_failed++) * 5));
            return ids;
        };
        const auto del = measure(20, [&] {
            auto ids = failed_ids();
            auto n = db::delete_failed_uploads_batch(*pool, ids);
            check(n && *n == 250, "delete batch");
        });
        const auto bare_del = measure(20, [&] {
            auto ids = failed_ids();
            std::string ph;
            // Builds one placeholder per id, so three ids would give ?,?,?. SQLite numbers them
            // from 1, hence the i + 1 in the binding.
            for (std::size_t i = 0; i < ids.size(); ++i) ph += i == 0 ? "?" : ",?";
            sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(raw,
                               ("DELETE FROM uploads WHERE id IN (" + ph +
                                ") AND status IN ('failed', 'cancelled')")
                                   .c_str(),
                               -1, &st, nullptr);
            for (std::size_t i = 0; i < ids.size(); ++i)
                sqlite3_bind_text(st, static_cast<int>(i + 1), ids[i].c_str(), -1,
                                  SQLITE_TRANSIENT);
            sqlite3_step(st);
            sqlite3_finalize(st);
            sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        });
        report("delete_failed_uploads_batch of 250 ids", del, bare_del);

        sqlite3_close(raw);
    }
    db::clear_db_pool();
    std::error_code ec;
    // With an error_code, remove_all reports failure without throwing, so leftovers do not change
    // the exit status.
    fs::remove_all(dir, ec);
    return 0;
}
