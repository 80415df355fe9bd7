// Monitoring records, removal, states and target counters through the dispatcher.
#include "fixture.hpp"

namespace orvane::monitoring_cmd_test {
namespace {

// Commands that need the database give this answer once clear_db_pool() has run.
constexpr const char* kNotSignedInAnswer = "{\"Database\":\"Database não inicializado. Faça login primeiro.\"}";

// Each test starts with one live row for T1 whose flag, bookmark, stale mark and times are all set
// to known values, so that a column changed or reset by a command stands out.
class RecordsTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The target goes in first because `monitorings` refers to it through a foreign key.
        add_target("T1", "evento", "Festa");
        exec(
            "INSERT INTO monitorings (target_id, root_path, status, include_subdirs, "
            "access_bookmark_base64, access_bookmark_stale, created_at, updated_at) VALUES "
            "('T1', '/fotos', 'active', 0, 'bm', 1, '2026-01-01 10:00:00', '2026-01-01 10:00:00')");
    }
    // The text is compared as a whole, so field order counts. The id is 1 because SetUp inserts
    // the first monitoring into the table. The counters default to zero, which is what single
    // reads report even when files exist.
    static std::string monitoring_json(std::int64_t discovered = 0, std::int64_t uploaded = 0) {
        return "{\"id\":1,\"target_id\":\"T1\",\"target_name\":\"Festa\",\"target_type\":\"evento\","
               "\"folder_path\":\"/fotos\",\"folder_id\":null,\"include_subdirs\":false,"
               "\"status\":\"active\",\"last_error\":null,\"last_scan_at\":null,"
               "\"access_bookmark_base64\":\"bm\",\"access_bookmark_stale\":true,"
               "\"total_files_discovered\":" +
               std::to_string(discovered) + ",\"total_files_uploaded\":" + std::to_string(uploaded) +
               ",\"created_at\":\"2026-01-01 10:00:00\",\"updated_at\":\"2026-01-01 10:00:00\"}";
    }
    // The data gives T1 three files and two uploads, of which one is done, so a listing must count
    // 3 and 1. The files are inserted first since the other two tables refer to their ids.
    static void add_files_and_uploads() {
        exec(
            "INSERT INTO files (id, directory_path, full_path, file_name, file_size) VALUES "
            "(1, '/fotos', '/fotos/a.jpg', 'a.jpg', 10), (2, '/fotos', '/fotos/b.jpg', 'b.jpg', 20), "
            "(3, '/fotos', '/fotos/c.jpg', 'c.jpg', 30)");
        // The three rows have different statuses on purpose: a discovered count that skipped
        // duplicated or deleted files would come out below 3.
        exec(
            "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, status, root_path) "
            "VALUES (1, 'T1', 1, 'valid', '/fotos'), (2, 'T1', 1, 'duplicated', '/fotos'), "
            "(3, 'T1', 1, 'deleted', '/fotos')");
        exec(
            "INSERT INTO uploads (id, target_id, file_id, monitoring_id, file_name, file_path, "
            "file_size, status) VALUES ('u1', 'T1', 1, 1, 'a.jpg', '/fotos/a.jpg', 10, 'done'), "
            "('u2', 'T1', 2, 1, 'b.jpg', '/fotos/b.jpg', 20, 'failed')");
    }
};

TEST_F(RecordsTest, MonitorIdNeedsExactlyTwoParts) {
    const std::string expected = monitoring_json();
    // The part before the colon may be anything, even empty. "album:T1" finds the row although T1
    // is an "evento".
    for (const char* id : {"x:T1", ":T1", "album:T1"})
        EXPECT_EQ(ok("get_monitoring", std::string("{\"id\":\"") + id + "\"}"), expected) << id;
    // Without a colon there is one part and "album:T1:x" has three; both are errors, not lookups
    // that find nothing.
    EXPECT_EQ(err("get_monitoring", "{\"id\":\"T1\"}"),
              "{\"Database\":\"ID de monitor inválido (esperado 'tipo:hash'): T1\"}");
    EXPECT_EQ(err("get_monitoring", "{\"id\":\"album:T1:x\"}"),
              "{\"Database\":\"ID de monitor inválido (esperado 'tipo:hash'): album:T1:x\"}");
    // An empty second part still makes two parts, so this is a valid id that matches no row and
    // answers null.
    EXPECT_EQ(ok("get_monitoring", "{\"id\":\"album:\"}"), "null");
    // The target type has to be sent, but it does not take part in the lookup.
    EXPECT_EQ(ok("get_monitoring_by_target", "{\"targetId\":\"T1\",\"targetType\":\"qualquer\"}"),
              expected);
    // Deletion splits the id in the same way but words its error differently from the read.
    EXPECT_EQ(err("delete_monitoring", "{\"id\":\"T1\"}"),
              "{\"Database\":\"ID de monitor inválido: T1\"}");
}

TEST_F(RecordsTest, ListingCountsFilesAndDoneUploadsButSingleReadsDoNot) {
    add_files_and_uploads();
    add_target("T2", "album", "Outro");
    // The later creation time puts T2 ahead of T1, although it was inserted after it.
    exec("INSERT INTO monitorings (target_id, root_path, status, created_at) VALUES ('T2', '/b', "
         "'stopped', '2026-02-01 00:00:00')");
    add_target("T3");
    // T3 exists only as a softly deleted row, so it must be absent from the listing and from
    // single reads.
    exec("INSERT INTO monitorings (target_id, root_path, status, deleted_at) VALUES ('T3', '/c', "
         "'stopped', CURRENT_TIMESTAMP)");
    auto list = ok_json("get_all_monitorings");
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["target_id"], "T2");  // newest first
    // The expected text is parsed and dumped again because a parsed listing has its keys sorted,
    // while monitoring_json() keeps the order of the command's answer. The counters 3 and 1 cover
    // every file row but only the upload that is done.
    EXPECT_EQ(list[1].dump(), nlohmann::json::parse(monitoring_json(3, 1)).dump());
    // The same row read alone shows zero for both counters, even with the files and uploads in
    // place.
    EXPECT_EQ(ok("get_monitoring", "{\"id\":\"album:T1\"}"), monitoring_json());
    EXPECT_EQ(ok("get_monitoring", "{\"id\":\"album:T3\"}"), "null");
}

TEST_F(RecordsTest, ConfigUpdateKeepsTheBookmarkOnlyForTheSamePath) {
    struct Case {
        std::string body;
        std::string row;  // root_path|include_subdirs|bookmark|stale
    };
    // The cases run in order on one row, so each expectation builds on the one before. Setting
    // only the subfolder flag keeps bookmark "bm", and so does sending the same path. "/FOTOS"
    // differs by letter case, counts as a new path and drops the bookmark and its stale mark. A
    // request without fields, or for an unknown target, succeeds and changes nothing.
    const Case cases[] = {
        {"{\"targetId\":\"T1\",\"watchSubdirs\":true}", "/fotos|1|bm|1"},
        {"{\"targetId\":\"T1\",\"watchPath\":\"/fotos\"}", "/fotos|1|bm|1"},
        {"{\"targetId\":\"T1\",\"watchPath\":\"/FOTOS\",\"watchSubdirs\":false}", "/FOTOS|0|NULL|0"},
        {"{\"targetId\":\"T1\"}", "/FOTOS|0|NULL|0"},
        {"{\"targetId\":\"nobody\",\"watchPath\":\"/x\"}", "/FOTOS|0|NULL|0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok("update_monitoring_config", c.body), "null") << c.body;
        // T1's row is read in every case, so the request for "nobody" also proves that no other
        // target's row is touched.
        EXPECT_EQ(one("SELECT root_path, include_subdirs, access_bookmark_base64, "
                      "access_bookmark_stale FROM monitorings WHERE target_id = 'T1'"),
                  c.row)
            << c.body;
    }
    // A softly deleted row is still changed.
    exec("UPDATE monitorings SET deleted_at = CURRENT_TIMESTAMP");
    EXPECT_EQ(ok("update_monitoring_config", "{\"targetId\":\"T1\",\"watchPath\":\"/z\"}"), "null");
    EXPECT_EQ(one("SELECT root_path FROM monitorings"), "/z");
    db::clear_db_pool();
    // The request would change nothing, but it still needs the database.
    EXPECT_EQ(err("update_monitoring_config", "{\"targetId\":\"T1\"}"), kNotSignedInAnswer);
}

TEST_F(RecordsTest, StatusUpdateAndTheInertCounterCommand) {
    EXPECT_EQ(ok("update_monitor_status", "{\"id\":\"evento:T1\",\"status\":\"paused\",\"lastError\":\"x\"}"),
              "null");
    EXPECT_EQ(one("SELECT status, last_error FROM monitorings"), "paused|x");
    // A bare id is accepted here, unlike in get_monitoring. Leaving out `lastError` clears the
    // stored error, so "x" becomes NULL.
    EXPECT_EQ(ok("update_monitor_status", "{\"id\":\"T1\",\"status\":\"active\"}"), "null");
    EXPECT_EQ(one("SELECT status, last_error FROM monitorings"), "active|NULL");
    // The allowed statuses are enforced by the table's constraint, and only the command's own
    // prefix and the start of the database's text are compared.
    auto bad = err("update_monitor_status", "{\"id\":\"T1\",\"status\":\"running\"}");
    EXPECT_TRUE(bad.starts_with("{\"Database\":\"Erro ao atualizar status do monitoring: CHECK"))
        << bad;
    // When a type is given it is checked, whereas the reads above accept any word before the
    // colon.
    EXPECT_EQ(err("update_monitor_status", "{\"id\":\"pasta:T1\",\"status\":\"active\"}"),
              "{\"Database\":\"Tipo de monitor inválido: pasta\"}");
    // With the database closed the counter command still succeeds, which shows that it does not
    // use it. Its arguments are checked all the same: 1.5 is refused because a whole number is
    // expected.
    db::clear_db_pool();
    EXPECT_EQ(ok("increment_monitor_counters", "{\"id\":\"x\",\"discovered\":1,\"uploaded\":2}"), "null");
    EXPECT_EQ(err("increment_monitor_counters", "{\"id\":\"x\",\"discovered\":1.5,\"uploaded\":2}"),
              "\"invalid args `discovered` for command `increment_monitor_counters`: invalid type: "
              "floating point `1.5`, expected i64\"");
}

// It builds on RecordsTest, so each test begins with the stored row for T1 and a save for T1 takes
// the update path.
class SaveTest : public RecordsTest {
  protected:
    // `members` is appended after the fixed fields and must hold at least `folder_path` and
    // `status`, with no trailing comma. The id 99 and the times "c" and "u" match nothing in the
    // table, so they would show up if a save stored them.
    static std::string config(const std::string& members) {
        return "{\"config\":{\"id\":99,\"target_id\":\"T1\",\"target_name\":\"n\",\"target_type\":"
               "\"album\",\"include_subdirs\":true,\"total_files_discovered\":0,"
               "\"total_files_uploaded\":0,\"created_at\":\"c\",\"updated_at\":\"u\"," +
               members + "}}";
    }
    // The columns are path, status, subfolder flag, last error, bookmark, stale mark, and 1 while
    // the row is live.
    static std::string row() {
        return one("SELECT root_path, status, include_subdirs, last_error, access_bookmark_base64, "
                   "access_bookmark_stale, deleted_at IS NULL FROM monitorings WHERE target_id = 'T1'");
    }
};

TEST_F(SaveTest, BookmarkRulesOfTheUpdate) {
    struct Case {
        std::string members;
        std::string row;
    };
    // The cases run in order on one row. Without a bookmark member and with the path unchanged,
    // "bm" and its stale mark stay. An empty bookmark is a value of its own: it is stored and the
    // mark falls to 0. A new path without a bookmark stores NULL and takes the mark from the
    // request. A bookmark in the request replaces the old one, and the mark returns to 0 because
    // the request leaves it out.
    const Case cases[] = {
        {"\"folder_path\":\"/fotos\",\"status\":\"paused\"", "/fotos|paused|1|NULL|bm|1|1"},
        {"\"folder_path\":\"/fotos\",\"status\":\"paused\",\"access_bookmark_base64\":\"\"",
         "/fotos|paused|1|NULL||0|1"},
        {"\"folder_path\":\"/outra\",\"status\":\"active\",\"last_error\":\"e\","
         "\"access_bookmark_stale\":true",
         "/outra|active|1|e|NULL|1|1"},
        {"\"folder_path\":\"/outra\",\"status\":\"active\",\"access_bookmark_base64\":\"novo\"",
         "/outra|active|1|NULL|novo|0|1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok("save_monitoring", config(c.members)), "null") << c.members;
        EXPECT_EQ(row(), c.row) << c.members;
    }
    // The row is still number 1 after four saves that sent id 99: the target decides which row is
    // updated, not the id in the request.
    EXPECT_EQ(one("SELECT COUNT(*), MIN(id) FROM monitorings"), "1|1");
}

TEST_F(SaveTest, RefusalsAndNewRows) {
    // The status constraint is sensitive to letter case, so "Active" is refused.
    EXPECT_EQ(err("save_monitoring", config("\"folder_path\":\"/fotos\",\"status\":\"Active\"")),
              "{\"Database\":\"Erro ao atualizar monitoring: CHECK constraint failed: status IN "
              "('active', 'paused', 'stopped')\"}");
    // The refused save would also have set the subfolder flag to 1; finding 0 shows that no part
    // of it was kept.
    EXPECT_EQ(row(), "/fotos|active|0|NULL|bm|1|1");
    // The body is written out here because config() supplies `created_at`, the field that has to
    // be missing.
    EXPECT_EQ(err("save_monitoring",
                  "{\"config\":{\"id\":1,\"target_id\":\"T1\",\"target_name\":\"n\","
                  "\"target_type\":\"album\",\"folder_path\":\"/f\",\"include_subdirs\":true,"
                  "\"status\":\"active\",\"total_files_discovered\":0,\"total_files_uploaded\":0,"
                  "\"updated_at\":\"u\"}}"),
              "\"invalid args `config` for command `save_monitoring`: missing field `created_at`\"");
    // The stale mark may be left out, but an explicit null is not treated as absent.
    EXPECT_EQ(err("save_monitoring",
                  config("\"folder_path\":\"/f\",\"status\":\"active\",\"access_bookmark_stale\":null")),
              "\"invalid args `config` for command `save_monitoring`: invalid type: null, expected "
              "a boolean\"");
    // A target without a row in `targets`.
    auto missing = err("save_monitoring",
                       "{\"config\":{\"id\":1,\"target_id\":\"ghost\",\"target_name\":\"n\","
                       "\"target_type\":\"album\",\"folder_path\":\"/f\",\"include_subdirs\":true,"
                       "\"status\":\"active\",\"total_files_discovered\":0,"
                       "\"total_files_uploaded\":0,\"created_at\":\"c\",\"updated_at\":\"u\"}}");
    EXPECT_EQ(missing, "{\"Database\":\"Erro ao inserir monitoring: FOREIGN KEY constraint failed\"}");
    add_target("T9");
    // T9 has a target but no monitoring, so the save creates the row.
    EXPECT_EQ(ok("save_monitoring",
                 "{\"config\":{\"id\":1,\"target_id\":\"T9\",\"target_name\":\"n\","
                 "\"target_type\":\"album\",\"folder_path\":\"/n\",\"include_subdirs\":false,"
                 "\"status\":\"stopped\",\"last_scan_at\":\"s\",\"total_files_discovered\":0,"
                 "\"total_files_uploaded\":0,\"created_at\":\"c\",\"updated_at\":\"u\"}}"),
              "null");
    // The path, status, flag and last scan time come from the request. The creation time does not:
    // it is set by the save, equals the update time and is not the "c" that was sent.
    EXPECT_EQ(one("SELECT root_path, status, include_subdirs, last_scan_at, created_at = "
                  "updated_at, created_at != 'c' FROM monitorings WHERE target_id = 'T9'"),
              "/n|stopped|0|s|1|1");
}

TEST_F(SaveTest, ASoftlyDeletedMonitoringIsRevivedAsFresh) {
    // The last scan time is filled in so that the revived row can show it was reset.
    exec("UPDATE monitorings SET deleted_at = '2026-01-02 00:00:00', last_scan_at = 'old'");
    // The path is the one already stored. On a live row that would keep the bookmark, so this
    // separates a revival from an update.
    EXPECT_EQ(ok("save_monitoring", config("\"folder_path\":\"/fotos\",\"status\":\"paused\"")), "null");
    // The stored bookmark does not survive: the row is what an insert would have made.
    EXPECT_EQ(row(), "/fotos|paused|1|NULL|NULL|0|1");
    EXPECT_EQ(one("SELECT last_scan_at IS NULL, created_at != '2026-01-01 10:00:00' FROM monitorings"),
              "1|1");
    // The row has to be visible to the listing again, not just changed in the table.
    EXPECT_EQ(ok_json("get_all_monitorings").size(), 1u);
}

TEST_F(RecordsTest, SoftDeletionAndItsWatcherStops) {
    auto script = install_discovery();
    EXPECT_EQ(ok("delete_monitoring", "{\"id\":\":T1\"}"), "null");
    // The stop reaches the discovery side on its own, so the test waits for it before comparing.
    EXPECT_EQ(wait_for_stops(*script, 1), std::vector<std::string>{"T1"});
    const std::string first = one("SELECT deleted_at FROM monitorings");
    EXPECT_NE(first, "NULL");
    EXPECT_EQ(ok("get_monitoring_by_target", "{\"targetId\":\"T1\",\"targetType\":\"album\"}"), "null");
    EXPECT_EQ(ok("get_all_monitorings"), "[]");
    // The deletion time is replaced with one that no new deletion could produce, so a second write
    // would be noticed.
    exec("UPDATE monitorings SET deleted_at = '2000-01-01 00:00:00'");
    EXPECT_EQ(ok("delete_monitoring_by_target", "{\"targetId\":\"T1\",\"targetType\":\"album\"}"), "null");
    // Deleting a row that is already deleted succeeds and keeps the first deletion time.
    EXPECT_EQ(one("SELECT deleted_at FROM monitorings"), "2000-01-01 00:00:00");
    // The watcher is told to stop again even though the row did not change; the list holds both
    // stops so far.
    EXPECT_EQ(wait_for_stops(*script, 2), (std::vector<std::string>{"T1", "T1"}));
}

TEST_F(RecordsTest, DeletionWithoutActorSystemStillDeletes) {
    // No discovery is installed, so there is nobody to receive a stop, and the deletion must not
    // depend on it.
    EXPECT_EQ(ok("delete_monitoring_by_target", "{\"targetId\":\"T1\",\"targetType\":\"album\"}"), "null");
    EXPECT_EQ(one("SELECT deleted_at IS NOT NULL FROM monitorings"), "1");
    db::clear_db_pool();
    EXPECT_EQ(err("delete_monitoring", "{\"id\":\"album:T1\"}"), kNotSignedInAnswer);
}

TEST_F(RecordsTest, ClearAllStopsEveryWatcherAndKeepsUploads) {
    add_files_and_uploads();
    add_target("T2");
    // T2's monitoring is softly deleted, yet its watcher has to be stopped as well.
    exec("INSERT INTO monitorings (target_id, root_path, status, deleted_at) VALUES ('T2', '/b', "
         "'stopped', CURRENT_TIMESTAMP)");
    // The log entry points at monitoring 1, which lets the test see what happens to references
    // when that row goes.
    exec("INSERT INTO logs (id, event_type, level, message, monitoring_id, target_id) VALUES "
         "('l1', 'monitoring.started', 'info', 'm', 1, 'T1')");
    auto script = install_discovery();
    EXPECT_EQ(ok("clear_all_monitorings"), "null");
    EXPECT_EQ(wait_for_stops(*script, 2), (std::vector<std::string>{"T1", "T2"}));
    // The rows are gone for good, including T2's soft-deleted one, and the file links go with
    // them.
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitorings"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM monitoring_files"), "0");
    // Both uploads survive and only lose their link to the monitoring, since the record of what
    // was sent must outlast it.
    EXPECT_EQ(rows("SELECT id, monitoring_id FROM uploads ORDER BY id"),
              (std::vector<std::string>{"u1|NULL", "u2|NULL"}));
    EXPECT_EQ(one("SELECT monitoring_id FROM logs"), "NULL");
    // Clearing an empty table is a success, not an error.
    EXPECT_EQ(ok("clear_all_monitorings"), "null");
}

TEST_F(RecordsTest, StatesAndTargetCounters) {
    add_files_and_uploads();
    add_target("T2", "album", "Dois");
    // The flag is stored as 7 to show that a nonzero value reads as true. The stale mark is set to
    // show that the states do not pass it on.
    exec("INSERT INTO monitorings (target_id, root_path, status, include_subdirs, "
         "access_bookmark_stale, created_at) VALUES ('T2', '/b', 'stopped', 7, 1, '2026-03-01')");
    // Both rows have a stale mark of 1, and T1 also has a bookmark, yet the states report false
    // for the mark and for reauthorization.
    EXPECT_EQ(ok("get_monitorings_states"),
              "[{\"target_id\":\"T2\",\"target_type\":\"album\",\"target_name\":\"Dois\","
              "\"watch_path\":\"/b\",\"watch_subdirs\":true,\"status\":\"stopped\",\"folder_id\":null,"
              "\"requires_reauthorization\":false,\"access_bookmark_stale\":false},"
              "{\"target_id\":\"T1\",\"target_type\":\"evento\",\"target_name\":\"Festa\","
              "\"watch_path\":\"/fotos\",\"watch_subdirs\":false,\"status\":\"active\","
              "\"folder_id\":null,\"requires_reauthorization\":false,\"access_bookmark_stale\":false}]");
    // The unknown id gets no entry, while T2 gets one with zeros because it exists.
    auto stats = ok_json("get_targets_stats", "{\"targetIds\":[\"T1\",\"T2\",\"nope\",\"T1\"]}");
    // Entries are collected by id, so the check depends neither on their order nor on how often
    // the repeated T1 is answered.
    std::map<std::string, std::string> by_id;
    for (const auto& e : stats) by_id[e["target_id"]] = e.dump();
    EXPECT_EQ(by_id, (std::map<std::string, std::string>{
                         {"T1", "{\"discovered\":3,\"target_id\":\"T1\",\"uploaded\":1}"},
                         {"T2", "{\"discovered\":0,\"target_id\":\"T2\",\"uploaded\":0}"}}));
    db::clear_db_pool();
    // An empty list is answered without the database, which is closed by now.
    EXPECT_EQ(ok("get_targets_stats", "{\"targetIds\":[]}"), "[]");
    EXPECT_EQ(err("get_monitorings_states"), kNotSignedInAnswer);
}

}  // namespace
}  // namespace orvane::monitoring_cmd_test
