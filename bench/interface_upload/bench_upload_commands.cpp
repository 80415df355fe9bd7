// Upload commands through the dispatcher at 1,000,000 uploads with files over 10 targets:
// the queue listing and the uploads pages beside their bare SQL, the clearing of 100,000 failed
// uploads (total and the longest single batch transaction), a manual enqueue of 10,000 files,
// and the per-target upload metrics at 1,000,000 metric rows against the 100 ms log threshold.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "database/repositories/uploads/queue_entries.hpp"
#include "database/repositories/uploads/upload_rows.hpp"
#include "database/repositories/uploads/uploads_cleanup.hpp"
#include "database/repositories/uploads/uploads_filter.hpp"
#include "database/repositories/uploads/uploads_pages.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "interface/dispatcher.hpp"
#include "shared/async/runtime.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times upload commands sent through the command dispatcher and, beside most of them, plain SQL
// run on a second connection to the same database file. main seeds a temporary database, measures
// the reads first and only then the clearing and the enqueue, because those two change the rows
// the reads count on. invoke turns an asynchronous answer into a blocking call, measure repeats a
// body and reduces its times to percentiles, and report prints both sides with the ratio of their
// medians. A failed check ends the process with exit code 1.
constexpr int kRows = 1000000;

// Leaves through std::exit, so main's local objects are not destroyed and no later section runs.
void check(bool ok, const std::string& what) {
    if (!ok) {
        fmt::print(stderr, "bench failed: {}\n", what);
        std::exit(1);
    }
}

void run(sqlite3* db, const std::string& sql) {
    auto r = db::exec(db, sql);
    // error() may be read only when the result holds no value, so the success case puts an empty
    // string in the message.
    check(r.has_value(), sql + ": " + (r ? std::string() : r.error()));
}

// Sends one command and waits for its answer. The callback shares ownership of the promise, so the
// promise lives until the answer is set, whichever thread sets it. A dispatch that returns false
// ends the bench with the command's name.
ipc::Answer invoke(const std::string& name, const std::string& body) {
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    check(ipc::dispatch_command(ipc::Request(
              name, body, [promise](ipc::Answer a) { promise->set_value(std::move(a)); })),
          name);
    // The wait has no time limit: a command that never answers would hang the bench here.
    return future.get();
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// All values are in milliseconds.
struct Stats {
    double p50, p95, max;
};
// Needs at least one round, since the percentile index and back() both assume a non-empty list.
// There is no warm-up round, so a cold first call counts among the samples.
Stats measure(int rounds, const std::function<void()>& body) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        body();
        ms.push_back(ms_since(t0));
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        // The index is rounded down: with 20 rounds p50 takes index 9 (0.5 * 19 = 9.5) and p95
        // takes index 18 (18.05), the second slowest round.
        return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
    };
    return {at(0.5), at(0.95), ms.back()};
}

// The ratio compares the medians, so a single slow round hardly moves it. The 1e-9 floor avoids
// dividing by zero when the bare median is 0.
void report(const std::string& what, Stats ours, Stats bare) {
    fmt::print(
        "{}: p50 {:.2f} ms, p95 {:.2f} ms | bare SQL: p50 {:.2f} ms, p95 {:.2f} ms | ratio "
        "{:.1f}x\n",
        what, ours.p50, ours.p95, bare.p50, bare.p95, ours.p50 / std::max(bare.p50, 1e-9));
}

// Steps through the result without reading a column, so it costs only what SQLite needs to produce
// the rows. An error ends the loop just as the last row does, which is why the caller compares the
// returned count.
int bare_rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK, sql);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    return rows;
}

// Fills the tables inside one transaction, so millions of inserts share a single commit. The row
// number i ties the tables together: upload i points at file i + 1 and at target i % 10.
void seed(sqlite3* db) {
    run(db, "BEGIN");
    // The recursive query counts from 0 and stops once i + 1 reaches 10, which gives the targets
    // t0 to t9.
    run(db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10) "
        "INSERT INTO targets (id, type, name) SELECT 't' || i, 'album', 'Alvo ' || i FROM n");
    // File ids start at 1 while i starts at 0. Row i = 1234 becomes id 1235, IMG_0001234.jpg in
    // /fotos/d34.
    run(db,
        fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
            "INSERT INTO files (id, directory_path, file_name, full_path, file_size, media_type) "
            "SELECT i + 1, '/fotos/d' || (i % 100), printf('IMG_%07d.jpg', i), "
            "'/fotos/d' || (i % 100) || printf('/IMG_%07d.jpg', i), 1000 + i % 5000000, "
            "'photo' FROM n",
            kRows));
    // Status follows i % 5 and target follows i % 10, so each target holds 100,000 uploads of a
    // single status: i = 13 gives t3 and 'cancelled', while i = 10 and i = 15 give t0 and t5 with
    // 'failed'. Blocks of 1,000 consecutive rows share one timestamp, as i / 1000 is an integer
    // division.
    run(db, fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
                "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
                "media_type, status, discovered_at, created_at, updated_at) "
                "SELECT printf('u%07d', i), 't' || (i % 10), i + 1, printf('IMG_%07d.jpg', i), "
                "'/fotos/x', 1000, 'photo', "
                "CASE i % 5 WHEN 0 THEN 'failed' WHEN 1 THEN 'done' WHEN 2 THEN 'pending' "
                "WHEN 3 THEN 'cancelled' ELSE 'uploading' END, "
                "datetime('2025-01-01', '+' || (i / 1000) || ' minutes'), "
                "datetime('2025-01-01', '+' || (i / 1000) || ' minutes'), "
                "datetime('2025-01-01', '+' || (i / 1000) || ' minutes') FROM n",
                kRows));
    run(db, "INSERT INTO upload_sessions (id, started_at) VALUES ('s', '2025-01-01 00:00:00')");
    // Failures follow i % 7, which has no common factor with the ten targets, so about one row in
    // seven fails for each target. All the rows name the session 's' inserted just above.
    run(db,
        fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
            "INSERT INTO upload_metrics (upload_id, session_id, target_id, worker_id, file_name, "
            "file_size, upload_started_at, upload_completed_at, duration_ms, bytes_uploaded, "
            "speed_bytes_per_sec, status) SELECT 'u', 's', 't' || (i % 10), 1, 'f', 1000, "
            "'2025-01-01 00:00:00', '2025-01-01 00:00:01', 10, 1000, 100000.0, "
            "CASE WHEN i % 7 = 0 THEN 'failed' ELSE 'success' END FROM n",
            kRows));
    // ANALYZE runs after the commit and stores statistics about the full tables, so the planner
    // picks indexes for the measured queries from the real distribution of rows.
    run(db, "COMMIT; ANALYZE;");
}

}  // namespace

int main() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/bench_upload_commands_XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "temp dir");
    const fs::path dir = tmpl;
    const fs::path file = dir / "orvane.db";

    rt::Runtime runtime(2, 4);
    // The executor and the commands are put in place before the first invoke and stay until the
    // teardown at the end of main.
    ipc::set_command_executor(runtime.executor());
    ipc::install_commands();
    {
        // The inner block limits the scope of the seeding connection, so it is not held while the
        // commands are measured.
        auto pool = db::init_db_pool(file);
        check(pool.has_value(), pool ? "" : pool.error());
        auto conn = pool->get();
        check(conn.has_value(), "connection");
        check(db::create_schema(*conn).has_value(), "schema");
        const auto t0 = Clock::now();
        seed(*conn);
        fmt::print("seeded {} uploads with files over 10 targets and {} metric rows in {:.1f} s\n",
                   kRows, kRows, ms_since(t0) / 1000);
    }
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of producing an empty database.
    // Write access is needed because the enqueue section updates and inserts through this handle.
    check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
          "raw open");

    // Queue listing of one target, 100 rows, against the bare indexed SELECT of the same rows.
    {
        // The time covers the whole round trip: dispatch, parsing the request, the query, building
        // the JSON answer and waking the caller.
        const auto ours = measure(20, [] {
            auto a = invoke("get_queue_items", R"({"targetId":"t3","limit":100})");
            check(a.ok, a.json);
        });
        const auto bare = measure(20, [&] {
            // With no ORDER BY, SQLite may stop at the first 100 matches. t3 has 100,000 uploads,
            // so any count other than 100 means the statement failed.
            check(bare_rows(raw, "SELECT * FROM uploads WHERE target_id = 't3' LIMIT 100") == 100,
                  "bare");
        });
        report("get_queue_items (one target, limit 100) vs the indexed SELECT", ours, bare);
        db::QueueItemsQuery q;
        q.target_id = "t3";
        // Taking the text from queue_items_sql puts the same statement on the bare side, so this
        // second ratio shows what the command adds around its SQL.
        const std::string sql = db::queue_items_sql(q);
        const auto same = measure(20, [&] {
            auto st = db::Statement::prepare(raw, sql);
            check(st.has_value(), sql);
            // Parameters 1 to 3 are the target, the limit and the offset; limit 100 and offset 0
            // match the request sent through invoke.
            st->bind(1, "t3").bind(2, std::int64_t{100}).bind(3, std::int64_t{0});
            int rows = 0;
            while (st->step().value_or(false)) ++rows;
            check(rows == 100, "same rows");
        });
        report("get_queue_items (one target, limit 100) vs its own statement run bare", ours, same);
    }

    // Uploads pages, each beside its own two statements (count and page) run bare.
    struct PageCase {
        const char* what;
        const char* params;
        records::UploadsQueryParams record;
    };
    records::UploadsQueryParams target_failed;
    target_failed.target_id = "t3";
    target_failed.status = "failed";
    records::UploadsQueryParams search;
    search.search = "IMG_00";
    records::UploadsQueryParams page_2000;
    page_2000.page = 2000;
    // t0 holds 100,000 failed uploads: one page of 50 at offset 1,000.
    records::UploadsQueryParams failed_page_21;
    failed_page_21.target_id = "t0";
    failed_page_21.status = "failed";
    failed_page_21.page = 21;
    const PageCase pages[] = {
        {"query_uploads_paginated, no filter", "{}", {}},
        {"query_uploads_paginated, target + failed", R"({"target_id":"t3","status":"failed"})",
         target_failed},
        {"query_uploads_paginated, search IMG_00", R"({"search":"IMG_00"})", search},
        {"query_uploads_paginated, page 2000", R"({"page":2000})", page_2000},
        {"query_uploads_paginated, t0 + failed, page 21 (offset 1,000)",
         R"({"target_id":"t0","status":"failed","page":21})", failed_page_21},
    };
    // The filter, the column list and the order are spliced in around this text, so its aliases u,
    // f and t have to stay the ones those pieces use.
    constexpr std::string_view kFrom =
        " FROM uploads u INNER JOIN files f ON u.file_id = f.id LEFT JOIN targets t ON u.target_id "
        "= t.id ";
    for (const auto& c : pages) {
        // Doubled braces print as single ones, so the page 2000 case becomes
        // {"params":{"page":2000}}.
        const std::string body = fmt::format(R"({{"params":{}}})", c.params);
        const auto ours = measure(20, [&] {
            auto a = invoke("query_uploads_paginated", body);
            check(a.ok, a.json);
        });
        const auto filter = db::build_uploads_filter(c.record);
        // A missing page counts as page 1, offset 0; page 2000 gives 1999 * 50 = 99,950. The 50
        // here and in the LIMIT below must equal the command's page size for both sides to read
        // the same rows.
        const std::int64_t offset = (static_cast<std::int64_t>(c.record.page.value_or(1)) - 1) * 50;
        const std::string count_sql =
            fmt::format("SELECT COUNT(*){}{}", kFrom, filter.where_clause);
        const std::string page_sql =
            fmt::format("SELECT {}{}{} {} LIMIT 50 OFFSET {}", db::kUploadListColumns, kFrom,
                        filter.where_clause, db::uploads_page_order(c.record), offset);
        const auto bare = measure(20, [&] {
            // Both statements carry the same WHERE clause, so the same values are bound to each.
            // They are prepared inside the timed body, which puts SQL compilation into the bare
            // time too.
            for (const auto* sql : {&count_sql, &page_sql}) {
                auto st = db::Statement::prepare(raw, *sql);
                check(st.has_value(), *sql);
                db::bind_filter_values(*st, filter);
                while (st->step().value_or(false)) {
                }
            }
        });
        report(c.what, ours, bare);
    }

    // The same page when the status rank stays in the order: every failed row of t0 is sorted.
    {
        const auto filter = db::build_uploads_filter(failed_page_21);
        // Every row of t0 is 'failed' and gets rank 1, so the CASE changes nothing in the result,
        // yet SQLite still has to evaluate and order by it. The fixed offset 1000 is that of page
        // 21: (21 - 1) * 50.
        const std::string sorted_sql = fmt::format(
            "SELECT {}{}{} ORDER BY CASE WHEN u.status = 'preparing' THEN 0 WHEN u.status = 'done' "
            "THEN 2 ELSE 1 END ASC, u.created_at DESC LIMIT 50 OFFSET 1000",
            db::kUploadListColumns, kFrom, filter.where_clause);
        const auto sorted = measure(20, [&] {
            auto st = db::Statement::prepare(raw, sorted_sql);
            check(st.has_value(), sorted_sql);
            db::bind_filter_values(*st, filter);
            while (st->step().value_or(false)) {
            }
        });
        fmt::print("t0 + failed page 21, page statement with the rank sort kept: p50 {:.2f} ms, p95 "
                   "{:.2f} ms\n",
                   sorted.p50, sorted.p95);
    }

    // Per-target upload metrics over every recorded attempt.
    {
        const auto ours = measure(10, [] {
            auto a = invoke("get_upload_target_metrics", "{}");
            check(a.ok, a.json);
        });
        fmt::print(
            "get_upload_target_metrics at {} metric rows: p50 {:.2f} ms, p95 {:.2f} ms (log "
            "threshold "
            "100 ms)\n",
            kRows, ours.p50, ours.p95);
    }

    // Clearing 100,000 failed uploads (of the 200,000 failed ones: targets t0 and t5 only).
    {
        // Timed once and not through measure, because a second run would find the failed uploads
        // of t0 already gone. The page cases that read t0 have to come before it.
        const auto t0 = Clock::now();
        auto a = invoke("clear_failed_uploads", R"({"params":{"target_id":"t0"}})");
        check(a.ok, a.json);
        fmt::print("clear_failed_uploads: {} uploads in {:.0f} ms\n", a.json, ms_since(t0));
        // The same batches one by one: each is one write transaction the workers wait behind.
        double longest = 0;
        // 40 batches of 250 ids take 10,000 of the 100,000 rows of t5, so the data lasts for all
        // of them.
        for (int b = 0; b < 40; ++b) {
            std::vector<std::string> ids;
            sqlite3_stmt* st = nullptr;
            // The ids are chosen again in each pass, after the previous batch is deleted, so each
            // pass gets rows that still exist. This lookup stays outside the timed part.
            sqlite3_prepare_v2(
                raw,
                "SELECT u.id FROM uploads u INNER JOIN files f ON u.file_id = f.id WHERE "
                "u.target_id = 't5' AND u.status IN ('failed','cancelled') ORDER BY "
                "u.updated_at LIMIT 250",
                -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW)
                ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
            if (ids.empty()) break;
            auto pool = db::get_db_pool();
            const auto bt = Clock::now();
            auto n = db::delete_failed_uploads_batch(*pool, ids);
            check(n.has_value(), "batch");
            longest = std::max(longest, ms_since(bt));
        }
        fmt::print("longest single clearing transaction (250 ids): {:.1f} ms (limit 200 ms)\n",
                   longest);
    }

    // A manual enqueue of 10,000 picked files.
    {
        const fs::path picked = dir / "picked";
        fs::create_directories(picked);
        // The files are created on disk before the clock starts, so the figure leaves out the cost
        // of writing them.
        nlohmann::json paths = nlohmann::json::array();
        for (int i = 0; i < 10000; ++i) {
            const auto p = picked / fmt::format("PIC_{:05}.jpg", i);
            std::ofstream(p) << "jpeg";
            paths.push_back(p.string());
        }
        // seed gives its targets no collection_id, so t9 receives one before the command enqueues
        // into it.
        run(raw, "UPDATE targets SET collection_id = 'c' WHERE id = 't9'");
        const std::string body = nlohmann::json{{"paths", paths}, {"targetId", "t9"}}.dump();
        const auto t0 = Clock::now();
        auto a = invoke("add_manual_upload_items_batch", body);
        // The answer must be exactly 10000, so an enqueue that skips some of the files fails the
        // bench instead of looking fast.
        check(a.ok && a.json == "10000", a.json);
        const double ours = ms_since(t0);
        // Bare: the same rows written in chunks of 100 with plain statements.
        const auto b0 = Clock::now();
        for (int c = 0; c < 100; ++c) {
            run(raw, "BEGIN");
            for (int i = 0; i < 100; ++i) {
                // k runs from 0 to 9999 without gaps: chunk 3, row 7 gives 307, hence B307.jpg and
                // upload id 'b307'. The 'b' prefix keeps these ids apart from the seeded 'u' ids.
                const int k = c * 100 + i;
                run(raw, fmt::format(
                             "INSERT INTO files (directory_path, file_name, full_path, file_size) "
                             "VALUES ('/bare', 'B{0}.jpg', '/bare/B{0}.jpg', 4)",
                             k));
                // last_insert_rowid() picks up the files row inserted just before on this
                // connection, so the two inserts must stay in this order with no other insert
                // between them.
                run(raw, fmt::format(
                             "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, "
                             "file_size, status) VALUES ('b{0}', 't9', last_insert_rowid(), "
                             "'B{0}.jpg', '/bare/B{0}.jpg', 4, 'pending')",
                             k));
            }
            run(raw, "COMMIT");
        }
        const double bare = ms_since(b0);
        fmt::print(
            "manual enqueue of 10,000 files: {:.0f} ms | bare inserts: {:.0f} ms | ratio {:.1f}x\n",
            ours, bare, ours / std::max(bare, 1e-9));
    }

    // Both ways into the database close first, then the executor is withdrawn before the runtime
    // stops. The directory goes last, once the handles on its files are released.
    sqlite3_close(raw);
    db::clear_db_pool();
    ipc::set_command_executor({});
    runtime.stop();
    fs::remove_all(dir);
    return 0;
}
