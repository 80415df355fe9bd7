// Monitoring statistics and the read models over discovered files and uploads.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "fixture.hpp"

namespace orvane::monitoring_cmd_test {
namespace {

using nlohmann::json;
// The text every command tested here answers once the pool has been cleared. get_all_monitor_stats
// wraps it as {"Database":"..."}, while the listing, look-up and paged commands answer it as a
// bare JSON string, so the tests build their expectation in two ways.
constexpr const char* kNotSignedIn = "Database não inicializado. Faça login primeiro.";

// Writes rows straight into the database with SQL and then reads them back through the commands,
// so an expectation rests on the stored rows and not on another command having written them.
// PagedTest derives from it to reuse the row helpers.
class FilesTest : public CommandTest {
  protected:
    // One discovered file (id, name, size, monitored status) of a target, optionally with an
    // upload row of the given status.
    static void file(int id, const std::string& target, const std::string& status, int size,
                     const std::string& upload_status = "", bool monitored_upload = true,
                     const std::string& created = "2026-01-01 00:00:00") {
        // The id fixes the name and the path: id 3 gives f3.jpg and /r/f3.jpg. The tests recognise
        // rows by these names, so each test gives every file its own id.
        const std::string name = "f" + std::to_string(id) + ".jpg";
        exec("INSERT INTO files (id, directory_path, full_path, file_name, file_extension, file_size, "
             "media_type) VALUES (" +
             std::to_string(id) + ", '/r', '/r/" + name + "', '" + name + "', 'jpg', " +
             std::to_string(size) + ", 'photo')");
        // The monitoring_id of this row stays NULL even when the target has a live monitoring.
        // Only the uploads row below can carry the link.
        exec("INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, subfolder, "
             "status, created_at) VALUES (" +
             std::to_string(id) + ", '" + target + "', NULL, '/r', NULL, '" + status + "', '" + created +
             "')");
        // An empty status means no uploads row at all. Otherwise the row's monitoring_id comes
        // from a subquery on the target, which gives NULL when no monitorings row exists yet, so
        // live_monitoring must run before file wherever a test needs the link. Passing false for
        // monitored_upload leaves it NULL in any case.
        if (!upload_status.empty())
            exec("INSERT INTO uploads (id, target_id, file_id, monitoring_id, file_name, file_path, "
                 "file_size, status, media_type, created_at) VALUES ('u" +
                 std::to_string(id) + "', '" + target + "', " + std::to_string(id) + ", " +
                 (monitored_upload ? "(SELECT id FROM monitorings WHERE target_id = '" + target + "')" : "NULL") +
                 ", '" + name + "', '/r/" + name + "', " + std::to_string(size) + ", '" + upload_status +
                 "', 'photo', '" + created + "')");
    }
    // Uses the same root /r as the rows of file. The per-target statistics stay at zero for a
    // target without such a row, even if it has discovered files.
    static void live_monitoring(const std::string& target) {
        exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('" + target +
             "', '/r', 'active')");
    }
    // Builds the exact answer text, key order included, because the tests compare strings and not
    // parsed JSON. The vector must hold at least 14 values, as they are read without a bounds
    // check. The byte totals do not follow the order of the counts: bytes_uploaded comes before
    // bytes_discovered.
    static std::string stats_json(std::vector<std::int64_t> v) {
        const char* names[] = {"files_discovered", "files_sending",  "files_enqueued", "files_uploaded",
                               "files_failed",     "files_ignored",  "files_preparing", "bytes_uploaded",
                               "bytes_discovered", "bytes_ignored",  "bytes_enqueued", "bytes_sending",
                               "bytes_failed",     "bytes_preparing"};
        std::string out = "{";
        for (int i = 0; i < 14; ++i)
            out += std::string(i ? "," : "") + "\"" + names[i] + "\":" + std::to_string(v[i]);
        return out + "}";
    }
    // Gives each file a different size, so a byte total shows which files went into it. T1 gets
    // eight files of 100 to 800 bytes, 3600 in all, and T2 one of 50.
    void stats_fixture() {
        add_target("T1", "album", "Um");
        add_target("T2", "album", "Dois");
        // Comes before the files so that the subquery in file finds this row and links the uploads
        // of T1 to it.
        live_monitoring("T1");
        file(1, "T1", "valid", 100, "pending");
        // An uploading and a retrying upload both count as sending: two files, 200 + 300 = 500
        // bytes.
        file(2, "T1", "valid", 200, "uploading");
        file(3, "T1", "valid", 300, "retrying");
        file(4, "T1", "valid", 400, "done");
        file(5, "T1", "valid", 500, "failed");
        file(6, "T1", "valid", 600, "preparing");
        // The two files whose status is not valid make up the ignored figures: 700 + 800 = 1500
        // bytes.
        file(7, "T1", "in_server", 700);
        // A cancelled upload adds to none of the upload counts. The file itself still counts as
        // discovered and as ignored.
        file(8, "T1", "duplicated", 800, "cancelled");
        // A manual upload of T1 without a file: counted nowhere.
        exec("INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) VALUES "
             "('m1', 'T1', 'x.jpg', '/x.jpg', 1000, 'done')");
        // T2 has no live monitoring; its discovered file and manual upload count only overall.
        file(9, "T2", "valid", 50, "pending", false);
    }
};

TEST_F(FilesTest, MonitorStatsPerTargetAndOverall) {
    stats_fixture();
    // The manual upload of 1000 bytes is absent: bytes_uploaded is the 400 of file 4 alone.
    EXPECT_EQ(ok("get_monitor_stats", "{\"targetId\":\"T1\"}"),
              (stats_json({8, 2, 1, 1, 1, 2, 1, 400, 3600, 1500, 100, 500, 500, 600})));
    // A target without a live monitoring answers a full object of zeros, not an error and not an
    // empty object.
    const std::string zeros = stats_json(std::vector<std::int64_t>(14, 0));
    EXPECT_EQ(ok("get_monitor_stats", "{\"targetId\":\"T2\"}"), zeros);
    // Marks the monitoring as deleted but keeps every file and upload row. The per-target figures
    // drop to zero, while the overall ones below do not depend on a live monitoring.
    exec("UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP");
    EXPECT_EQ(ok("get_monitor_stats", "{\"targetId\":\"T1\"}"), zeros);
    // Compared with T1 alone, file 9 adds one discovered file and one enqueued upload: 3600 + 50 =
    // 3650 and 100 + 50 = 150 bytes. Its upload counts although its monitoring_id is NULL.
    EXPECT_EQ(ok("get_all_monitor_stats"),
              (stats_json({9, 2, 2, 1, 1, 2, 1, 400, 3650, 1500, 150, 500, 500, 600})));
    // Clearing the pool stands for a user who is not signed in. It comes last because the commands
    // fail from here on.
    db::clear_db_pool();
    EXPECT_EQ(err("get_all_monitor_stats"), app_err("Database", kNotSignedIn));
}

TEST_F(FilesTest, ListingsCountsAndDefaults) {
    add_target("T1", "album", "Um");
    // Each row gets its own second, so the newest-first order has one possible result. No live
    // monitoring is set up: the listings do not need one.
    file(1, "T1", "valid", 10, "", true, "2026-01-01 00:00:01");
    file(2, "T1", "duplicated", 20, "failed", true, "2026-01-01 00:00:02");
    file(3, "T1", "valid", 30, "", true, "2026-01-01 00:00:03");
    add_target("T9", "album", "Nove");
    file(4, "T9", "valid", 40, "", true, "2026-01-01 00:00:04");
    // The whole row as text, which pins the key order, the null subfolder and the name joined from
    // the target.
    const std::string row3 =
        "{\"file_id\":3,\"file_path\":\"/r/f3.jpg\",\"file_name\":\"f3.jpg\",\"target_id\":\"T1\","
        "\"target_name\":\"Um\",\"status\":\"valid\",\"file_extension\":\"jpg\",\"file_size\":30,"
        "\"created_at\":\"2026-01-01 00:00:03\",\"root_path\":\"/r\",\"subfolder\":null,\"media_type\":\"photo\"}";
    // With a limit of 1 the newest row of T1 is the one kept, so the sort is applied before the
    // limit.
    EXPECT_EQ(ok("get_discovered_files", "{\"targetId\":\"T1\",\"limit\":1}"), "[" + row3 + "]");
    auto ids = [](const json& list) {
        std::vector<std::int64_t> out;
        for (const auto& r : list) out.push_back(r["file_id"]);
        return out;
    };
    // Without a target id the listing spans all targets, and file 4 of T9 comes first as the
    // newest.
    EXPECT_EQ(ids(ok_json("get_discovered_files")), (std::vector<std::int64_t>{4, 3, 2, 1}));
    EXPECT_EQ(ok_json("get_discovered_files")[0]["target_name"], "Nove");
    // Answers files 3 and 1, which are valid and have no uploads row. File 2, duplicated and with
    // a failed upload, is left out.
    EXPECT_EQ(ids(ok_json("get_ignored_files", "{\"targetId\":\"T1\"}")), (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(ids(ok_json("get_files_by_status", "{\"targetId\":\"T1\",\"status\":\"duplicated\"}")),
              (std::vector<std::int64_t>{2}));
    // The status is compared with its case: VALID matches nothing, and that is an empty list and
    // not an error.
    EXPECT_EQ(ok("get_files_by_status", "{\"targetId\":\"T1\",\"status\":\"VALID\"}"), "[]");
    // Zero is taken as a real limit and does not fall back to the default.
    EXPECT_EQ(ok("get_discovered_files", "{\"limit\":0}"), "[]");
    // The largest unsigned 64-bit value must be accepted and give all four rows, not fail or wrap
    // into a small limit.
    EXPECT_EQ(ok_json("get_discovered_files", "{\"limit\":18446744073709551615}").size(), 4u);
    auto counts = ok_json("count_files_by_status", "{\"targetId\":\"T1\"}");
    // Compared as parsed JSON, so the order of the statuses is free. A status without files has no
    // key, which is why an unknown target answers an empty object.
    EXPECT_EQ(counts, json::parse("{\"valid\":2,\"duplicated\":1}"));
    EXPECT_EQ(ok("count_files_by_status", "{\"targetId\":\"nobody\"}"), "{}");
    // A negative limit is refused while the arguments are read, and the text names both the
    // argument and the command.
    EXPECT_EQ(err("get_discovered_files", "{\"limit\":-1}"),
              "\"invalid args `limit` for command `get_discovered_files`: invalid value: integer `-1`, "
              "expected u64\"");

    // Default limits: 100 and 1000.
    exec("INSERT INTO files (id, directory_path, full_path, file_name, file_size) "
         "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 1199) "
         "SELECT i, '/m', '/m/' || i, 'm' || i || '.jpg', 1 FROM n");
    // Ids 100 to 1199 give 1100 rows, more than either default limit. No status is given, so the
    // column default applies, and the query for valid files below finds these rows by it.
    exec("INSERT INTO monitoring_files (file_id, target_id, root_path) SELECT id, 'T1', '/m' FROM files "
         "WHERE id >= 100");
    // An explicit null limit acts like a missing one: 100 rows.
    EXPECT_EQ(ok_json("get_discovered_files", "{\"targetId\":\"T1\",\"limit\":null}").size(), 100u);
    EXPECT_EQ(ok_json("get_files_by_status", "{\"targetId\":\"T1\",\"status\":\"valid\"}").size(), 100u);
    EXPECT_EQ(ok_json("get_ignored_files").size(), 1000u);
    db::clear_db_pool();
    // These commands answer the bare text as a JSON string, without the {"Database":...} wrapper
    // seen in the statistics test.
    for (const char* c : {"get_discovered_files", "get_ignored_files"})
        EXPECT_EQ(err(c), json(kNotSignedIn).dump()) << c;
    EXPECT_EQ(err("count_files_by_status", "{\"targetId\":\"T1\"}"), json(kNotSignedIn).dump());
}

// Adds the request and answer helpers for query_monitoring_files_paginated, whose arguments sit
// one level deeper, inside a params object.
class PagedTest : public FilesTest {
  protected:
    // The extra text is pasted in before the closing braces, so it must start with a comma and
    // hold complete JSON members, such as ,"search":"3". Tests that need another page or page size
    // build the request themselves.
    static std::string params(const std::string& mode, const std::string& extra = "") {
        return "{\"params\":{\"target_id\":\"T1\",\"mode\":\"" + mode + "\",\"page\":1,\"per_page\":10" +
               extra + "}}";
    }
    // Keeps the order of the items, so comparing the result checks the sort as well as the
    // selection.
    static std::vector<std::string> names(const json& page) {
        std::vector<std::string> out;
        for (const auto& r : page["items"]) out.push_back(r["file_name"]);
        return out;
    }
};

// Each mode picks either discovered files or uploads. The rows are laid out so that every mode in
// the table has its own expected list, which makes a mix-up between two modes visible.
TEST_F(PagedTest, ModesFiltersAndUploadFileIds) {
    add_target("T1", "album", "Um");
    live_monitoring("T1");
    file(1, "T1", "valid", 10, "pending", true, "2026-01-01 00:00:01");
    // The file status and the upload status differ on purpose: this row is ignored as a file and
    // uploaded as an upload.
    file(2, "T1", "deleted", 20, "done", true, "2026-01-01 00:00:02");
    file(3, "T1", "valid", 30, "retrying", true, "2026-01-01 00:00:03");
    file(4, "T1", "in_server", 40, "", true, "2026-01-01 00:00:04");
    // A manual upload with no file and no monitoring. Its id starts with digits, so a file id
    // derived from the upload id would come out as 42 instead of the expected 0.
    exec("INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, created_at) "
         "VALUES ('42abc', 'T1', 'manual.jpg', '/x/manual.jpg', 5, 'failed', '2026-01-01 00:00:05')");
    struct Case {
        std::string mode;
        std::vector<std::string> names;
    };
    // The lists run newest first. The manual upload shows up under failed but not under
    // discovered, which holds only rows of monitoring_files. The active mode joins the retrying f3
    // and the pending f1.
    const Case cases[] = {
        {"discovered", {"f4.jpg", "f3.jpg", "f2.jpg", "f1.jpg"}},
        {"ignored", {"f4.jpg", "f2.jpg"}},
        {"enqueued", {"f1.jpg"}},
        {"uploaded", {"f2.jpg"}},
        {"uploading", {"f3.jpg"}},
        {"active", {"f3.jpg", "f1.jpg"}},
        {"failed", {"manual.jpg"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(ok_json("query_monitoring_files_paginated", params(c.mode))), c.names) << c.mode;

    // Upload modes answer the upload's own file id (0 without one) and the monitored root.
    auto done = ok_json("query_monitoring_files_paginated", params("uploaded"));
    // The file id of f2 comes from the upload's file_id column, and the status is that of the
    // upload, done, not the deleted of the file.
    EXPECT_EQ(done["items"][0]["file_id"], 2);
    EXPECT_EQ(done["items"][0]["root_path"], "/r");
    EXPECT_EQ(done["items"][0]["status"], "done");
    auto manual = ok_json("query_monitoring_files_paginated", params("failed"));
    // Without a file the id is 0 and not null, while the root is null because there is no
    // monitored folder to take it from.
    EXPECT_EQ(manual["items"][0]["file_id"], 0);
    EXPECT_EQ(manual["items"][0]["root_path"], nullptr);

    // The status filter narrows the mode and does not replace it: no ignored file is valid, so the
    // result is empty.
    EXPECT_EQ(names(ok_json("query_monitoring_files_paginated", params("ignored", ",\"status\":\"valid\""))),
              std::vector<std::string>{});
    // Filters combine: f3 and f1 are valid, but only f3.jpg contains a 3.
    EXPECT_EQ(names(ok_json("query_monitoring_files_paginated", params("discovered", ",\"status\":\"valid\",\"search\":\"3\""))),
              std::vector<std::string>{"f3.jpg"});
    // The upload modes take no notice of the status filter: f1 is a valid file, yet it is found
    // under deleted. The search F1 matches f1.jpg, so case is ignored there.
    EXPECT_EQ(names(ok_json("query_monitoring_files_paginated", params("active", ",\"status\":\"deleted\",\"search\":\"F1\""))),
              std::vector<std::string>{"f1.jpg"});
    // None of the names contains an underscore, yet all four match: the character works as the
    // one-character wildcard of LIKE.
    EXPECT_EQ(ok_json("query_monitoring_files_paginated", params("discovered", ",\"search\":\"_\""))["total"], 4);
    EXPECT_EQ(ok_json("query_monitoring_files_paginated", params("discovered", ",\"media_type\":\"video\""))["total"], 0);
    // Mode names are case-sensitive, and the error repeats the name as it was given.
    EXPECT_EQ(err("query_monitoring_files_paginated", params("Discovered")), "\"Modo inválido: Discovered\"");
    db::clear_db_pool();
    // The mode is invalid as well, but the missing database is reported, so that check comes
    // before the one on the mode.
    EXPECT_EQ(err("query_monitoring_files_paginated", params("nada")), json(kNotSignedIn).dump());
}

// The sizes 300, 100 and 200 do not follow the order of creation, so sorting by size gives a
// sequence that no sort by date or name could give.
TEST_F(PagedTest, SortingAndPages) {
    add_target("T1", "album", "Um");
    file(1, "T1", "valid", 300, "", true, "2026-01-01 00:00:01");
    file(2, "T1", "valid", 100, "", true, "2026-01-01 00:00:02");
    file(3, "T1", "valid", 200, "", true, "2026-01-01 00:00:03");
    struct Case {
        std::string extra;
        std::vector<std::string> names;
    };
    // The direction is ascending only for asc in any case; other text, such as ascending or asc
    // with a trailing blank, sorts descending. A sort column must match a known name exactly.
    // Otherwise created_at is used, so File_size gives f1, f2, f3 where file_size would give f2,
    // f3, f1, and text holding a second statement never reaches the query.
    const Case cases[] = {
        {"", {"f3.jpg", "f2.jpg", "f1.jpg"}},
        {",\"order_dir\":\"asc\"", {"f1.jpg", "f2.jpg", "f3.jpg"}},
        {",\"order_dir\":\"Asc\",\"order_by\":\"file_size\"", {"f2.jpg", "f3.jpg", "f1.jpg"}},
        {",\"order_dir\":\"ASC\",\"order_by\":\"file_name\"", {"f1.jpg", "f2.jpg", "f3.jpg"}},
        {",\"order_dir\":\"ascending\",\"order_by\":\"file_size\"", {"f1.jpg", "f3.jpg", "f2.jpg"}},
        {",\"order_dir\":\"asc \"", {"f3.jpg", "f2.jpg", "f1.jpg"}},
        {",\"order_dir\":\"asc\",\"order_by\":\"File_size\"", {"f1.jpg", "f2.jpg", "f3.jpg"}},
        {",\"order_dir\":\"asc\",\"order_by\":\"file_size; DROP TABLE files\"", {"f1.jpg", "f2.jpg", "f3.jpg"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(ok_json("query_monitoring_files_paginated", params("discovered", c.extra))), c.names) << c.extra;

    // Ids 10 to 107 give 98 rows, which with the three above make 101: one more than ten full
    // pages of ten.
    exec("INSERT INTO files (id, directory_path, full_path, file_name, file_size) "
         "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 107) "
         "SELECT i, '/m', '/m/' || i, 'm' || i, 1 FROM n");
    exec("INSERT INTO monitoring_files (file_id, target_id, root_path) SELECT id, 'T1', '/m' FROM files WHERE id >= 10");
    // Takes the numbers as text so that a test can send a value beyond the range of int. The names
    // are all different, so sorting by them gives stable pages.
    auto page = [&](const std::string& p, const std::string& per_page) {
        return ok_json("query_monitoring_files_paginated",
                       "{\"params\":{\"target_id\":\"T1\",\"mode\":\"discovered\",\"page\":" + p +
                           ",\"per_page\":" + per_page + ",\"order_dir\":\"asc\",\"order_by\":\"file_name\"}}");
    };
    auto first = page("1", "10");
    // Page 0 holds the same items as page 1, but the answer repeats the 0 that was asked for.
    auto zero = page("0", "10");
    EXPECT_EQ(first["total"], 101);
    // Rounded up: 101 rows at ten a page need 11 pages, the last holding one row. Page 12 is empty
    // and not an error.
    EXPECT_EQ(first["total_pages"], 11);
    EXPECT_EQ(zero["page"], 0);
    EXPECT_EQ(zero["items"], first["items"]);
    EXPECT_EQ(page("11", "10")["items"].size(), 1u);
    EXPECT_EQ(page("12", "10")["items"].size(), 0u);
    // A page size of zero must not lead to a division by zero: the total is still counted, but
    // there are no items and no pages.
    auto none = page("1", "0");
    EXPECT_EQ(none["items"].size(), 0u);
    EXPECT_EQ(none["total"], 101);
    EXPECT_EQ(none["total_pages"], 0);
    // An offset past the unsigned range is no page at all, never the first one again.
    auto far = page("18446744073709551615", "10");
    EXPECT_EQ(far["items"].size(), 0u);
    // The page number comes back unchanged, which needs an unsigned comparison as the value does
    // not fit a signed 64-bit integer.
    EXPECT_EQ(far["page"], 18446744073709551615ull);
    // The error names the whole params argument, not the page member inside it.
    EXPECT_EQ(err("query_monitoring_files_paginated",
                  "{\"params\":{\"target_id\":\"T1\",\"mode\":\"discovered\",\"page\":-1,\"per_page\":1}}"),
              "\"invalid args `params` for command `query_monitoring_files_paginated`: invalid value: "
              "integer `-1`, expected u64\"");
}

// Rows sharing one created_at: the pages in the default order still cover every row once, and
// the totals follow deletions and status changes in every discovered/ignored filter.
TEST_F(PagedTest, DeepPagesCoverEveryRowOnceAndTotalsFollowChanges) {
    add_target("T1", "album", "Um");
    add_target("T2", "album", "Dois");
    exec("INSERT INTO files (id, directory_path, full_path, file_name, file_size, media_type) "
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 125) "
         "SELECT i, '/m', '/m/' || i, 'm' || i || '.jpg', i, 'photo' FROM n");
    // Every fifth file is hidden: 25 of 125, leaving 100 valid. The shared created_at makes the
    // sort by date all ties, so the pages are only stable if the query has a further, unique sort
    // key.
    exec("INSERT INTO monitoring_files (file_id, target_id, root_path, status, created_at) SELECT id, "
         "'T1', '/m', CASE WHEN id % 5 = 0 THEN 'hidden_file' ELSE 'valid' END, "
         "'2026-01-01 00:00:00' FROM files");
    // The same files also belong to T2. If the target were left out of a count, the first seven
    // would be counted twice.
    exec("INSERT INTO monitoring_files (file_id, target_id, root_path) SELECT id, 'T2', '/m' FROM files "
         "WHERE id <= 7");
    auto page = [&](const std::string& mode, int n, const std::string& extra = "") {
        return ok_json("query_monitoring_files_paginated",
                       "{\"params\":{\"target_id\":\"T1\",\"mode\":\"" + mode + "\",\"page\":" +
                           std::to_string(n) + ",\"per_page\":10" + extra + "}}");
    };
    // Both numbers are needed: the row count alone would miss a row shown twice in place of
    // another, and the set alone would miss extra repeats.
    std::set<std::string> seen;
    std::size_t rows = 0;
    // Thirteen pages: twelve full ones and a last one with five rows.
    for (int n = 1; n <= 13; ++n) {
        const json p = page("discovered", n);
        for (const auto& r : p["items"]) {
            seen.insert(r["file_name"].get<std::string>());
            ++rows;
        }
    }
    EXPECT_EQ(rows, 125u);
    EXPECT_EQ(seen.size(), 125u);

    struct Case {
        std::string mode, extra;
        int total;
    };
    // Compares the total with the items of the first page, which holds ten rows at most, so a
    // total that disagrees with the listing is noticed.
    auto check = [&](const std::vector<Case>& cases, const char* when) {
        for (const auto& c : cases) {
            auto p = page(c.mode, 1, c.extra);
            EXPECT_EQ(p["total"], c.total) << when << ' ' << c.mode << c.extra;
            EXPECT_EQ(p["items"].size(), static_cast<std::size_t>(std::min(c.total, 10)))
                << when << ' ' << c.mode << c.extra;
        }
    };
    // The search m1 matches m1 itself, m10 to m19 and m100 to m125: 1 + 10 + 26 = 37.
    check({{"discovered", "", 125},
           {"ignored", "", 25},
           {"discovered", ",\"status\":\"hidden_file\"", 25},
           {"ignored", ",\"status\":\"valid\"", 0},
           {"discovered", ",\"media_type\":\"photo\"", 125},
           {"discovered", ",\"search\":\"m1\"", 37}},
          "at first");
    // File 5 is hidden and file 6 is valid, so the deletion takes one from each group and leaves
    // 123.
    exec("DELETE FROM files WHERE id IN (5, 6)");
    // Moves file 7 of T1 from valid to another ignored status. The ignored total is thus 25 - 1 +
    // 1 = 25 again, and the valid one 100 - 2 = 98.
    exec("UPDATE monitoring_files SET status = 'system_file' WHERE target_id = 'T1' AND file_id = 7");
    check({{"discovered", "", 123},
           {"ignored", "", 25},
           {"discovered", ",\"status\":\"hidden_file\"", 24},
           {"discovered", ",\"status\":\"system_file\"", 1},
           {"discovered", ",\"status\":\"valid\"", 98}},
          "after the changes");
}

// The "active" mode merges four statuses: its pages still run in one created_at order.
TEST_F(PagedTest, ActivePagesMergeTheirStatusesInOneOrder) {
    add_target("T1", "album", "Um");
    // The statuses rotate with the minute, so neighbouring rows differ in status and listing one
    // status after another would break the order. Every fifth row is done and stays out: 30 - 6 =
    // 24. The rows have no file and no monitoring, which the active mode does not ask for.
    exec("INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, created_at) "
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
         "SELECT 'u' || i, 'T1', printf('a%02d.jpg', i), '/a/' || i, i, CASE i % 5 WHEN 0 THEN "
         "'pending' WHEN 1 THEN 'uploading' WHEN 2 THEN 'retrying' WHEN 3 THEN 'preparing' ELSE "
         "'done' END, datetime('2026-01-01', '+' || i || ' minutes') FROM n");
    for (const char* dir : {"desc", "asc"}) {
        std::vector<std::string> got;
        // Four pages of seven hold the 24 rows as 7 + 7 + 7 + 3. Joining them shows a row lost or
        // repeated at a page border.
        for (int n = 1; n <= 4; ++n) {
            const json p = ok_json("query_monitoring_files_paginated",
                                   "{\"params\":{\"target_id\":\"T1\",\"mode\":\"active\",\"page\":" +
                                       std::to_string(n) + ",\"per_page\":7,\"order_dir\":\"" + dir + "\"}}");
            EXPECT_EQ(p["total"], 24) << dir;
            for (const auto& r : p["items"]) got.push_back(r["file_name"]);
        }
        // Rebuilds the expected list by the same rule as the SQL, leaving out i % 5 = 4. The
        // numbers are padded to two digits as in the inserted names.
        std::vector<std::string> want;
        for (int i = 1; i <= 30; ++i)
            if (i % 5 != 4) want.push_back(fmt::format("a{:02}.jpg", i));
        if (std::string(dir) == "desc") std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want) << dir;
    }
}

TEST_F(FilesTest, ChecksumLookups) {
    // The second row has no checksum, to show that a file is still found and answers null for that
    // field.
    exec("INSERT INTO files (id, directory_path, full_path, file_name, file_size, checksum, discovered_at) "
         "VALUES (1, '/a', '/a/x.jpg', 'x.jpg', 10, 'abc', '2026-01-01 00:00:00'), "
         "(2, '/b', '/b/y.jpg', 'y.jpg', 20, NULL, '2026-01-02 00:00:00')");
    EXPECT_EQ(ok("get_file_checksum_info", "{\"fileId\":1}"),
              "{\"file_id\":1,\"file_name\":\"x.jpg\",\"checksum\":\"abc\",\"file_size\":10,"
              "\"discovered_at\":\"2026-01-01 00:00:00\",\"full_path\":\"/a/x.jpg\"}");
    EXPECT_EQ(ok_json("get_file_checksum_info_by_path", "{\"path\":\"/b/y.jpg\"}")["checksum"], nullptr);
    // The file id is signed, unlike the limits above: a negative one is accepted and simply finds
    // nothing, which is null and not an error.
    EXPECT_EQ(ok("get_file_checksum_info", "{\"fileId\":-5}"), "null");
    // The path is compared with its case, so /A does not find /a.
    EXPECT_EQ(ok("get_file_checksum_info_by_path", "{\"path\":\"/A/x.jpg\"}"), "null");
    // Two rows sharing one full path: the higher id is answered.
    exec("INSERT INTO files (id, directory_path, full_path, file_name, file_size) VALUES "
         "(7, '/a/', '/a/x.jpg', 'x.jpg', 70)");
    EXPECT_EQ(ok_json("get_file_checksum_info_by_path", "{\"path\":\"/a/x.jpg\"}")["file_id"], 7);
    db::clear_db_pool();
    EXPECT_EQ(err("get_file_checksum_info", "{\"fileId\":1}"), json(kNotSignedIn).dump());
}

// Looks a file up in three places: media already on the server, monitored folders and the upload
// queue. Each source holds rows that must be found next to rows that must not, and the timestamps
// s1, m1, q1 and so on tell in the result which row was used.
TEST_F(FilesTest, DuplicateLocations) {
    add_target("T1", "evento", "Um");
    add_target("T2", "album", "Dois");
    // The first three names share one stem in different case and with different extensions. All
    // three must be found, so server media are compared without case and without extension.
    exec("INSERT INTO target_midias (target_id, file_name, folder_id, media_type, synced_at) VALUES "
         "('T1', 'img_0001.jpg', 0, 'photo', 's1'), ('T2', 'IMG_0001.HEIC', 0, 'photo', 's2'), "
         "('T2', 'IMG_0001.JPG', 0, 'photo', 's3'), ('T1', 'ÉTÉ.jpg', 0, 'photo', 's4'), "
         "('T1', 'été.jpg', 0, 'photo', 's5'), ('T1', 'holiday.beach.png', 0, 'photo', 's6')");
    // File 3 has the checksum of the others under another name, so it can only be found through
    // its checksum.
    exec("INSERT INTO files (id, directory_path, full_path, file_name, file_size, checksum) VALUES "
         "(1, '/a', '/a/IMG_0001.JPG', 'IMG_0001.JPG', 1, 'c1'), (2, '/b', '/b/IMG_0001.JPG', "
         "'IMG_0001.JPG', 1, 'c1'), (3, '/c', '/c/copia.jpg', 'copia.jpg', 1, 'c1'), "
         "(4, '/d', '/d/IMG_0001.JPG', 'IMG_0001.JPG', 1, 'c1')");
    // File 4 agrees in name and checksum but is marked duplicated, which keeps it out of the
    // answer.
    exec("INSERT INTO monitoring_files (file_id, target_id, root_path, status, created_at) VALUES "
         "(1, 'T1', '/a', 'valid', 'm1'), (2, 'T2', '/b', 'valid', 'm2'), (3, 'T1', '/c', 'valid', 'm3'), "
         "(4, 'T1', '/d', 'duplicated', 'm4')");
    // Only the pending upload counts as queued here; the one still preparing does not appear.
    exec("INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status, created_at) "
         "VALUES ('u1', 'T1', 1, 'IMG_0001.JPG', '/a/IMG_0001.JPG', 1, 'pending', 'q1'), "
         "('u2', 'T2', 2, 'IMG_0001.JPG', '/b/IMG_0001.JPG', 1, 'preparing', 'q2')");
    // Turns each entry into one line of text and sorts the lines, so the comparison does not
    // depend on the order within a source. Only file_path may be null; a null in another field
    // makes the conversion throw.
    auto locations = [](const json& list) {
        std::vector<std::string> out;
        for (const auto& l : list)
            out.push_back(l["location"].get<std::string>() + "|" + l["target_id"].get<std::string>() + "|" +
                          l["target_name"].get<std::string>() + "|" + l["target_type"].get<std::string>() + "|" +
                          (l["file_path"].is_null() ? "null" : l["file_path"].get<std::string>()) + "|" +
                          l["uploaded_at"].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    };
    auto found = ok_json("get_duplicate_locations", "{\"fileName\":\"IMG_0001.JPG\",\"checksum\":\"c1\"}");
    // Checked on the unsorted answer, as the sorted lines below could not show that server entries
    // come first and folder entries last.
    EXPECT_EQ(found[0]["location"], "server");
    EXPECT_EQ(found.back()["location"], "local_folder");
    EXPECT_EQ(locations(found), (std::vector<std::string>{
                                    "local_folder|T1|Um|evento|/a/IMG_0001.JPG|m1",
                                    "local_folder|T1|Um|evento|/c/copia.jpg|m3",
                                    "local_folder|T2|Dois|album|/b/IMG_0001.JPG|m2",
                                    "local_queue|T1|Um|evento|/a/IMG_0001.JPG|q1",
                                    "server|T1|Um|evento|null|s1",
                                    "server|T2|Dois|album|null|s2",
                                    "server|T2|Dois|album|null|s3",
                                }));
    // This checksum text gives the same six entries as no checksum at all. The one lost from the
    // seven is copia.jpg, which does not match by name.
    EXPECT_EQ(ok_json("get_duplicate_locations", "{\"fileName\":\"IMG_0001.JPG\",\"checksum\":\"mock-checksum-disabled\"}").size(), 6u);
    EXPECT_EQ(ok_json("get_duplicate_locations", "{\"fileName\":\"IMG_0001.JPG\"}").size(), 6u);
    // The database folds ASCII only; the stored name is cut at its first dot.
    EXPECT_EQ(locations(ok_json("get_duplicate_locations", "{\"fileName\":\"été.jpg\"}")),
              (std::vector<std::string>{"server|T1|Um|evento|null|s5"}));
    // Asked in capitals, both spellings are found; asked in small letters above, only s5 is, since
    // the stored capitals É are not folded.
    EXPECT_EQ(locations(ok_json("get_duplicate_locations", "{\"fileName\":\"ÉTÉ.jpg\"}")),
              (std::vector<std::string>{"server|T1|Um|evento|null|s4", "server|T1|Um|evento|null|s5"}));
    // The stored holiday.beach.png is cut to holiday, while the requested name keeps
    // holiday.beach, so the two do not meet.
    EXPECT_EQ(ok("get_duplicate_locations", "{\"fileName\":\"holiday.beach.jpg\"}"), "[]");
    db::clear_db_pool();
    EXPECT_EQ(err("get_duplicate_locations", "{\"fileName\":\"a\"}"), json(kNotSignedIn).dump());
}

// A statement that fails as it starts ends the look-up with the text of its source; "no
// duplicates" would be a wrong answer.
TEST_F(FilesTest, DuplicateLookupStatementThatFailsNamesItsSource) {
    add_target("T1", "album", "Um");
    // File 1 can be found by name and file 2 only by checksum, so the look-up has to run its
    // separate checksum query too.
    exec("INSERT INTO files (id, directory_path, full_path, file_name, file_size, checksum) VALUES "
         "(1, '/a', '/a/IMG.JPG', 'IMG.JPG', 1, 'c1'), (2, '/a', '/a/copia.jpg', 'copia.jpg', 1, 'c1')");
    exec("INSERT INTO monitoring_files (file_id, target_id, root_path, status) VALUES "
         "(1, 'T1', '/a', 'valid'), (2, 'T1', '/a', 'valid')");
    exec("INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status) "
         "VALUES ('u1', 'T1', 1, 'IMG.JPG', '/a/IMG.JPG', 1, 'pending')");
    // The table is put aside behind a view whose column fails when a row is read.
    constexpr const char* kOverflow = "abs(-9223372036854775807 - 1)";
    // The overflow comes from taking abs of the smallest 64-bit integer, whose positive
    // counterpart does not fit. SQLite computes it only when the column is read, so the view can
    // be created and the failure comes while the look-up runs.
    struct Case {
        std::string table;
        std::string columns;  // the view's columns, one of them failing
        std::string expected;
    };
    // The failing column is one that the look-up reads from that source: the status for the first
    // two, the checksum for files. The other columns keep their names so that the query itself
    // stays valid.
    const Case cases[] = {
        {"monitoring_files", fmt::format("file_id, target_id, root_path, {} AS status, created_at", kOverflow),
         "Erro ao buscar monitoring_files: integer overflow"},
        {"uploads",
         fmt::format("id, target_id, file_id, file_name, file_path, file_size, {} AS status, created_at", kOverflow),
         "Erro ao buscar uploads: integer overflow"},
        {"files", fmt::format("id, directory_path, full_path, file_name, file_size, {} AS checksum", kOverflow),
         "Erro ao buscar por checksum: integer overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // The view takes over the name of the table, so the command's SQL runs against it
        // unchanged.
        exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_aside; CREATE VIEW {0} AS SELECT {1} FROM {0}_aside",
                         c.table, c.columns));
        EXPECT_EQ(err("get_duplicate_locations", R"({"fileName":"IMG.JPG","checksum":"c1"})"), json(c.expected).dump());
        // The view goes first, since its name must be free before the table can take it back.
        // Restoring within the loop means that one source fails at a time.
        exec(fmt::format("DROP VIEW {0}; ALTER TABLE {0}_aside RENAME TO {0}", c.table));
    }
    // With the tables back, the look-up finds two folder entries and one queue entry, which shows
    // that the errors came from the views alone.
    EXPECT_EQ(ok_json("get_duplicate_locations", R"({"fileName":"IMG.JPG","checksum":"c1"})").size(), 3u);
}

}  // namespace
}  // namespace orvane::monitoring_cmd_test
