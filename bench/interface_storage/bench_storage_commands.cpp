// Storage commands through the dispatcher at 100,000 business-log rows, 100,000 system-log rows
// and 10,000 notifications: the filtered log page with and without a search, the system-log page
// with a word, a batch of 50 system-log entries, and the notification search, each beside the
// bare SQL of the same statements in the same run.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "interface/dispatcher.hpp"
#include "shared/async/runtime.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used for the business log and the system log alike, so both tables have the same size.
constexpr int kLogs = 100000;
constexpr int kNotifications = 10000;

void check(bool ok, const std::string& what) {
    if (!ok) {
        fmt::print(stderr, "bench failed: {}\n", what);
        std::exit(1);
    }
}

void run(sqlite3* db, const std::string& sql) {
    auto r = db::exec(db, sql);
    // The message is built even when the statement succeeds, so error() is asked for only in the
    // failed case.
    check(r.has_value(), sql + ": " + (r ? std::string() : r.error()));
}

// Turns the callback style of the dispatcher into a blocking call. The promise sits in a
// shared_ptr because a promise can't be copied, while the lambda holding it then can. The callback
// may set the answer once; a second set_value would throw.
ipc::Answer invoke(const std::string& name, const std::string& body) {
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    // A refused command ends the run here. Going on would leave get() waiting for an answer that
    // nobody sends.
    check(ipc::dispatch_command(ipc::Request(
              name, body, [promise](ipc::Answer a) { promise->set_value(std::move(a)); })),
          name);
    return future.get();
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
    double p50, p95;
};
// Sorts the times and cuts q * (n - 1) down to an index. 20 rounds give index 9 for p50 and 18 for
// p95, the second slowest. At least one round is needed, since size() - 1 would wrap on an empty
// vector.
Stats measure(int rounds, const std::function<void()>& body) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        body();
        ms.push_back(ms_since(t0));
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
    };
    return {at(0.5), at(0.95)};
}

// The ratio compares the medians. The tiny lower bound keeps a reference of 0 ms from dividing by
// zero.
void report(const std::string& what, Stats ours, Stats bare) {
    fmt::print(
        "{}: p50 {:.2f} ms, p95 {:.2f} ms | bare SQL: p50 {:.2f} ms, p95 {:.2f} ms | ratio "
        "{:.1f}x\n",
        what, ours.p50, ours.p95, bare.p50, bare.p95, ours.p50 / std::max(bare.p50, 1e-9));
}

// Steps every statement of `sqls` to its end on the raw connection.
void bare(sqlite3* db, const std::vector<std::string>& sqls) {
    // Each statement is prepared anew on each call, so the reference includes SQLite's parsing and
    // planning. SQLite compiles just the first statement of a string, which is why a string here
    // holds one.
    for (const auto& sql : sqls) {
        sqlite3_stmt* stmt = nullptr;
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK,
              sql + sqlite3_errmsg(db));
        // The empty body drops the rows unread: the reference pays for finding them but not for
        // turning them into JSON. Statements without rows, such as BEGIN or INSERT, leave the loop
        // after one step.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
        sqlite3_finalize(stmt);
    }
}

// All rows go into one transaction, as a commit per row would make the fill far slower. Values
// derive from the row number, so each run has the same data.
void seed(sqlite3* db) {
    run(db, "BEGIN");
    run(db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10) "
        "INSERT INTO targets (id, type, name) SELECT 't' || i, 'album', 'Alvo ' || i FROM n");
    // Every third row is a failure. Row 6 becomes l0000006, upload.failed, level error, message
    // "Upload falhou: IMG_6", target t6, six seconds after the start date. A search for falhou
    // thus matches 33,334 of the 100,000 rows. The doubled braces are fmt's escape for the JSON
    // ones.
    run(db, fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
                "INSERT INTO logs (id, event_type, level, message, details, target_id, created_at) "
                "SELECT printf('l%07d', i), CASE WHEN i % 3 = 0 THEN 'upload.failed' ELSE "
                "'upload.completed' END, "
                "CASE WHEN i % 3 = 0 THEN 'error' ELSE 'info' END, "
                "CASE WHEN i % 3 = 0 THEN 'Upload falhou: IMG_' || i ELSE 'Upload concluído: IMG_' "
                "|| i END, "
                "'{{\"file_name\":\"IMG_' || i || "
                "'.jpg\",\"file_size\":1000,\"media_type\":\"photo\",\"target_name\":"
                "\"Alvo\",\"target_type\":\"album\",\"retries\":0}}', 't' || (i % 10), "
                "datetime('2025-01-01', '+' || i || ' seconds') FROM n",
                kLogs));
    // One row in five starts with conexão, so the word search below has 20,000 matches. The CASE
    // for error_message has no ELSE, which leaves it NULL except in every seventh row.
    run(db, fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
                "INSERT INTO system_logs (id, timestamp, level, message, error_message, "
                "context_service) "
                "SELECT printf('s%07d', i), strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || i "
                "|| ' seconds'), "
                "i % 4, CASE i % 5 WHEN 0 THEN 'conexão recusada pelo servidor' WHEN 1 THEN "
                "'arquivo enviado' "
                "WHEN 2 THEN 'fila processada' WHEN 3 THEN 'token renovado' ELSE 'pasta "
                "sincronizada' END || ' ' || i, "
                "CASE WHEN i % 7 = 0 THEN 'timeout de rede' END, 'orvane-uploader' FROM n",
                kLogs));
    // Every fiftieth notification says casamento, so 200 of the 10,000 match, more than the 50
    // that the reference query returns. json_object and json_array do the quoting and nest the
    // arrays as JSON, not as text.
    run(db, fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
                "INSERT INTO notifications (id, type, target_id, data, created_at) "
                "SELECT printf('n%06d', i), 'completed', 't' || (i % 10), json_object('count', 1, "
                "'files', "
                "json_array(json_object('name', 'IMG_' || i || '.jpg', 'path', '/f', 'size', 1)), "
                "'message', "
                "CASE WHEN i % 50 = 0 THEN 'casamento na praia' ELSE 'arquivo enviado' END, "
                "'preview', json_array(), "
                "'target_name', 'Alvo ' || (i % 10), 'title', '1 arquivo enviado'), "
                "datetime('2025-01-01', '+' || i || ' seconds') FROM n",
                kNotifications));
    // ANALYZE comes after the commit, so the planner works from figures for the full tables, for
    // the dispatcher's queries and the bare ones alike.
    run(db, "COMMIT; ANALYZE;");
}

}  // namespace

int main() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/bench_storage_commands_XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "temp dir");
    const fs::path dir = tmpl;
    const fs::path file = dir / "orvane.db";

    rt::Runtime runtime(2, 4);
    // The executor and the commands must be in place before the first invoke. The runtime is
    // declared outside the inner block so that it outlives all calls.
    ipc::set_command_executor(runtime.executor());
    ipc::install_commands();
    {
        // The block ends the seeding connection's use before measuring starts, so it doesn't stay
        // checked out of the pool.
        auto pool = db::init_db_pool(file);
        check(pool.has_value(), pool ? "" : pool.error());
        auto conn = pool->get();
        check(conn.has_value(), "connection");
        check(db::create_schema(*conn).has_value(), "schema");
        const auto t0 = Clock::now();
        seed(*conn);
        fmt::print("seeded {} logs, {} system logs, {} notifications in {:.1f} s\n", kLogs, kLogs,
                   kNotifications, ms_since(t0) / 1000);
    }
    sqlite3* raw = nullptr;
    // Opened without the CREATE flag, so a wrong path fails instead of starting an empty database.
    // This connection goes around the pool and the dispatcher.
    check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
          "raw open");

    // Shared by the count and the page query, so both see the same rows. The LEFT JOINs keep logs
    // that have no file, as is the case for all seeded ones.
    const std::string from =
        " FROM logs l LEFT JOIN targets t ON l.target_id = t.id LEFT JOIN files f ON l.file_id = "
        "f.id";
    const std::string columns =
        "SELECT l.id, l.event_type, l.level, l.message, l.details, l.target_id, t.name as "
        "target_name, l.file_id, "
        "f.full_path as file_path, f.file_name, l.upload_id, l.monitoring_id, l.notification_id, "
        "l.created_at";
    // Pairs one command and its JSON body with the SQL that stands for the same work: a count and
    // a page for the log listings, a single query for the notifications.
    struct Case {
        const char* what;
        const char* name;
        std::string body;
        std::vector<std::string> bare;
    };
    const Case cases[] = {
        {"query_logs_paginated, first page",
         "query_logs_paginated",
         R"({"params":{"page":1,"per_page":50}})",
         {"SELECT COUNT(*)" + from,
          columns + from + " ORDER BY l.created_at DESC LIMIT 50 OFFSET 0"}},
        {"query_logs_paginated, first page, search falhou",
         "query_logs_paginated",
         R"({"params":{"page":1,"per_page":50,"search":"falhou"}})",
         {"SELECT COUNT(*)" + from + " WHERE (message LIKE '%falhou%' OR details LIKE '%falhou%')",
          columns + from +
              " WHERE (message LIKE '%falhou%' OR details LIKE '%falhou%') ORDER BY l.created_at "
              "DESC LIMIT 50 "
              "OFFSET 0"}},
        {"query_system_logs_paginated, word conexão",
         "query_system_logs_paginated",
         R"({"params":{"page":1,"per_page":50,"search":"conexão"}})",
         {"SELECT COUNT(*) FROM system_logs WHERE 1=1 AND rowid IN (SELECT rowid FROM "
          "system_logs_fts WHERE "
          "system_logs_fts MATCH 'conexão')",
          "SELECT id, timestamp, level, message, correlation_id, user_id, error_name, "
          "error_message, error_stack, "
          "context_service, context_function, context_file, context_line, metadata, created_at "
          "FROM system_logs "
          "WHERE 1=1 AND rowid IN (SELECT rowid FROM system_logs_fts WHERE system_logs_fts MATCH "
          "'conexão') ORDER "
          "BY timestamp DESC LIMIT 50 OFFSET 0"}},
        {"search_notifications over 10,000, casamento",
         "search_notifications",
         R"({"query":"casamento"})",
         {"SELECT n.id, n.type, n.data, n.target_id, n.upload_id, n.notifiable_type, "
          "n.notifiable_id, n.read_at, "
          "n.created_at FROM notifications n INNER JOIN notifications_fts fts ON n.id = "
          "fts.notification_id WHERE "
          "notifications_fts MATCH 'casamento' ORDER BY rank, n.created_at DESC LIMIT 50"}},
    };
    // Command and reference run one after the other for each case, 20 rounds each, so both meet
    // the tables in the same state.
    for (const auto& c : cases) {
        const auto ours = measure(20, [&] {
            auto a = invoke(c.name, c.body);
            check(a.ok, a.json);
        });
        const auto ref = measure(20, [&] { bare(raw, c.bare); });
        report(c.what, ours, ref);
    }

    // A batch of 50 front-end entries, stored in one transaction, against the same 50 inserts.
    {
        // Built once outside the timing and sent in all 20 rounds. The first entry gets no leading
        // comma. The entries carry no id, so the same text can be sent again.
        std::string batch = R"({"logs":[)";
        for (int i = 0; i < 50; ++i)
            batch += fmt::format(
                R"({}{{"timestamp":"2025-02-01T10:00:00.000Z","level":1,"message":"evento {}","metadata":{{"k":{}}},)"
                R"("context":{{"service":"web","function":"f","file":"a.ts","line":{}}}}})",
                i ? "," : "", i, i, i);
        batch += "]}";
        const auto ours = measure(20, [&] {
            auto a = invoke("save_system_logs", batch);
            check(a.ok, a.json);
        });
        // Part of the id, which gives b0-0 up to b19-49. Without it the second round would insert
        // the ids of the first.
        int round = 0;
        const auto ref = measure(20, [&] {
            // BEGIN IMMEDIATE takes the write lock at the start and not at the first insert. The
            // strings are formatted inside the timed part, so the reference also carries the cost
            // of putting the SQL together.
            std::vector<std::string> sqls{"BEGIN IMMEDIATE"};
            for (int i = 0; i < 50; ++i)
                sqls.push_back(
                    fmt::format("INSERT INTO system_logs (id, timestamp, level, message, "
                                "correlation_id, user_id, error_name, "
                                "error_message, error_stack, context_service, context_function, "
                                "context_file, context_line, "
                                "metadata) VALUES ('b{}-{}', '2025-02-01T10:00:00.000Z', 1, "
                                "'evento {}', NULL, NULL, NULL, NULL, "
                                "NULL, 'web', 'f', 'a.ts', {}, '{{\"k\":{}}}')",
                                round, i, i, i, i));
            sqls.push_back("COMMIT");
            ++round;
            bare(raw, sqls);
        });
        report("save_system_logs of 50", ours, ref);
    }

    // Both ways into the database are closed before the directory goes. The error_code form of
    // remove_all keeps a failed clean-up from throwing after the results are printed.
    sqlite3_close(raw);
    db::clear_db_pool();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fmt::print("done\n");
}
