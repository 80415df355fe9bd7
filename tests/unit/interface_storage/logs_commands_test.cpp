/*
 * Checks the log commands by filling the logs table through add_log or plain SQL and comparing the
 * JSON answers or the rows left behind. The paged log, the statistics and the clear command work
 * on upload events, while the listing, the event types and the age cleanup cover the whole table.
 * Most expected counts follow from one seeded set of 106 rows, so a change to the seed changes the
 * numbers in several tests. The fixture signs in and adds two targets before each test, because
 * the log rows refer to them.
 */
#include <fmt/format.h>

#include <algorithm>

#include "storage_fixture.hpp"

namespace orvane::storage_test {
namespace {

class LogCommands : public StorageCommands {
  protected:
    void SetUp() override {
        // The base set-up and the sign-in come first, since the insert needs an open database.
        StorageCommands::SetUp();
        sign_in();
        testing::exec_sql(
            "INSERT INTO targets(id, type, name) VALUES ('t1', 'album', 'Casamento'), ('t2', "
            "'evento', 'Festa')");
    }

    // 101 upload events (11 errors, 10 warnings, 80 infos) a second apart, then 5 monitoring
    // events.
    static void seed_business_log() {
        // With i from 0 to 100, errors fall on 0, 10, ..., 100 and warnings on 5, 15, ..., 95.
        // Rows 0 to 29 belong to t2 and the other 71 to t1. Ids are padded to three digits so that
        // text order is also time order, and the monitoring rows are a day later, which makes them
        // the newest.
        testing::exec_sql(R"(
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 100)
            INSERT INTO logs (id, event_type, level, message, details, target_id, created_at)
            SELECT printf('u%03d', i), CASE WHEN i % 2 = 0 THEN 'upload.completed' ELSE 'upload' END,
                   CASE WHEN i % 10 = 0 THEN 'error' WHEN i % 10 = 5 THEN 'warning' ELSE 'info' END,
                   printf('Upload %d', i),
                   '{"file_name":"f.jpg","file_size":1,"media_type":"photo","target_name":"Casamento","target_type":"album","retries":0}',
                   CASE WHEN i < 30 THEN 't2' ELSE 't1' END,
                   datetime('2024-05-01 00:00:00', printf('+%d seconds', i))
            FROM n;
            WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4)
            INSERT INTO logs (id, event_type, level, message, created_at)
            SELECT printf('m%d', i), 'monitoring.started', 'info', 'Monitoramento iniciado',
                   datetime('2024-05-02 00:00:00', printf('+%d seconds', i))
            FROM n;)");
    }

    static std::string page(std::int64_t page, std::int64_t size, const std::string& extra = "") {
        // The extra text is pasted in before the closing brace, so it must start with a comma.
        // Doubled braces are how fmt writes a literal one.
        return call("get_logs_paginated",
                    fmt::format(R"({{"page":{},"pageSize":{}{}}})", page, size, extra));
    }

    // "total/total_pages/rows" of a page answer.
    static std::string summary(const std::string& answer, const char* list = "logs") {
        // A failure is returned unchanged, so a mismatch shows the error text instead of a parse
        // exception.
        if (!answer.starts_with("ok ")) return answer;
        auto j = nlohmann::json::parse(answer.substr(3));
        return fmt::format("{}/{}/{}", j["total"].get<std::int64_t>(), j["total_pages"].dump(),
                           j[list].size());
    }
};

TEST_F(LogCommands, AddedEntriesReadBackAsTheySaid) {
    const std::string base =
        R"("timestamp":"2024-05-10 12:00:00","file_name":"a.jpg","file_size":10,"media_type":"photo",)"
        R"("target_id":"t1","target_name":"Casamento","target_type":"album","retries":0)";
    // This entry names no event type and reads back below as plain upload. The second one gives
    // its own type, which is kept.
    EXPECT_EQ(call("add_log", R"({"log":{"id":"l1",)" + base + R"(,"status":"success"}})"),
              "ok null");
    EXPECT_EQ(
        call("add_log", R"({"log":{"id":"l2",)" + base +
                            R"(,"status":"error","error":"boom","event_type":"upload.failed"}})"),
        "ok null");
    // The status is stored as a level, success becoming info. The message is built from the file
    // name on success and from the error text on failure.
    EXPECT_EQ(
        testing::query_rows("SELECT id, level, message FROM logs ORDER BY id"),
        (std::vector<std::string>{"l1|info|Upload success: a.jpg", "l2|error|Upload error: boom"}));

    const std::string tail =
        R"("file_id":null,"upload_id":null,"monitoring_id":null,"notification_id":null,"file_name":"a.jpg",)"
        R"("file_size":10,"media_type":"photo","target_id":"t1","target_name":"Casamento","target_type":"album",)"
        R"("folder_id":null,"folder_name":null,)";
    // The filter asks for success and finds the info row, whose level is turned back into success
    // in the answer.
    EXPECT_EQ(
        page(1, 10, R"(,"status":"success")"),
        R"(ok {"logs":[{"id":"l1","timestamp":"2024-05-10 12:00:00","event_type":"upload","message":"Upload success: a.jpg",)" +
            tail +
            R"("status":"success","error":null,"error_code":null,"duration_ms":null,"retries":0,"upload_speed_bps":null,"checksum":null}],)"
            R"("total":1,"page":1,"page_size":10,"total_pages":1})");
    // The error field carries the stored message, so it reads "Upload error: boom" and not the
    // bare "boom" that was sent.
    EXPECT_EQ(
        page(1, 10, R"(,"status":"error")"),
        R"(ok {"logs":[{"id":"l2","timestamp":"2024-05-10 12:00:00","event_type":"upload.failed","message":"Upload error: boom",)" +
            tail +
            R"("status":"error","error":"Upload error: boom","error_code":null,"duration_ms":null,"retries":0,"upload_speed_bps":null,"checksum":null}],)"
            R"("total":1,"page":1,"page_size":10,"total_pages":1})");

    // The same id again changes nothing.
    EXPECT_EQ(call("add_log", R"({"log":{"id":"l1",)" + base + R"(,"status":"warning"}})"),
              R"(err {"Database":"Erro ao inserir log: UNIQUE constraint failed: logs.id"})");
    // The entry has an id and a timestamp, and the refusal names the first required field it
    // lacks.
    EXPECT_EQ(call("add_log", R"({"log":{"id":"l3","timestamp":"x"}})"),
              "err \"invalid args `log` for command `add_log`: missing field `file_name`\"");
}

TEST_F(LogCommands, UploadEventPagesCountsAndFilters) {
    seed_business_log();
    struct Case {
        std::int64_t page;
        std::int64_t size;
        std::string extra;
        std::string expected;  // total/total_pages/rows
    };
    // 101 rows at 50 a page make three pages, the last with one row. The largest page number would
    // overflow a plain offset product and must give an empty page. Error and warning select their
    // own level, while success, info, debug and an empty status all give the 80 info rows. An
    // empty targetId is a real filter that matches nothing, but null means no filter. For t2 the
    // errors are rows 0, 10 and 20.
    const Case cases[] = {
        {1, 50, "", "101/3/50"},
        {3, 50, "", "101/3/1"},
        {4, 50, "", "101/3/0"},
        {0, 50, "", "101/3/50"},  // page 0 reads as the first page
        {1, 0, "", "101/0/0"},    // no page size: no rows and no pages
        {1, -5, "", "101/0/0"},
        {std::numeric_limits<std::int64_t>::max(), 50, "", "101/3/0"},
        {1, 200, R"(,"status":"error")", "11/1/11"},
        {1, 200, R"(,"status":"warning")", "10/1/10"},
        {1, 200, R"(,"status":"success")", "80/1/80"},
        {1, 200, R"(,"status":"info")", "80/1/80"},
        {1, 200, R"(,"status":"debug")", "80/1/80"},
        {1, 200, R"(,"status":"")", "80/1/80"},
        {1, 200, R"(,"targetId":"t2")", "30/1/30"},
        {1, 200, R"(,"targetId":"t2","status":"error")", "3/1/3"},
        {1, 200, R"(,"targetId":"")", "0/0/0"},
        {1, 200, R"(,"targetId":null,"status":null)", "101/1/101"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary(page(c.page, c.size, c.extra)), c.expected)
            << c.page << " " << c.size << c.extra;

    auto j = nlohmann::json::parse(page(3, 50).substr(3));
    EXPECT_EQ(j["logs"][0]["id"], "u000");  // newest first: the oldest row is alone on page 3
    EXPECT_EQ(j["page"], 3);
    EXPECT_EQ(j["page_size"], 50);
    // The total still counts the matching rows when no page size is given, and the requested size
    // is echoed as 0.
    EXPECT_EQ(page(1, 0), R"(ok {"logs":[],"total":101,"page":1,"page_size":0,"total_pages":0})");
}

TEST_F(LogCommands, AnUnreadableDetailsTextFailsThePageWhole) {
    // Row a is readable, while row b holds a number where file_name should be text.
    testing::exec_sql(
        "INSERT INTO logs (id, event_type, level, message, details, target_id, created_at) VALUES "
        "('a', 'upload', 'info', 'ok', "
        "'{\"file_name\":\"f\",\"file_size\":1,\"media_type\":\"photo\",\"target_name\":"
        "\"T\",\"target_type\":\"album\",\"retries\":0}', 't1', '2024-05-01 00:00:00'),"
        "('b', 'upload', 'info', 'bad', '{\"file_name\":1}', 't1', '2024-05-01 00:00:01')");
    // The answer is an error, not a page with row a alone, so a damaged row cannot drop out
    // unnoticed.
    EXPECT_EQ(
        page(1, 10),
        R"(err {"Database":"Erro ao coletar logs: Invalid column type Text at index: 0, name: details"})");
}

TEST_F(LogCommands, StatsCountUploadEventsByLevel) {
    // An empty table gives zeros, not nulls.
    EXPECT_EQ(call("get_logs_stats"),
              R"(ok {"total":0,"success":0,"errors":0,"warnings":0,"total_size":0})");
    seed_business_log();
    // A debug row raises the total to 102 but fits none of the three level counts, so they add up
    // to 101. The five monitoring rows are not counted at all.
    testing::exec_sql(
        "INSERT INTO logs (id, event_type, level, message, created_at) VALUES "
        "('d', 'upload.debug', 'debug', 'x', '2024-05-01')");
    EXPECT_EQ(call("get_logs_stats"),
              R"(ok {"total":102,"success":80,"errors":11,"warnings":10,"total_size":0})");
    // The first 30 rows hold errors 0, 10 and 20 and warnings 5, 15 and 25, which leaves 24
    // successes.
    EXPECT_EQ(call("get_logs_stats", R"({"targetId":"t2"})"),
              R"(ok {"total":30,"success":24,"errors":3,"warnings":3,"total_size":0})");
}

TEST_F(LogCommands, ClearingRemovesUploadEventsOnlyAndEventTypesSeeEveryRow) {
    EXPECT_EQ(call("get_event_types"), "ok []");
    seed_business_log();
    // Three edge rows: an empty type, a further upload type, and an upload type in capitals.
    testing::exec_sql(
        "INSERT INTO logs (id, event_type, level, message, created_at) VALUES "
        "('e', '', 'info', 'x', '2024-05-01'), ('f', 'upload.failed', 'error', 'x', '2024-05-01'),"
        "('g', 'UPLOAD.retry', 'info', 'x', '2024-05-01')");
    // The empty type is left out. Capitals sort before small letters, so UPLOAD.retry comes first.
    EXPECT_EQ(
        call("get_event_types"),
        R"(ok ["UPLOAD.retry","monitoring.started","upload","upload.completed","upload.failed"])");
    EXPECT_EQ(call("clear_all_logs"), "ok null");
    // The capital UPLOAD.retry row is gone too, so the upload prefix is matched without regard to
    // case. The row with the empty type stays.
    EXPECT_EQ(testing::query_rows("SELECT DISTINCT event_type FROM logs ORDER BY 1"),
              (std::vector<std::string>{"", "monitoring.started"}));
    EXPECT_EQ(
        testing::query_rows("SELECT count(*) FROM logs WHERE event_type = 'monitoring.started'"),
        std::vector<std::string>{"5"});
}

TEST_F(LogCommands, CleanupRemovesEveryOldRowWhateverItsTimeForm) {
    // Both time forms, with a space and with T and Z, appear on each side of the one-day limit.
    testing::exec_sql(R"(
        INSERT INTO logs (id, event_type, level, message, created_at) VALUES
          ('old', 'monitoring.started', 'info', 'x', datetime('now', '-2 days')),
          ('old_t', 'upload', 'info', 'x', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3 days')),
          ('new', 'upload', 'info', 'x', datetime('now', '-1 hours')),
          ('new_t', 'upload', 'info', 'x', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hours')))");
    // A negative age removes nothing. Taken literally it would put the limit in the future, and
    // every row would count as old.
    EXPECT_EQ(call("cleanup_old_logs", R"({"days":-1})"), "ok 0");
    // The answer is the number of rows removed. The monitoring row goes as well, so this cleanup
    // is not limited to uploads.
    EXPECT_EQ(call("cleanup_old_logs", R"({"days":1})"), "ok 2");
    EXPECT_EQ(testing::query_rows("SELECT id FROM logs ORDER BY id"),
              (std::vector<std::string>{"new", "new_t"}));
    // A number sent as text is refused, not converted.
    EXPECT_EQ(call("cleanup_old_logs", R"({"days":"1"})"),
              "err \"invalid args `days` for command `cleanup_old_logs`: invalid type: string "
              "\\\"1\\\", expected i64\"");
}

class LogListing : public LogCommands {
  protected:
    static std::string query(const std::string& params) {
        // Params may repeat page or per_page. The later key wins when the JSON is read, so a case
        // with page 3 overrides the 1 written here.
        return call("query_logs_paginated", R"({"params":{"page":1,"per_page":50)" + params + "}}");
    }
    // Each id is followed by a space, so an expected list ends with one and no rows give an empty
    // string. Sorting is for tests that ask which rows match, not in what order.
    static std::string ids(const std::string& answer, bool sorted = false) {
        if (!answer.starts_with("ok ")) return answer;
        std::vector<std::string> list;
        const auto j = nlohmann::json::parse(answer.substr(3));
        for (const auto& i : j["items"]) list.push_back(i["id"].get<std::string>());
        if (sorted) std::sort(list.begin(), list.end());
        std::string out;
        for (const auto& id : list) out += id + " ";
        return out;
    }
};

TEST_F(LogListing, FiltersOrderAndPaging) {
    seed_business_log();
    struct Case {
        std::string params;
        std::string expected;  // total/total_pages/rows
    };
    // All 106 rows count here, so the third page holds six. At 50 a page, page 184467440737095518
    // needs offset 9223372036854775850, above the signed limit of 9223372036854775807, while one
    // page less needs 9223372036854775800 and still fits. An empty level matches nothing, but an
    // empty search filters nothing. The search for casamento finds every upload row, those of t2
    // included, because the seeded details all name that target.
    const Case cases[] = {
        {"", "106/3/50"},
        {R"(,"page":3)", "106/3/6"},
        {R"(,"page":4)", "106/3/0"},
        {R"(,"page":0)", "106/3/50"},
        {R"(,"per_page":0)", "106/0/0"},
        // An offset past the signed 64-bit range binds 0, also one past the unsigned range.
        {R"(,"page":184467440737095518)", "106/3/50"},
        {R"(,"page":18446744073709551615)", "106/3/50"},
        {R"(,"page":184467440737095517)", "106/3/0"},  // just inside: far past the last row
        {R"(,"level":"error")", "11/1/11"},
        {R"(,"level":"")", "0/0/0"},
        {R"(,"event_type":"monitoring.started")", "5/1/5"},
        {R"(,"target_id":"t2","level":"warning")", "3/1/3"},
        {R"(,"search":"")", "106/3/50"},
        {R"(,"search":"Upload 5%")", "11/1/11"},   // % is a wildcard: 5, 50..59
        {R"(,"search":"casamento")", "101/3/50"},  // details too, ASCII case ignored
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary(query(c.params), "items"), c.expected) << c.params;

    // Without an order the newest come first, and those are the monitoring rows.
    EXPECT_EQ(ids(call("query_logs_paginated", R"({"params":{"page":1,"per_page":3}})")),
              "m4 m3 m2 ");
    EXPECT_EQ(ids(call("query_logs_paginated",
                       R"({"params":{"page":1,"per_page":3,"order_dir":"ASC"}})")),
              "u000 u001 u002 ");
    // Only the capital form ASC turns the order round. The small form falls back to newest first.
    EXPECT_EQ(ids(call("query_logs_paginated",
                       R"({"params":{"page":1,"per_page":3,"order_dir":"asc"}})")),
              "m4 m3 m2 ");
    // Message is not accepted as a sort column, so the order falls back to time while the
    // direction is kept. Sorted by message, the Monitoramento rows would come before the Upload
    // ones.
    EXPECT_EQ(
        ids(call("query_logs_paginated",
                 R"({"params":{"page":1,"per_page":3,"order_by":"message","order_dir":"ASC"}})")),
        "u000 u001 u002 ");
    auto by_level = nlohmann::json::parse(
        call("query_logs_paginated",
             R"({"params":{"page":1,"per_page":1,"order_by":"level","order_dir":"ASC"}})")
            .substr(3));
    EXPECT_EQ(by_level["items"][0]["level"], "error");
    // The page is read as an unsigned number, so -1 is refused before any query runs.
    EXPECT_EQ(call("query_logs_paginated", R"({"params":{"page":-1,"per_page":50}})"),
              "err \"invalid args `params` for command `query_logs_paginated`: invalid value: "
              "integer `-1`, expected "
              "u64\"");
}

TEST_F(LogListing, DateBoundsCompareParsedTimes) {
    // The rows mix both time forms around the edges of 10 May, where comparing the raw text gives
    // a different result from comparing times.
    testing::exec_sql(R"(
        INSERT INTO logs (id, event_type, level, message, created_at) VALUES
          ('a', 'upload', 'info', 'x', '2024-05-09T23:00:00.000Z'),
          ('b', 'upload', 'info', 'x', '2024-05-10T01:00:00.000Z'),
          ('c', 'upload', 'info', 'x', '2024-05-10 10:00:00'),
          ('d', 'upload', 'info', 'x', '2024-05-10 23:59:59'),
          ('e', 'upload', 'info', 'x', '2024-05-11T01:00:00.000Z'),
          ('f', 'upload', 'info', 'x', '2024-05-11 03:00:00'))");
    struct Case {
        std::string params;
        std::string expected;
    };
    // T sorts after a space, so as text row e at T01:00 would fall outside the limit 02:59:59 on
    // 11 May, and row b at T01:00 would pass the lower bound 03:00:00 on 10 May. Parsed times put
    // both right. A date that cannot be parsed gives a successful answer with no rows.
    const Case cases[] = {
        {R"(,"date_to":"2024-05-10")", "a b c d "},             // a bare date covers its whole day
        {R"(,"date_to":"2024-05-11 02:59:59")", "a b c d e "},  // a time is used as given
        {R"(,"date_to":"2024-05-10T00:59:59.000Z")", "a "},
        {R"(,"date_from":"2024-05-10 03:00:00")", "c d e f "},
        {R"(,"date_from":"2024-05-10","date_to":"2024-05-10")", "b c d "},
        {R"(,"date_to":"não é data")", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(query(c.params), true), c.expected) << c.params;
}

TEST_F(LogListing, ItemsCarryTheTargetNameAndTheFile) {
    // Row x has both a target and a file. Row y loses its target after it was inserted, so the
    // delete must come last.
    testing::exec_sql(R"(
        INSERT INTO files (id, directory_path, file_name, full_path, file_size) VALUES (7, '/p', 'a.jpg', '/p/a.jpg', 3);
        INSERT INTO logs (id, event_type, level, message, details, target_id, file_id, monitoring_id, created_at) VALUES
          ('x', 'upload', 'info', 'msg', '{"k":1}', 't1', 7, NULL, '2024-05-10 10:00:00'),
          ('y', 'monitoring.started', 'info', 'msg', NULL, 't2', NULL, NULL, '2024-05-10 09:00:00');
        DELETE FROM targets WHERE id = 't2';)");
    // Row y survives the delete with a null target_id and name. The file path and name of x come
    // from the files row, as its details hold neither, and the details are passed on as text
    // inside a JSON string, not as an object.
    EXPECT_EQ(
        query(""),
        R"(ok {"items":[)"
        R"({"id":"x","event_type":"upload","level":"info","message":"msg","details":"{\"k\":1}","target_id":"t1",)"
        R"("target_name":"Casamento","file_id":7,"file_path":"/p/a.jpg","file_name":"a.jpg","upload_id":null,)"
        R"("monitoring_id":null,"notification_id":null,"created_at":"2024-05-10 10:00:00"},)"
        R"({"id":"y","event_type":"monitoring.started","level":"info","message":"msg","details":null,"target_id":null,)"
        R"("target_name":null,"file_id":null,"file_path":null,"file_name":null,"upload_id":null,)"
        R"("monitoring_id":null,"notification_id":null,"created_at":"2024-05-10 09:00:00"}],)"
        R"("total":2,"page":1,"per_page":50,"total_pages":1})");
}

}  // namespace
}  // namespace orvane::storage_test
